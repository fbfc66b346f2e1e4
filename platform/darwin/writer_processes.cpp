// Writer search on macOS: not built yet (proc_pidinfo's PROC_PIDLISTFDS and PROC_PIDTASKINFO
// will serve). Until then no writer is ever found and nothing is signalled: a trip is reported
// without a named process.
#include "platform/writer_processes.h"

namespace platform {

struct WriterSearch::State {};

WriterSearch::WriterSearch(Options) : state_(std::make_unique<State>()) {}
WriterSearch::~WriterSearch() = default;

void WriterSearch::sample() {}

std::vector<WriterSuspect> WriterSearch::find(const std::vector<std::string>&, std::size_t) {
  sample();
  return {};
}

bool WriterSearch::tie(WriterSuspect&, const std::vector<std::string>&) { return false; }

std::optional<std::string> signal_process(int, std::uint64_t, ProcessSignal) {
  return "Operation not supported";
}

}  // namespace platform
