// The file-system change watcher on inotify.
//
// One inotify instance per watcher and one kernel watch per directory (the kernel has no
// recursive watches). A kernel watch descriptor can serve several of our watches at once (the
// same directory scheduled twice, or nested trees), so each descriptor maps to a list of entries,
// one per watch that covers the directory, and an event is delivered once per entry.
//
// The dispatch thread waits in poll() on the inotify descriptor and an eventfd that `stop`
// writes (with a time-out of TICK_INTERVAL while a handler asks for ticks); the descriptor map is
// touched only by that thread once it runs.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs_watcher.h"

namespace platform {
namespace {

namespace lg = common::logging;

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_EXCL_UNLINK;

std::string join_path(const std::string& dir, const char* name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool under(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root.back() == '/';
}

class InotifyWatcher final : public FsWatcher {
 public:
  explicit InotifyWatcher(lg::Logger& log) : log_(log), buffer_(64 * 1024) {}

  ~InotifyWatcher() override {
    request_stop();
    if (thread_.joinable()) thread_.join();
    close_descriptors();
  }

  void schedule(FsEventHandler& handler, const std::filesystem::path& path,
                bool recursive) override {
    if (started_) throw std::logic_error("file watcher: schedule after start");
    watches_.push_back(std::make_unique<Watch>(Watch{&handler, path.string(), recursive}));
  }

  void start() override {
    if (started_) throw std::logic_error("file watcher: started twice");
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      int err = errno;
      close_descriptors();
      throw std::system_error(err, std::generic_category(), "eventfd");
    }
    started_ = true;
    for (auto& watch : watches_) {
      if (std::find(handlers_.begin(), handlers_.end(), watch->handler) == handlers_.end()) {
        handlers_.push_back(watch->handler);
      }
      watch->reads = watch->handler->wants_reads();
      watch->rewatch = watch->handler->rewatches();
    }
    for (auto& watch : watches_) add_root(*watch);
    thread_ = std::thread([this] {
      dispatch_id_.store(std::this_thread::get_id());
      run();
    });
  }

  bool watch_now(FsEventHandler& handler, const std::filesystem::path& path,
                 bool recursive) override {
    // The dispatch thread's own record of itself: `thread_` is still being assigned by the
    // starting thread when the first events come.
    if (!started_ || std::this_thread::get_id() != dispatch_id_.load()) {
      throw std::logic_error("file watcher: watch_now outside the dispatch thread");
    }
    watches_.push_back(std::make_unique<Watch>(Watch{&handler, path.string(), recursive}));
    if (std::find(handlers_.begin(), handlers_.end(), &handler) == handlers_.end()) {
      handlers_.push_back(&handler);
    }
    Watch& watch = *watches_.back();
    watch.reads = handler.wants_reads();
    watch.rewatch = handler.rewatches();
    return add_root(watch);
  }

  bool stop(std::chrono::milliseconds timeout) override {
    if (!thread_.joinable()) return true;
    request_stop();
    std::unique_lock lock(done_mutex_);
    if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
      log_.warning("File watcher still busy %lld ms after stop; leaving it to finish",
                   static_cast<long long>(timeout.count()));
      return false;
    }
    lock.unlock();
    thread_.join();
    close_descriptors();
    return true;
  }

 private:
  struct Watch {
    FsEventHandler* handler;
    std::string root;
    bool recursive;
    bool reads = false;
    bool rewatch = false;
  };
  struct Entry {
    Watch* watch;
    std::string path;  // the directory (or the watched file) this kernel watch stands for
    bool is_root;
    bool is_file;  // a watch scheduled on a file rather than a directory
  };

  void request_stop() {
    stopping_.store(true);
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }

  void close_descriptors() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
  }

  // --- adding watches ------------------------------------------------------------------------

