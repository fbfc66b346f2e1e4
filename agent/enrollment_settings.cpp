#include <stdexcept>
#include <string>

#include "agent/enrollment.h"
#include "common/json_text.h"
#include "common/settings_file.h"

namespace agent {
namespace {

constexpr std::string_view kEnrolmentKeys[] = {"HALVEX_DEVICE_TOKEN", "HALVEX_DEVICE_ID",
                                               "HALVEX_TENANT_ID", "HALVEX_API_URL",
                                               "HALVEX_ACTIVATED_AT"};

// Whether the settings loader would take an enrolment entry from the line. Asked of the parser
// itself: blanks before the key or around "=" still make an entry, and the loader keeps a key's
// first entry, so such a line left in place would outvote the one enrolment writes.
bool sets_enrolment_key(std::string_view line) {
  for (const auto& entry : common::parse_settings(line)) {
    for (auto key : kEnrolmentKeys) {
      if (entry.key == key) return true;
    }
  }
  return false;
}

void check_value(std::string_view key, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument(std::string(key) + " holds a line break or a NUL byte");
  }
}

}  // namespace

std::string rewrite_settings_text(std::string_view existing, const EnrolmentRecord& record) {
  std::string api_url = record.api_url;
  while (!api_url.empty() && api_url.back() == '/') api_url.pop_back();
  const std::pair<std::string_view, std::string> entries[] = {
      {"HALVEX_DEVICE_TOKEN", record.device_token},
      {"HALVEX_API_URL", api_url},
      {"HALVEX_DEVICE_ID", record.device_id},
      {"HALVEX_TENANT_ID", record.tenant_id},
      {"HALVEX_ACTIVATED_AT", common::json_double(record.activated_at)},
  };
  for (const auto& [key, value] : entries) check_value(key, value);

  // The lines the settings parser reads, so that every enrolment line it would apply goes.
  std::string out;
  for (std::string_view line : common::split_lines(existing)) {
    if (sets_enrolment_key(line)) continue;
    out.append(line);
    out += '\n';
  }
  for (const auto& [key, value] : entries) {
    out.append(key);
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

}  // namespace agent
