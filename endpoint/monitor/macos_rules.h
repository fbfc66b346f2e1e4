// The pure rules of the macOS monitors over what host commands print and what processes show:
// outside input, so every function here takes any text without a fault (a fuzz target runs
// them) and touches nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace endpoint::monitor {

// The first `limit` characters of `text`, counted as decoded code points (an ill-formed byte
// sequence counts as one).
std::string first_characters(std::string_view text, std::size_t limit);

// ---- the authentication log

struct LogEntry {
  std::string timestamp;  // "" when the entry has none, or one that is not text
  std::string message;    // "eventMessage"; "" when the entry has none, or one that is not text
};

// The entries of `log show --style json` output. nullopt when the text is not JSON; throws
// std::runtime_error when it is JSON but not an array of objects. A "timestamp" or
// "eventMessage" that is not text (null, a number) reads as empty text.
std::optional<std::vector<LogEntry>> parse_log_entries(std::string_view output);

// The user of an sshd message holding "Failed password for ": the word right after it (so
// "invalid" for "invalid user bob"); nullopt when the message does not hold that text with its
// trailing blank.
std::optional<std::string> failed_login_user(std::string_view message);

// ---- quarantine and lures

// The part of a name from its last ".", unless that dot is the first or the last character.
std::string_view entry_suffix(std::string_view name);

// The number (1 to 6) of the first decode-and-pipe pattern a command line matches, tested on
// its lower-cased form; nullopt when none does.
std::optional<int> decode_and_pipe_pattern(std::string_view command_line);

// The first password-dialog word in a command line, tested on its lower-cased form.
std::optional<std::string_view> password_dialog_word(std::string_view command_line);

// ---- posture checks

// The result of one check: `passed` is empty for a check that failed to run ("Check failed").
struct HealthCheck {
  std::string name;
  std::optional<bool> passed;
  std::string detail;
  std::string fix;
};

// True when `text` (already trimmed) is a whole decimal integer, optionally signed; its value in
// `value`, saturated at the ends of the range.
bool parse_decimal(std::string_view text, long long& value);

// The pure rules of the command-based checks, over the trimmed outputs.
HealthCheck sip_check(std::string_view output);
HealthCheck filevault_check(std::string_view output);
HealthCheck gatekeeper_check(std::string_view output);
HealthCheck firewall_check(std::string_view output);
HealthCheck screen_lock_check(std::string_view ask_for_password, std::string_view delay);
HealthCheck ssh_remote_check(std::string_view output);
HealthCheck auto_updates_check(std::string_view output);

}  // namespace endpoint::monitor
