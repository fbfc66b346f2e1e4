# Installation layout and the Debian package (`./dev package`, CPack's DEB generator).
#
# Everything lands below /usr but the desktop autostart entry, a conffile in /etc/xdg. The man
# page and the Debian changelog are compressed when the project is configured (gzip -9n: the
# same bytes every time, as Debian asks).

include(GNUInstallDirs)

# The package's agent leaves updating to the package manager, even when run by a user who could
# write /usr/bin.
option(HALVEX_PACKAGE_MANAGED "Build for a package manager, which alone updates the agent" OFF)
if(HALVEX_PACKAGE_MANAGED)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/agent/update.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               HALVEX_PACKAGE_MANAGED)
endif()

set(HALVEX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)
set(HALVEX_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

function(halvex_gzip source output)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

halvex_gzip(${HALVEX_PACKAGING_DIR}/halvexcybersecurity.1
            ${CMAKE_BINARY_DIR}/halvexcybersecurity.1.gz)
halvex_gzip(${HALVEX_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)

install(TARGETS halvexcybersecurity RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${HALVEX_PACKAGING_DIR}/halvexcybersecurity.service
        DESTINATION lib/systemd/user)
install(FILES ${HALVEX_PACKAGING_DIR}/halvexcybersecurity.desktop
        DESTINATION /etc/xdg/autostart)
install(FILES ${CMAKE_SOURCE_DIR}/assets/icon-64.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        RENAME halvexcybersecurity.png)
# The agent's own Sigma rules are built into it; the files are installed for reading, as examples
# for the user's rules folder.
install(FILES ${HALVEX_RULE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/rules)
install(FILES ${CMAKE_BINARY_DIR}/halvexcybersecurity.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HALVEX_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${HALVEX_PACKAGE_DOC_DIR})
install(FILES ${HALVEX_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "HalvexCybersecurity")
set(CPACK_PACKAGE_CONTACT "HalvexCybersecurity <packages@halvexcybersecurity.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user network and endpoint security agent")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One long-running process per user that discovers devices on the local
network, checks the machine's connections against public threat-intelligence
blocklists, and watches processes, connections, persistence and binary
directories and ransomware decoy files. Detections are logged, stored in
SQLite and forwarded to the HalvexCybersecurity cloud service.
.
The package installs a systemd user service (headless) and a desktop
autostart entry that shows a tray icon.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://halvexcybersecurity.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time where present: the tray (GTK 3 with an indicator library), the browser
# opener of enrolment, and `ip` for the neighbour table. Without them the agent runs headless or
# reads no data there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libgtk-3-0, libayatana-appindicator3-1 | libappindicator3-1, xdg-utils, iproute2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${HALVEX_PACKAGING_DIR}/conffiles)
include(CPack)
