// Writer search on macOS: not built yet (proc_pidinfo's PROC_PIDLISTFDS and PROC_PIDTASKINFO
// will serve). Until then no writer is ever found and nothing is signalled: a trip is reported
// without a named process.
#include "platform/writer_processes.h"

namespace platform {

// Holds nothing; it exists so the constructor has something to allocate behind state_.
struct WriterSearch::State {};

WriterSearch::WriterSearch(Options) : state_(std::make_unique<State>()) {}
WriterSearch::~WriterSearch() = default;

void WriterSearch::sample() {}

void WriterSearch::rest() {}

// Calls sample, which does nothing, and gives back an empty list whatever names and count are
// passed.
std::vector<WriterSuspect> WriterSearch::find(const std::vector<std::string>&, std::size_t) {
  sample();
  return {};
}

std::vector<WriterSuspect> WriterSearch::peek(const std::vector<std::string>&, std::size_t) {
  return {};
}

// Never names a suspect: every argument is ignored.
std::optional<WriterSuspect> WriterSearch::newest_tied(const std::vector<std::string>&,
                                                       std::uint64_t, bool) {
  return std::nullopt;
}

// No byte count is known for any suspect.
std::optional<std::uint64_t> WriterSearch::written_since(const WriterSuspect&) {
  return std::nullopt;
}

std::optional<WriterSearch::Io> WriterSearch::io_since(const WriterSuspect&) {
  return std::nullopt;
}

// Leaves the suspect as it was passed.
void WriterSearch::describe(WriterSuspect&) {}

// Leaves the suspects untouched and returns nullopt for any deadline.
std::optional<std::size_t> WriterSearch::watch(std::vector<WriterSuspect>&,
                                               const std::vector<std::string>&,
                                               std::chrono::steady_clock::time_point) {
  return std::nullopt;
}

// No suspect is ever reported as holding a path.
bool WriterSearch::holds(WriterSuspect&, const std::string&) { return false; }

std::vector<WriterSuspect> WriterSearch::spawners(const WriterSuspect&) { return {}; }

std::vector<WriterSuspect> WriterSearch::children(const WriterSuspect&,
                                                  const std::vector<std::string>&) {
  return {};
}

std::vector<WriterSuspect> WriterSearch::tied_children(const WriterSuspect&, const std::string&,
                                                       const std::vector<std::string>&) {
  return {};
}

// Never reports a group to signal.
bool WriterSearch::group_to_signal(int, const WriterSuspect&) { return false; }

// Sends no signal; every call returns this text, whatever process, value or signal is given.
std::optional<std::string> signal_process(int, std::uint64_t, ProcessSignal) {
  return "Operation not supported";
}

// Returns the same text for a process group, and sends nothing.
std::optional<std::string> signal_group(int, std::uint64_t, ProcessSignal) {
  return "Operation not supported";
}

}  // namespace platform
