// The version answer comes from the network and the update history from the user's disk: any
// bytes must parse without a fault, an offer must compare as a version by the rules the update
// relies on, and a history must be written again as JSON that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/update.h"
#include "agent/update_offer.h"
#include "common/json_text.h"
#include "tests/fuzz/fuzz_check.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const agent::UpdateOffer offer = agent::parse_version_response(text, "1.0.2");
    // Never newer than itself; newer and older exclude each other.
    check(!agent::version_is_newer(offer.version, offer.version));
    check(!(agent::version_is_newer(offer.version, "1.0.2") &&
            agent::version_is_newer("1.0.2", offer.version)));
    if (agent::version_is_newer(offer.version, "1.0.2")) {
      check(offer.version.find_first_not_of("0123456789. \t\r\n\f\v") == std::string::npos);
    }
  } catch (const std::runtime_error&) {
    // Not a JSON object: the check fails as a whole.
  }

  // Two halves as versions: the order is a strict one.
  const std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  check(!(agent::version_is_newer(a, b) && agent::version_is_newer(b, a)));

  const nlohmann::ordered_json history = agent::parse_update_history(text);
  check(history.is_array());
  const std::string written = common::json_text_pretty(history);
  check(agent::parse_update_history(written) == history);
  return 0;
}
