#!/usr/bin/env bash
# Checks a built Debian package of the agent: its file list, the unpacked binary, the systemd user
# unit, the manual page against the program's own options and variables, and lintian.
#   packaging/check-package.sh build-package/halvexcybersecurity_<version>_<arch>.deb
# Exit status 0 when every check passes; each failure is printed as "FAIL: ...".
set -euo pipefail
cd "$(dirname "$0")/.."

deb=${1:?usage: packaging/check-package.sh PACKAGE.deb}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0

pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

version=$(dpkg-deb --field "$deb" Version)
upstream=${version%-*}

# 1. The files a user and the service need, with the modes dpkg gives them.
contents=$(dpkg-deb --contents "$deb")
expected=(
  "-rwxr-xr-x ./usr/bin/halvexcybersecurity"
  "-rw-r--r-- ./usr/lib/systemd/user/halvexcybersecurity.service"
  "-rw-r--r-- ./etc/xdg/autostart/halvexcybersecurity.desktop"
  "-rw-r--r-- ./usr/share/icons/hicolor/64x64/apps/halvexcybersecurity.png"
  "-rw-r--r-- ./usr/share/man/man1/halvexcybersecurity.1.gz"
  "-rw-r--r-- ./usr/share/doc/halvexcybersecurity/copyright"
  "-rw-r--r-- ./usr/share/doc/halvexcybersecurity/changelog.Debian.gz"
)
for entry in "${expected[@]}"; do
  mode=${entry%% *}
  path=${entry#* }
  line=$(awk -v p="$path" '$NF == p' <<<"$contents")
  if [ -z "$line" ]; then
    fail "dpkg-deb --contents lacks $path"
  elif [ "${line%% *}" != "$mode" ] || [[ "$line" != *" root/root "* ]]; then
    fail "$path is not $mode root/root: $line"
  else
    pass "contains $path"
  fi
done
if dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null |
  grep -qx /etc/xdg/autostart/halvexcybersecurity.desktop; then
  pass "the autostart entry is a conffile"
else
  fail "the autostart entry is not listed in conffiles"
fi

# 2. Dependencies: found by dpkg-shlibdeps; the desktop libraries only recommended.
depends=$(dpkg-deb --field "$deb" Depends)
recommends=$(dpkg-deb --field "$deb" Recommends)
for lib in libc6 libcurl4 libsqlite3-0 libssl3 libplist3; do
  [[ "$depends" == *"$lib"* ]] && pass "depends on $lib" || fail "Depends lacks $lib: $depends"
done
for lib in libgtk-3-0 libayatana-appindicator3-1; do
  [[ "$depends" != *"$lib"* && "$recommends" == *"$lib"* ]] && pass "recommends $lib" ||
    fail "$lib must be recommended, not required (Depends: $depends; Recommends: $recommends)"
done

# 3. The unpacked program runs and reports the package's version.
dpkg-deb -x "$deb" "$root"
binary=$root/usr/bin/halvexcybersecurity
shown=$(HOME=$work/home "$binary" --version) || fail "the unpacked binary does not run"
if [ "$shown" = "HalvexCybersecurity Agent v$upstream" ]; then
  pass "$shown"
else
  fail "--version printed '$shown', the package is $version"
fi
changelog_version=$(gzip -dc "$root/usr/share/doc/halvexcybersecurity/changelog.Debian.gz" |
  sed -n '1s/^halvexcybersecurity (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] && pass "changelog names $version" ||
  fail "changelog's latest entry is '$changelog_version', the package is $version"

# 4. The user unit as a user manager reads it. systemd-analyze checks that ExecStart names an
# executable file, so a copy of the unit points at the unpacked binary (only that path changes);
# it also opens the unit's man: documentation, which MANPATH finds in the unpacked tree. verify
# exits 0 on unknown or misplaced keys and only prints them, so any output is a failure.
unit=$root/usr/lib/systemd/user/halvexcybersecurity.service
grep -qx 'ExecStart=/usr/bin/halvexcybersecurity --no-tray' "$unit" ||
  fail "the unit does not run /usr/bin/halvexcybersecurity --no-tray"
mkdir -p "$work/unit" "$work/runtime"
chmod 700 "$work/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/halvexcybersecurity.service"
if verify=$(XDG_RUNTIME_DIR=$work/runtime MANPATH=$root/usr/share/man \
  systemd-analyze --user verify "$work/unit/halvexcybersecurity.service" 2>&1) &&
  [ -z "$verify" ]; then
  pass "systemd-analyze --user verify accepts the unit"
else
  fail "systemd-analyze --user verify: ${verify:-exit status not 0}"
fi
for setting in Restart=on-failure KillSignal=SIGTERM WantedBy=default.target; do
  grep -qx "$setting" "$unit" && pass "unit has $setting" || fail "unit lacks $setting"
done
stop_timeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
# The forwarder's final flush may take 10 seconds of the stop.
[ "${stop_timeout:-0}" -gt 10 ] && pass "TimeoutStopSec=$stop_timeout" ||
  fail "TimeoutStopSec '${stop_timeout}' does not cover the final flush of 10 s"

desktop=$root/etc/xdg/autostart/halvexcybersecurity.desktop
if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then
  pass "desktop-file-validate accepts the autostart entry"
else
  fail "desktop-file-validate: $out"
fi
grep -qx 'Exec=halvexcybersecurity' "$desktop" && pass "the autostart entry runs the agent with its tray" ||
  fail "the autostart entry does not run plain halvexcybersecurity"

# 5. The manual page renders without warnings and names every option and variable the program
# knows: the options from --help, the variables from the sources.
page=$root/usr/share/man/man1/halvexcybersecurity.1.gz
if rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$work/man.err") &&
  [ ! -s "$work/man.err" ] && [[ "$rendered" == *"EXIT STATUS"* ]]; then
  pass "man -l renders the page"
else
  fail "man -l: $(cat "$work/man.err")"
fi
plain=$(tr -s ' \n' ' ' <<<"$rendered")
options=$(HOME=$work/home "$binary" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
variables=$(grep -rhoE '"HALVEX_[A-Z_]+' agent common endpoint platform | tr -d '"' | sort -u)
for name in $options $variables; do
  [[ "$plain" == *"$name"* ]] || fail "the manual page does not mention $name"
done
pass "the manual page mentions $(wc -w <<<"$options $variables") options and variables"
gzip -dc "$page" | head -1 | grep -q " \"halvexcybersecurity $upstream\" " &&
  pass "the manual page is of version $upstream" ||
  fail "the manual page's title line does not name version $upstream"
for status in 0 1 2; do
  grep -qx "\.B $status" <(gzip -dc "$page") || fail "EXIT STATUS lacks $status"
done

# 6. lintian: no errors (its warnings are printed for the record). It fails also when it cannot
# run at all.
if lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1; then
  cat "$work/lintian.txt"
  pass "lintian: no errors"
else
  cat "$work/lintian.txt"
  fail "lintian reports errors"
fi

if [ "$failures" -gt 0 ]; then
  echo "check-package: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package: $deb passed"
