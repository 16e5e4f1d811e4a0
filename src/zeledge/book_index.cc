#include "zeledge/book_index.h"

#include "platform/file.h"

namespace zeledge::book_detail {
namespace {

platform::Database open_index(const std::string& path, bool bulk) {
  // A side file left by an earlier run may disagree with the book; it goes,
  // with its WAL and shared memory files, before being rebuilt. It holds the
  // book's keys, so it is made private while still empty: SQLite gives its
  // WAL and shared memory files the mode of the database file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    platform::remove_file(path + suffix);
  }
  platform::make_dirs(platform::parent_dir(path));
  platform::Database db(path);
  platform::set_mode(path, 0600);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  // A bounded cache of 8 MiB keeps memory flat however long the book is;
  // the index builds sort through it.
  db.exec("PRAGMA cache_size=-8192");
  db.exec(
      "CREATE TABLE IF NOT EXISTS entries (seq INTEGER PRIMARY KEY, record_hash TEXT NOT NULL, "
      "event_key TEXT NOT NULL, offset INTEGER NOT NULL)");
  if (!bulk) {
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS entries_record_hash ON entries (record_hash);"
        "CREATE UNIQUE INDEX IF NOT EXISTS entries_event_key ON entries (event_key)");
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (platform::file_exists(path + suffix)) {
      platform::set_mode(path + suffix, 0600);
    }
  }
  return db;
}

std::optional<std::int64_t> seq_of(platform::Statement& q, const std::string& key) {
  q.reset();
  q.bind(1, key);
  std::optional<std::int64_t> seq;
  if (q.step()) {
    seq = q.column_int(0);
  }
  q.reset();
  return seq;
}

}  // namespace

BookIndex::BookIndex(const std::string& path, bool bulk) : db(open_index(path, bulk)) {
  insert = std::make_unique<platform::Statement>(
      db.prepare("INSERT INTO entries (seq, record_hash, event_key, offset) VALUES (?, ?, ?, ?)"));
  hashes = std::make_unique<platform::Statement>(
      db.prepare("SELECT record_hash FROM entries WHERE seq BETWEEN ? AND ? ORDER BY seq"));
  by_event = std::make_unique<platform::Statement>(db.prepare("SELECT seq FROM entries WHERE event_key = ?"));
  by_hash = std::make_unique<platform::Statement>(db.prepare("SELECT seq FROM entries WHERE record_hash = ?"));
}

BookIndex::~BookIndex() {
  insert.reset();
  hashes.reset();
  by_event.reset();
  by_hash.reset();
}

void BookIndex::build_unique_indexes() {
  db.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS entries_record_hash ON entries (record_hash);"
      "CREATE UNIQUE INDEX IF NOT EXISTS entries_event_key ON entries (event_key)");
}

std::optional<std::int64_t> BookIndex::first_repeat() {
  db.exec(
      "CREATE INDEX IF NOT EXISTS repeat_record_hash ON entries (record_hash, seq);"
      "CREATE INDEX IF NOT EXISTS repeat_event_key ON entries (event_key, seq)");
  platform::Statement q = db.prepare(
      "SELECT MIN(seq) FROM entries AS e WHERE "
      "EXISTS (SELECT 1 FROM entries AS p WHERE p.record_hash = e.record_hash AND p.seq < e.seq) OR "
      "EXISTS (SELECT 1 FROM entries AS p WHERE p.event_key = e.event_key AND p.seq < e.seq)");
  if (q.step() && !q.column_is_null(0)) {
    return q.column_int(0);
  }
  return std::nullopt;
}

void BookIndex::add(const Entry& e, std::int64_t offset) {
  insert->reset();
  insert->bind(1, e.seq).bind(2, e.record_hash).bind(3, e.event_key).bind(4, offset);
  insert->run();
}

std::optional<std::int64_t> BookIndex::seq_of_event(const std::string& event_key) {
  return seq_of(*by_event, event_key);
}

std::optional<std::int64_t> BookIndex::seq_of_record(const std::string& record_hash) {
  return seq_of(*by_hash, record_hash);
}

}  // namespace zeledge::book_detail
