// The mass-rewrite trigger: existing files below the watched folders rewritten, faster than a
// person works, with content that looks encrypted.
//
// What counts, per file closed after a write (its first ENCRYPTED_SAMPLE_BYTES read once):
// - nothing when the new content's entropy is below ENCRYPTED_ENTROPY bits per byte;
// - nothing for a new file (created or moved in less than FRESH_SECONDS ago): unpacking, cloning
//   or copying is not an attack. A new high-entropy file in no known format is remembered, and
//   when a file that was not new is deleted in the same folder within the window after it, the
//   two count as one encrypted-copy-then-delete pair (a full count, the deleted path's);
// - nothing for a rewrite that still begins with the signature of the format its extension names
//   (a photo saved again as a photo, an archive rebuilt);
// - a half count for a rewrite whose old content was already high-entropy (sampled at an earlier
//   close in this run) and whose format the extension does not tell: a compressed file
//   recompressed looks just like an encrypted one;
// - a full count otherwise, including a file of a known format that has lost its signature.
// A path counts once per window, so one document saved many times a second is one file. The
// trigger fires when the counts of the last REWRITE_WINDOW reach REWRITE_THRESHOLD, then starts
// over. At the first count of a quiet window it says so (`on_first_count`), so that a writer
// search can take its first sample while the rest of the burst arrives.
//
// Threads: every callback runs on the file watcher's dispatch thread, which alone touches the
// handler's state; the hooks run there too. Time comes from the clock given (steady time).
// Memory: every table is bounded (MAX_TRACKED_PATHS paths each); nothing is done between events.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs_watcher.h"

namespace endpoint::monitor {

inline constexpr double ENCRYPTED_ENTROPY = 7.5;
inline constexpr std::size_t ENCRYPTED_SAMPLE_BYTES = 4096;
inline constexpr double REWRITE_THRESHOLD = 5.0;
inline constexpr std::chrono::milliseconds REWRITE_WINDOW{2000};
inline constexpr std::chrono::seconds FRESH_SECONDS{30};
inline constexpr std::size_t MAX_TRACKED_PATHS = 65536;

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

// Whether `path` is `folder` or lies below it (by the text of both).
bool path_inside(std::string_view path, std::string_view folder);

// Shannon entropy of `bytes` in bits per byte (0 for no bytes, at most 8).
double shannon_entropy(std::string_view bytes);

// The first `limit` bytes of a regular file (links followed, never blocking on a FIFO); nullopt
// when it cannot be read or is no regular file.
std::optional<std::string> read_file_head(const std::filesystem::path& path,
                                          std::size_t limit = ENCRYPTED_SAMPLE_BYTES);

// Whether `head` begins with the signature of the format that the extension (".jpg", any case)
// names; nullopt for an extension of no known format.
std::optional<bool> matches_format_of(std::string_view extension, std::string_view head);
// Whether `head` begins with the signature of any known compressed or media format.
bool has_known_format(std::string_view head);

// What a trip hands on: why, below which watched folders, and the paths counted (at most
// MAX_TRIP_FILES, oldest first).
struct RewriteTrip {
  std::string trigger;               // "mass_rewrite" or "canary"
  std::vector<std::string> folders;  // the watched folders the files lie in
  std::vector<std::string> files;
};
inline constexpr std::size_t MAX_TRIP_FILES = 20;

class MassRewriteHandler : public platform::FsEventHandler {
 public:
  struct Hooks {
    std::function<void()> on_first_count;
    std::function<void(const RewriteTrip&)> on_trip;
  };

  // `folders` are the watched roots, as scheduled.
  MassRewriteHandler(std::vector<std::string> folders, Hooks hooks, SteadyClock clock);

  void on_created(const platform::FsEvent& event) override;
  void on_deleted(const platform::FsEvent& event) override;
  void on_write_closed(const platform::FsEvent& event) override;

 private:
  struct Counted {
    SteadyTime at;
    std::string path;
    double weight;
  };
  struct Copy {
    SteadyTime at;
    std::string path;
  };

  bool fresh(const std::string& path, SteadyTime now) const;
  void count(const std::string& path, double weight, SteadyTime now);
  void expire(SteadyTime now);
  std::string root_of(const std::string& path) const;

  std::vector<std::string> folders_;
  Hooks hooks_;
  SteadyClock clock_;
  // Dispatch thread only.
  std::unordered_map<std::string, SteadyTime> created_;       // path -> when it appeared
  std::unordered_map<std::string, bool> high_entropy_;        // path -> its last sample's verdict
  std::unordered_map<std::string, std::deque<Copy>> copies_;  // folder -> new unknown blobs
  std::deque<Counted> window_;
  std::unordered_set<std::string> in_window_;
  double total_ = 0;
};

}  // namespace endpoint::monitor
