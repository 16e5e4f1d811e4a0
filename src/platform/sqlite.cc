/*
 * Wraps SQLite's C interface so that destructors release the handles and failures to open,
 * prepare, bind or step surface as SqliteError. A Database prepares Statements, which borrow its
 * connection to report errors, and a Transaction sends its BEGIN, COMMIT and ROLLBACK through the
 * Database. The usual cycle is to bind, step while reading columns, and reset before binding
 * again, because SQLite refuses to bind on a statement in mid-run. Moving leaves null handles
 * behind, so the source has nothing to release.
 */
#include "platform/sqlite.h"

#include <cctype>

#include <sqlite3.h>

#include <utility>

namespace platform {
namespace {

// The connection's own message is used only when its latest error is rc; otherwise it would
// describe some other call, and the generic text for rc is taken instead.
[[noreturn]] void raise(sqlite3* db, int rc, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += (db != nullptr && sqlite3_errcode(db) == rc) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(db != nullptr ? sqlite3_extended_errcode(db) : rc, text);
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizing a null statement is a harmless no-op, so a moved-from target needs no check.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) {
    raise(db_, rc, "bind");
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before step().
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

// Anything but a row or the end throws, including a lock still held once the busy time-out has run
// out.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  // Leave the statement reusable; the error text is taken before the reset.
  std::string text = std::string("step: ") + sqlite3_errmsg(db_);
  int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw SqliteError(code, text);
}

// Resets on success, and step() resets on failure, so the statement can be run again either way.
// Bindings survive both.
void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// Ask this before reading the column as another type: SQLite leaves the reported type undefined
// after a conversion.
bool Statement::column_is_null(int column) const {
  return column_type(column) == SQLITE_NULL;
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
  // The text call comes first because it may convert the value to UTF-8, and the byte count must
  // be that of the converted form. Using the count keeps embedded zero bytes. SQL NULL comes back
  // as an empty string; column_is_null tells the two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Statement::column_blob(int column) const {
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both become an
  // empty string here.
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

// ---- Database ----

Database::Database(const std::string& path, const OpenOptions& options) : path_(path) {
  // Either read-only option wins over create, which is then ignored.
  int flags = options.read_only || options.immutable ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only && !options.immutable) {
    flags |= SQLITE_OPEN_CREATE;
  }
  // Full mutex: a connection handed between threads stays consistent.
  flags |= SQLITE_OPEN_FULLMUTEX;
  std::string name = path;
  if (options.immutable) {
    // A URI, so every byte of the path that a URI gives meaning to is
    // percent-encoded.
    static const char* HEX = "0123456789ABCDEF";
    // For example, "a b?.db" becomes "file:a%20b%3F.db?immutable=1": the space is 0x20 and the
    // question mark 0x3F, which would otherwise begin the query part.
    name = "file:";
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
        name += static_cast<char>(c);
      } else {
        name += '%';
        name += HEX[c >> 4];
        name += HEX[c & 15];
      }
    }
    name += "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a connection. Its message and code are read first, then it
    // is closed, since no destructor runs for a half-built Database.
    std::string text = "open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, text);
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  if (db_ != nullptr) {
    // close_v2 defers the real close until stray statements are finalized,
    // so a forgotten Statement cannot leak the connection.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::fail(int rc, std::string_view what) const {
  raise(db_, rc, what);
}

void Database::exec(const char* sql) {
  if (db_ == nullptr) {
    throw SqliteError(SQLITE_MISUSE, "exec: database is closed");
  }
  // SQLite allocates this message, so it is copied into text and freed before the throw.
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = std::string("exec: ") + (message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(db_), text);
  }
}

Statement Database::prepare(std::string_view sql) {
  if (db_ == nullptr) {
    throw SqliteError(SQLITE_MISUSE, "prepare: database is closed");
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    fail(rc, "prepare");
  }
  // Blank or comment-only SQL compiles without error to no statement at all.
  if (stmt == nullptr) {
    throw SqliteError(SQLITE_MISUSE, "prepare: empty statement");
  }
  // One statement per prepare: trailing SQL would be silently ignored.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    // Only whitespace and semicolons may follow. A trailing comment is refused too: for "SELECT 1;
    // -- x" the tail is " -- x", and its first dash throws.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(stmt);
      throw SqliteError(SQLITE_MISUSE, "prepare: more than one statement");
    }
  }
  return Statement(db_, stmt);
}

std::string Database::journal_mode() {
  Statement s = prepare("PRAGMA journal_mode");
  return s.step() ? s.column_text(0) : std::string();
}

void Database::set_durable_wal() {
  Statement s = prepare("PRAGMA journal_mode=WAL");
  std::string mode = s.step() ? s.column_text(0) : std::string();
  if (mode != "wal") {
    throw SqliteError(SQLITE_ERROR, "journal_mode: cannot switch " + path_ + " to WAL (got '" + mode + "')");
  }
  exec("PRAGMA synchronous=FULL");
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
  return sqlite3_changes(db_);
}

bool Database::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// None stands for both no row and a NULL in the first column. Further rows are never stepped to,
// and the statement is finalized on return.
std::optional<std::int64_t> Database::query_int(std::string_view sql) {
  Statement s = prepare(sql);
  if (!s.step() || s.column_is_null(0)) {
    return std::nullopt;
  }
  return s.column_int(0);
}

// ---- Transaction ----

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  // If BEGIN throws, construction is incomplete and the destructor does not run, so a transaction
  // that someone else began is not rolled back.
  switch (mode) {
    case Mode::kDeferred:
      db_.exec("BEGIN DEFERRED");
      break;
    case Mode::kImmediate:
      db_.exec("BEGIN IMMEDIATE");
      break;
    case Mode::kExclusive:
      db_.exec("BEGIN EXCLUSIVE");
      break;
  }
}

Transaction::~Transaction() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
      // A failed rollback leaves SQLite to roll back on close or next open.
    }
  }
}

void Transaction::commit() {
  // open_ is cleared only after COMMIT succeeds; when it throws, for instance on a busy database,
  // the destructor still rolls back.
  db_.exec("COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  // Cleared first, so the destructor does not try a second time if ROLLBACK throws. SQLite ends
  // the transaction itself after some errors, such as a full disk, and a ROLLBACK would then fail,
  // hence the check.
  open_ = false;
  if (db_.in_transaction()) {
    db_.exec("ROLLBACK");
  }
}

}  // namespace platform
