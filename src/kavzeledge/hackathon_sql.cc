/*
 * Puts SQLite and PostgreSQL behind one statement interface, so a caller writes each statement
 * once, with "?" parameters and two placeholder tokens. open_sql_store picks the engine from the
 * database string, and the chosen store creates its tables while it is constructed. Each query or
 * execute passes through rewrite, then binds its values, and rows come back as integers, reals,
 * text or null whichever engine answered. The sql_* readers turn such a value into the type a
 * caller wants. Neither store has a mutex around its single connection and transaction state, so
 * callers must serialise their use, and SqlTransaction rolls back a transaction left uncommitted.
 */
#include "kavzeledge/hackathon_sql.h"

#include <cmath>
#include <stdexcept>

#include "platform/postgres.h"
#include "platform/sqlite.h"

namespace kavzeledge {

namespace {

// The coordinator's tables, in SQLite's words; PostgreSQL gets BIGINT for 64-bit
// integers and an identity column where SQLite's rowid keeps insertion order.
const char* const SQLITE_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS activation_codes (
  code_hash TEXT PRIMARY KEY, member_id TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, kind TEXT NOT NULL,
  duns TEXT NOT NULL, redeemed_device_id TEXT);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY, member_id TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL,
  public_key TEXT NOT NULL UNIQUE, token_hash TEXT NOT NULL UNIQUE, activated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS offers (
  deal_id TEXT PRIMARY KEY, join_code TEXT NOT NULL UNIQUE, creator_device TEXT NOT NULL, joiner_device TEXT,
  description TEXT NOT NULL, amount TEXT NOT NULL, currency TEXT NOT NULL, created_at INTEGER NOT NULL,
  status TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS confirmations (
  deal_id TEXT NOT NULL, device_id TEXT NOT NULL, signature TEXT NOT NULL, signed_at INTEGER NOT NULL,
  PRIMARY KEY (deal_id, device_id));
CREATE TABLE IF NOT EXISTS rail (
  deal_id TEXT PRIMARY KEY, commitment TEXT NOT NULL UNIQUE, status TEXT NOT NULL, admission_seq INTEGER,
  request_id TEXT, position INTEGER, detail TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS rail_status ON rail(status);
CREATE INDEX IF NOT EXISTS offers_created ON offers(created_at);
CREATE INDEX IF NOT EXISTS offers_creator ON offers(creator_device);
CREATE INDEX IF NOT EXISTS offers_joiner ON offers(joiner_device);
)SQL";

// Must stay in step with the SQLite tables, because the same statements run against both. Only
// offers and rail carry row_order, so the {order} token works on those two tables alone here. IF
// NOT EXISTS leaves an existing table as it is: a column added to this text does not reach a
// database created earlier.
const char* const POSTGRES_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS activation_codes (
  code_hash TEXT PRIMARY KEY, member_id TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, kind TEXT NOT NULL,
  duns TEXT NOT NULL, redeemed_device_id TEXT);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY, member_id TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL,
  public_key TEXT NOT NULL UNIQUE, token_hash TEXT NOT NULL UNIQUE, activated_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS offers (
  deal_id TEXT PRIMARY KEY, join_code TEXT NOT NULL UNIQUE, creator_device TEXT NOT NULL, joiner_device TEXT,
  description TEXT NOT NULL, amount TEXT NOT NULL, currency TEXT NOT NULL, created_at BIGINT NOT NULL,
  status TEXT NOT NULL, row_order BIGINT GENERATED ALWAYS AS IDENTITY);
CREATE TABLE IF NOT EXISTS confirmations (
  deal_id TEXT NOT NULL, device_id TEXT NOT NULL, signature TEXT NOT NULL, signed_at BIGINT NOT NULL,
  PRIMARY KEY (deal_id, device_id));
CREATE TABLE IF NOT EXISTS rail (
  deal_id TEXT PRIMARY KEY, commitment TEXT NOT NULL UNIQUE, status TEXT NOT NULL, admission_seq BIGINT,
  request_id TEXT, position BIGINT, detail TEXT NOT NULL, row_order BIGINT GENERATED ALWAYS AS IDENTITY);
CREATE INDEX IF NOT EXISTS rail_status ON rail(status);
CREATE INDEX IF NOT EXISTS offers_created ON offers(created_at);
CREATE INDEX IF NOT EXISTS offers_creator ON offers(creator_device);
CREATE INDEX IF NOT EXISTS offers_joiner ON offers(joiner_device);
)SQL";

// Replaces the two tokens, and for PostgreSQL each "?" by "$n". Statement
// texts are constants of this program: none holds a "?" inside a literal.
std::string rewrite(std::string_view sql, bool postgres) {
  // Each "?" gets its own number, so "a = ? AND b = ?" becomes "a = $1 AND b = $2", and a value
  // used twice must be passed twice.
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // substr shortens itself near the end of the text, so this comparison cannot read past it. The
    // token has 7 characters: skipping 6 here and one in the loop header lands just after it.
    if (sql.substr(i, 7) == "{order}") {
      out += postgres ? "row_order" : "rowid";
      i += 6;
    } else if (sql.substr(i, 12) == "{for_update}") {
      // SQLite has no row locks and no FOR UPDATE clause; there the write lock taken by begin()
      // does this work, so the token vanishes.
      out += postgres ? " FOR UPDATE" : "";
      i += 11;
    } else if (postgres && sql[i] == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += sql[i];
    }
  }
  return out;
}

class SqliteStore : public SqlStore {
 public:
  // A statement that meets another connection's lock waits up to five seconds before it fails as
  // busy.
  explicit SqliteStore(const std::string& path) : db_(path, platform::OpenOptions{.busy_timeout_ms = 5000}) {
    db_.set_durable_wal();
    db_.exec(SQLITE_SCHEMA);
  }
  const char* engine() const override { return "sqlite"; }

  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlValue>& params) override {
    auto st = prepared(sql, params);
    std::vector<SqlRow> rows;
    while (st.step()) {
      SqlRow row;
      row.reserve(static_cast<std::size_t>(st.column_count()));
      for (int c = 0; c < st.column_count(); ++c) {
        switch (st.column_type(c)) {
          case 1:  // SQLITE_INTEGER
            row.emplace_back(st.column_int(c));
            break;
          case 2:  // SQLITE_FLOAT
            row.emplace_back(st.column_double(c));
            break;
          case 5:  // SQLITE_NULL
            row.emplace_back(std::monostate{});
            break;
          default:
            // Text lands here, and so would a blob, read as text.
            row.emplace_back(st.column_text(c));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::int64_t execute(std::string_view sql, const std::vector<SqlValue>& params) override {
    auto st = prepared(sql, params);
    st.run();
    return db_.changes();
  }

  // IMMEDIATE takes the write lock at the start. With a plain BEGIN, a transaction that reads
  // first and writes later could be refused halfway, after another writer got in between.
  void begin() override { db_.exec("BEGIN IMMEDIATE"); }
  void commit() override { db_.exec("COMMIT"); }
  void rollback() override {
    // SQLite ends a transaction by itself after some errors, and a ROLLBACK with none open is an
    // error, so the connection is asked first.
    if (db_.in_transaction()) {
      db_.exec("ROLLBACK");
    }
  }
  // Takes no lock and grants every request; only the PostgreSQL store arbitrates between sessions.
  bool try_hold_lock(std::int64_t) override { return true; }
  void close() override { db_.close(); }

 private:
  platform::Statement prepared(std::string_view sql, const std::vector<SqlValue>& params) {
    auto st = db_.prepare(rewrite(sql, false));
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] binds at position 1.
      int at = static_cast<int>(i) + 1;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              st.bind_null(at);
            } else {
              st.bind(at, v);
            }
          },
          params[i]);
    }
    return st;
  }

  platform::Database db_;
};

