// A small RAII layer over libpq: one owner per connection and per result,
// values passed only as bound parameters (text form), never spliced into SQL.
// A Connection belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace platform::pg {

// Any failure reported by the server or by libpq. sqlstate() is the
// five-character SQLSTATE, empty when the failure never reached a server.
class PostgresError : public std::runtime_error {
 public:
  PostgresError(std::string sqlstate, const std::string& text)
      : std::runtime_error(text), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// One parameter: its text form, or SQL NULL.
using Param = std::optional<std::string>;

// The rows of one statement, owned until destroyed.
class Result {
 public:
  Result(Result&& other) noexcept;
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int rows() const;
  int columns() const;
  bool is_null(int row, int column) const;
  std::string text(int row, int column) const;
  // The column's type OID (20 int8, 23 int4, 701 float8, 25 text, ...).
  unsigned type(int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t changed() const;

 private:
  friend class Connection;
  explicit Result(pg_result* result) : result_(result) {}
  pg_result* result_ = nullptr;
};

class Connection {
 public:
  // conninfo is a libpq connection string or URI ("postgresql://...").
  explicit Connection(const std::string& conninfo);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs constant SQL text (schema, BEGIN/COMMIT). Never build it from input.
  void exec(const char* sql);
  // One statement with $1, $2, ... bound to params.
  Result query(std::string_view sql, const std::vector<Param>& params);
  bool is_open() const { return conn_ != nullptr; }
  void close();

 private:
  [[noreturn]] void fail(pg_result* result, std::string_view what);
  pg_conn* conn_ = nullptr;
};

}  // namespace platform::pg
