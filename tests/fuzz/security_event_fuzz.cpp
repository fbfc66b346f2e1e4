// Events and JSON text meet bytes from outside: queued payloads read back from disk, names and
// command lines of processes. Any input must be written as ASCII JSON that reads back, the event
// form must be stable across a round trip (its text written directly the same as through its
// object), and one-line log text must hold no control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/utf8.h"
#include "endpoint/ocsf/events.h"

namespace {

using Json = nlohmann::ordered_json;

void check_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Any bytes as a JSON string: ASCII out, and back to the repaired text.
  const std::string text = common::json_text(Json(bytes));
  check_ascii(text);
  if (Json::parse(text).get<std::string>() != common::utf8::repair(bytes)) std::abort();
  if (!common::utf8::is_valid(common::utf8::repair(bytes))) std::abort();

  const std::string line = common::utf8::one_line(bytes);
  for (unsigned char c : line) {
    if (c < 0x20) std::abort();
  }
  if (!common::utf8::is_valid(line)) std::abort();

  // The same bytes as a JSON document: an event read from it writes a stable form.
  Json parsed = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  check_ascii(common::json_text(parsed));
  common::json_text_pretty(parsed);
  try {
    auto event = endpoint::ocsf::SecurityEvent::from_dict(parsed);
    const std::string first = common::json_text(event.to_dict());
    check_ascii(first);
    std::string direct;
    event.append_json_text(direct);
    if (direct != first) std::abort();
    auto again = endpoint::ocsf::SecurityEvent::from_dict(Json::parse(first));
    if (common::json_text(again.to_dict()) != first) std::abort();
  } catch (const endpoint::ocsf::EventFormatError&) {
  }
  return 0;
}
