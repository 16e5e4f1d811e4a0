// The coordinator's one SQL interface and its two engines: an embedded SQLite
// file by default (WAL, synchronous=FULL, so a write is on disk before the
// call returns) and PostgreSQL through libpq when one machine is outgrown.
// One statement set serves both: statements are written with "?" parameters
// and two tokens, {order} (the column that gives insertion order: SQLite's
// rowid, PostgreSQL's identity column row_order) and {for_update} (a row lock
// on PostgreSQL, nothing on SQLite, whose write transaction locks the file).
// Values are always bound, never spliced. One thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavzeledge {

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

inline bool sql_is_null(const SqlValue& v) {
  return std::holds_alternative<std::monostate>(v);
}
std::int64_t sql_int(const SqlValue& v);
double sql_real(const SqlValue& v);
std::string sql_text(const SqlValue& v);

class SqlStore {
 public:
  virtual ~SqlStore() = default;
  // "sqlite" or "postgresql".
  virtual const char* engine() const = 0;
  virtual std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
  // Runs a statement and answers the rows it changed.
  virtual std::int64_t execute(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
  // A write transaction; nested calls are refused.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // A lock held for the life of this connection, shared with every other
  // connection to the same database; true once held. SQLite serves one
  // process, so it holds at once.
  virtual bool try_hold_lock(std::int64_t key) = 0;
  virtual void close() = 0;
};

// Rolls back unless committed.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlStore& store) : store_(store) { store_.begin(); }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;
  ~SqlTransaction();
  void commit();

 private:
  SqlStore& store_;
  bool open_ = true;
};

// `database` names a SQLite file, or a PostgreSQL database by a libpq URI
// ("postgresql://..." or "postgres://...") or a key-value connection string
// that starts with "postgresql:" followed by it ("postgresql:host=/tmp
// port=5433 dbname=deals"). Creates the tables and indexes when missing.
std::unique_ptr<SqlStore> open_sql_store(const std::string& database);
bool names_postgresql(const std::string& database);

}  // namespace kavzeledge
