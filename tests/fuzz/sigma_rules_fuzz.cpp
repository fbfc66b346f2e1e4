// Rule files come from the user's folder, that is from anyone who can make the user save one:
// any bytes must load (or be skipped) without a fault, and whatever loads must evaluate.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "endpoint/sigma/sigma_rules.h"

using endpoint::sigma::Event;
using endpoint::sigma::Field;
using endpoint::sigma::LogSource;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  endpoint::sigma::RuleSet rules;
  auto skipped = rules.add(text, "fuzz.yml");
  for (const auto& skip : skipped) {
    if (skip.reason.empty() || skip.file != "fuzz.yml") std::abort();
  }
  std::vector<const endpoint::sigma::Rule*> matched;
  for (auto source :
       {LogSource::PROCESS_CREATION, LogSource::FILE_EVENT, LogSource::NETWORK_CONNECTION}) {
    Event event(source);
    event.set(Field::IMAGE, "/usr/bin/bash");
    event.set(Field::COMMAND_LINE, std::string(text.substr(0, 256)));
    event.set(Field::DESTINATION_IP, "10.0.0.1");
    event.set(Field::TARGET_FILENAME, "/home/u/.bashrc");
    rules.evaluate(event, matched);
  }
  for (const auto* rule : matched) {
    if (rule->title.empty()) std::abort();
  }
  return 0;
}
