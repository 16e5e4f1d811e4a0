#include "zeledge/verify.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/book.h"
#include "zeledge/canonical.h"
#include "zeledge/custody.h"
#include "zeledge/durable.h"
#include "zeledge/grammar.h"
#include "zeledge/snapshot.h"

namespace zeledge::verify {
namespace {

constexpr const char* DASH = "\xE2\x80\x94";
constexpr const char* ELLIPSIS = "\xE2\x80\xA6";

// A disclosure is a record and a few hundred bytes of proof; anything this
// large is not one, and reading it whole would not be bounded.
constexpr std::int64_t MAX_DISCLOSURE_BYTES = 16 << 20;
constexpr std::int64_t PROGRESS_EVERY = 1 << 14;
constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};

// The first fault, carried up to run(), which stops there.
struct FaultFound {
  Fault fault;
};

[[noreturn]] void fail(Fault fault) {
  throw FaultFound{std::move(fault)};
}

std::string at(std::int64_t i) {
  return "entry " + std::to_string(i) + ": ";
}

[[noreturn]] void book_fault(std::int64_t i, const std::string& cause) {
  fail({"BookError", std::string(REFUSED_CHAIN_BROKEN), i, std::nullopt, cause});
}

[[noreturn]] void store_fault(std::optional<std::int64_t> snapshot, const std::string& cause) {
  fail({"StateError", "", std::nullopt, snapshot, cause});
}

[[noreturn]] void disclosure_fault(const std::string& cause) {
  fail({"DisclosureError", "", std::nullopt, std::nullopt, "disclosure: " + cause});
}

std::string snapshot_at(std::int64_t k) {
  return "snapshot " + std::to_string(k) + ": ";
}

std::string short_hash(std::string_view hash) {
  return std::string(hash.substr(0, 16)) + ELLIPSIS;
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Hashes that throw on malformed input count as not re-deriving, as in the
// book's own check.
std::string derived_record_hash(const Json& record) {
  try {
    return grammar::record_hash(record);
  } catch (const std::exception&) {
    return {};
  }
}

std::string derived_event_key(const Json& record) {
  try {
    return grammar::event_key_of(record);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- scratch ----------------------------------------------------------------
// What must be remembered across the whole book (every record hash and event
// key, for repeats; every snapshot hash of a sink file, for its retried
// lines) goes to a private temporary SQLite database that SQLite deletes on
// close. Its cache is bounded and it spills to a temporary file, so memory
// stays flat; nothing is written beside the evidence.
class Scratch {
 public:
  Scratch() : db_("") {
    db_.exec("PRAGMA journal_mode=OFF");
    db_.exec("PRAGMA synchronous=OFF");
    db_.exec("PRAGMA cache_size=-2048");
    db_.exec("PRAGMA temp_store=FILE");
    db_.exec(
        "CREATE TABLE entries (seq INTEGER PRIMARY KEY, record_hash BLOB NOT NULL, event_key BLOB NOT NULL);"
        "CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, hash BLOB NOT NULL)");
    db_.exec("BEGIN");
    add_entry_ = std::make_unique<platform::Statement>(
        db_.prepare("INSERT INTO entries (seq, record_hash, event_key) VALUES (?, ?, ?)"));
    add_snapshot_ =
        std::make_unique<platform::Statement>(db_.prepare("INSERT INTO snapshots (seq, hash) VALUES (?, ?)"));
    snapshot_hash_ = std::make_unique<platform::Statement>(db_.prepare("SELECT hash FROM snapshots WHERE seq = ?"));
  }

  // Both are 64 hex digits: they have just been re-derived.
  void add_entry(std::int64_t seq, std::string_view record_hash, std::string_view event_key) {
    add_entry_->reset();
    add_entry_->bind(1, seq).bind_blob(2, platform::from_hex(record_hash)).bind_blob(3, platform::from_hex(event_key));
    add_entry_->run();
  }

  // The first entry, in book order, whose record hash or event key an
  // earlier entry already holds. A sorted unique index is the cheap proof
  // that there is none; only when it fails are the repeats looked for.
  std::optional<std::int64_t> first_repeat() {
    try {
      db_.exec(
          "CREATE UNIQUE INDEX IF NOT EXISTS unique_record_hash ON entries (record_hash);"
          "CREATE UNIQUE INDEX IF NOT EXISTS unique_event_key ON entries (event_key)");
      return std::nullopt;
    } catch (const platform::SqliteError& err) {
      if ((err.code() & 0xff) != SQLITE_CONSTRAINT) {
        throw;
      }
    }
    db_.exec(
        "CREATE INDEX IF NOT EXISTS repeat_record_hash ON entries (record_hash, seq);"
        "CREATE INDEX IF NOT EXISTS repeat_event_key ON entries (event_key, seq)");
    platform::Statement q = db_.prepare(
        "SELECT MIN(seq) FROM entries AS e WHERE "
        "EXISTS (SELECT 1 FROM entries AS p WHERE p.record_hash = e.record_hash AND p.seq < e.seq) OR "
        "EXISTS (SELECT 1 FROM entries AS p WHERE p.event_key = e.event_key AND p.seq < e.seq)");
    if (q.step() && !q.column_is_null(0)) {
      return q.column_int(0);
    }
    return std::nullopt;
  }

  void add_snapshot(std::int64_t seq, std::string_view hash) {
    add_snapshot_->reset();
    add_snapshot_->bind(1, seq).bind_blob(2, platform::from_hex(hash));
    add_snapshot_->run();
  }

  std::optional<std::string> snapshot_hash(std::int64_t seq) {
    platform::Statement& q = *snapshot_hash_;
    q.reset();
    q.bind(1, seq);
    std::optional<std::string> out;
    if (q.step()) {
      out = platform::to_hex(q.column_blob(0));
    }
    q.reset();
    return out;
  }

 private:
  platform::Database db_;
  std::unique_ptr<platform::Statement> add_entry_;
  std::unique_ptr<platform::Statement> add_snapshot_;
  std::unique_ptr<platform::Statement> snapshot_hash_;
};

// ---- snapshot stores ----------------------------------------------------------

struct Sealed {
  Snapshot snapshot;
  std::string hash;
};

class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The next snapshot in chain order, or none when the store is exhausted
  // (its end-of-store checks then passed). Faults are thrown.
  virtual std::optional<Sealed> next() = 0;
  // The member the store itself is bound to, when it names one.
  virtual std::optional<std::string> member() const { return std::nullopt; }
};

// The custody journal, read only: its rows are re-chained with the row
// checksum, and its events replayed into the saved snapshots in order. The
// file is never opened for writing and its lock is not taken, so nothing
// beside the book changes; a writer still running is this check's caller's
// affair (the edge worker should be stopped).
class CustodySource : public SnapshotSource {
 public:
  explicit CustodySource(const std::string& path) {
    platform::OpenOptions options;
    options.create = false;
    options.read_only = true;
    // A journal its writer closed has no write-ahead log left: read the file
    // as it stands, making no side file. One with a log (its writer running,
    // or killed) is read through the log, which needs its shared-memory file.
    const std::string wal = path + "-wal";
    options.immutable = !platform::file_exists(wal) || platform::file_size(wal) == 0;
    try {
      db_ = std::make_unique<platform::Database>(path, options);
    } catch (const platform::SqliteError& e) {
      throw UsageError("cannot open the snapshot store " + path + ": " + e.what());
    }
    try {
      db_->exec("BEGIN");  // one read transaction: meta and rows agree
      in_read_ = true;
      read_meta();
      rows_ = std::make_unique<platform::Statement>(db_->prepare("SELECT seq, body, digest FROM events ORDER BY seq"));
    } catch (const platform::SqliteError& e) {
      store_fault(std::nullopt, std::string("snapshot store: ") + JOURNAL_DAMAGED + " (" + e.what() + ")");
    }
  }

  ~CustodySource() override {
    rows_.reset();
    if (in_read_) {
      try {
        db_->exec("ROLLBACK");
      } catch (...) {
      }
    }
  }

  std::optional<std::string> member() const override { return member_; }

  std::optional<Sealed> next() override {
    try {
      for (;;) {
        if (body_ < bodies_.size()) {
          const Json& body = bodies_[body_++];
          Snapshot s;
          try {
            s = decode_snapshot(body);
          } catch (const Error& e) {
            store_fault(produced_, row_at() + e.what());
          }
          ++produced_;
          return Sealed{s, s.snapshot_hash()};
        }
        if (!next_row()) {
          return std::nullopt;
        }
      }
    } catch (const platform::SqliteError& e) {
      store_fault(produced_, std::string("snapshot store: ") + JOURNAL_DAMAGED + " (" + e.what() + ")");
    }
  }

 private:
  std::string row_at() const { return "snapshot store row " + std::to_string(row_) + ": "; }

  void read_meta() {
    platform::Statement meta = db_->prepare("SELECT identity, count, head FROM meta WHERE id = 1");
    if (!meta.step()) {
      store_fault(std::nullopt, std::string("snapshot store: ") + JOURNAL_NO_IDENTITY);
    }
    if (meta.column_type(1) != SQLITE_INTEGER || meta.column_type(2) != SQLITE_TEXT) {
      store_fault(std::nullopt, std::string("snapshot store: ") + JOURNAL_HEAD_MISMATCH);
    }
    const std::string identity = meta.column_text(0);
    count_ = meta.column_int(1);
    head_ = meta.column_text(2);
    // The identity must be exactly the custody's: its schema and a member.
    std::optional<std::string> member;
    try {
      Json parsed = parse_json(identity);
      if (parsed.is_object() && parsed.size() == 2 && parsed.contains("member") && parsed["member"].is_string() &&
          parsed.value("schema", Json()) == CUSTODY_SCHEMA) {
        Json expected = Json::object();
        expected["schema"] = CUSTODY_SCHEMA;
        expected["member"] = parsed["member"];
        if (canonical_bytes(expected) == identity) {
          member = parsed["member"].get<std::string>();
        }
      }
    } catch (const Error&) {
    }
    if (!member) {
      store_fault(std::nullopt, std::string("snapshot store: ") + JOURNAL_IDENTITY_MISMATCH);
    }
    member_ = *member;
  }

  // Re-chains one row and replays its event; false after the last row,
  // once the meta row's count and head agree with the walk.
  bool next_row() {
    if (!rows_->step()) {
      if (row_ != count_ || running_ != head_) {
        store_fault(produced_, std::string("snapshot store: ") + JOURNAL_HEAD_MISMATCH);
      }
      return false;
    }
    ++row_;
    if (rows_->column_type(0) != SQLITE_INTEGER || rows_->column_int(0) != row_) {
      store_fault(produced_, row_at() + JOURNAL_DAMAGED);
    }
    const std::string body = rows_->column_text(1);
    const std::string digest = rows_->column_text(2);
    if (digest != journal_row_digest(row_, running_, body)) {
      store_fault(produced_, row_at() + JOURNAL_DAMAGED);
    }
    Json event;
    try {
      event = parse_json(body);
      if (canonical_bytes(event) != body) {
        store_fault(produced_, row_at() + JOURNAL_DAMAGED);
      }
    } catch (const Error&) {
      store_fault(produced_, row_at() + JOURNAL_DAMAGED);
    }
    running_ = digest;
    replay(event);
    return true;
  }

  static bool has_members(const Json& event, std::initializer_list<const char*> names) {
    return event.size() == names.size() + 1 &&
           std::all_of(names.begin(), names.end(), [&](const char* n) { return event.contains(n); });
  }

  // The replay rules of the custody, except that handoffs are only checked
  // for their shape: they concern the sink's queue, not what was sealed,
  // and checking them would mean holding every snapshot hash.
  void replay(Json& event) {
    bodies_ = Json::array();
    body_ = 0;
    if (!event.is_object() || !event.contains("kind") || !event["kind"].is_string()) {
      store_fault(produced_, row_at() + CUSTODY_UNKNOWN_EVENT);
    }
    const std::string kind = event["kind"].get<std::string>();
    if (kind == "snapshots" || kind == "import") {
      if (!has_members(event, {"bodies"}) || !event["bodies"].is_array()) {
        store_fault(produced_, row_at() + CUSTODY_UNKNOWN_EVENT);
      }
      bodies_ = std::move(event["bodies"]);
    } else if (kind == "ready") {
      if (!has_members(event, {})) {
        store_fault(produced_, row_at() + CUSTODY_UNKNOWN_EVENT);
      }
      if (ready_) {
        store_fault(produced_, row_at() + CUSTODY_DUPLICATE_READY);
      }
      ready_ = true;
    } else if (kind == "handoff") {
      if (!has_members(event, {"snapshot_hash"}) || !event["snapshot_hash"].is_string() ||
          !grammar::is_sha256_hex(event["snapshot_hash"].get<std::string>())) {
        store_fault(produced_, row_at() + CUSTODY_BAD_HANDOFF);
      }
    } else {
      store_fault(produced_, row_at() + CUSTODY_UNKNOWN_EVENT);
    }
  }

  std::unique_ptr<platform::Database> db_;
  bool in_read_ = false;
  std::unique_ptr<platform::Statement> rows_;
  std::string member_;
  std::int64_t count_ = 0;
  std::string head_;
  std::int64_t row_ = 0;
  std::string running_{JOURNAL_GENESIS};
  Json bodies_ = Json::array();
  std::size_t body_ = 0;
  bool ready_ = false;
  std::int64_t produced_ = 0;
};

// A file sink's history: one snapshot body per line with its snapshot_hash,
// read as the explicit import reads it. A line repeating a snapshot already
// read (a send retried after a crash) is skipped.
class SinkFileSource : public SnapshotSource {
 public:
  SinkFileSource(const std::string& path, Scratch& scratch) : reader_(path), scratch_(scratch) {}

  std::optional<Sealed> next() override {
    std::string line;
    while (reader_.next(line)) {
      ++line_no_;
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        continue;
      }
      const std::string where = "snapshot line " + std::to_string(line_no_ - 1) + ": ";
      Json value;
      try {
        value = parse_json(line);
      } catch (const Error& e) {
        store_fault(produced_, where + "not JSON: " + e.what());
      }
      if (!value.is_object()) {
        store_fault(produced_, where + "snapshot line must be dict, not " + type_name(value));
      }
      auto h = value.find("snapshot_hash");
      if (h == value.end()) {
        store_fault(produced_, where + "missing 'snapshot_hash'");
      }
      Json given = *h;
      value.erase("snapshot_hash");
      Snapshot s;
      try {
        s = decode_snapshot(value);
      } catch (const Error& e) {
        store_fault(produced_, where + e.what());
      }
      std::string hash = s.snapshot_hash();
      if (!given.is_string() || given.get<std::string>() != hash) {
        store_fault(produced_, where + IMPORT_HASH_MISMATCH);
      }
      if (s.seq >= 0 && s.seq < produced_ && scratch_.snapshot_hash(s.seq) == hash) {
        continue;
      }
      scratch_.add_snapshot(produced_, hash);
      ++produced_;
      return Sealed{std::move(s), std::move(hash)};
    }
    return std::nullopt;
  }

 private:
  platform::LineReader reader_;
  Scratch& scratch_;
  std::int64_t line_no_ = 0;
  std::int64_t produced_ = 0;
};

bool is_sqlite_file(const std::string& path) {
  return platform::read_at(path, 0, SQLITE_MAGIC.size()) == SQLITE_MAGIC;
}

std::unique_ptr<SnapshotSource> open_store(const std::string& path, Scratch& scratch) {
  try {
    if (is_sqlite_file(path)) {
      return std::make_unique<CustodySource>(path);
    }
    return std::make_unique<SinkFileSource>(path, scratch);
  } catch (const FaultFound&) {
    throw;
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& e) {
    throw UsageError("cannot read the snapshot store " + path + ": " + e.what());
  }
}

// ---- the snapshot chain -------------------------------------------------------
// Walks the store in lockstep with the book: a snapshot is taken when the
// book reaches its first entry, checked against the chain rules there, and
// its root compared once the book has passed its last entry. Without a book
// only the chain rules are checked.
class ChainWalk {
 public:
  ChainWalk(SnapshotSource& source, std::optional<std::string> target, Result& result)
      : source_(source), target_(std::move(target)), result_(result) {}

  // Book entry i, verified; member is the book's member (entry 0's).
  void entry(std::int64_t i, std::string_view record_hash, const std::string& member) {
    if (!current_ && !exhausted_ && i == start_) {
      take(member, std::nullopt);
    }
    if (!current_) {
      return;
    }
    root_.add(record_hash);
    if (i == current_->snapshot.to_seq) {
      if (root_.root() != current_->snapshot.root) {
        store_fault(k_, snapshot_at(k_) + CUSTODY_ROOT_MISMATCH);
      }
      accept();
    }
  }

  // After the book's last entry: a snapshot still open, or any left in the
  // store, reaches beyond the book.
  void end_of_book(std::int64_t height, const std::string& member) {
    if (current_) {
      store_fault(k_, snapshot_at(k_) + CUSTODY_CHAIN_MISMATCH);
    }
    while (!exhausted_) {
      take(member, height);
      if (current_) {
        store_fault(k_, snapshot_at(k_) + CUSTODY_CHAIN_MISMATCH);
      }
    }
  }

  // No book: the chain rules alone, the member being the store's or the
  // first snapshot's.
  void chain_only() {
    std::optional<std::string> member = source_.member();
    while (!exhausted_) {
      std::optional<Sealed> s = source_.next();
      if (!s) {
        exhausted_ = true;
        break;
      }
      if (!member) {
        member = s->snapshot.member_id;
      }
      check_chain(*s, *member, std::nullopt);
      current_ = std::move(s);
      accept();
    }
  }

  bool target_found() const { return target_found_; }
  std::int64_t target_seq() const { return target_seq_; }

 private:
  void take(const std::string& member, std::optional<std::int64_t> height) {
    if (!identity_checked_) {
      identity_checked_ = true;
      if (source_.member() && *source_.member() != member) {
        store_fault(std::nullopt, std::string("snapshot store: ") + JOURNAL_IDENTITY_MISMATCH);
      }
    }
    std::optional<Sealed> s = source_.next();
    if (!s) {
      exhausted_ = true;
      return;
    }
    check_chain(*s, member, height);
    current_ = std::move(s);
    root_.clear();
  }

  void check_chain(const Sealed& sealed, const std::string& member, std::optional<std::int64_t> height) {
    const Snapshot& s = sealed.snapshot;
    bool chained = s.member_id == member && s.seq == k_ && s.prev_snapshot == expected_prev_ && s.from_seq == start_ &&
                   start_ <= s.to_seq && s.record_count == s.to_seq - start_ + 1 && (!height || s.to_seq < *height);
    if (!chained) {
      store_fault(k_, snapshot_at(k_) + CUSTODY_CHAIN_MISMATCH);
    }
  }

  void accept() {
    const Sealed& s = *current_;
    if (target_ && s.hash == *target_) {
      target_found_ = true;
      target_seq_ = k_;
    }
    expected_prev_ = s.hash;
    start_ = s.snapshot.to_seq + 1;
    ++k_;
    result_.snapshots = k_;
    result_.snapshot_head = s.hash;
    result_.sealed = start_;
    current_.reset();
  }

  SnapshotSource& source_;
  std::optional<std::string> target_;
  Result& result_;
  std::optional<Sealed> current_;
  bool exhausted_ = false;
  bool identity_checked_ = false;
  std::int64_t k_ = 0;
  std::string expected_prev_{snapshot::SNAPSHOT_GENESIS};
  std::int64_t start_ = 0;
  StreamingRoot root_;
  bool target_found_ = false;
  std::int64_t target_seq_ = -1;
};

// ---- the book -----------------------------------------------------------------

// The checks the book's own verify makes of entry i, in its order and words,
// plus the event key, which retries and duplicates are judged by.
void check_links(const Entry& e, std::int64_t i, const std::string& expected_prev) {
  if (e.seq != i) {
    book_fault(i, at(i) + "seq is " + std::to_string(e.seq));
  }
  if (e.prev != expected_prev) {
    book_fault(i, at(i) + "prev does not match the previous entry");
  }
  if (derived_record_hash(*e.record) != e.record_hash) {
    book_fault(i, at(i) + "record_hash does not re-derive from the record");
  }
  if (entry_hash(e.seq, e.prev, e.record_hash) != e.entry_hash) {
    book_fault(i, at(i) + "entry_hash does not re-derive");
  }
  if (derived_event_key(*e.record) != e.event_key) {
    book_fault(i, at(i) + "event_key does not re-derive from the record");
  }
}

Entry read_entry(const std::string& line, std::int64_t i, platform::LineReader& reader) {
  Json parsed = Json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    std::string rest;
    bool last = !reader.next(rest);
    book_fault(i, "line " + std::to_string(i) + " is corrupt and " +
                      (last ? "ends with a line feed, so it was written whole" : "is not the last line") + " " + DASH +
                      " this is damage, not a torn write");
  }
  Entry e;
  try {
    e = entry_from_json(parsed);
  } catch (const BookError& err) {
    book_fault(i, at(i) + err.detail());
  } catch (const LookupError& err) {
    book_fault(i, at(i) + "the line has no entry field " + err.what());
  }
  // The bytes on disk are the book's line writer's, or someone else's.
  if (entry_line(e) != line) {
    book_fault(i, at(i) + "the line is not in the book's line format");
  }
  return e;
}

void walk_book(const std::string& path, ChainWalk* chain, Scratch& scratch, Result& result,
               const std::function<void(const Progress&)>& progress) {
  std::unique_ptr<platform::LineReader> reader;
  std::int64_t total = 0;
  try {
    total = platform::file_size(path);
    reader = std::make_unique<platform::LineReader>(path);
  } catch (const std::exception& e) {
    throw UsageError("cannot read the book " + path + ": " + e.what());
  }
  result.book_checked = true;
  result.chain_head = std::string(GENESIS);
  std::string line;
  bool terminated = true;
  std::string member;
  std::int64_t i = 0;
  bool repeats_checked = false;
  auto check_repeats = [&]() {
    if (!repeats_checked) {
      repeats_checked = true;
      if (std::optional<std::int64_t> r = scratch.first_repeat()) {
        book_fault(*r, at(*r) + "repeats the record or event of an earlier entry");
      }
    }
  };
  try {
    while (reader->next(line, &terminated)) {
      if (!terminated) {
        book_fault(i, "line " + std::to_string(i) + " is torn: the last line has no line feed " + DASH +
                          " the book drops it when it next opens");
      }
      Entry e = read_entry(line, i, *reader);
      check_links(e, i, result.chain_head);
      scratch.add_entry(i, e.record_hash, e.event_key);
      if (i == 0) {
        auto m = e.record->find("member_id");
        member = m != e.record->end() && m->is_string() ? m->get<std::string>() : std::string();
      }
      result.chain_head = e.entry_hash;
      result.entries = ++i;
      if (chain != nullptr) {
        chain->entry(i - 1, e.record_hash, member);
      }
      if (progress && i % PROGRESS_EVERY == 0) {
        progress({i, reader->offset(), total});
      }
    }
    check_repeats();
    if (progress) {
      progress({i, reader->offset(), total});
    }
    if (chain != nullptr) {
      chain->end_of_book(i, member);
    }
  } catch (const FaultFound&) {
    // Repeats are judged after the walk; one among the entries already
    // verified comes before whatever stopped it.
    check_repeats();
    throw;
  } catch (const std::system_error& e) {
    throw UsageError("cannot read the book " + path + ": " + e.what());
  }
}

// ---- disclosure ---------------------------------------------------------------

const std::set<std::string>& disclosure_members() {
  // The four that carry the proof, and what edge_disclose adds around them.
  static const std::set<std::string> members = {"record",        "record_hash",   "snapshot", "path", "event_key",
                                                "snapshot_hash", "verifies_here", "bytes",    "note"};
  return members;
}

Json read_disclosure(const std::string& path) {
  std::string text;
  try {
    if (platform::file_size(path) > MAX_DISCLOSURE_BYTES) {
      disclosure_fault("the file is too large to be a disclosure");
    }
    text = platform::read_file(path);
  } catch (const FaultFound&) {
    throw;
  } catch (const std::exception& e) {
    throw UsageError("cannot read the disclosure " + path + ": " + e.what());
  }
  Json value;
  try {
    value = parse_json(text);
  } catch (const Error& e) {
    disclosure_fault(std::string("not JSON: ") + e.what());
  }
  // The tool's whole result object, as an MCP host receives it.
  if (value.is_object() && value.size() == 2 && value.contains("isError") && value.contains("content")) {
    if (value["isError"] != false) {
      disclosure_fault("the file holds an error result, not a disclosure: " +
                       (value["content"].is_string() ? value["content"].get<std::string>() : dumps(value["content"])));
    }
    value = Json(value["content"]);
  }
  return value;
}

std::int64_t tree_depth(std::int64_t leaves) {
  std::int64_t depth = 0;
  while ((std::int64_t{1} << depth) < leaves) {
    ++depth;
  }
  return depth;
}

DisclosureSummary check_disclosure(const std::string& path) {
  Json d = read_disclosure(path);
  if (!d.is_object()) {
    disclosure_fault(std::string("a disclosure must be an object, got ") + type_name(d));
  }
  for (const char* name : {"record", "record_hash", "snapshot", "path"}) {
    if (!d.contains(name)) {
      disclosure_fault(std::string("a disclosure needs ") + quoted(std::string_view(name)));
    }
  }
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (disclosure_members().count(it.key()) == 0) {
      disclosure_fault("a disclosure has no member " + quoted(std::string_view(it.key())));
    }
  }
  Snapshot s;
  try {
    s = decode_snapshot(d["snapshot"]);
  } catch (const Error& e) {
    disclosure_fault(std::string("snapshot: ") + e.what());
  }
  if (s.record_count < 1 || !grammar::is_sha256_hex(s.root)) {
    disclosure_fault("snapshot: not a sealed snapshot (record_count at least 1, a root of 64 hex digits)");
  }
  const Json& record = d["record"];
  if (!record.is_object()) {
    disclosure_fault(std::string("record must be an object, got ") + type_name(record));
  }
  if (!d["record_hash"].is_string() || !grammar::is_sha256_hex(d["record_hash"].get<std::string>())) {
    disclosure_fault("record_hash must be 64 hex digits");
  }
  const std::string record_hash = d["record_hash"].get<std::string>();
  if (derived_record_hash(record) != record_hash) {
    disclosure_fault("record_hash does not re-derive from the record");
  }
  if (d.contains("event_key") && (!d["event_key"].is_string() || derived_event_key(record) != d["event_key"])) {
    disclosure_fault("event_key does not re-derive from the record");
  }
  if (!d["path"].is_array()) {
    disclosure_fault("path must be an array of steps");
  }
  MerklePath steps;
  std::int64_t j = 0;
  for (const Json& step : d["path"]) {
    bool ok = step.is_object() && step.size() == 2 && step.contains("hash") && step.contains("side") &&
              step["hash"].is_string() && grammar::is_sha256_hex(step["hash"].get<std::string>()) &&
              (step["side"] == "L" || step["side"] == "R");
    if (!ok) {
      disclosure_fault("path step " + std::to_string(j) +
                       " must be exactly {'hash': 64 hex digits, 'side': 'L' or 'R'}");
    }
    steps.push_back({step["hash"].get<std::string>(), step["side"].get<std::string>()});
    ++j;
  }
  if (static_cast<std::int64_t>(steps.size()) > tree_depth(s.record_count)) {
    disclosure_fault("the path is longer than the snapshot's tree of " + std::to_string(s.record_count) +
                     " records is deep");
  }
  if (!snapshot::verify_path(record_hash, steps, s.root)) {
    disclosure_fault("the Merkle path does not lead from the record to the snapshot root");
  }
  const std::string hash = s.snapshot_hash();
  if (d.contains("snapshot_hash") && d["snapshot_hash"] != hash) {
    disclosure_fault("snapshot_hash does not re-derive from the snapshot");
  }
  if (d.contains("bytes") && d["bytes"] != 32 + 32 * static_cast<std::int64_t>(steps.size())) {
    disclosure_fault("bytes is not 32 plus 32 per path step");
  }
  if (d.contains("verifies_here") && !d["verifies_here"].is_boolean()) {
    disclosure_fault("verifies_here must be a boolean");
  }
  if (d.contains("note") && !d["note"].is_string()) {
    disclosure_fault("note must be a string");
  }
  DisclosureSummary out;
  out.record_hash = record_hash;
  out.snapshot_hash = hash;
  out.snapshot_seq = s.seq;
  out.path_steps = static_cast<std::int64_t>(steps.size());
  return out;
}

