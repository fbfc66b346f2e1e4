// Device enrolment: obtaining the device token once, through the browser approval of the device
// authorisation flow or through a one-time activation code, and storing it in the agent settings
// file (and in the platform's credential store where there is one).
//
// Enrolment runs alone on the main thread before the runtime exists, and prints its dialogue on
// the given stream (standard output). The device token is never printed, logged or put in an
// exception text; only the settings file's path is shown. Since the service hands the token
// out in its answer, an API URL that would carry it unencrypted (plain HTTP to anything but a
// loopback host) is refused before any request. Log lines go to "halvex.unified".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "agent/config.h"

namespace agent {

// The code as the cloud expects it: with exactly six letters and digits left after dropping
// everything else, the first three upper-cased, "-", the last three as given; otherwise the
// trimmed code upper-cased in full.
std::string normalize_activation_code(std::string_view code);

// The five entries enrolment writes into the agent settings file, in this order.
struct EnrolmentRecord {
  std::string device_token;
  std::string api_url;  // written without trailing "/"
  std::string device_id;
  std::string tenant_id;
  double activated_at = 0;  // Unix time with fraction
};

// The settings file's new text: every line of `existing` (split as the settings parser splits
// them, at LF, CR LF or CR) kept byte for byte except those from which the settings parser reads
// one of the five enrolment keys (blanks around the key included), then the five entries; lines
// joined with "\n" and ended by one "\n". The loader keeps a key's first entry, so no old line
// may outvote the new ones.
// Throws std::invalid_argument, naming the key, when a value holds a line break or a NUL byte (it
// would add lines of its own to the file).
std::string rewrite_settings_text(std::string_view existing, const EnrolmentRecord& record);

// Rewrites the settings file at `path` so that it is never readable by others and never
// half-written: the new text goes into a temporary file of mode 0600 in the same directory,
// reaches the disk, and is renamed over the old file. The directory is created when missing.
// Throws std::system_error (naming the path) or std::invalid_argument; the old file then stays.
void write_enrolment(const std::filesystem::path& path, const EnrolmentRecord& record);

// Hands the token to the platform's credential store and logs the outcome; never fails.
void store_token_secure(const std::string& token);

// Where enrolment writes and prints.
struct EnrolmentIO {
  std::ostream* out = nullptr;          // null: standard output
  std::filesystem::path settings_file;  // empty: ENV_FILE()
};

// Enrolment by code (`--activate CODE`). Prints the outcome and returns the exit status: 0 after
// the token was stored, 1 after any failure (the service's answer, an unreachable service, a
// missing token, a settings file that cannot be written).
[[nodiscard]] int activate(const std::string& code, const AgentConfig& config,
                           const std::string& start_command = "halvexcybersecurity",
                           const EnrolmentIO& io = {});

struct DeviceFlowOptions {
  int max_polls = 150;
  std::chrono::milliseconds poll_pause = std::chrono::seconds(2);
  // Opens the approval page; empty: the platform's browser opener. Its outcome is ignored.
  std::function<void(const std::string& url)> open_browser;
  EnrolmentIO io;
};

// The device authorisation flow: registers a fresh device code, opens the approval page and
// polls until the user approves, the code expires (HTTP 410) or the polls run out. On approval
// the token is stored and `config` holds the new token, the host name as device id and the
// tenant id, and the result is true; every failure prints its line and gives false.
bool device_auth_flow(AgentConfig& config, const DeviceFlowOptions& options = {});

// The exit status of a start without a device token where nobody can approve the browser
// enrolment (a service): the service unit lists it in RestartPreventExitStatus=, so that the
// service stays stopped until the user enrols with --activate CODE.
inline constexpr int EXIT_NOT_ENROLLED = 78;

// Whether someone can take part in the browser enrolment: standard input is a terminal, or a
// desktop session is present (on Linux DISPLAY or WAYLAND_DISPLAY; macOS always has one).
bool browser_enrolment_possible();

}  // namespace agent
