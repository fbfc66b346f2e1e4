// The tray front end: where the desktop offers a tray, the runtime runs on the thread
// "halvex-monitor" with its own loop and the main thread shows a status icon whose menu gives
// the protection status, the monitor count, the dashboard, the status report and Quit.
//
// Threads: everything here is called on the main thread, which belongs to the tray from
// `start_with_tray` until it returns. The runtime's loop is reached only by handing jobs to it.
// A tray run ends only after the runtime's `start` has returned (at most 30 seconds after Quit),
// so the alerts since the last flush and the forwarder's final flush are never lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/config.h"
#include "agent/update.h"
#include "platform/raster_image.h"

namespace agent::tray {

// Entry 1's status: "Not Activated" without a device token, else "Protected".
std::string status_text(const AgentConfig& config);
std::string status_label(const AgentConfig& config);      // "Status: ..."
std::string monitors_label(std::size_t active_monitors);  // "Monitors: N active"
// Entry 2 until the runtime's count can be read: never a count of 0 while the monitors start.
inline constexpr const char* MONITORS_STARTING = "Monitors: starting...";

// The fallback icon: a 64x64 cyan square carrying a thin white hexagon outline. Nothing when no
// image library can be loaded.
std::optional<platform::RasterImage> make_fallback_icon();

// The icon committed with the source tree, looked for beside the program and up to three
// directories above it (build directories sit inside the checkout); else the icon the package
// installs in the icon theme below the program's prefix
// (share/icons/hicolor/64x64/apps/halvexcybersecurity.png).
std::optional<std::filesystem::path> development_tree_icon();

// CONFIG_DIR/"icon.png", else a copy of the development-tree icon made there (or the original
// when the copy fails), else nothing.
std::optional<std::filesystem::path> get_tray_icon_path();

// An icon file for a back end that needs one: the lookup above, else the fallback icon written
// to CONFIG_DIR/"icon.png". Nothing when neither works.
std::optional<std::filesystem::path> icon_file_or_fallback();

// Whether a tray can be shown: on Linux only within a desktop session (DISPLAY or
// WAYLAND_DISPLAY) and when one of the back ends loads. Logs what it found at DEBUG; a desktop
// session without any tray library gets one WARNING.
bool has_tray_support();

// Runs the agent with the tray until Quit, SIGINT or SIGTERM; each stops the runtime (alerts
// flushed, forwarder's final flush) before this returns. `start_command` is how the agent was
// started, for the status report's hints; `update_period` the pause before each update check of
// the runtime. Returns the exit status (0).
int start_with_tray(AgentConfig& config, bool dry_run, const std::string& start_command,
                    std::chrono::seconds update_period = UPDATE_CHECK_PERIOD);

}  // namespace agent::tray
