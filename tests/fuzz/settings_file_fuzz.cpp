// Settings files are read from disk that anyone with the user's rights may write; any bytes must
// parse without a fault, and every entry must respect the format's rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : common::parse_settings(text)) {
    if (entry.key.empty() || entry.key.find('=') != std::string::npos) std::abort();
    if (entry.key.find_first_of("\r\n") != std::string::npos) std::abort();
    if (entry.value.find_first_of("\r\n") != std::string::npos) std::abort();
    if (!entry.value.empty() && (entry.value.front() == '"' || entry.value.front() == '\'' ||
                                 entry.value.back() == '"' || entry.value.back() == '\'')) {
      std::abort();
    }
  }
  common::parse_decimal(text);
  return 0;
}
