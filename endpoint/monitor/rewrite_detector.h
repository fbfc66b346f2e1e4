// The mass-rewrite trigger: existing files below the watched folders rewritten, faster than a
// person works, with content that looks encrypted, however the rewrite lands.
//
// Content (`judge_content`): blocks spread over the file are read (its head, its tail and some
// between), so that a file encrypted only in part is seen. Content looks encrypted when a block is
// high-entropy (ENCRYPTED_ENTROPY) or base64 armour (ARMOURED_ENTROPY over base64 characters
// only), unless the head carries the signature of the format its extension names or, for an
// extension of no known format, of any known format (a photo saved again as a photo, an archive
// rebuilt, a database).
//
// What counts, for a path, in weights of one file:
// - a file closed after a write whose content looks encrypted, when the writer read it first (a
//   read seen within READ_MEMORY, or no write call seen at all: written through a memory
//   mapping): a full count; nothing when its earlier content already looked encrypted (one blob
//   of no known kind replaced by another of the same kind: a compressed file recompressed looks
//   just like an encrypted one). Written without being read, it came from elsewhere (a restore,
//   a copy over it): nothing. The earlier content is known from the last write;
// - a file renamed onto an existing path that was read within READ_MEMORY: a rewrite of that
//   path judged by the new content, as above, the earlier content sampled at its first read
//   (a mirror renames over files it never read: nothing);
// - an existing file renamed to a new name with an extension of no known kind added or swapped
//   ("report.docx" -> "report.docx.locked"): a half count; its later rewrite counts in full;
// - an existing file read and deleted after a new file with content that looks encrypted
//   appeared in the same folder within the window (an encrypted copy, under any name), or one
//   deleted unread whose name the new file carries in front: a full count;
// - nothing for a new file (created or moved in from outside less than FRESH_SECONDS ago):
//   unpacking, cloning or copying is not an attack. A renamed file keeps whether it is new.
// A path counts once per window (a later, stronger count of it raises its weight), so one
// document saved many times a second is one file. The trigger fires when the counts of the last
// REWRITE_WINDOW reach REWRITE_THRESHOLD, or those of the last SLOW_WINDOW reach SLOW_THRESHOLD (a
// slow encryptor), then starts over. At the first count of a quiet window it says so
// (`on_first_count`), so that a writer search can take its first sample while the rest of the
// burst arrives, and look ahead for the writer; every read of an existing file and every path
// counted are passed on (`on_read`, `on_count`) for a search still hunting a writer.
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
inline constexpr double ARMOURED_ENTROPY = 5.7;
inline constexpr std::size_t ENCRYPTED_SAMPLE_BYTES = 4096;
inline constexpr std::size_t SAMPLE_BLOCKS = 12;
inline constexpr double REWRITE_THRESHOLD = 4.0;
inline constexpr std::chrono::milliseconds REWRITE_WINDOW{2000};
inline constexpr double SLOW_THRESHOLD = 8.0;
inline constexpr std::chrono::seconds SLOW_WINDOW{60};
inline constexpr std::chrono::seconds READ_MEMORY{10};
inline constexpr std::chrono::seconds FRESH_SECONDS{30};
inline constexpr std::size_t MAX_TRACKED_PATHS = 65536;
inline constexpr std::size_t MAX_ORIGINALS = 64;

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

// Whether `path` is `folder` or lies below it (by the text of both).
bool path_inside(std::string_view path, std::string_view folder);

// Shannon entropy of `bytes` in bits per byte (0 for no bytes, at most 8).
double shannon_entropy(std::string_view bytes);

// Whether `head` begins with the signature of the format that the extension (".jpg", any case)
// names; nullopt for an extension of no known format.
std::optional<bool> matches_format_of(std::string_view extension, std::string_view head);
// Whether `head` begins with the signature of any known compressed or media format.
bool has_known_format(std::string_view head);

// Up to SAMPLE_BLOCKS blocks of ENCRYPTED_SAMPLE_BYTES spread evenly over a regular file (links
// followed, never blocking on a FIFO), the head first and the tail last; nullopt when it cannot
// be read or is no regular file. An empty file gives one empty block. Read through a memory
// mapping, so that the sampling itself raises no read events.
std::optional<std::vector<std::string>> read_file_blocks(const std::filesystem::path& path);

