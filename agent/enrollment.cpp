/*
 * Enrols the device with the cloud service in one of two ways and records the resulting token.
 * activate exchanges a one-time code for a token in a single POST. device_auth_flow registers a
 * random device code, sends the user's browser to approve it, and polls until an approval carries
 * a token. Both refuse a base URL that would send the token in clear text. Both then store the
 * token twice: in the settings file, which write_enrolment replaces in one step with mode 0600,
 * and in the platform credential store.
 */
#include "agent/enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent/cloud_api.h"
#include "agent/version.h"
#include "common/cloud_url.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/settings_file.h"
#include "common/utf8.h"
#include "platform/browser.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "platform/random.h"
#include "platform/system_info.h"
#include "platform/tray.h"

namespace agent {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The enrolment calls carry a credential in their body (the activation code, or the device code
// that the token is later handed out for): like every call that carries the token, they follow no
// redirect, and a 3xx answer is their response.
platform::HttpRequest credential_post(std::string url, std::string body,
                                      std::chrono::milliseconds timeout) {
  platform::HttpRequest request = json_post(std::move(url), std::move(body), timeout);
  request.max_redirects = 0;
  return request;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Seconds since the epoch with the fraction kept, the form stored as activated_at.
double unix_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An EnrolmentIO without a stream writes to standard output, and one without a settings file uses
// the agent's settings file.
std::ostream& output(const EnrolmentIO& io) { return io.out ? *io.out : std::cout; }
fs::path settings_path(const EnrolmentIO& io) {
  return io.settings_file.empty() ? ENV_FILE() : io.settings_file;
}

// A string member of a JSON object, or nullopt when it is absent or not a string.
std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An identifier member: its text, or the decimal text of a number (services hand out numeric
// ids too); nullopt when it is absent or of another type.
std::optional<std::string> id_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // A number is kept as its JSON text: 42 becomes "42".
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

std::optional<Json> parse_object(const std::string& body) {
  // Text that is not JSON parses to a discarded value. Like an array or a scalar, that is not an
  // object, so all of them give nullopt.
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The "detail" of an activation error answer: the member's text (empty when the object lacks
// it), or the reason phrase when the body is not a JSON object.
std::string error_detail(const platform::HttpResponse& response) {
  auto body = parse_object(response.body);
  if (!body) return response.reason;
  auto it = body->find("detail");
  // A null or absent detail gives an empty text. A detail that is a list or an object is shown as
  // its JSON text.
  if (it == body->end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : common::json_text(*it);
}

void write_all(int fd, const std::string& text, const fs::path& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop writes the rest. An interrupted call is
    // retried.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    done += static_cast<std::size_t>(n);
  }
}

// The token comes back in the answer: a base URL that would carry it unencrypted is refused
// before anything is sent (every later call with the token would be refused all the same).
bool refuse_cleartext(const std::string& api_url, std::ostream& out) {
  const auto probe = common::cloud_url::join(api_url, "/api/v1/activate");
  if (common::cloud_url::token_transport(probe) != common::cloud_url::TokenTransport::Cleartext) {
    return false;
  }
  out << "Refusing to enrol over HALVEX_API_URL " << common::utf8::one_line(api_url)
      << ": the device token would travel unencrypted (use https, or http to a loopback "
         "address)\n";
  return true;
}

}  // namespace

std::string normalize_activation_code(std::string_view code) {
  std::string_view trimmed = common::trim(code);
  std::string cleaned;
  for (char c : trimmed) {
    if (is_ascii_alnum(c)) cleaned += c;
  }
  // Exactly six letters and digits, whatever the spacing or dashes around them, become three, a
  // dash and three: " abc 123 " gives "ABC-123". Any other code is sent trimmed and upper-cased,
  // so "abcd-efgh" is sent as "ABCD-EFGH".
  if (cleaned.size() == 6) return upper(cleaned.substr(0, 3)) + "-" + cleaned.substr(3);
  return upper(trimmed);
}

void write_enrolment(const fs::path& path, const EnrolmentRecord& record) {
  std::string existing;
  {
    // A missing file reads as empty text. A file that exists but cannot be opened, or that fails
    // mid-read, stops the write, so its settings are never replaced by the record alone.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      existing.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) {
        throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
      }
    } else if (fs::exists(path)) {
      throw std::system_error(EACCES, std::generic_category(), "cannot read " + path.string());
    }
  }
  // The new text is built from the old before anything is written, so a failure here leaves the
  // file untouched.
  const std::string text = rewrite_settings_text(existing, record);

  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(dir);
  // The temporary file sits in the target's own directory, so the rename below replaces the file
  // in one step on the same file system. mkstemp fills in the XXXXXX.
  std::string temp = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600 and O_EXCL: nobody else can read or replace it.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
  try {
    // The comma operator runs write_all, which throws on its own failure, and then tests fsync.
    // fchmod pins the mode to owner read and write.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || (write_all(fd, text, path), ::fsync(fd) != 0)) {
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    if (::close(fd) != 0) {
      // The descriptor is marked closed before throwing, so the handler below does not call close
      // on it again.
      fd = -1;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot replace " + path.string());
    }
  } catch (...) {
    // Any failure closes the descriptor if it is still open and removes the temporary file, so the
    // original file stays as it was.
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself reaches the disk with the directory.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened or synced is ignored, since the file is already in place.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void store_token_secure(const std::string& token) {
  platform::store_device_token(
      {.token = token, .keychain_service = BUNDLE_ID, .credential_target = APP_NAME},
      common::logging::get_logger("halvex.unified"));
}

int activate(const std::string& code, const AgentConfig& config, const std::string& start_command,
             const EnrolmentIO& io) {
  std::ostream& out = output(io);
  const fs::path path = settings_path(io);
  if (refuse_cleartext(config.api_url, out)) return 1;
  try {
    Json request = Json::object();
    request["code"] = normalize_activation_code(code);
    auto response = platform::http_request(
        credential_post(common::cloud_url::join(config.api_url, "/api/v1/activate"),
                        common::json_text(request), std::chrono::seconds(15)));
    // A transport failure and an oversized answer have no usable status, so they are reported
    // before the status is looked at.
    if (response.outcome == platform::HttpOutcome::TransportFailure) {
      out << "Cannot reach HalvexCybersecurity cloud: " << response.error << "\n"
          << "Check your internet connection and try again.\n";
      return 1;
    }
    if (response.outcome == platform::HttpOutcome::TooLarge) {
      out << "Activation failed: " << response.error << "\n";
      return 1;
    }
    // Known statuses get fixed advice, and any other status of 400 or above shows the service's
    // detail. A 3xx answer, with redirects not followed, falls through to the body checks.
    if (response.status >= 400) {
      switch (response.status) {
        case 404:
          out << "Activation code not found. Check the code and try again.\n";
          break;
        case 410:
          out << "Activation code expired. Generate a new one from your dashboard.\n";
          break;
        case 409:
          out << "This activation code has already been used.\n";
          break;
        case 429:
          out << "Too many activation attempts. Please wait a few minutes.\n";
          break;
        default:
          out << "Activation failed (HTTP " << response.status << "): " << error_detail(response)
              << "\n";
      }
      return 1;
    }

    auto body = parse_object(response.body);
    if (!body) {
      out << "Activation failed: the service's answer (HTTP " << response.status
          << ") is not a JSON object\n";
      return 1;
    }
    auto token = string_member(*body, "device_token");
    // An empty token counts as none. The service's detail, when it is a string, is shown as the
    // reason.
    if (!token || token->empty()) {
      out << "Activation failed: " << string_member(*body, "detail").value_or("No token returned")
          << "\n";
      return 1;
    }
    auto device_id = id_member(*body, "device_id");
    EnrolmentRecord record{
        .device_token = *token,
        .api_url = config.api_url,
        .device_id = device_id && !device_id->empty() ? *device_id : platform::host_name(),
        .tenant_id = id_member(*body, "tenant_id").value_or(""),
        .activated_at = unix_time_now(),
    };
    // Both stores are written inside the try, so a failure in either is reported as an activation
    // failure with exit status 1.
    write_enrolment(path, record);
    store_token_secure(record.device_token);
  } catch (const std::exception& e) {
    out << "Activation failed: " << e.what() << "\n";
    return 1;
  }
  out << "Activated successfully!\n"
      << "  Token saved to " << path.string() << "\n"
      << "\n"
      << "Start monitoring: " << start_command << "\n";
  return 0;
}

namespace {

std::string make_device_code() {
  // 16 random bytes become 32 lowercase hex digits, high nibble first: byte 0x3a adds "3a". The
  // caller catches any exception thrown while making the code.
  unsigned char bytes[16];
  platform::random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string code;
  for (unsigned char b : bytes) {
    code += kHex[b >> 4];
    code += kHex[b & 0xF];
  }
  return code;
}

// What one poll came back with.
enum class PollResult { Approved, Expired, Pending };

}  // namespace

bool device_auth_flow(AgentConfig& config, const DeviceFlowOptions& options) {
  std::ostream& out = output(options.io);
  const fs::path path = settings_path(options.io);
  if (refuse_cleartext(config.api_url, out)) return false;
  std::string device_code;
  try {
    device_code = make_device_code();
  } catch (const std::exception& e) {
    out << "Device authorization failed: " << e.what() << "\n";
    return false;
  }
  const std::string hostname = platform::host_name();

  Json registration = Json::object();
  registration["device_code"] = device_code;
  registration["hostname"] = hostname;
  registration["platform"] = platform::os_name();
  auto registered = platform::http_request(
      credential_post(common::cloud_url::join(config.api_url, "/api/v1/auth/device/request"),
                      common::json_text(registration), std::chrono::seconds(10)));
  // Registration must succeed before the user is sent anywhere, since each poll asks about this
  // device code.
  if (!registered.ok()) {
    out << "Could not reach server. Check your internet connection.\n";
    return false;
  }

  // The approval page takes the device code in its query, the same code that the polls send.
  const std::string auth_url = DASHBOARD_URL() + "/auth/device?code=" + device_code;
  out << "\nOpening browser for authentication...\n"
      << "If the browser doesn't open, visit:\n  " << auth_url << "\n\n";
  out.flush();
  // An injected opener, when given, replaces the platform's browser launch.
  if (options.open_browser) {
    try {
      options.open_browser(auth_url);
    } catch (...) {
      // Showing the URL above is the fallback.
    }
  } else {
    platform::open_in_browser(auth_url);
  }
  out << "Waiting for approval" << std::flush;

  Json poll = Json::object();
  poll["device_code"] = device_code;
  const std::string poll_body = common::json_text(poll);
  const std::string poll_url = common::cloud_url::join(config.api_url, "/api/v1/auth/device/poll");

  // Each round pauses first, so the first poll comes one poll_pause after the browser is opened.
  // The wait lasts about max_polls × poll_pause plus request time: with 60 polls 5 s apart, that
  // is about five minutes.
  for (int attempt = 0; attempt < options.max_polls; ++attempt) {
    std::this_thread::sleep_for(options.poll_pause);
    out << "." << std::flush;
    auto response =
        platform::http_request(credential_post(poll_url, poll_body, std::chrono::seconds(5)));
    // Only a real 410 answer ends the wait early. Transport failures and other statuses just use
    // up a poll.
    if (response.outcome == platform::HttpOutcome::Response && response.status == 410) {
      out << "\n\nDevice code expired. Run the agent again to retry.\n";
      return false;
    }
    if (!response.ok()) continue;
    try {
      auto body = parse_object(response.body);
      // Anything other than a JSON object whose status is the string "approved" means keep
      // waiting.
      if (!body || string_member(*body, "status") != "approved") continue;
      auto token = string_member(*body, "device_token");
      // An approval without a token is not one; polling goes on.
      if (!token || token->empty()) continue;
      EnrolmentRecord record{
          .device_token = *token,
          .api_url = config.api_url,
          .device_id = hostname,
          .tenant_id = id_member(*body, "tenant_id").value_or(""),
          .activated_at = unix_time_now(),
      };
      write_enrolment(path, record);
      store_token_secure(record.device_token);
      out << "\n\nDevice authorized!\n"
          << "  Token saved to " << path.string() << "\n"
          << "\nStarting monitoring...\n\n"
          << std::flush;
      // The caller's config takes the new identity so that monitoring can start without reloading
      // the settings.
      config.device_token = record.device_token;
      config.device_id = record.device_id;
      config.tenant_id = record.tenant_id;
      return true;
    } catch (...) {
      // A failure while handling an approval uses up this poll like any other.
      common::logging::get_logger("halvex.unified")
          .debug("Device approval could not be stored: %s",
                 common::logging::describe_current_failure().c_str());
    }
  }
  out << "\n\nAuthorization timed out (5 minutes). Run the agent again to retry.\n" << std::flush;
  return false;
}

bool browser_enrolment_possible() {
  // Browser approval needs someone to see the URL, so it requires a terminal on standard input or
  // a desktop session.
  return ::isatty(STDIN_FILENO) == 1 || platform::desktop_session_present();
}

}  // namespace agent
