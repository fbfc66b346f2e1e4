/*
 * Default bodies for FsEventHandler, which ignore every event and ask for no reads, rewatching or
 * ticks, and for FsWatcher::watch_now, which adds no watch and returns false.
 */
#include "platform/fs_watcher.h"

namespace platform {

void FsEventHandler::on_created(const FsEvent&) {}
void FsEventHandler::on_modified(const FsEvent&) {}
void FsEventHandler::on_deleted(const FsEvent&) {}
void FsEventHandler::on_write_closed(const FsEvent&) {}
void FsEventHandler::on_read(const FsEvent&) {}
bool FsEventHandler::wants_reads() const { return false; }
bool FsEventHandler::rewatches() const { return false; }
bool FsEventHandler::on_tick() { return false; }

bool FsWatcher::watch_now(FsEventHandler&, const std::filesystem::path&, bool) { return false; }

}  // namespace platform
