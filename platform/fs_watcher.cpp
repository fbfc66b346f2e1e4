#include "platform/fs_watcher.h"

namespace platform {

void FsEventHandler::on_created(const FsEvent&) {}
void FsEventHandler::on_modified(const FsEvent&) {}
void FsEventHandler::on_deleted(const FsEvent&) {}
void FsEventHandler::on_write_closed(const FsEvent&) {}
bool FsEventHandler::on_tick() { return false; }

bool FsWatcher::watch_now(FsEventHandler&, const std::filesystem::path&, bool) { return false; }

}  // namespace platform