bool readable(const std::string& path) {
  return platform::file_exists(path);
}

}  // namespace

// ---- streaming root -------------------------------------------------------------

void StreamingRoot::add(std::string_view record_hash) {
  stack_.emplace_back(snapshot::leaf_hash(record_hash), 1);
  // Merging equal neighbours keeps perfect subtrees of falling size: the
  // left parts of the tree that RFC 6962 splits at the largest power of two.
  while (stack_.size() >= 2 && stack_[stack_.size() - 2].second == stack_.back().second) {
    auto right = stack_.back();
    stack_.pop_back();
    auto& left = stack_.back();
    left.first = snapshot::node_hash(left.first, right.first);
    left.second *= 2;
  }
  ++count_;
}

std::string StreamingRoot::root() const {
  if (stack_.empty()) {
    return std::string(snapshot::EMPTY_ROOT);
  }
  platform::Digest acc = stack_.back().first;
  for (std::size_t i = stack_.size() - 1; i-- > 0;) {
    acc = snapshot::node_hash(stack_[i].first, acc);
  }
  return platform::to_hex(acc);
}

void StreamingRoot::clear() {
  stack_.clear();
  count_ = 0;
}

// ---- run ------------------------------------------------------------------------

Result run(const Request& request) {
  if (!request.book && !request.disclosure) {
    throw UsageError("nothing to verify: name a BOOK, a --disclosure FILE, or both");
  }
  for (const auto* named : {&request.book, &request.snapshots, &request.disclosure}) {
    if (*named && !readable(**named)) {
      throw UsageError("no such file: " + **named);
    }
  }
  Result result;
  std::optional<std::string> store = request.snapshots;
  if (!store && request.book && readable(custody_path(*request.book))) {
    store = custody_path(*request.book);
  }
  result.store = store;
  try {
    std::optional<std::string> target;
    if (request.disclosure) {
      result.disclosure = check_disclosure(*request.disclosure);
      target = result.disclosure->snapshot_hash;
    }
    Scratch scratch;
    std::unique_ptr<SnapshotSource> source;
    std::optional<ChainWalk> chain;
    if (store) {
      source = open_store(*store, scratch);
      chain.emplace(*source, target, result);
    }
    if (request.book) {
      walk_book(*request.book, chain ? &*chain : nullptr, scratch, result, request.progress);
    } else if (chain) {
      chain->chain_only();
    }
    if (result.disclosure && chain) {
      if (!chain->target_found()) {
        disclosure_fault("the snapshot " + short_hash(result.disclosure->snapshot_hash) +
                         " is not one of the chain's snapshots");
      }
      result.disclosure->in_chain = true;
    }
  } catch (const FaultFound& found) {
    result.fault = found.fault;
  } catch (const platform::SqliteError& e) {
    // Only the scratch database is left to fail here: the machine's fault,
    // not the evidence's.
    throw UsageError(std::string("cannot verify: ") + e.what());
  } catch (const std::system_error& e) {
    throw UsageError(std::string("cannot read: ") + e.what());
  }
  return result;
}

