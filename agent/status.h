// The status report: version, platform, where the agent's files are, whether it is enrolled and
// running, whether the cloud service answers, the feeds cached and the log's size.
//
// It needs no log set-up, writes nothing and changes nothing; it blocks for up to the health
// probe's 5-second time-out. The device token is shown only as "configured" or "not set".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "agent/config.h"

namespace agent {

// Bytes as whole KiB, an exact half going to the even neighbour (1536 -> 2, 2560 -> 2).
std::uint64_t log_size_kb(std::uint64_t bytes);

// Prints the report on `out` (standard output when null). `start_command` is how the agent is
// started here, for the hint lines shown without a token.
void show_status(const AgentConfig& config,
                 const std::string& start_command = "halvexcybersecurity",
                 std::ostream* out = nullptr);

}  // namespace agent
