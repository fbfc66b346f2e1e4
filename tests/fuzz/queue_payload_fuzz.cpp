// Offline queue rows are read back from the user's data directory: any bytes must be read without
// a fault, and what is read must be written again (as the forwarder resends it) as ASCII JSON
// that reads back to the same events.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "endpoint/cloud/queue_payload.h"
#include "tests/fuzz/fuzz_check.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto events = endpoint::cloud::read_queued_events(payload);
  if (!events) return 0;
  check(events->size() <= size);
  std::string text = "[";
  for (std::size_t i = 0; i < events->size(); ++i) {
    if (i > 0) text += ", ";
    common::append_json_text(text, (*events)[i]);
  }
  text += ']';
  for (unsigned char c : text) check(c >= 0x20 && c < 0x7f);
  const auto again = endpoint::cloud::read_queued_events(text);
  check(again && again->size() == events->size());
  for (std::size_t i = 0; i < events->size(); ++i) {
    check(common::json_text((*again)[i]) == common::json_text((*events)[i]));
  }
  return 0;
}
