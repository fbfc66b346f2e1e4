// The file-system change watcher: recursive and non-recursive watches on directories (or single
// files) that report files and directories created, modified and deleted below them.
//
// What is reported:
// - created: a name appeared (a new file, directory, link, FIFO...), or a file was moved in under
//   this name (from outside the watch or from elsewhere inside it; `moved` is set). When a
//   recursive watch sees a new directory, created or moved in, it watches it at once and also
//   reports, as created, whatever already stands inside it, so a quick
//   "mkdir -p a/b && touch a/b/x" or a whole tree moved in is not missed.
// - modified: the content or the attributes (mode, owner, times) of an entry changed.
// - write closed: a file that was open for writing has been closed by a writer.
// - deleted: a name went away, or was moved away (out of the watch or to another name inside it;
//   `moved` is set). A directory moved away is no longer watched; what stood inside it is not
//   reported one by one.
// - read (only to handlers whose `wants_reads` says so): a file was read with read(2) or its kin
//   (not through a memory mapping).
// A rename within a watch is therefore a deletion of the old name and a creation of the new one,
// reported one right after the other with the same non-zero `cookie`.
// A watched root (a scheduled path) that is moved away or deleted ends its watch, unless its
// handler's `rewatches` says so: then it is watched again as soon as something stands at its path
// again (looked for every TICK_INTERVAL meanwhile); what stands below it then is not reported
// one by one.
//
// Handlers that wait for time to pass (a settling window) say so from `on_tick`: while any handler
// of a watcher asks for it, the dispatch thread calls `on_tick` of every handler at least every
// TICK_INTERVAL, and also after each batch of events it reads (so the events read after a tick
// were read after that tick's look at the clock).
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
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/logging.h"

namespace platform {

struct FsEvent {
  std::string path;  // the watch's path joined with the entry's relative path
  bool is_directory = false;
  bool moved = false;        // created or deleted by a rename rather than made or removed
  std::uint32_t cookie = 0;  // of a rename: the same on both of its halves; 0 otherwise
};

inline constexpr std::chrono::milliseconds TICK_INTERVAL{100};

// The receiver of a watch's events. The default of each callback ignores the event.
class FsEventHandler {
 public:
  virtual ~FsEventHandler() = default;
  virtual void on_created(const FsEvent& event);
  virtual void on_modified(const FsEvent& event);
  virtual void on_deleted(const FsEvent& event);
  virtual void on_write_closed(const FsEvent& event);
  virtual void on_read(const FsEvent& event);
  // Whether reads are reported to this handler (they are many: only on request). Asked once, at
  // `start`; the default is no.
  virtual bool wants_reads() const;
  // Whether this handler's roots are watched again when they come back (see above). Asked once,
  // at `start`; the default is no.
  virtual bool rewatches() const;
  // Returns true while the handler wants to be called again after TICK_INTERVAL even when no
  // event comes. The default asks for nothing.
  virtual bool on_tick();
};

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;

  // Registers a watch on `path` whose events go to `handler`, which must outlive the watcher.
  // Only before `start`; watching itself begins at `start`. A path may be scheduled more than
  // once (by one handler or several): each watch reports its own copy of an event.
  virtual void schedule(FsEventHandler& handler, const std::filesystem::path& path,
                        bool recursive) = 0;

  // From a handler's created, modified, deleted or write-closed callback (on the dispatch thread,
  // once started): adds a watch at once, as `schedule` would have before `start`; what already
  // stands below the path is not reported. Returns false when the kernel refused the watch (then
  // logged as for `schedule`). The default, for watchers that cannot, adds nothing.
  virtual bool watch_now(FsEventHandler& handler, const std::filesystem::path& path,
                         bool recursive);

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