enum class Content {
  PLAIN,      // nothing that looks encrypted
  FORMAT,     // a valid file of a known compressed or media format
  ENCRYPTED,  // a block is high-entropy or base64 armour, and no format explains it
};
// The judgement of `blocks` (from read_file_blocks; the head first) of a file whose name ends in
// `extension`.
Content judge_content(std::string_view extension, const std::vector<std::string>& blocks);
// A regular file mapped for sampling its blocks (links followed, never blocking on a FIFO): the
// mapping keeps the file it mapped, even once its path names another (renamed over).
class SampledFile {
 public:
  // nullopt when it cannot be read or is no regular file.
  static std::optional<SampledFile> open(const std::filesystem::path& path);
  SampledFile(SampledFile&& other) noexcept;
  SampledFile& operator=(SampledFile&& other) noexcept;
  SampledFile(const SampledFile&) = delete;
  SampledFile& operator=(const SampledFile&) = delete;
  ~SampledFile();

  // The number of blocks sampled: one for a file of one block or less (an empty one included).
  std::size_t count() const;
  // Blocks [first, last) into `out`, in one copy.
  void read(std::size_t first, std::size_t last, std::vector<std::string>& out) const;
  // As judge_content, reading only the blocks the judgement needs.
  Content judge(std::string_view extension) const;

 private:
  SampledFile(char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// The judgement of the regular file at `path` (SampledFile::judge); nullopt when it cannot be read
// or is no regular file.
std::optional<Content> judge_file(const std::filesystem::path& path);
// Whether `block` is base64 armour of high-entropy data (line ends allowed).
bool armoured(std::string_view block);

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
    // The watched folder and the file counted.
    std::function<void(const std::string& folder, const std::string& path)> on_first_count;
    std::function<void(const RewriteTrip&)> on_trip;
    std::function<void(const std::string&)> on_read;
    std::function<void(const std::string&)> on_count;  // every path counted
  };

  // `folders` are the watched roots, as scheduled.
  MassRewriteHandler(std::vector<std::string> folders, Hooks hooks, SteadyClock clock);

  void on_created(const platform::FsEvent& event) override;
  void on_deleted(const platform::FsEvent& event) override;
  void on_modified(const platform::FsEvent& event) override;
  void on_write_closed(const platform::FsEvent& event) override;
  void on_read(const platform::FsEvent& event) override;
  bool wants_reads() const override { return true; }
  bool rewatches() const override { return true; }

 private:
  struct Copy {
    SteadyTime at;
    std::string path;
  };
  // The counts of one span of time, each path once at its highest weight.
  struct Window {
    std::chrono::milliseconds span;
    double threshold;
    std::deque<std::pair<SteadyTime, std::string>> order;
    std::unordered_map<std::string, double> weights;
    double total = 0;

    void expire(SteadyTime now);
    // Adds (or raises) the count of `path`; true when the window was empty.
    bool add(const std::string& path, double weight, SteadyTime now);
    void clear();
  };
  // The first half of a rename seen last, waiting for its second.
  struct MovedAway {
    std::uint32_t cookie = 0;
    std::string path;
    std::optional<SteadyTime> created;
    std::optional<SteadyTime> read;
    std::optional<Content> content;
  };

  bool fresh(const std::string& path, SteadyTime now) const;
  bool read_lately(const std::string& path, SteadyTime now) const;
  void renamed(const MovedAway& from, const std::string& to, SteadyTime now);
  void forget(const std::string& path);
  void keep_original(const std::string& path, SampledFile file, SteadyTime now);
  void count(const std::string& path, double weight, SteadyTime now);
  std::string root_of(const std::string& path) const;

  std::vector<std::string> folders_;
  Hooks hooks_;
  SteadyClock clock_;
  // Dispatch thread only.
  std::unordered_map<std::string, SteadyTime> created_;  // path -> when it appeared
  std::unordered_map<std::string, SteadyTime> read_;     // path -> when last read
  std::unordered_map<std::string, SteadyTime> written_;  // path -> last write call seen
  std::unordered_map<std::string, Content> content_;     // path -> its last judgement
  // path -> the file as it was when first read, for a rename over it (at most MAX_ORIGINALS, for
  // READ_MEMORY).
  struct Original {
    SteadyTime at;
    SampledFile file;
  };
  std::unordered_map<std::string, Original> originals_;
  std::unordered_map<std::string, std::deque<Copy>> copies_;  // folder -> new encrypted blobs
  std::optional<MovedAway> moved_away_;
  Window fast_{REWRITE_WINDOW, REWRITE_THRESHOLD, {}, {}, 0};
  Window slow_{SLOW_WINDOW, SLOW_THRESHOLD, {}, {}, 0};
};

}  // namespace endpoint::monitor
