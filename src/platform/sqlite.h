// A small RAII layer over SQLite 3: one owner per connection and per prepared
// statement, values passed only as bound parameters, scoped transactions.
// A Database and its Statements belong to one thread at a time; SQLite is
// built serialized, so separate connections may live on separate threads.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

// Any failure reported by SQLite. code() is SQLite's extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Database;

// One prepared statement. Values go in through bind() only, so outside input
// never becomes SQL text. Parameter indexes start at 1, columns at 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  // Text is copied by SQLite, so the view need not outlive the call.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);

  // Advances to the next row: true when a row is ready, false when done.
  bool step();
  // Runs a statement that returns no rows (or ignores them) and resets it.
  void run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();
  void clear_bindings();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::string column_blob(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct OpenOptions {
  bool create = true;       // create the file when it is missing
  bool read_only = false;   // open without write access
  int busy_timeout_ms = 0;  // 0: fail at once when another connection holds a lock
  // Read only, as a file nobody changes: no lock is taken and no side file
  // (-wal, -shm) is made or read. Only for a database no connection has
  // open, whose write-ahead log has been checkpointed away.
  bool immutable = false;
};

// One connection to one database file. Closing is idempotent and happens in
// the destructor; statements must be destroyed before their database.
class Database {
 public:
  explicit Database(const std::string& path, const OpenOptions& options = {});
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Runs constant SQL text (schema, pragmas). Never build this text from input.
  void exec(const char* sql);
  Statement prepare(std::string_view sql);

  // Sets journal_mode=WAL and synchronous=FULL: every commit is on stable
  // storage before it returns. Throws when the file cannot switch to WAL.
  void set_durable_wal();
  // The current journal_mode ("wal", "delete", ...).
  std::string journal_mode();

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int changes() const;
  bool in_transaction() const;
  bool is_open() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  void close();

  // A single value of the first column of the first row, or none.
  std::optional<std::int64_t> query_int(std::string_view sql);

  sqlite3* handle() const { return db_; }

 private:
  [[noreturn]] void fail(int rc, std::string_view what) const;
  sqlite3* db_ = nullptr;
  std::string path_;
};

// A scoped transaction: rolled back in the destructor unless commit() ran.
// Immediate transactions take the write lock at begin, so a conflicting
// writer is reported at once rather than at commit.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate, kExclusive };
  explicit Transaction(Database& db, Mode mode = Mode::kImmediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();
  void rollback();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace platform
