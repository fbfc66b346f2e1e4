// The file-system change watcher on macOS, for now by polling: each watch's tree is listed with
// lstat every POLL_INTERVAL (every TICK_INTERVAL while a handler asks for ticks) and compared with
// the listing before. A new name is created, a vanished one deleted, a name whose inode changed
// both, a changed size, modification or status-change time modified; a file reads as write
// closed once it has stayed unchanged for one poll after a change. Moves show as a deletion and a
// creation without `moved`. Changes that come and go between two polls are not seen.
//
// Threads: one dispatch thread per watcher lists the trees and calls the handlers.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_watcher.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds POLL_INTERVAL{1000};

struct Entry {
  ino_t inode = 0;
  bool is_directory = false;
  off_t size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;

  bool same_content(const Entry& other) const {
    return size == other.size && modified_ns == other.modified_ns && changed_ns == other.changed_ns;
  }
};

using Listing = std::map<std::string, Entry>;

std::optional<Entry> entry_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Entry e;
  e.inode = st.st_ino;
  e.is_directory = S_ISDIR(st.st_mode);
  e.size = st.st_size;
  e.modified_ns =
      static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
  e.changed_ns =
      static_cast<long long>(st.st_ctimespec.tv_sec) * 1000000000LL + st.st_ctimespec.tv_nsec;
  return e;
}

// The entries below `root` (all levels when recursive), links not followed, the root itself
// left out; nullopt when the root is gone.
std::optional<Listing> list(const std::string& root, bool recursive) {
  const auto top = entry_of(root);
  if (!top) return std::nullopt;
  Listing listing;
  if (!top->is_directory) return listing;
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (auto e = entry_of(it->path().string())) listing.emplace(it->path().string(), *e);
    }
  } else {
    for (fs::directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto e = entry_of(it->path().string())) listing.emplace(it->path().string(), *e);
    }
  }
  return listing;
}

struct Watch {
  FsEventHandler* handler;
  std::string path;
  bool recursive;
  bool ended = false;
  Listing listing;
  std::set<std::string> settling;  // changed at the last poll: write closed once unchanged
};

class PollWatcher final : public FsWatcher {
 public:
  explicit PollWatcher(common::logging::Logger& log) : log_(log) {}

  ~PollWatcher() override {
    request_stop();
    if (thread_.joinable()) thread_.join();
  }

  void schedule(FsEventHandler& handler, const fs::path& path, bool recursive) override {
    watches_.push_back({&handler, path.string(), recursive});
  }

  void start() override {
    for (Watch& w : watches_) {
      auto listing = list(w.path, w.recursive);
      if (!listing) {
        log_.warning("Cannot watch %s: it does not exist", w.path.c_str());
        w.ended = true;
        continue;
      }
      w.listing = std::move(*listing);
    }
    thread_ = std::thread([this] { run(); });
  }

  bool stop(std::chrono::milliseconds timeout) override {
    if (!thread_.joinable()) return true;
    request_stop();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return finished_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  void request_stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

  void run() {
    bool ticks = false;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        const auto pause = ticks ? TICK_INTERVAL : POLL_INTERVAL;
        changed_.wait_for(lock, pause, [this] { return stopping_; });
        if (stopping_) break;
      }
      for (Watch& w : watches_) poll(w);
      ticks = false;
      for (Watch& w : watches_) ticks = w.handler->on_tick() || ticks;
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  void poll(Watch& w) {
    if (w.ended) return;
    auto now = list(w.path, w.recursive);
    if (!now) {
      w.ended = true;  // the watched directory was deleted: the watch ends quietly
      return;
    }
    std::set<std::string> settling;
    for (const auto& path : w.settling) {
      auto before = w.listing.find(path), after = now->find(path);
      if (before != w.listing.end() && after != now->end() && !after->second.is_directory &&
          after->second.inode == before->second.inode &&
          after->second.same_content(before->second)) {
        w.handler->on_write_closed({path, false, false});
      }
    }
    for (const auto& [path, before] : w.listing) {
      auto after = now->find(path);
      if (after == now->end() || after->second.inode != before.inode) {
        w.handler->on_deleted({path, before.is_directory, false});
      }
    }
    for (const auto& [path, after] : *now) {
      auto before = w.listing.find(path);
      if (before == w.listing.end() || before->second.inode != after.inode) {
        w.handler->on_created({path, after.is_directory, false});
        if (!after.is_directory) settling.insert(path);
      } else if (!before->second.same_content(after)) {
        w.handler->on_modified({path, after.is_directory, false});
        if (!after.is_directory) settling.insert(path);
      }
    }
    w.listing = std::move(*now);
    w.settling = std::move(settling);
  }

  common::logging::Logger& log_;
  std::vector<Watch> watches_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<FsWatcher> make_fs_watcher(common::logging::Logger& log) {
  return std::make_unique<PollWatcher>(log);
}

}  // namespace platform
