/*
 * Wraps SQLite handles so each failure becomes an Error carrying the path and SQLite's message.
 * Connection::open turns on extended result codes and the busy timeout; prepare hands out
 * Statements that keep a pointer back to the Connection and throw through its fail. Transaction
 * brackets work between BEGIN IMMEDIATE and COMMIT, and read_only_uri builds the escaped URI the
 * second constructor opens.
 */
#include "common/sqlite.h"

#include <utility>

namespace common::sqlite {

Connection::Connection(const std::filesystem::path& path, OpenMode mode,
                       std::chrono::milliseconds busy_timeout)
    : path_(path) {
  // NOMUTEX drops SQLite's own locking per connection, matching the one-thread-at-a-time use.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  open(path.c_str(), flags, busy_timeout);
}

Connection::Connection(const ReadOnlyUri& uri, std::chrono::milliseconds busy_timeout)
    : path_(uri.text) {
  open(uri.text.c_str(), SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
       busy_timeout);
}

ReadOnlyUri read_only_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // When the path cannot be made absolute it is used as given.
  const std::string text = (ec ? path : absolute).string();
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // "file://" would start an authority: an empty one keeps a path that begins with "//".
  if (text.rfind("//", 0) == 0) uri += "//";
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // Each other byte becomes "%" and its two nibbles in upper-case hex: a space (0x20) becomes
      // %20, "?" becomes %3F.
      uri += HEX[c >> 4];
      uri += HEX[c & 0xF];
    }
  }
  uri += "?mode=ro";
  return {uri};
}

void Connection::open(const char* name, int flags, std::chrono::milliseconds busy_timeout) {
  // sqlite3_open_v2 can leave a handle even when it fails, so the message is read from it when
  // present and it is closed before throwing.
  const int rc = sqlite3_open_v2(name, &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open database " + path_.string() + ": " +
                          (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(message, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

void Connection::fail(int rc, std::string_view context) const {
  std::string message(context);
  message += " (" + path_.string() + "): ";
  // A handle gives the message of its last failure, more detailed than the generic text for rc.
  message += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw Error(message, rc);
}

void Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "statement failed");
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc, "cannot prepare statement");
  return Statement(*this, stmt);
}

int Connection::changes() const { return sqlite3_changes(db_); }

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check(int rc, std::string_view context) const {
  if (rc != SQLITE_OK) conn_->fail(rc, context);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value), "cannot bind parameter");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value), "cannot bind parameter");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        "cannot bind parameter");
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index), "cannot bind parameter");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail is [[noreturn]], so step never ends without returning a value.
  conn_->fail(rc, "statement failed");
}

void Statement::run() {
  if (step())
    throw Error("statement returned rows (" + conn_->path().string() + ")", SQLITE_MISUSE);
}

void Statement::reset() {
  sqlite3_reset(stmt_);  // reports the last step's error, which step already threw
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // SQL NULL gives a null pointer and comes back as "", so only column_type tells NULL from empty
  // text.
  if (!text) return {};
  // The length comes from column_bytes, read after column_text, so embedded NUL bytes are kept.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Transaction::Transaction(Connection& connection) : conn_(connection) {
  conn_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  // The result is ignored since a destructor must not throw; SQLite rolls back an open transaction
  // when the connection closes anyway.
  if (!done_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  // done_ is set only after COMMIT succeeds, so a failed commit still rolls back at destruction.
  conn_.exec("COMMIT");
  done_ = true;
}

}  // namespace common::sqlite
