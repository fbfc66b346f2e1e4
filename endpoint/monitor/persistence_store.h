// The persistence watch's baseline: what each watched file looked like when last seen (its
// metadata, digest and, for text files, its content), kept across runs in one SQLite table so
// that changes made while the agent was stopped are found at the next start.
//
// The store file is private to the user (mode 0600). Opened per operation: `load` reads every
// row, `save` writes a batch of changes in one transaction. A store SQLite cannot read, or finds
// corrupt, is moved aside to "<name>.corrupt-<unix time>" with one WARNING and a fresh one made,
// which starts a new baseline (a first run again).
//
// Threads: any; each call opens its own connection, so two threads may use one store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"

namespace endpoint::monitor {

struct KeptFile {
  bool present = false;
  std::string digest;  // empty when not computed or unreadable
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t inode = 0;
  std::uint32_t mode = 0;  // st_mode of the file (of the link itself for links)
  std::string link;        // the link's target text when the path is a symbolic link
  std::optional<std::string> content;  // text files within the size limits

  // Same metadata: a file that was not written, renamed over, linked anew or chmod'ed since.
  bool same_metadata(const KeptFile& other) const {
    return present == other.present && size == other.size && mtime_ns == other.mtime_ns &&
           ctime_ns == other.ctime_ns && inode == other.inode && mode == other.mode &&
           link == other.link;
  }
};

class PersistenceStore {
 public:
  PersistenceStore(std::filesystem::path path, common::logging::Logger& log);

  struct Loaded {
    std::map<std::string, KeptFile> files;
    bool recorded = false;  // a baseline was completed before (not the first run)
  };
  // Every row. A damaged store is set aside and read as empty and not recorded.
  Loaded load();

  // Writes the batch in one transaction: a value stores the row, nullopt removes it; with
  // `mark_recorded` the baseline is marked complete. Throws on failure.
  void save(const std::vector<std::pair<std::string, std::optional<KeptFile>>>& batch,
            bool mark_recorded = false);

  const std::filesystem::path& path() const { return path_; }

 private:
  void prepare();
  void set_aside(const std::string& reason);

  std::filesystem::path path_;
  common::logging::Logger& log_;
};

}  // namespace endpoint::monitor