std::string real_text(double v) {
  char buf[64];
  // Seventeen significant digits bring any finite double back unchanged when parsed; 0.1 becomes
  // "0.10000000000000001".
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

class PostgresStore : public SqlStore {
 public:
  explicit PostgresStore(const std::string& conninfo) : conn_(conninfo) {
    // Two coordinators creating the schema at once would race on the
    // catalogue; one transaction-scoped advisory lock orders them.
    conn_.exec("BEGIN");
    conn_.exec("SELECT pg_advisory_xact_lock(7305021)");
    conn_.exec(POSTGRES_SCHEMA);
    // The commit publishes the tables and releases the advisory lock together, so a second
    // coordinator waiting on it then finds them in place.
    conn_.exec("COMMIT");
  }
  const char* engine() const override { return "postgresql"; }

  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlValue>& params) override {
    auto r = conn_.query(rewrite(sql, true), to_params(params));
    std::vector<SqlRow> rows;
    rows.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
      SqlRow row;
      for (int c = 0; c < r.columns(); ++c) {
        if (r.is_null(i, c)) {
          row.emplace_back(std::monostate{});
          continue;
        }
        // Results are read as text and the column's type OID decides how to parse them, so both
        // engines yield the same kinds of value.
        switch (r.type(c)) {
          case 20:  // int8
          case 21:  // int2
          case 23:  // int4
            row.emplace_back(static_cast<std::int64_t>(std::stoll(r.text(i, c))));
            break;
          case 700:   // float4
          case 701:   // float8
          case 1700:  // numeric
            // PostgreSQL returns SUM over a BIGINT column as numeric, so such a total arrives as a
            // double, exact for whole numbers up to 2^53.
            row.emplace_back(std::stod(r.text(i, c)));
            break;
          case 16:  // bool
            // SqlValue has no boolean, so true becomes 1 and false 0; try_hold_lock relies on
            // this.
            row.emplace_back(static_cast<std::int64_t>(r.text(i, c) == "t"));
            break;
          default:
            row.emplace_back(r.text(i, c));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::int64_t execute(std::string_view sql, const std::vector<SqlValue>& params) override {
    return conn_.query(rewrite(sql, true), to_params(params)).changed();
  }
  void begin() override {
    conn_.exec("BEGIN");
    // Set only once BEGIN has succeeded, so a failed begin leaves rollback() nothing to do.
    in_tx_ = true;
  }
  void commit() override {
    in_tx_ = false;
    conn_.exec("COMMIT");
  }
  void rollback() override {
    if (in_tx_) {
      in_tx_ = false;
      conn_.exec("ROLLBACK");
    }
  }
  // The lock belongs to the session and lasts until the connection ends, since nothing here
  // unlocks it. A single flag remembers success whatever the key, so a store must be used with one
  // key only. While the lock is not held, each call asks the server again and returns at once
  // instead of waiting.
  bool try_hold_lock(std::int64_t key) override {
    if (held_) {
      return true;
    }
    auto rows = query("SELECT pg_try_advisory_lock(?::bigint)", {key});
    held_ = !rows.empty() && sql_int(rows[0][0]) == 1;
    return held_;
  }
  void close() override { conn_.close(); }

 private:
  // Every value travels as text and the server converts it to the parameter's type; nullopt stands
  // for NULL.
  static std::vector<platform::pg::Param> to_params(const std::vector<SqlValue>& params) {
    std::vector<platform::pg::Param> out;
    out.reserve(params.size());
    for (const auto& p : params) {
      if (std::holds_alternative<std::monostate>(p)) {
        out.emplace_back(std::nullopt);
      } else if (auto* i = std::get_if<std::int64_t>(&p)) {
        out.emplace_back(std::to_string(*i));
      } else if (auto* d = std::get_if<double>(&p)) {
        out.emplace_back(real_text(*d));
      } else {
        out.emplace_back(std::get<std::string>(p));
      }
    }
    return out;
  }

  platform::pg::Connection conn_;
  bool in_tx_ = false;
  bool held_ = false;
};

}  // namespace

// NULL reads as 0, so a caller that must tell the two apart has to test the value first. A real is
// cut toward zero (2.9 gives 2), and text that does not start with a number makes stoll throw.
std::int64_t sql_int(const SqlValue& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    return *i;
  }
  if (auto* d = std::get_if<double>(&v)) {
    return static_cast<std::int64_t>(*d);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    return std::stoll(*s);
  }
  return 0;
}

double sql_real(const SqlValue& v) {
  if (auto* d = std::get_if<double>(&v)) {
    return *d;
  }
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    // Integers beyond 2^53 may be rounded here.
    return static_cast<double>(*i);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    return std::stod(*s);
  }
  return 0;
}

