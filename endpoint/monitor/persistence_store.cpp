/*
 * Keeps the persistence watch's baseline in one SQLite table and opens a new connection for each
 * load or save. `load` runs a quick integrity check, creates the table if needed and reads
 * `user_version` to tell whether a baseline was completed before, then reads every row into a map.
 * When SQLite reports the file as not a database or corrupt, `set_aside` moves the file away and
 * an empty store is made in its place; any other error reaches the caller. `save` writes a batch
 * of upserts and deletes in one transaction and can then set the user version. `prepare` runs
 * before every open, so the file exists with mode 0600 before SQLite touches it.
 */
#include "endpoint/monitor/persistence_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <system_error>

#include "common/sqlite.h"

namespace endpoint::monitor {
namespace fs = std::filesystem;

namespace {

// The column order here must match the SELECT in `load` and the INSERT in `save`, which read and
// bind by position 0–9 and 1–10.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS persistence_baseline ("
    "path TEXT PRIMARY KEY, present INTEGER NOT NULL, digest TEXT, size INTEGER, "
    "mtime_ns INTEGER, ctime_ns INTEGER, inode INTEGER, mode INTEGER, link TEXT, content TEXT)";

// Extended result codes keep the primary code in the low byte, so masking with 0xFF turns any
// corruption subtype into SQLITE_CORRUPT. Only "not a database" and "corrupt" count as damage;
// busy, locked or I/O errors are rethrown by `load`.
bool is_damage(const common::sqlite::Error& e) {
  const int primary = e.code() & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

PersistenceStore::PersistenceStore(fs::path path, common::logging::Logger& log)
    : path_(std::move(path)), log_(log) {}

void PersistenceStore::prepare() {
  // The overload without an error_code throws if the folder cannot be made, so a failure here
  // propagates out of both `load` and `save`.
  fs::create_directories(path_.parent_path());
  // Made private before SQLite first writes to it; its journals take the same mode.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A failed open is not reported here. The mode given with O_CREAT applies only to a new file and
  // passes through the umask, so fchmod sets 0600 on an existing file too.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

void PersistenceStore::set_aside(const std::string& reason) {
  // The aside name adds the current Unix seconds, e.g. "persistence.db.corrupt-<seconds>".
  const std::string aside =
      path_.string() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::error_code ec;
  fs::rename(path_, aside, ec);
  // When the rename fails the file is deleted instead, so a new store can still start. Errors from
  // both steps are ignored.
  if (ec) fs::remove(path_, ec);
  // A leftover rollback journal is removed so SQLite does not replay it into the new, empty file.
  fs::remove(path_.string() + "-journal", ec);
  log_.warning("Persistence baseline %s is damaged (%s); moved it to %s and started a new one",
               path_.c_str(), reason.c_str(), aside.c_str());
}

PersistenceStore::Loaded PersistenceStore::load() {
  prepare();
  std::string damage;
  try {
    Loaded out;
    common::sqlite::Connection db(path_);
    {
      // `quick_check(1)` stops at the first problem. Any verdict other than "ok", including no row
      // at all, becomes an SQLITE_CORRUPT error so the catch below handles it as damage.
      auto check = db.prepare("PRAGMA quick_check(1)");
      std::string verdict = check.step() ? check.column_text(0) : "no verdict";
      if (verdict != "ok") throw common::sqlite::Error("quick_check: " + verdict, SQLITE_CORRUPT);
    }
    // The schema is applied only after the check passes, so nothing is written to a damaged file.
    db.exec(kSchema);
    {
      auto version = db.prepare("PRAGMA user_version");
      // A new database has user_version 0. `save` sets it to 1 once a baseline is complete, so
      // `recorded` is false until then.
      out.recorded = version.step() && version.column_int64(0) >= 1;
    }
    auto rows = db.prepare(
        "SELECT path, present, digest, size, mtime_ns, ctime_ns, inode, mode, link, content "
        "FROM persistence_baseline");
    while (rows.step()) {
      KeptFile kept;
      kept.present = rows.column_int64(1) != 0;
      kept.digest = rows.column_text(2);
      kept.size = rows.column_int64(3);
      kept.mtime_ns = rows.column_int64(4);
      kept.ctime_ns = rows.column_int64(5);
      kept.inode = rows.column_int64(6);
      kept.mode = static_cast<std::uint32_t>(rows.column_int64(7));
      kept.link = rows.column_text(8);
      // A NULL content column becomes nullopt ("content not kept"), which is distinct from an
      // empty text file's "".
      if (rows.column_type(9) != SQLITE_NULL) kept.content = rows.column_text(9);
      // `path` is the primary key, so each path arrives once and emplace never meets a duplicate.
      out.files.emplace(rows.column_text(0), std::move(kept));
    }
    return out;
  } catch (const common::sqlite::Error& e) {
    // Non-damage errors propagate, leaving the file where it is.
    if (!is_damage(e)) throw;
    damage = e.what();
  }
  // After setting the file aside, a new file gets the private mode and the schema. The empty
  // Loaded has `recorded` false, so the next scan records a first baseline again.
  set_aside(damage);
  prepare();
  common::sqlite::Connection db(path_);
  db.exec(kSchema);
  return {};
}

void PersistenceStore::save(
    const std::vector<std::pair<std::string, std::optional<KeptFile>>>& batch,
    bool mark_recorded) {
  // With nothing to write, the file is not opened or created at all.
  if (batch.empty() && !mark_recorded) return;
  prepare();
  common::sqlite::Connection db(path_);
  {
    common::sqlite::Transaction tx(db);
    // Creating the table here lets `save` work even if `load` never ran or the file was replaced
    // since.
    db.exec(kSchema);
    auto put = db.prepare(
        "INSERT OR REPLACE INTO persistence_baseline (path, present, digest, size, mtime_ns, "
        "ctime_ns, inode, mode, link, content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto drop = db.prepare("DELETE FROM persistence_baseline WHERE path = ?");
    for (const auto& [path, kept] : batch) {
      if (!kept) {
        drop.bind(1, std::string_view(path));
        drop.run();
        // Each statement is reset after it runs so it can be bound again for the next entry in the
        // batch.
        drop.reset();
        continue;
      }
      put.bind(1, std::string_view(path));
      put.bind(2, kept->present ? 1 : 0);
      put.bind(3, std::string_view(kept->digest));
      put.bind(4, kept->size);
      put.bind(5, kept->mtime_ns);
      put.bind(6, kept->ctime_ns);
      put.bind(7, kept->inode);
      put.bind(8, static_cast<std::int64_t>(kept->mode));
      put.bind(9, std::string_view(kept->link));
      if (kept->content) {
        put.bind(10, std::string_view(*kept->content));
      } else {
        put.bind_null(10);
      }
      put.run();
      put.reset();
    }
    // Commit is reached only after every row in the batch was run, so the batch lands in the store
    // whole.
    tx.commit();
  }
  // Outside the transaction: SQLite keeps the user version in the header.
  if (mark_recorded) db.exec("PRAGMA user_version = 1");
}

}  // namespace endpoint::monitor
