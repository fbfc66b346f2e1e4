// The file-system change watcher: recursive and non-recursive watches on directories (or single
// files) that report files and directories created, modified and deleted below them.
//
// What is reported:
// - created: a name appeared (a new file, directory, link, FIFO...). When a recursive watch sees
//   a new directory it watches it at once and also reports, as created, whatever already stands
//   inside it, so a quick "mkdir -p a/b && touch a/b/x" is not missed.
// - modified: the content or the attributes (mode, owner, times) of an entry changed.
// - deleted: a name went away.
// Moves and renames are reported as none of the three; a directory moved into a recursive watch
// is watched from then on (its contents are not reported), one moved out is no longer watched.
//
// Threads: one dispatch thread per watcher delivers every event of all its watches, in the order
// the kernel saw them; handlers run on that thread and hold it while they run (later events wait
// in the kernel's queue). `schedule`, `start` and `stop` belong to one controlling thread.
//
// Failure: the kernel's limits are survived, not hidden. A watch that cannot be added (the watch
// limit reached, access refused, the path gone) is logged at WARNING and the watcher goes on with
// the watches it has; a queue overflow (events lost) is logged at WARNING; a watched directory
// that is deleted ends its watch quietly.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/logging.h"

namespace platform {

struct FsEvent {
  std::string path;  // the watch's path joined with the entry's relative path
  bool is_directory = false;
};

// The receiver of a watch's events. The default of each callback ignores the event.
class FsEventHandler {
 public:
  virtual ~FsEventHandler() = default;
  virtual void on_created(const FsEvent& event);
  virtual void on_modified(const FsEvent& event);
  virtual void on_deleted(const FsEvent& event);
};

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;

  // Registers a watch on `path` whose events go to `handler`, which must outlive the watcher.
  // Only before `start`; watching itself begins at `start`. A path may be scheduled more than
  // once (by one handler or several): each watch reports its own copy of an event.
  virtual void schedule(FsEventHandler& handler, const std::filesystem::path& path,
                        bool recursive) = 0;

  // Adds the kernel watches and starts the dispatch thread. Once per watcher. Throws
  // std::system_error when the kernel refuses a watcher altogether (too many instances).
  virtual void start() = 0;

  // Ends the dispatch thread: events still queued are dropped, a handler call in progress is
  // finished. Waits up to `timeout` for the thread; returns false when it is still busy then (the
  // destructor waits for it). A stop without a start does nothing and returns true.
  virtual bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(5)) = 0;
};

// The platform's watcher (inotify on Linux). Its warnings go to `log`.
std::unique_ptr<FsWatcher> make_fs_watcher(common::logging::Logger& log);

}  // namespace platform