// NULL gives an empty string, the same as empty text. Whole reals lose their fraction: 1.0 gives
// "1".
std::string sql_text(const SqlValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    return std::to_string(*i);
  }
  if (auto* d = std::get_if<double>(&v)) {
    return real_text(*d);
  }
  return {};
}

// Reached with open_ still set when a scope is left without commit, for example by an exception.
// Nothing may escape from here, because a throw out of a destructor ends the program.
SqlTransaction::~SqlTransaction() {
  if (open_) {
    try {
      store_.rollback();
    } catch (...) {
      // The connection is gone; the server or file drops the transaction.
    }
  }
}

void SqlTransaction::commit() {
  open_ = false;
  store_.commit();
}

// rfind with position 0 can match only at the start, which makes it a prefix test. The prefixes
// must match those in open_sql_store, or the two would disagree about the engine.
bool names_postgresql(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0 ||
         database.rfind("postgresql:", 0) == 0;
}

std::unique_ptr<SqlStore> open_sql_store(const std::string& database) {
  if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
    return std::make_unique<PostgresStore>(database);
  }
  if (database.rfind("postgresql:", 0) == 0) {
    // Drops the 11 characters of the prefix, so "postgresql:host=db dbname=x" connects with
    // "host=db dbname=x".
    return std::make_unique<PostgresStore>(database.substr(11));
  }
  // Any other string is taken as a SQLite path, including a mistyped PostgreSQL scheme.
  return std::make_unique<SqliteStore>(database);
}

}  // namespace kavzeledge