std::string verdict(const Result& r) {
  if (r.fault) {
    return "does not verify: " + r.fault->cause;
  }
  std::string out = "verifies: ";
  std::vector<std::string> parts;
  if (r.book_checked) {
    std::string book = grouped(r.entries) + (r.entries == 1 ? " entry" : " entries");
    if (r.store) {
      book += ", " + grouped(r.snapshots) + (r.snapshots == 1 ? " snapshot" : " snapshots");
      if (r.sealed < r.entries) {
        book += " (" + grouped(r.entries - r.sealed) + " not sealed yet)";
      }
    } else {
      book += ", no snapshot store beside the book";
    }
    book += ", chain head " + r.chain_head;
    parts.push_back(book);
  } else if (r.store) {
    parts.push_back("snapshot chain of " + grouped(r.snapshots) + (r.snapshots == 1 ? " snapshot" : " snapshots"));
  }
  if (r.disclosure) {
    parts.push_back("disclosure of record " + short_hash(r.disclosure->record_hash) + " in snapshot " +
                    std::to_string(r.disclosure->snapshot_seq) + " " + short_hash(r.disclosure->snapshot_hash) +
                    (r.disclosure->in_chain ? ", one of the chain's" : ", its chain not checked"));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i > 0 ? "; " : "") + parts[i];
  }
  return out;
}

