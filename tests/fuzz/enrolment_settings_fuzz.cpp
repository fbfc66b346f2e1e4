// Enrolment rewrites the user's settings file, which anyone with the user's rights may have
// written: any existing bytes must give a file whose enrolment entries are the new ones (the
// settings loader takes a key's first entry, so no old line may still set one) and that keeps
// every other entry in its order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/enrollment.h"
#include "common/settings_file.h"
#include "tests/fuzz/fuzz_check.h"

using fuzz::check;

namespace {

bool enrolment_key(std::string_view key) {
  for (std::string_view name : {"HALVEX_DEVICE_TOKEN", "HALVEX_API_URL", "HALVEX_DEVICE_ID",
                                "HALVEX_TENANT_ID", "HALVEX_ACTIVATED_AT"}) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view existing(reinterpret_cast<const char*>(data), size);
  const agent::EnrolmentRecord record{"tok-123", "https://cloud.example/", "dev-1", "ten-1",
                                      1700000000.5};
  const std::string text = agent::rewrite_settings_text(existing, record);
  check(!text.empty() && text.back() == '\n');

  std::vector<common::SettingsEntry> others;
  for (const auto& entry : common::parse_settings(existing)) {
    if (!enrolment_key(entry.key)) others.push_back(entry);
  }
  const std::vector<common::SettingsEntry> after = common::parse_settings(text);
  std::size_t kept = 0;
  std::vector<std::string> seen;
  for (const auto& entry : after) {
    if (enrolment_key(entry.key)) {
      bool first = true;
      for (const auto& key : seen) first = first && key != entry.key;
      if (!first) continue;
      seen.push_back(entry.key);
      // The first entry of each enrolment key is the one enrolment wrote.
      const std::string expected = entry.key == "HALVEX_DEVICE_TOKEN" ? "tok-123"
                                   : entry.key == "HALVEX_API_URL"    ? "https://cloud.example"
                                   : entry.key == "HALVEX_DEVICE_ID"  ? "dev-1"
                                   : entry.key == "HALVEX_TENANT_ID"  ? "ten-1"
                                                                      : "1700000000.5";
      check(entry.value == expected);
      continue;
    }
    check(kept < others.size() && others[kept].key == entry.key &&
          others[kept].value == entry.value);
    ++kept;
  }
  check(kept == others.size() && seen.size() == 5);
  return 0;
}