  // Returns the new descriptor, or -1 (logged) when the kernel refused the watch.
  int add_kernel_watch(Watch& watch, const std::string& path, bool is_root, bool is_file = false) {
    // Added to what the kernel watch already reports for another watch of the same directory.
    std::uint32_t mask = WATCH_MASK | IN_MASK_ADD;
    if (watch.reads) mask |= IN_ACCESS;
    if (!is_root) mask |= IN_ONLYDIR | IN_DONT_FOLLOW;
    int wd = inotify_add_watch(inotify_fd_, path.c_str(), mask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC) {
        walk_hit_limit_ = true;
        if (!limit_warned_) {
          limit_warned_ = true;
          log_.warning(
              "Cannot watch %s: the inotify watch limit is reached (sysctl "
              "fs.inotify.max_user_watches); going on with the watches already made",
              path.c_str());
        } else {
          log_.debug("Cannot watch %s: inotify watch limit reached", path.c_str());
        }
      } else if (is_root || err == EACCES || err == EPERM) {
        log_.warning("Cannot watch %s: %s", path.c_str(), std::strerror(err));
      } else {
        // The directory went away or was replaced while we walked to it.
        log_.debug("Cannot watch %s: %s", path.c_str(), std::strerror(err));
      }
      return -1;
    }
    auto& entries = by_wd_[wd];
    bool known = std::any_of(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.watch == &watch && e.path == path; });
    if (!known) entries.push_back(Entry{&watch, path, is_root, is_file});
    return wd;
  }

  bool add_root(Watch& watch) {
    struct stat st {};
    bool is_dir = ::stat(watch.root.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
    walk_hit_limit_ = false;
    if (add_kernel_watch(watch, watch.root, true, !is_dir) < 0) return false;
    if (is_dir && watch.recursive) add_subdirectories(watch, watch.root, false);
    return true;
  }

  // Watches every directory below `dir` (already watched itself). With `report`, every entry
  // found is delivered as created: they appeared before their directory's watch existed. The
  // walk ends early when the kernel's watch limit is reached.
  void add_subdirectories(Watch& watch, const std::string& dir, bool report, bool moved = false) {
    walk_hit_limit_ = false;
    std::vector<std::string> pending{dir};
    while (!pending.empty() && !walk_hit_limit_ && !stopping_.load()) {
      std::string current = std::move(pending.back());
      pending.pop_back();
      DIR* listing = ::opendir(current.c_str());
      if (listing == nullptr) continue;
      std::vector<std::pair<std::string, bool>> children;
      while (dirent* item = ::readdir(listing)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
        bool child_is_dir = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
          struct stat st {};
          child_is_dir = ::fstatat(dirfd(listing), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
        }
        children.emplace_back(join_path(current, item->d_name), child_is_dir);
      }
      ::closedir(listing);
      for (auto& [child, child_is_dir] : children) {
        if (child_is_dir && add_kernel_watch(watch, child, false) >= 0) pending.push_back(child);
        if (report) {
          deliver(*watch.handler, &FsEventHandler::on_created, child, child_is_dir, moved);
        }
        if (walk_hit_limit_) break;
      }
    }
  }

  // Forgets `path` and everything below it for `watch`; kernel watches no other entry needs are
  // removed (their IN_IGNORED then finds nothing).
  void drop_subtree(const Watch* watch, const std::string& path) {
    for (auto it = by_wd_.begin(); it != by_wd_.end();) {
      auto& entries = it->second;
      std::erase_if(entries,
                    [&](const Entry& e) { return e.watch == watch && under(e.path, path); });
      if (entries.empty()) {
        inotify_rm_watch(inotify_fd_, it->first);
        it = by_wd_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // --- dispatch ------------------------------------------------------------------------------

  using Callback = void (FsEventHandler::*)(const FsEvent&);

  void deliver(FsEventHandler& handler, Callback callback, const std::string& path,
               bool is_directory, bool moved = false, std::uint32_t cookie = 0) {
    try {
      (handler.*callback)(FsEvent{path, is_directory, moved, cookie});
    } catch (...) {
      log_.failure(lg::Level::ERROR, std::current_exception(), "File event handler failed for %s",
                   path.c_str());
    }
  }

  // Lets every handler look at its clock; remembers whether any wants to be called again.
  void tick() {
    rearm_lost_roots();
    bool wanted = !lost_.empty();
    for (auto* handler : handlers_) {
      if (stopping_.load()) return;
      try {
        wanted = handler->on_tick() || wanted;
      } catch (...) {
        log_.failure(lg::Level::ERROR, std::current_exception(), "File event handler failed");
      }
    }
    wants_tick_ = wanted;
  }

  void run() {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopping_.load()) {
      int timeout = wants_tick_ ? static_cast<int>(TICK_INTERVAL.count()) : -1;
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        log_.error("File watcher stopped: poll failed: %s", std::strerror(errno));
        break;
      }
      if (fds[1].revents != 0 || stopping_.load()) break;
      if (fds[0].revents != 0) {
        drain();
      } else {
        tick();
      }
    }
    std::lock_guard lock(done_mutex_);
    done_ = true;
    done_cv_.notify_all();
  }

  void drain() {
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return;  // EAGAIN: the queue is empty for now
      for (ssize_t offset = 0; offset < n && !stopping_.load();) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer_.data() + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (stopping_.load()) return;
      // After every batch: whatever a handler does in reply to an event read later comes after
      // the handlers have looked at their clocks.
      tick();
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      log_.warning(
          "File-system events were lost: the inotify event queue overflowed (sysctl "
          "fs.inotify.max_queued_events)");
      return;
    }
    auto found = by_wd_.find(event.wd);
    if (found == by_wd_.end()) return;  // a watch already dropped
    if (event.mask & IN_IGNORED) {      // the kernel removed the watch (directory deleted)
      by_wd_.erase(found);
      return;
    }
    // Handlers may add or drop watches, which can move or invalidate the list.
    std::vector<Entry> entries = found->second;

    if (event.len == 0) {  // about the watched directory or file itself
      for (const auto& entry : entries) handle_self(event, entry);
      return;
    }
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    for (const auto& entry : entries) {
      if (stopping_.load()) return;
      Watch& watch = *entry.watch;
      std::string path = join_path(entry.path, event.name);
      if (event.mask & IN_CREATE) {
        deliver(*watch.handler, &FsEventHandler::on_created, path, is_dir);
        if (is_dir && watch.recursive && add_kernel_watch(watch, path, false) >= 0) {
          add_subdirectories(watch, path, true);
        }
      } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
        deliver(*watch.handler, &FsEventHandler::on_modified, path, is_dir);
      } else if (event.mask & IN_CLOSE_WRITE) {
        if (!is_dir) deliver(*watch.handler, &FsEventHandler::on_write_closed, path, false);
      } else if (event.mask & IN_DELETE) {
        deliver(*watch.handler, &FsEventHandler::on_deleted, path, is_dir);
      } else if (event.mask & IN_MOVED_FROM) {
        // Gone from this name; where it went (if inside a watch) is reported there as created.
        if (is_dir && watch.recursive) drop_subtree(&watch, path);
        deliver(*watch.handler, &FsEventHandler::on_deleted, path, is_dir, true, event.cookie);
      } else if (event.mask & IN_MOVED_TO) {
        deliver(*watch.handler, &FsEventHandler::on_created, path, is_dir, true, event.cookie);
        if (is_dir && watch.recursive && add_kernel_watch(watch, path, false) >= 0) {
          add_subdirectories(watch, path, true, true);
        }
      } else if (event.mask & IN_ACCESS) {
        if (!is_dir && watch.reads) deliver(*watch.handler, &FsEventHandler::on_read, path, false);
      }
    }
  }

  // A root moved away or deleted: watched again once something stands at its path.
  void lose_root(const Entry& entry) {
    if (!entry.is_root || !entry.watch->rewatch) return;
    Watch* watch = entry.watch;
    if (std::find(lost_.begin(), lost_.end(), watch) == lost_.end()) lost_.push_back(watch);
    wants_tick_ = true;
  }

  void rearm_lost_roots() {
    for (auto it = lost_.begin(); it != lost_.end() && !stopping_.load();) {
      Watch& watch = **it;
      struct stat st {};
      if (::stat(watch.root.c_str(), &st) != 0) {
        ++it;
        continue;
      }
      drop_subtree(&watch, watch.root);
      add_root(watch);
      log_.info("Watching %s again", watch.root.c_str());
      it = lost_.erase(it);
    }
  }

  void handle_self(const inotify_event& event, const Entry& entry) {
    if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
      if (entry.is_file) {
        deliver(*entry.watch->handler, &FsEventHandler::on_modified, entry.path, false);
      }
    } else if (event.mask & IN_CLOSE_WRITE) {
      if (entry.is_file) {
        deliver(*entry.watch->handler, &FsEventHandler::on_write_closed, entry.path, false);
      }
    } else if (event.mask & IN_DELETE_SELF) {
      // A watched file that goes away is reported; a deleted directory ends its watch quietly
      // (the parent's watch, where there is one, has reported it). IN_IGNORED follows.
      if (entry.is_file) {
        deliver(*entry.watch->handler, &FsEventHandler::on_deleted, entry.path, false);
      }
      log_.debug("Watch ended: %s was deleted", entry.path.c_str());
      lose_root(entry);
    } else if (event.mask & IN_MOVE_SELF) {
      // Its path no longer names it: the watch (and, for a tree, everything below) ends.
      drop_subtree(entry.watch, entry.path);
      lose_root(entry);
    } else if (event.mask & IN_ACCESS) {
      if (entry.is_file && entry.watch->reads) {
        deliver(*entry.watch->handler, &FsEventHandler::on_read, entry.path, false);
      }
    }
  }

  lg::Logger& log_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::vector<FsEventHandler*> handlers_;              // each handler once; start, watch_now
  std::vector<Watch*> lost_;                           // roots gone from their path (dispatch)
  bool wants_tick_ = false;                            // dispatch thread
  std::unordered_map<int, std::vector<Entry>> by_wd_;  // dispatch thread once started
  std::vector<char> buffer_;                           // dispatch thread
  bool walk_hit_limit_ = false;                        // dispatch thread once started
  bool limit_warned_ = false;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<std::thread::id> dispatch_id_{};
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mutex_
};

}  // namespace

std::unique_ptr<FsWatcher> make_fs_watcher(common::logging::Logger& log) {
  return std::make_unique<InotifyWatcher>(log);
}

}  // namespace platform
