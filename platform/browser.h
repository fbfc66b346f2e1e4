// Opening a URL in the user's default browser.
#pragma once

#include <string>

namespace platform {

// Starts the platform's opener (xdg-open on Linux, open on macOS) with the URL as its one
// argument, never through a shell, detached from the agent: standard streams on /dev/null, a
// session of its own, reaped in the background. The outcome is not reported: a missing opener
// or one that fails leaves the caller to show the URL itself. Never throws.
void open_in_browser(const std::string& url) noexcept;

namespace detail {
// The opener's program name for this platform, looked up on PATH.
const char* browser_opener();
}  // namespace detail

}  // namespace platform
