#include "endpoint/monitor/file_integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/environment.h"
#include "endpoint/logging_config.h"

namespace endpoint::monitor {
namespace fs = std::filesystem;

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string path_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::optional<Severity> classify_severity(std::string_view path, std::string_view kind) {
  auto contains = [&](std::string_view part) { return path.find(part) != std::string_view::npos; };
  if (contains("/LaunchDaemons/") || contains("/LaunchAgents/")) {
    return kind == "created" ? Severity::CRITICAL : Severity::HIGH;
  }
  if (contains("/usr/local/bin/") || contains("/usr/bin/")) return Severity::HIGH;
  if (path.starts_with("/Applications/")) return Severity::MEDIUM;
  std::string extension = path_extension(path);
  if (std::find(INTERESTING_EXTENSIONS.begin(), INTERESTING_EXTENSIONS.end(), extension) !=
      INTERESTING_EXTENSIONS.end()) {
    return Severity::MEDIUM;
  }
  return std::nullopt;
}

namespace {

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) ok = false;
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  void update(const unsigned char* data, std::size_t size) {
    if (ok && EVP_DigestUpdate(ctx, data, size) != 1) ok = false;
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx, digest, &size) != 1) return {};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      out += DIGITS[digest[i] >> 4];
      out += DIGITS[digest[i] & 0x0f];
    }
    return out;
  }

  EVP_MD_CTX* ctx;
  bool ok = true;
};

struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// One read of at most `size` bytes, retried on EINTR; -1 on a read error.
ssize_t read_chunk(int fd, unsigned char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Both readers stop at `limit` bytes (the size when the file was opened), so a file that keeps
// growing cannot hold the watcher's thread for ever.
bool hash_serially(int fd, DigestContext& digest, std::uint64_t limit) {
  std::vector<unsigned char> chunk(HASH_CHUNK_SIZE);
  while (limit > 0) {
    ssize_t n = read_chunk(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), limit));
    if (n < 0) return false;
    if (n == 0) return true;
    digest.update(chunk.data(), static_cast<std::size_t>(n));
    limit -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// For large files the copy out of the page cache costs a fifth of the digest's time; a reader
// thread does the reads while this thread hashes, so the digest alone sets the pace. The reads
// and the digest updates stay HASH_CHUNK_SIZE each; a few slots of 16 chunks bound the memory
// and keep the hand-overs rare.
constexpr std::size_t SLOT_CHUNKS = 16;
constexpr std::size_t SLOT_COUNT = 4;
constexpr std::size_t SLOT_SIZE = SLOT_CHUNKS * HASH_CHUNK_SIZE;
constexpr off_t PIPELINE_THRESHOLD = 8 * 1024 * 1024;

bool hash_pipelined(int fd, DigestContext& digest, std::uint64_t limit) {
  std::vector<unsigned char> ring(SLOT_SIZE * SLOT_COUNT);
  std::size_t filled[SLOT_COUNT] = {};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t produced = 0;  // slots, all guarded by mutex
  std::size_t consumed = 0;
  bool finished = false;  // the reader has handed over its last slot
  bool failed = false;
  bool abandoned = false;  // the hasher gave up; the reader must end

  std::thread reader([&] {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return produced - consumed < SLOT_COUNT || abandoned; });
        if (abandoned) return;
      }
      std::size_t slot = produced % SLOT_COUNT;
      unsigned char* base = ring.data() + slot * SLOT_SIZE;
      std::size_t size = 0;
      bool end = false;
      bool error = false;
      while (size < SLOT_SIZE) {
        if (limit == 0) {
          end = true;
          break;
        }
        ssize_t n = read_chunk(fd, base + size, std::min<std::uint64_t>(HASH_CHUNK_SIZE, limit));
        if (n <= 0) {
          end = true;
          error = n < 0;
          break;
        }
        size += static_cast<std::size_t>(n);
        limit -= static_cast<std::uint64_t>(n);
      }
      filled[slot] = size;
      {
        std::lock_guard lock(mutex);
        ++produced;
        finished = end;
        failed = error;
      }
      changed.notify_all();
      if (end) return;
    }
  });

  bool ok = true;
  for (;;) {
    std::size_t slot;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return produced > consumed; });
      slot = consumed % SLOT_COUNT;
    }
    const unsigned char* base = ring.data() + slot * SLOT_SIZE;
    for (std::size_t offset = 0; offset < filled[slot]; offset += HASH_CHUNK_SIZE) {
      digest.update(base + offset, std::min(HASH_CHUNK_SIZE, filled[slot] - offset));
    }
    bool last;
    {
      std::lock_guard lock(mutex);
      ++consumed;
      last = finished && consumed == produced;
      if (last) ok = !failed;
      if (!digest.ok) abandoned = true;
    }
    changed.notify_all();
    if (last || !digest.ok) break;
  }
  reader.join();
  return ok && digest.ok;
}

}  // namespace

