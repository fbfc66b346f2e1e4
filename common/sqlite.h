// A thin RAII layer over SQLite for the agent's local stores (the alert store, the offline queue)
// and for reading other programs' databases read-only.
//
// Every failure throws `sqlite::Error` with SQLite's message and the database's path; nothing
// here logs. A `Connection` closes its database when it goes out of scope, also while a failure
// unwinds, and a `Transaction` that was not committed rolls back then, so a failed operation
// leaves the store as it was.
//
// Threads: a connection and its statements belong to one thread at a time; open one connection
// per operation rather than sharing one.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common::sqlite {

class Error : public std::runtime_error {
 public:
  Error(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  // The SQLite result code (SQLITE_BUSY, SQLITE_NOTADB, ...).
  int code() const { return code_; }

 private:
  int code_;
};

enum class OpenMode {
  ReadWriteCreate,  // creates the file when missing
  ReadWrite,        // the file must exist
  ReadOnly,
};

class Statement;

// An SQLite URI ("file:...?mode=ro"), for reading another program's database without ever
// writing to it.
struct ReadOnlyUri {
  std::string text;
};

// "file:{path}?mode=ro" for `path` made absolute, with every character of the path outside
// letters, digits, "-._~/" percent-encoded: nothing in a path ("?", "#", "%", a leading "//")
// can add a parameter or name another file.
ReadOnlyUri read_only_uri(const std::filesystem::path& path);

class Connection {
 public:
  // Opens the database; a locked database is waited for up to `busy_timeout` per statement.
  explicit Connection(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate,
                      std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
  // Opens the database the URI names, read-only whatever the URI's own mode says.
  explicit Connection(const ReadOnlyUri& uri,
                      std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
  ~Connection();
  // Statements point at their connection, so it stays where it was opened.
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements that return no rows.
  void exec(const char* sql);

  Statement prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;

  sqlite3* handle() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

  // Throws the connection's current error for result code `rc`, prefixed with `context`.
  [[noreturn]] void fail(int rc, std::string_view context) const;

 private:
  void open(const char* name, int flags, std::chrono::milliseconds busy_timeout);

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

// A prepared statement of one connection, finalized at destruction; it must not outlive the
// connection. Parameters are 1-based as in SQLite, columns 0-based. Text is bound by
// copy, so the bound string may go away before `step`.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind_null(int index);

  // Advances to the next row: true while there is one, false when the statement is done.
  [[nodiscard]] bool step();
  // Runs a statement that returns no rows; throws if it returns one.
  void run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;

 private:
  friend class Connection;
  Statement(const Connection& connection, sqlite3_stmt* stmt) : conn_(&connection), stmt_(stmt) {}
  void check(int rc, std::string_view context) const;

  const Connection* conn_;
  sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE at construction, so the write lock is taken up front (waited for up to the busy
// time-out) and never fails half-way; ROLLBACK at destruction unless `commit` succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace common::sqlite
