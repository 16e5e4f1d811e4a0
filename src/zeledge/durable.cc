#include "zeledge/durable.h"

#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/canonical.h"
#include "zeledge/error_report.h"

namespace zeledge {
namespace {

// A body names each member once: its bytes are what the row digest covers.
const ParseOptions UNIQUE_NAMES{.unique_names = true};

constexpr std::string_view ROW_DOMAIN{"ZELEDGE:LOCAL-EVIDENCE:1\0", 25};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    return e.cause().empty() ? e.what() : e.cause();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::string journal_row_digest(std::int64_t seq, std::string_view previous, std::string_view body) {
  platform::Sha256 h;
  h.update(ROW_DOMAIN);
  h.update(std::to_string(seq));
  h.update(platform::from_hex(previous));
  h.update(body);
  return platform::to_hex(h.finish());
}

Journal::Journal(std::string path, const Json& identity, JournalOptions options) : path_(std::move(path)) {
  try {
    open(identity, options);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    close();
    throw StateError(JOURNAL_OPEN_FAILED + error_report(error).kind, describe(error));
  }
}

Journal::~Journal() {
  close();
}

void Journal::open(const Json& identity, const JournalOptions& options) {
  // Canonical text of the identity first: a bad identity touches no file.
  const std::string identity_text = canonical_bytes(identity);
  const std::string dir = platform::parent_dir(path_);
  platform::make_dirs(dir);

  // The lock comes before any look at the database, so a second opener
  // never reads a file that its owner is writing.
  lock_ = std::make_unique<platform::FileLock>(path_ + ".lock", 0600);

  // Created with mode 0600 before SQLite sees it: SQLite gives its -wal and
  // -shm side files the database's mode, so they are private from birth.
  const bool created = platform::create_exclusive(path_, "", 0600);
  db_ = std::make_unique<platform::Database>(path_);
  platform::set_mode(path_, 0600);
  // Set before WAL is entered, so the log index lives in memory (no -shm).
  if (options.exclusive) {
    db_->exec("PRAGMA locking_mode=EXCLUSIVE");
  }
  db_->set_durable_wal();
  for (const char* side : {"-wal", "-shm"}) {
    // Side files keep the mode they were born with; private at every open.
    if (platform::file_exists(path_ + side) && platform::file_mode(path_ + side) != 0600) {
      platform::set_mode(path_ + side, 0600);
    }
  }
  db_->exec(
      "CREATE TABLE IF NOT EXISTS meta ("
      " id INTEGER PRIMARY KEY CHECK (id = 1),"
      " identity TEXT NOT NULL,"
      " count INTEGER NOT NULL,"
      " head TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS events ("
      " seq INTEGER PRIMARY KEY,"
      " body TEXT NOT NULL,"
      " digest TEXT NOT NULL);");

  std::optional<platform::Statement> meta = db_->prepare("SELECT identity, count, head FROM meta WHERE id = 1");
  if (!meta->step()) {
    meta.reset();
    // A file whose very first open died before the identity row committed
    // holds nothing to protect; a file with rows but no identity does.
    bool has_rows = db_->query_int("SELECT EXISTS (SELECT 1 FROM events)").value_or(0) != 0;
    if (!created && has_rows) {
      throw StateError(JOURNAL_NO_IDENTITY);
    }
    platform::Transaction tx(*db_);
    db_->prepare("INSERT INTO meta (id, identity, count, head) VALUES (1, ?, 0, ?)")
        .bind(1, identity_text)
        .bind(2, JOURNAL_GENESIS)
        .run();
    tx.commit();
    count_ = 0;
    head_ = std::string(JOURNAL_GENESIS);
  } else {
    if (meta->column_text(0) != identity_text) {
      throw StateError(JOURNAL_IDENTITY_MISMATCH);
    }
    if (meta->column_type(1) != SQLITE_INTEGER || meta->column_type(2) != SQLITE_TEXT) {
      throw StateError(JOURNAL_HEAD_MISMATCH);
    }
    count_ = meta->column_int(1);
    head_ = meta->column_text(2);
    meta.reset();
  }

  platform::fsync_dir(dir);
  validate();

  begin_ = std::make_unique<platform::Statement>(db_->prepare("BEGIN IMMEDIATE"));
  insert_ =
      std::make_unique<platform::Statement>(db_->prepare("INSERT INTO events (seq, body, digest) VALUES (?, ?, ?)"));
  update_ = std::make_unique<platform::Statement>(db_->prepare("UPDATE meta SET count = ?, head = ? WHERE id = 1"));
  commit_ = std::make_unique<platform::Statement>(db_->prepare("COMMIT"));
  rollback_ = std::make_unique<platform::Statement>(db_->prepare("ROLLBACK"));
  sync_normal_ = std::make_unique<platform::Statement>(db_->prepare("PRAGMA synchronous=NORMAL"));
  sync_full_ = std::make_unique<platform::Statement>(db_->prepare("PRAGMA synchronous=FULL"));
}

void Journal::validate() {
  // One read transaction, so the walk and the meta row agree with each other.
  platform::Transaction tx(*db_, platform::Transaction::Mode::kDeferred);
  platform::Statement rows = db_->prepare("SELECT seq, body, digest FROM events ORDER BY seq");
  std::int64_t c = 1;
  std::string running(JOURNAL_GENESIS);
  std::vector<Json> parsed;
  parsed.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count_, 0)));
  while (rows.step()) {
    if (rows.column_type(0) != SQLITE_INTEGER || rows.column_int(0) != c) {
      throw StateError(JOURNAL_DAMAGED);
    }
    const std::string body = rows.column_text(1);
    const std::string digest = rows.column_text(2);
    if (digest != journal_row_digest(c, running, body)) {
      throw StateError(JOURNAL_DAMAGED);
    }
    std::string again;
    try {
      parsed.push_back(parse_json(body, UNIQUE_NAMES));
      again = canonical_bytes(parsed.back());
    } catch (const Error&) {
      throw StateError(JOURNAL_DAMAGED);
    }
    if (again != body) {
      throw StateError(JOURNAL_DAMAGED);
    }
    running = digest;
    ++c;
  }
  if (c - 1 != count_ || running != head_) {
    throw StateError(JOURNAL_HEAD_MISMATCH);
  }
  tx.rollback();
  // Another connection's commit changes data_version; events() then knows
  // the parsed rows may be stale.
  opened_version_ = db_->query_int("PRAGMA data_version").value_or(-1);
  opened_events_ = std::move(parsed);
}

