/*
 * Stateless text rules for the macOS monitors: parsing the JSON output of `log`, taking user names
 * out of failed-login messages, matching command lines against lure patterns, and turning command
 * output into pass or fail health results. Case folding is ASCII only, and decimal parsing
 * saturates instead of overflowing.
 */
#include "endpoint/monitor/macos_rules.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/utf8.h"

namespace endpoint::monitor {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view FAILED_PASSWORD_SPLIT = "Failed password for ";

constexpr std::array<std::string_view, 4> PASSWORD_DIALOG_WORDS = {
    "display dialog", "with hidden answer", "password", "credential"};

// Only A to Z are folded; bytes of multibyte UTF-8 characters fall outside that range and pass
// through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `first` occurs, and `then` occurs somewhere after the end of its first occurrence.
bool followed_by(std::string_view text, std::string_view first, std::string_view then) {
  // Only the first occurrence of `first` counts: "sh | curl x" with "curl" and "| sh" is false,
  // since "| sh" comes before it.
  const auto at = text.find(first);
  return at != std::string_view::npos &&
         text.find(then, at + first.size()) != std::string_view::npos;
}

bool contains_lower(std::string_view output, std::string_view word) {
  // A substring test on the whole output: "System Integrity Protection status: enabled." contains
  // "enabled".
  return lower(output).find(word) != std::string::npos;
}

HealthCheck result(std::string name, bool passed, std::string detail, std::string fix) {
  return {std::move(name), passed, std::move(detail), std::move(fix)};
}

// The text of one key of a log entry: "" when absent or not text (null, a number), so that one
// odd entry leaves the rest of the output to be handled.
std::string text_field(const ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  // `limit` counts decode steps, not bytes, so the copy can be longer than `limit` bytes.
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) common::utf8::decode(text, pos);
  return std::string(text.substr(0, pos));
}

std::optional<std::vector<LogEntry>> parse_log_entries(std::string_view output) {
  // With exceptions off, malformed text gives nullopt; well-formed JSON of the wrong shape throws
  // below instead.
  ordered_json parsed =
      ordered_json::parse(output.begin(), output.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  if (!parsed.is_array()) throw std::runtime_error("log output is not a JSON array");
  std::vector<LogEntry> entries;
  entries.reserve(parsed.size());
  for (const auto& entry : parsed) {
    if (!entry.is_object()) throw std::runtime_error("log entry is not a JSON object");
    // Entries keep the array's order; missing or non-text keys become "".
    entries.push_back({text_field(entry, "timestamp"), text_field(entry, "eventMessage")});
  }
  return entries;
}

std::optional<std::string> failed_login_user(std::string_view message) {
  const auto at = message.find(FAILED_PASSWORD_SPLIT);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = message.substr(at + FAILED_PASSWORD_SPLIT.size());
  // The piece ends where the text occurs again.
  piece = piece.substr(0, piece.find(FAILED_PASSWORD_SPLIT));
  // A message that ends right after the phrase gives "".
  return std::string(piece.substr(0, piece.find(' ')));
}

std::string_view entry_suffix(std::string_view name) {
  const auto dot = name.rfind('.');
  // Examples: "tool.sh" gives ".sh", "archive.tar.gz" gives ".gz"; ".profile" and "name." give "".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::optional<int> decode_and_pipe_pattern(std::string_view command_line) {
  // The result is the number of the first pattern, tested in order, that matches the lower-cased
  // text, so "CURL x | BASH" gives 4.
  const std::string text = lower(command_line);
  // The first pattern is written with "-D" and lower-cased before the test, like the text.
  const std::string decode_upper = lower("base64 -D |");
  if (text.find(decode_upper) != std::string::npos) return 1;
  if (text.find("base64 -d |") != std::string::npos) return 2;
  if (text.find("base64 --decode |") != std::string::npos) return 3;
  if (followed_by(text, "curl", "| bash")) return 4;
  if (followed_by(text, "curl", "| sh")) return 5;
  if (followed_by(text, "wget", "| bash")) return 6;
  return std::nullopt;
}

std::optional<std::string_view> password_dialog_word(std::string_view command_line) {
  const std::string text = lower(command_line);
  // The first word in list order wins: a command line with "display dialog" and "password" gives
  // "display dialog".
  for (std::string_view word : PASSWORD_DIALOG_WORDS) {
    if (text.find(word) != std::string::npos) return word;
  }
  return std::nullopt;
}

bool parse_decimal(std::string_view text, long long& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign or empty text is not a number.
  if (text.empty()) return false;
  long long magnitude = 0;
  bool saturated = false;
  for (char c : text) {
    // Any other character, blanks included, rejects the text, so "1\n" fails unless trimmed first,
    // as `run` does.
    if (c < '0' || c > '9') return false;
    if (!saturated) {
      // Tested before multiplying, so `magnitude` never overflows; after saturation the remaining
      // digits are still checked.
      if (magnitude > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
        saturated = true;
      } else {
        magnitude = magnitude * 10 + (c - '0');
      }
    }
  }
  if (saturated) {
    // Example: "99999999999999999999" gives the largest long long; with a leading '-', the
    // smallest.
    value =
        negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  } else {
    value = negative ? -magnitude : magnitude;
  }
  return true;
}

HealthCheck sip_check(std::string_view output) {
  return result("sip", contains_lower(output, "enabled"), std::string(output),
                "Do not disable SIP unless required for development");
}

HealthCheck filevault_check(std::string_view output) {
  return result("filevault", contains_lower(output, "on"), std::string(output),
                "System Settings > Privacy & Security > FileVault > Turn On");
}

HealthCheck gatekeeper_check(std::string_view output) {
  return result("gatekeeper", contains_lower(output, "enabled"), std::string(output),
                "sudo spctl --master-enable");
}

HealthCheck firewall_check(std::string_view output) {
  long long state = 0;
  // "1" and "2" pass; "0", "" and "on" fail.
  const bool on = parse_decimal(output, state) && state >= 1;
  return result("firewall", on, "Firewall state: " + std::string(output),
                "System Settings > Network > Firewall > Turn On");
}

HealthCheck screen_lock_check(std::string_view ask_for_password, std::string_view delay) {
  const bool required = ask_for_password == "1";
  long long seconds = 0;
  // Requires `askForPassword` to be exactly "1" and a delay of at most 300 seconds; an empty or
  // non-numeric delay fails.
  const bool prompt = parse_decimal(delay, seconds) && seconds <= 300;
  return result("screen_lock", required && prompt,
                std::string("Password required: ") + (required ? "True" : "False") +
                    ", delay: " + std::string(delay) + "s",
                "System Settings > Lock Screen > Require password after screen saver: Immediately");
}

HealthCheck ssh_remote_check(std::string_view output) {
  return result("ssh_remote", contains_lower(output, "off"), std::string(output),
                "sudo systemsetup -setremotelogin off (if SSH not needed)");
}

HealthCheck auto_updates_check(std::string_view output) {
  // Only the exact text "1" passes; `run` has already trimmed the line end.
  return result("auto_updates", output == "1", "Auto-update check: " + std::string(output),
                "System Settings > Software Update > Automatic Updates");
}

}  // namespace endpoint::monitor
