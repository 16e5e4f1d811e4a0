/*
 * Wraps libpq so that connections and results are released by their owners and failures arrive as
 * PostgresError. A Connection runs SQL through exec, which drops the result, or through query,
 * which hands it to a Result. Both send a bad status to fail, which frees the result before it
 * throws.
 */
#include "platform/postgres.h"

#include <libpq-fe.h>

#include <utility>

namespace platform::pg {

// The source is left with null, so only one destructor calls PQclear on the result.
Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) {
      PQclear(result_);
    }
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

Result::~Result() {
  if (result_ != nullptr) {
    PQclear(result_);
  }
}

int Result::rows() const {
  return PQntuples(result_);
}
int Result::columns() const {
  return PQnfields(result_);
}
bool Result::is_null(int row, int column) const {
  return PQgetisnull(result_, row, column) != 0;
}

// SQL NULL comes back as an empty string here; is_null tells the two apart.
std::string Result::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

unsigned Result::type(int column) const {
  return PQftype(result_, column);
}

std::int64_t Result::changed() const {
  const char* n = PQcmdTuples(result_);
  // libpq gives the count as text, "3" for three rows, and an empty string for a statement without
  // a count, which becomes 0.
  return (n == nullptr || *n == '\0') ? 0 : std::stoll(n);
}

Connection::Connection(const std::string& conninfo) {
  conn_ = PQconnectdb(conninfo.c_str());
  if (conn_ == nullptr) {
    throw PostgresError("", "PostgreSQL connection could not be allocated");
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Even a failed attempt yields an object that must be finished. Its message lives inside it,
    // so the text is copied first; the destructor does not run when a constructor throws.
    std::string text = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    throw PostgresError("", "PostgreSQL connection failed: " + text);
  }
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

void Connection::fail(pg_result* result, std::string_view what) {
  std::string state;
  std::string text = conn_ != nullptr ? PQerrorMessage(conn_) : "connection closed";
  if (result != nullptr) {
    const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (s != nullptr) {
      state = s;
    }
    // The result's own message is preferred over the connection's, and it is copied before PQclear
    // frees it.
    const char* m = PQresultErrorMessage(result);
    if (m != nullptr && *m != '\0') {
      text = m;
    }
    PQclear(result);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  throw PostgresError(state, std::string(what) + ": " + text);
}

void Connection::exec(const char* sql) {
  if (conn_ == nullptr) {
    throw PostgresError("", "PostgreSQL connection is closed");
  }
  pg_result* r = PQexec(conn_, sql);
  ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    fail(r, "PostgreSQL statement failed");
  }
  PQclear(r);
}

Result Connection::query(std::string_view sql, const std::vector<Param>& params) {
  if (conn_ == nullptr) {
    throw PostgresError("", "PostgreSQL connection is closed");
  }
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    // The pointers borrow from params, which outlives the call. A null pointer sends SQL NULL,
    // while an empty string stays an empty value.
    values.push_back(p ? p->c_str() : nullptr);
  }
  // The null type list lets the server infer parameter types, and the final 0 asks for results in
  // text form.
  pg_result* r =
      PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr, nullptr, 0);
  ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    fail(r, "PostgreSQL statement failed");
  }
  return Result(r);
}

}  // namespace platform::pg