Json to_json(const Result& r) {
  Json out = Json::object();
  out["verifies"] = r.verifies();
  out["verdict"] = verdict(r);
  if (r.book_checked) {
    out["book"] = Json{{"entries", r.entries}, {"chain_head", r.chain_head}};
  } else {
    out["book"] = nullptr;
  }
  if (r.store) {
    Json s = Json::object();
    s["store"] = *r.store;
    s["count"] = r.snapshots;
    s["head"] = r.snapshots > 0 ? Json(r.snapshot_head) : Json();
    s["sealed_entries"] = r.sealed;
    out["snapshots"] = s;
  } else {
    out["snapshots"] = nullptr;
  }
  if (r.disclosure) {
    Json d = Json::object();
    d["record_hash"] = r.disclosure->record_hash;
    d["snapshot_hash"] = r.disclosure->snapshot_hash;
    d["snapshot_seq"] = r.disclosure->snapshot_seq;
    d["path_steps"] = r.disclosure->path_steps;
    d["in_chain"] = r.disclosure->in_chain;
    out["disclosure"] = d;
  } else {
    out["disclosure"] = nullptr;
  }
  if (r.fault) {
    Json f = Json::object();
    f["kind"] = r.fault->kind;
    f["code"] = r.fault->code.empty() ? Json() : Json(r.fault->code);
    f["entry"] = r.fault->entry ? Json(*r.fault->entry) : Json();
    f["snapshot"] = r.fault->snapshot ? Json(*r.fault->snapshot) : Json();
    f["cause"] = r.fault->cause;
    out["fault"] = f;
  } else {
    out["fault"] = nullptr;
  }
  return out;
}

}  // namespace zeledge::verify