std::string hash_file(const fs::path& path) {
  // Links are followed to what they name, but only a regular file is ever read. The stat before
  // the open keeps devices from being opened at all (an open can have effects of its own); the
  // open never blocks (a FIFO swapped in meanwhile) and the descriptor must still be the file
  // that was looked at.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return {};
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return {};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino) {
    return {};
  }
  DigestContext digest;
  const auto limit = static_cast<std::uint64_t>(st.st_size);
  bool ok = st.st_size >= PIPELINE_THRESHOLD ? hash_pipelined(file.fd, digest, limit)
                                             : hash_serially(file.fd, digest, limit);
  if (!ok) return {};
  return digest.hex();
}

// --- SecurityEventHandler ----------------------------------------------------------------------

SecurityEventHandler::SecurityEventHandler(AlertManager& alerts, Clock clock)
    : alerts_(alerts), clock_(std::move(clock)), log_(get_monitor_logger("fim")) {}

void SecurityEventHandler::on_created(const platform::FsEvent& event) {
  if (!event.is_directory) handle_event(Event::CREATED, event.path, event.moved);
}

void SecurityEventHandler::on_modified(const platform::FsEvent& event) {
  if (!event.is_directory) handle_event(Event::MODIFIED, event.path, false);
}

void SecurityEventHandler::on_deleted(const platform::FsEvent& event) {
  if (!event.is_directory) handle_event(Event::DELETED, event.path, event.moved);
}

void SecurityEventHandler::on_write_closed(const platform::FsEvent& event) {
  if (!event.is_directory) handle_event(Event::WRITE_CLOSED, event.path, false);
}

namespace {

// A window is over after DEBOUNCE_SECONDS, or at once when the clock was set back past its start.
bool window_over(double start, double now) {
  double elapsed = now - start;
  return elapsed < 0.0 || elapsed >= DEBOUNCE_SECONDS;
}

// Whether a file (of any type but a directory) stands at the path; links are not followed.
bool file_present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void SecurityEventHandler::handle_event(Event event, const std::string& path, bool moved) {
  // The classification's outcome depends on the path alone (the kind only picks the severity):
  // a path that never alerts needs no window.
  if (!classify_severity(path, "modified")) return;
  const double now = clock_();

  auto open = bursts_.find(path);
  if (open != bursts_.end() && window_over(open->second.start, now)) {
    end_window(path, open->second);
    bursts_.erase(open);
    open = bursts_.end();
  }
  const bool moved_in = event == Event::CREATED && moved;

  if (event == Event::WRITE_CLOSED) {
    if (open != bursts_.end()) {
      Burst& burst = open->second;
      burst.writing = false;
      if (settles_early(burst)) settle(path, burst);
    } else if (awaiting_close_.erase(path) > 0) {
      // Hashed at its window's end while still being written: once more now that it is closed.
      Burst& burst = bursts_.emplace(path, Burst{now, "modified"}).first->second;
      settle(path, burst);
    }
    return;
  }

  if (open == bursts_.end()) {
    awaiting_close_.erase(path);
    std::string kind = event == Event::CREATED    ? "created"
                       : event == Event::MODIFIED ? "modified"
                                                  : "deleted";
    // A file renamed over one whose digest is known replaces it: a modification.
    if (moved_in && baseline_.count(path) > 0) kind = "modified";
    Burst& burst = bursts_.emplace(path, Burst{now, std::move(kind)}).first->second;
    burst.writing = event != Event::DELETED && !moved;
    if (moved_in) settle(path, burst);
    return;
  }

  Burst& burst = open->second;
  burst.writing = event != Event::DELETED && !moved;
  if (burst.settled) {
    burst.changed = true;
  } else if (moved_in && settles_early(burst)) {
    settle(path, burst);
  }
}

// A window opened by a deletion always waits for its end: what stands there then (a file made
// again, or nothing) is the state to report, not a step on the way.
bool SecurityEventHandler::settles_early(const Burst& burst) {
  return !burst.settled && burst.kind != "deleted";
}

void SecurityEventHandler::end_window(const std::string& path, Burst& burst) {
  if (!burst.settled || burst.changed) settle(path, burst);
  if (burst.writing && file_present(path)) awaiting_close_.insert(path);
}

bool SecurityEventHandler::on_tick() {
  const double now = clock_();
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    if (window_over(it->second.start, now)) {
      end_window(it->first, it->second);
      it = bursts_.erase(it);
    } else {
      ++it;
    }
  }
  return !bursts_.empty();
}

