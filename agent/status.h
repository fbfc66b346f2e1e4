// The status report: version, platform, where the agent's files are, whether it is enrolled and
// running, whether the cloud service answers, the feeds cached and the log's size.
//
// It needs no log set-up, writes nothing and changes nothing; it blocks for up to the health
// probe's 5-second time-out. The device token is shown only as "configured" or "not set".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "common/sqlite.h"

namespace agent {

// How long a report waits for a store that a writer holds locked before it says so.
inline constexpr std::chrono::milliseconds STATUS_BUSY_TIMEOUT{500};

// The lines that show what the agent holds. Each store is opened read-only through a "mode=ro"
// URI with the busy time-out above: the report never writes, never makes a journal and never
// holds a lock longer than its one query, so a running agent's writes go on (they wait at most
// for that query). A store that is locked past the time-out gives "busy (locked by a writer)",
// one that cannot be read (not a database, no table) "unreadable".
//
// A store of the agent opened as the report reads it (above). Throws common::sqlite::Error.
common::sqlite::Connection open_store_for_reading(const std::filesystem::path& store);
// Whether a failed read of a store met a writer's lock past the busy time-out.
bool store_busy(const common::sqlite::Error& e);
// Epoch seconds as local time "YYYY-MM-DD HH:MM:SS"; "(no valid time)" for what is none.
std::string local_time_text(double seconds);
// Stored text on one line of the terminal: no control character reaches it (common/utf8.h
// `one_line`), and at most `limit` characters with "..." after a cut.
std::string one_line_cut(std::string_view text, std::size_t limit);

// "  Alerts:    {n} stored, last {local time} ({severity}: {title})", or "{n} stored" when empty.
// The title is shown on one line, control characters escaped, cut at 100 characters.
std::string alerts_line(const std::filesystem::path& store);
// "  Queue:     {n} events waiting for the cloud": the events of the rows still young enough to
// be sent (a row older than the queue's age limit at `now` is dropped unsent); a row whose
// payload is not a JSON array counts none.
std::string queue_line(
    const std::filesystem::path& queue,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// "  Resources: {rss} MB memory, {cpu}% CPU" for a live process: resident memory in MiB and its
// CPU time over its whole life, in percent of one core (as ps shows it), so the report takes
// one reading and does not wait for a second; "  Resources: unreadable" when its accounting
// cannot be read.
std::string resources_line(int pid);

// Bytes as whole KiB, an exact half going to the even neighbour (1536 -> 2, 2560 -> 2).
std::uint64_t log_size_kb(std::uint64_t bytes);

// Prints the report on `out` (standard output when null). `start_command` is how the agent is
// started here, for the hint lines shown without a token.
void show_status(const AgentConfig& config,
                 const std::string& start_command = "halvexcybersecurity",
                 std::ostream* out = nullptr);

}  // namespace agent
