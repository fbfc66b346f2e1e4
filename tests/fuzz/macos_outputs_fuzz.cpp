// What the macOS monitors read from outside: `log show` JSON, sshd and sudo messages, command
// lines of other processes, the outputs of the posture commands and XProtect's property list.
// Any bytes must parse without a fault, and what comes out must keep the rules the monitors rely
// on.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/plist.h"
#include "endpoint/monitor/macos_rules.h"
#include "tests/fuzz/fuzz_check.h"

using fuzz::check;

using namespace endpoint::monitor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    if (auto entries = parse_log_entries(text)) check(entries->size() <= size);
  } catch (const std::runtime_error&) {
    // JSON of another shape: the check fails as a whole.
  }

  if (auto user = failed_login_user(text)) {
    check(user->find(' ') == std::string::npos);
    check(text.find("Failed password for ") != std::string_view::npos);
  }

  const std::string cut = first_characters(text, 200);
  check(text.substr(0, cut.size()) == cut);

  if (auto pattern = decode_and_pipe_pattern(text)) check(*pattern >= 1 && *pattern <= 6);
  (void)password_dialog_word(text);
  const std::string_view suffix = entry_suffix(text);
  check(suffix.empty() || (suffix.front() == '.' && suffix.size() >= 2));

  long long value = 0;
  if (parse_decimal(text, value)) check(!text.empty());
  const std::string_view half = text.substr(0, size / 2), rest = text.substr(size / 2);
  for (const HealthCheck& result :
       {sip_check(text), filevault_check(text), gatekeeper_check(text), firewall_check(text),
        screen_lock_check(half, rest), ssh_remote_check(text), auto_updates_check(text)}) {
    check(result.passed.has_value());
    check(!result.fix.empty());
  }

  try {
    (void)common::plist::dictionary_string(text, "CFBundleShortVersionString");
  } catch (const common::plist::ParseError&) {
  }
  return 0;
}