void SecurityEventHandler::settle_all() {
  for (auto& [path, burst] : bursts_) end_window(path, burst);
  bursts_.clear();
}

void SecurityEventHandler::settle(const std::string& path, Burst& burst) {
  // What stands at the path now decides: the window's first kind, unless the file came back
  // (a modification) or went away (a deletion) since. After the settling only a change counts.
  std::string kind = burst.settled ? "modified" : burst.kind;
  const bool present = file_present(path);
  if (kind == "deleted" && present) kind = "modified";
  if (kind == "modified" && !present) kind = "deleted";
  burst.settled = true;
  burst.changed = false;
  report(std::move(kind), path);
}

void SecurityEventHandler::report(std::string kind, const std::string& path) {
  auto severity = classify_severity(path, kind);
  if (!severity) return;

  std::string digest = kind == "deleted" ? std::string() : hash_file(path);
  std::string previous;
  if (auto known = baseline_.find(path); known != baseline_.end()) previous = known->second;
  if (kind == "modified" && !digest.empty() && digest == previous) {
    log_.debug("Content unchanged: %s", path.c_str());
    return;
  }
  if (!digest.empty()) {
    baseline_[path] = digest;
  } else {
    baseline_.erase(path);
  }

  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["path"] = path;
  details["event_type"] = kind;
  details["hash"] = digest;
  details["hash_algo"] = std::string(HASH_ALGO);
  details["previous_hash"] = previous;
  details["extension"] = path_extension(path);
  std::string name = fs::path(path).filename().string();
  alerts_.emit(Alert(*severity, AlertCategory::FILE_INTEGRITY, "File " + kind + ": " + name, path,
                     "file_integrity", std::move(details)));
}

// --- FileIntegrityMonitor ----------------------------------------------------------------------

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n\f\v";
  auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

}  // namespace

FileIntegrityMonitor::FileIntegrityMonitor(AlertManager& alerts,
                                           std::vector<fs::path> critical_paths, fs::path users_dir,
                                           Clock clock,
                                           std::optional<PersistenceConfig> persistence)
    : log_(get_monitor_logger("fim")),
      handler_(alerts, std::move(clock)),
      observer_(platform::make_fs_watcher(log_)) {
  std::vector<fs::path> watch_list = std::move(critical_paths);

  if (path_exists(users_dir)) {
    std::error_code ec;
    for (fs::directory_iterator it(users_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".") || name == "Shared") continue;
      for (auto relative : USER_PATHS) {
        fs::path candidate = it->path() / relative;
        if (path_exists(candidate)) watch_list.push_back(candidate);
      }
    }
  }

  std::string extra = common::env::get("HALVEX_FIM_WATCH_PATHS").value_or("");
  std::string_view rest = extra;
  while (!extra.empty()) {
    auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty() && path_exists(fs::path(piece))) watch_list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  for (const auto& path : watch_list) {
    if (path_exists(path)) {
      observer_->schedule(handler_, path, true);
      log_.info("Watching: %s", path.c_str());
    } else {
      log_.debug("Skipping (not found): %s", path.c_str());
    }
  }
  if (persistence) {
    persistence_ = std::make_unique<PersistenceWatch>(alerts, std::move(*persistence), *observer_);
  }
}

FileIntegrityMonitor::~FileIntegrityMonitor() = default;

void FileIntegrityMonitor::start() {
  if (persistence_) persistence_->scan_at_start();
  observer_->start();
  active_ = true;
  log_.info("File integrity monitoring started (%s hashing)", std::string(HASH_ALGO).c_str());
}

void FileIntegrityMonitor::check_scheduled() {
  if (persistence_) persistence_->check_scheduled();
}

void FileIntegrityMonitor::stop() {
  if (!active_) return;
  // Windows still open are settled only when no event can reach the handler any more.
  if (observer_->stop(std::chrono::seconds(5))) handler_.settle_all();
  active_ = false;
  log_.info("File integrity monitoring stopped");
}

}  // namespace endpoint::monitor