void Journal::check() const {
  if (db_ == nullptr || failed_) {
    throw StateError(JOURNAL_CLOSED);
  }
}

std::vector<Json> Journal::events() const {
  check();
  if (opened_events_) {
    std::vector<Json> kept = std::move(*opened_events_);
    opened_events_.reset();
    std::optional<std::int64_t> version;
    try {
      version = db_->query_int("PRAGMA data_version");
    } catch (const std::exception&) {
      version.reset();  // read the file, which reports the failure
    }
    if (version && *version == opened_version_ && static_cast<std::int64_t>(kept.size()) == count_) {
      return kept;
    }
  }
  std::vector<Json> out;
  out.reserve(static_cast<std::size_t>(count_));
  try {
    platform::Statement rows = db_->prepare("SELECT body FROM events ORDER BY seq");
    while (rows.step()) {
      out.push_back(parse_json(rows.column_text(0), UNIQUE_NAMES));
    }
  } catch (const std::exception&) {
    // Damage or an I/O failure after open: a journal failure like any other.
    throw StateError(JOURNAL_DAMAGED_ROW, describe(std::current_exception()));
  }
  return out;
}

Json Journal::event(std::int64_t seq) const {
  check();
  try {
    platform::Statement row = db_->prepare("SELECT body, digest FROM events WHERE seq = ?");
    row.bind(1, seq);
    if (seq < 1 || !row.step()) {
      throw StateError(JOURNAL_DAMAGED_ROW);
    }
    const std::string body = row.column_text(0);
    const std::string digest = row.column_text(1);
    std::string previous(JOURNAL_GENESIS);
    if (seq > 1) {
      platform::Statement before = db_->prepare("SELECT digest FROM events WHERE seq = ?");
      before.bind(1, seq - 1);
      if (!before.step()) {
        throw StateError(JOURNAL_DAMAGED_ROW);
      }
      previous = before.column_text(0);
    }
    if (digest != journal_row_digest(seq, previous, body)) {
      throw StateError(JOURNAL_DAMAGED_ROW);
    }
    return parse_json(body, UNIQUE_NAMES);
  } catch (const StateError&) {
    throw;
  } catch (const std::exception&) {
    // A previous digest that is not hex, a body that is not JSON, a failed read.
    throw StateError(JOURNAL_DAMAGED_ROW, describe(std::current_exception()));
  }
}

void Journal::append(const Json& event) {
  check();
  write(event);
}

void Journal::append_unforced(const Json& event) {
  check();
  // In WAL mode a commit under synchronous=NORMAL is written to the log but
  // not forced; the log is forced whole at the next FULL commit, so order
  // holds. Any failure to return to FULL latches, so no later append can
  // believe itself forced when it is not.
  try {
    sync_normal_->run();
  } catch (...) {
    failed_ = true;
    throw StateError(JOURNAL_WRITE_FAILED, describe(std::current_exception()));
  }
  std::exception_ptr error;
  try {
    write(event);
  } catch (...) {
    error = std::current_exception();
  }
  try {
    sync_full_->run();
  } catch (...) {
    failed_ = true;
    if (!error) {
      throw StateError(JOURNAL_WRITE_FAILED, describe(std::current_exception()));
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

void Journal::write(const Json& event) {
  try {
    const std::string body = canonical_bytes(event);
    const std::int64_t seq = count_ + 1;
    const std::string digest = journal_row_digest(seq, head_, body);
    begin_->run();
    try {
      insert_->bind(1, seq).bind(2, body).bind(3, digest).run();
      update_->bind(1, seq).bind(2, digest).run();
      commit_->run();
    } catch (...) {
      if (db_->in_transaction()) {
        try {
          rollback_->run();
        } catch (...) {
          // The connection rolls back on close; the journal is latched anyway.
        }
      }
      throw;
    }
    // Memory follows the disk, never leads it.
    count_ = seq;
    head_ = digest;
  } catch (...) {
    failed_ = true;
    throw StateError(JOURNAL_WRITE_FAILED, describe(std::current_exception()));
  }
}

void Journal::close() {
  opened_events_.reset();
  sync_normal_.reset();
  sync_full_.reset();
  begin_.reset();
  insert_.reset();
  update_.reset();
  commit_.reset();
  rollback_.reset();
  if (db_ != nullptr) {
    db_->close();
    db_.reset();
  }
  if (lock_ != nullptr) {
    lock_->release();
    lock_.reset();
  }
}

}  // namespace zeledge
