#include "zeledge/book.h"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/canonical.h"
#include "zeledge/grammar.h"

namespace zeledge {
namespace {

constexpr const char* ELLIPSIS = "\xE2\x80\xA6";
constexpr const char* DASH = "\xE2\x80\x94";

[[noreturn]] void broken(const std::string& detail) {
  throw BookError(std::string(REFUSED_CHAIN_BROKEN), detail);
}

std::string at(std::int64_t i) {
  return "entry " + std::to_string(i) + ": ";
}

bool is_plain_integer(const Json& v) {
  return v.is_number_integer() && !is_big_integer(v);
}

// Book lines are read with the plain reader, which is markedly faster than
// the general one: an over-long integer then reads as a float, and a float
// is refused by the entry and hash checks, so nothing is accepted that the
// general reader would have refused.
std::optional<Json> try_parse(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    return std::nullopt;
  }
  return j;
}

// Re-derives everything an entry claims, given its position and the link
// the previous entry left. Stored hashes are never trusted.
void check_entry(const Entry& e, std::int64_t i, const std::string& expected_prev) {
  if (e.seq != i) {
    broken(at(i) + "seq is " + std::to_string(e.seq));
  }
  if (e.prev != expected_prev) {
    broken(at(i) + "prev does not match the previous entry");
  }
  std::string rh;
  try {
    rh = grammar::record_hash(*e.record);
  } catch (const std::exception&) {
    rh.clear();
  }
  if (rh != e.record_hash) {
    broken(at(i) + "record_hash does not re-derive from the record");
  }
  if (entry_hash(e.seq, e.prev, e.record_hash) != e.entry_hash) {
    broken(at(i) + "entry_hash does not re-derive");
  }
  // The event key is what retries and duplicates are judged by; one that
  // does not follow from the record would let a duplicate document in.
  std::string ek;
  try {
    ek = grammar::event_key_of(*e.record);
  } catch (const std::exception&) {
    ek.clear();
  }
  if (ek != e.event_key) {
    broken(at(i) + "event_key does not re-derive from the record");
  }
}

// Members sorted by name at every depth: the order the book file keeps, so
// an entry compares equal whether it was just appended or read back.
Json sorted_copy(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) {
      keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const std::string& k : keys) {
      out[k] = sorted_copy(v[k]);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) {
      out.push_back(sorted_copy(item));
    }
    return out;
  }
  return v;
}

Entry entry_from_parsed(Json&& value);

Entry parse_entry_line(Json&& value, std::int64_t i) {
  try {
    return entry_from_parsed(std::move(value));
  } catch (const BookError& e) {
    broken(at(i) + e.detail());
  }
}

// ---- chain scan ---------------------------------------------------------
// Opening and verifying a long book is dominated by parsing lines, which is
// independent per line; only the prev links join neighbours. The file is
// therefore read in order by one thread, cut into batches of lines that
// worker threads parse and check, and the results are consumed strictly in
// file order, where the links between batches, repeats and the side index
// are handled. In-flight batches are bounded, so memory stays flat.

constexpr std::size_t BATCH_LINES = 512;

enum class Stage { unparsable, lookup, before_prev, after_prev, other };

struct Failure {
  std::int64_t index = 0;
  Stage stage = Stage::other;
  std::string message;
  std::exception_ptr other;
};

struct LineBatch {
  std::int64_t first = 0;
  std::vector<std::string> lines;
  std::vector<std::int64_t> offsets;
  bool final = false;  // nothing at all follows the last line
};

struct BatchResult {
  std::int64_t first = 0;
  std::size_t line_count = 0;
  bool final = false;
  std::optional<std::string> first_prev;
  std::vector<Entry> entries;
  std::vector<std::int64_t> offsets;
  std::optional<Failure> failure;
};

BatchResult check_batch(LineBatch batch, bool keep_records) {
  BatchResult r;
  r.first = batch.first;
  r.line_count = batch.lines.size();
  r.final = batch.final;
  std::string expected;
  for (std::size_t j = 0; j < batch.lines.size(); ++j) {
    std::int64_t i = batch.first + static_cast<std::int64_t>(j);
    Stage stage = Stage::unparsable;
    try {
      std::optional<Json> parsed = try_parse(batch.lines[j]);
      if (!parsed) {
        r.failure = Failure{i, Stage::unparsable, "", nullptr};
        return r;
      }
      batch.lines[j].clear();
      batch.lines[j].shrink_to_fit();
      stage = Stage::before_prev;
      Entry e = parse_entry_line(std::move(*parsed), i);
      if (j == 0) {
        // The link into this batch is judged where the previous batch's
        // last hash is known; everything else is checked here.
        if (e.seq != i) {
          broken(at(i) + "seq is " + std::to_string(e.seq));
        }
        r.first_prev = e.prev;
        stage = Stage::after_prev;
        check_entry(e, i, e.prev);
      } else {
        stage = Stage::after_prev;
        check_entry(e, i, expected);
      }
      expected = e.entry_hash;
      if (!keep_records) {
        e.record.reset();
      }
      r.entries.push_back(std::move(e));
      r.offsets.push_back(batch.offsets[j]);
    } catch (const BookError& err) {
      r.failure = Failure{i, stage, err.detail(), nullptr};
      return r;
    } catch (const LookupError& err) {
      r.failure = Failure{i, Stage::lookup, err.what(), nullptr};
      return r;
    } catch (...) {
      r.failure = Failure{i, Stage::other, "", std::current_exception()};
      return r;
    }
  }
  return r;
}

struct ScanTail {
  std::optional<std::int64_t> torn_at;  // offset of a torn last piece
  bool missing_line_feed = false;       // a whole last line without its line feed
  std::int64_t count = 0;
  std::string head{GENESIS};
  std::int64_t end = 0;  // end of the last whole line
};

// Scans the book file from the start up to limit bytes (all when negative),
// checking every line, and hands each checked entry, in order, to consume.
// Throws at the first break in file order.
ScanTail scan_chain(const std::string& path, std::int64_t limit, bool keep_records, bool allow_tail,
                    const std::function<void(Entry&, std::int64_t offset)>& consume) {
  ScanTail tail;
  std::int64_t size = platform::file_size(path);
  unsigned hw = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  bool parallel = hw > 1 && size > (1 << 20);
  std::size_t max_in_flight = parallel ? 2 * hw : 1;
  std::deque<std::future<BatchResult>> in_flight;

  auto raise = [&](const Failure& f, bool last_line) {
    switch (f.stage) {
      case Stage::unparsable:
        broken(path + ": line " + std::to_string(f.index) + " is corrupt and " +
               (last_line ? "ends with a line feed, so it was written whole" : "is not the last line") + " " + DASH +
               " this is damage, not a torn write");
      case Stage::lookup:
        throw LookupError(f.message);
      case Stage::other:
        std::rethrow_exception(f.other);
      default:
        broken(f.message);
    }
  };
  auto take = [&]() {
    BatchResult r = in_flight.front().get();
    in_flight.pop_front();
    if (r.failure && r.failure->index == r.first && r.failure->stage != Stage::after_prev) {
      raise(*r.failure, r.final && r.line_count == 1);
    }
    if (r.first_prev && *r.first_prev != tail.head) {
      broken(at(r.first) + "prev does not match the previous entry");
    }
    for (std::size_t k = 0; k < r.entries.size(); ++k) {
      // consume may move the entry away: take its link first.
      tail.head = r.entries[k].entry_hash;
      consume(r.entries[k], r.offsets[k]);
      ++tail.count;
    }
    if (r.failure) {
      raise(*r.failure, r.final && r.failure->index == r.first + static_cast<std::int64_t>(r.line_count) - 1);
    }
  };
  auto submit = [&](LineBatch&& batch) {
    if (parallel) {
      in_flight.push_back(std::async(std::launch::async, check_batch, std::move(batch), keep_records));
    } else {
      in_flight.push_back(std::async(std::launch::deferred, check_batch, std::move(batch), keep_records));
    }
    while (in_flight.size() >= max_in_flight) {
      take();
    }
  };

  platform::LineReader reader(path);
  std::string line;
  bool terminated = true;
  LineBatch batch;
  std::int64_t index = 0;
  std::int64_t offset = reader.offset();
  bool have = (limit < 0 || offset < limit) && reader.next(line, &terminated);
  std::optional<std::string> piece;
  std::int64_t piece_offset = 0;
  while (have) {
    if (!terminated) {
      // Only the very last piece of a file can lack its line feed.
      piece = std::move(line);
      piece_offset = offset;
      break;
    }
    batch.lines.push_back(std::move(line));
    batch.offsets.push_back(offset);
    tail.end = reader.offset();
    ++index;
    offset = reader.offset();
    have = (limit < 0 || offset < limit) && reader.next(line, &terminated);
    if (batch.lines.size() == BATCH_LINES || !have || !terminated) {
      batch.final = !have;
      LineBatch full = std::move(batch);
      batch = LineBatch{};
      batch.first = index;
      submit(std::move(full));
    }
  }
  while (!in_flight.empty()) {
    take();
  }
  if (piece) {
    if (!allow_tail) {
      broken(path + ": the last line has no line feed");
    }
    std::optional<Json> parsed = try_parse(*piece);
    if (!parsed) {
      // Only a last line without its line feed can be a write the crash cut
      // short.
      tail.torn_at = piece_offset;
      return tail;
    }
    Entry e = parse_entry_line(std::move(*parsed), index);
    check_entry(e, index, tail.head);
    if (!keep_records) {
      e.record.reset();
    }
    tail.head = e.entry_hash;
    consume(e, piece_offset);
    ++tail.count;
    tail.end = piece_offset + static_cast<std::int64_t>(piece->size());
    tail.missing_line_feed = true;
  }
  return tail;
}

}  // namespace

namespace {

bool is_plain_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

std::string entry_hash(std::int64_t seq, std::string_view prev, std::string_view record_hash) {
  // Every link of every open and verify is hashed here. When both texts are
  // letters and digits only (hex, always, in a sound book) their canonical
  // form needs no escaping, so the bytes are written directly; anything
  // else goes through the canonical writer.
  if (seq >= -MAX_SAFE_INTEGER && seq <= MAX_SAFE_INTEGER && is_plain_token(prev) && is_plain_token(record_hash)) {
    std::string bytes(DOMAIN_BOOK);
    bytes.reserve(bytes.size() + prev.size() + record_hash.size() + 48);
    bytes += "{\"prev\":\"";
    bytes += prev;
    bytes += "\",\"record_hash\":\"";
    bytes += record_hash;
    bytes += "\",\"seq\":";
    bytes += std::to_string(seq);
    bytes += '}';
    return platform::sha256_hex(bytes);
  }
  Json link = Json::object();
  link["seq"] = seq;
  link["prev"] = std::string(prev);
  link["record_hash"] = std::string(record_hash);
  std::string bytes(DOMAIN_BOOK);
  append_canonical_bytes(bytes, link);
  return platform::sha256_hex(bytes);
}

Json entry_to_json(const Entry& entry) {
  Json j = Json::object();
  j["seq"] = entry.seq;
  j["prev"] = entry.prev;
  j["record_hash"] = entry.record_hash;
  j["event_key"] = entry.event_key;
  j["entry_hash"] = entry.entry_hash;
  j["record"] = entry.record ? *entry.record : Json::object();
  return j;
}

std::string entry_line(const Entry& entry) {
  DumpOptions options;
  options.ensure_ascii = false;
  options.sort_keys = true;
  return dumps(entry_to_json(entry), options);
}

namespace {

// The field rules of an entry line, shared by the copying and the moving
// readers.
void check_entry_fields(const Json& value) {
  static constexpr std::array<const char*, 6> FIELDS = {"seq",       "prev",       "record_hash",
                                                        "event_key", "entry_hash", "record"};
  if (!value.is_object()) {
    broken("a line must hold an entry object");
  }
  for (const char* f : FIELDS) {
    if (!value.contains(f)) {
      throw LookupError(quoted(std::string_view(f)));
    }
  }
  std::vector<std::string> unknown;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find_if(FIELDS.begin(), FIELDS.end(), [&](const char* f) { return it.key() == f; }) == FIELDS.end()) {
      unknown.push_back(it.key());
    }
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    broken("unknown entry field(s) " + quoted_list(unknown));
  }
  const Json& seq = value["seq"];
  if (!is_plain_integer(seq)) {
    broken("seq must be an integer, got " + std::string(type_name(seq)));
  }
  for (const char* f : {"prev", "record_hash", "event_key", "entry_hash"}) {
    if (!value[f].is_string()) {
      broken(std::string(f) + " must be a string, got " + type_name(value[f]));
    }
  }
  if (!value["record"].is_object()) {
    broken("record must be an object, got " + std::string(type_name(value["record"])));
  }
}

Entry built_entry(const Json& value, std::shared_ptr<const Json> record) {
  Entry e;
  e.seq = value["seq"].get<std::int64_t>();
  e.prev = value["prev"].get<std::string>();
  e.record_hash = value["record_hash"].get<std::string>();
  e.event_key = value["event_key"].get<std::string>();
  e.entry_hash = value["entry_hash"].get<std::string>();
  e.record = std::move(record);
  return e;
}

// A parsed line read once: its record moves into the entry, never copied.
Entry entry_from_parsed(Json&& value) {
  check_entry_fields(value);
  auto record = std::make_shared<const Json>(std::move(value["record"]));
  return built_entry(value, std::move(record));
}

}  // namespace

Entry entry_from_json(const Json& value) {
  check_entry_fields(value);
  return built_entry(value, std::make_shared<const Json>(value["record"]));
}

// The side index of a spooled book. Statements are declared after the
// connection so that they are finalised before it closes. Queries see one
// table, entries (seq, record_hash, event_key, offset), with the two hashes
// unique; a rebuild loads the rows first, in file order, and makes the
// unique indexes after, in the same transaction, since a sorted build is far
// cheaper than a million random inserts into two indexes.
struct Book::Index {
  // bulk: the table only, for a rebuild that ends with build_unique_indexes.
  Index(const std::string& path, bool bulk) : db(open(path, bulk)) {
    insert = std::make_unique<platform::Statement>(
        db.prepare("INSERT INTO entries (seq, record_hash, event_key, offset) VALUES (?, ?, ?, ?)"));
    hashes = std::make_unique<platform::Statement>(
        db.prepare("SELECT record_hash FROM entries WHERE seq BETWEEN ? AND ? ORDER BY seq"));
    by_event = std::make_unique<platform::Statement>(db.prepare("SELECT seq FROM entries WHERE event_key = ?"));
    by_hash = std::make_unique<platform::Statement>(db.prepare("SELECT seq FROM entries WHERE record_hash = ?"));
  }
  ~Index() {
    insert.reset();
    hashes.reset();
    by_event.reset();
    by_hash.reset();
  }

  static platform::Database open(const std::string& path, bool bulk) {
    platform::Database db(path);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    // A bounded cache of 8 MiB keeps memory flat however long the book is;
    // the index builds sort through it.
    db.exec("PRAGMA cache_size=-8192");
    db.exec(
        "CREATE TABLE IF NOT EXISTS entries (seq INTEGER PRIMARY KEY, record_hash TEXT NOT NULL, "
        "event_key TEXT NOT NULL, offset INTEGER NOT NULL)");
    if (!bulk) {
      build_unique_indexes(db);
    }
    return db;
  }

  static void build_unique_indexes(platform::Database& db) {
    db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS entries_record_hash ON entries (record_hash);"
        "CREATE UNIQUE INDEX IF NOT EXISTS entries_event_key ON entries (event_key)");
  }

  // The first row, in seq order, whose record hash or event key an earlier
  // row already holds. Used only when a rebuild fails, inside its
  // transaction, which is then rolled back with these helper indexes.
  std::optional<std::int64_t> first_repeat() {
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

  void add(const Entry& e, std::int64_t offset) {
    insert->reset();
    insert->bind(1, e.seq).bind(2, e.record_hash).bind(3, e.event_key).bind(4, offset);
    insert->run();
  }

  platform::Database db;
  std::unique_ptr<platform::Statement> insert;
  std::unique_ptr<platform::Statement> hashes;
  std::unique_ptr<platform::Statement> by_event;
  std::unique_ptr<platform::Statement> by_hash;
};

Book::Book(std::string member_id, std::optional<std::string> path, bool spooled)
    : member_id_(std::move(member_id)), path_(std::move(path)), spooled_(spooled) {
  if (spooled_ && !path_) {
    throw InvalidValueError("a spooled book needs a path: the file is the book");
  }
  if (path_ && platform::file_exists(*path_)) {
    load();
  } else if (spooled_) {
    open_index(false);
  }
}

Book::~Book() {
  try {
    close();
  } catch (...) {
  }
}

void Book::close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  index_.reset();
  file_.reset();
  tail_.clear();
}

void Book::check_open() const {
  if (closed_) {
    throw BookStateError("book is closed");
  }
  if (failed_) {
    throw BookStateError("book is unusable after a failed write; reopen it to find what is on disk");
  }
}

void Book::open_index(bool bulk) {
  const std::string idx = *path_ + ".idx";
  // A side file left by an earlier run may disagree with the book; it is
  // only ever a cache of the file, so it goes, with its WAL and shared
  // memory files, before being rebuilt.
  index_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    platform::remove_file(idx + suffix);
  }
  platform::make_dirs(platform::parent_dir(idx));
  index_ = std::make_unique<Index>(idx, bulk);
}

void Book::open_file() {
  if (!file_) {
    platform::make_dirs(platform::parent_dir(*path_));
    file_ = std::make_unique<platform::AppendFile>(*path_, 0600);
  }
}

void Book::load() {
  const std::string& p = *path_;
  if (spooled_) {
    open_index(true);
  }
  std::optional<platform::Transaction> txn;
  if (spooled_) {
    txn.emplace(index_->db);
  }
  // Entries are checked in file order, so a repeat is the fault to report
  // when it comes before whatever else stopped the scan.
  auto repeat_before = [&]() -> std::optional<std::int64_t> {
    try {
      return index_->first_repeat();
    } catch (const platform::SqliteError&) {
      return std::nullopt;  // the original failure is the one to report
    }
  };
  ScanTail tail;
  try {
    tail = scan_chain(p, -1, !spooled_, true, [&](Entry& e, std::int64_t offset) {
      if (spooled_) {
        index_->add(e, offset);
        offsets_.push_back(offset);
        return;
      }
      std::int64_t i = static_cast<std::int64_t>(all_.size());
      if (by_hash_.count(e.record_hash) != 0 || by_event_.count(e.event_key) != 0) {
        broken(at(i) + "repeats the record or event of an earlier entry");
      }
      by_hash_[e.record_hash] = all_.size();
      by_event_[e.event_key] = all_.size();
      all_.push_back(std::move(e));
    });
  } catch (...) {
    if (spooled_) {
      if (std::optional<std::int64_t> r = repeat_before()) {
        broken(at(*r) + "repeats the record or event of an earlier entry");
      }
    }
    throw;
  }
  end_ = tail.end;
  if (spooled_) {
    try {
      Index::build_unique_indexes(index_->db);
    } catch (const platform::SqliteError& err) {
      if ((err.code() & 0xff) == 19) {  // SQLITE_CONSTRAINT: a repeated hash or key
        if (std::optional<std::int64_t> r = repeat_before()) {
          broken(at(*r) + "repeats the record or event of an earlier entry");
        }
      }
      throw;
    }
    txn->commit();
    height_ = tail.count;
    head_ = tail.head;
    tail_start_ = height_;
  }
  if (tail.torn_at) {
    recovered_tail_ = true;
    platform::truncate_atomic(p, *tail.torn_at, p + ".recover", 0600);
    end_ = *tail.torn_at;
  }
  open_file();
  if (tail.missing_line_feed) {
    // The last line is whole but lacks its line feed; finish it so the next
    // append starts on a line of its own.
    file_->append("\n");
    end_ += 1;
  }
}

std::string Book::head() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (spooled_) {
    return head_;
  }
  return all_.empty() ? std::string(GENESIS) : all_.back().entry_hash;
}

std::int64_t Book::height() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  return spooled_ ? height_ : static_cast<std::int64_t>(all_.size());
}

std::vector<Entry> Book::stream_from(std::int64_t offset) {
  std::vector<Entry> out;
  platform::LineReader reader(*path_, offset);
  std::string line;
  while (reader.offset() < end_) {
    std::int64_t at_offset = reader.offset();
    if (!reader.next(line)) {
      break;
    }
    if (line.empty()) {
      continue;
    }
    std::optional<Json> parsed = try_parse(line);
    if (!parsed) {
      broken(*path_ + ": the line at byte " + std::to_string(at_offset) + " is corrupt");
    }
    out.push_back(entry_from_parsed(std::move(*parsed)));
  }
  return out;
}

std::vector<Entry> Book::entries() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (!spooled_) {
    return all_;
  }
  return height_ == 0 ? std::vector<Entry>{} : stream_from(0);
}

std::vector<Entry> Book::entries_since(std::int64_t seq) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  std::int64_t from = std::max<std::int64_t>(seq, 0);
  if (!spooled_) {
    if (from >= static_cast<std::int64_t>(all_.size())) {
      return {};
    }
    return std::vector<Entry>(all_.begin() + from, all_.end());
  }
  if (from >= height_) {
    return {};
  }
  if (!tail_.empty() && tail_start_ <= from) {
    return std::vector<Entry>(tail_.begin() + (from - tail_start_), tail_.end());
  }
  return stream_from(offsets_[static_cast<std::size_t>(from)]);
}

Entry Book::read_line_at(std::int64_t seq) {
  std::int64_t offset = offsets_[static_cast<std::size_t>(seq)];
  std::int64_t next = seq + 1 < height_ ? offsets_[static_cast<std::size_t>(seq + 1)] : end_;
  std::string line = platform::read_at(*path_, offset, static_cast<std::size_t>(next - offset));
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  std::optional<Json> parsed = try_parse(line);
  if (!parsed) {
    broken(*path_ + ": the line at byte " + std::to_string(offset) + " is corrupt");
  }
  return entry_from_parsed(std::move(*parsed));
}

std::optional<Entry> Book::entry_at(std::int64_t seq) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (seq < 0 || seq >= height()) {
    return std::nullopt;
  }
  if (!spooled_) {
    return all_[static_cast<std::size_t>(seq)];
  }
  if (seq >= tail_start_ && !tail_.empty()) {
    return tail_[static_cast<std::size_t>(seq - tail_start_)];
  }
  return read_line_at(seq);
}

std::vector<std::string> Book::record_hashes(std::int64_t first, std::int64_t last) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  first = std::max<std::int64_t>(first, 0);
  last = std::min<std::int64_t>(last, height() - 1);
  std::vector<std::string> out;
  if (first > last) {
    return out;
  }
  if (!spooled_) {
    for (std::int64_t s = first; s <= last; ++s) {
      out.push_back(all_[static_cast<std::size_t>(s)].record_hash);
    }
    return out;
  }
  platform::Statement& q = *index_->hashes;
  q.reset();
  q.bind(1, first).bind(2, last);
  while (q.step()) {
    out.push_back(q.column_text(0));
  }
  q.reset();
  return out;
}

std::optional<Entry> Book::lookup(std::string_view column, const std::string& key) {
  platform::Statement& q = column == "event_key" ? *index_->by_event : *index_->by_hash;
  q.reset();
  q.bind(1, key);
  std::optional<std::int64_t> seq;
  if (q.step()) {
    seq = q.column_int(0);
  }
  q.reset();
  if (!seq) {
    return std::nullopt;
  }
  return entry_at(*seq);
}

std::optional<Entry> Book::by_event(const std::string& event_key) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (spooled_) {
    return lookup("event_key", event_key);
  }
  auto it = by_event_.find(event_key);
  if (it == by_event_.end()) {
    return std::nullopt;
  }
  return all_[it->second];
}

std::optional<Entry> Book::by_record_hash(const std::string& record_hash) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (spooled_) {
    return lookup("record_hash", record_hash);
  }
  auto it = by_hash_.find(record_hash);
  if (it == by_hash_.end()) {
    return std::nullopt;
  }
  return all_[it->second];
}

std::map<std::string, Entry> Book::events() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  std::map<std::string, Entry> out;
  for (Entry& e : entries()) {
    std::string key = e.event_key;
    out.emplace(std::move(key), std::move(e));
  }
  return out;
}

std::int64_t Book::trim(std::int64_t seq) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (!spooled_ || tail_.empty() || seq <= tail_start_) {
    return 0;
  }
  std::int64_t drop = std::min<std::int64_t>(seq - tail_start_, static_cast<std::int64_t>(tail_.size()));
  tail_.erase(tail_.begin(), tail_.begin() + drop);
  tail_start_ += drop;
  return drop;
}

void Book::undo_write(std::int64_t offset) {
  try {
    file_->truncate(offset);
  } catch (...) {
    // The file may now end in a partial or unacknowledged line; nothing more
    // is appended after it until a reopen has judged what is on disk.
    failed_ = true;
  }
}

void Book::publish(const Entry& entry, std::int64_t offset) {
  if (spooled_) {
    tail_.push_back(entry);
    ++height_;
    head_ = entry.entry_hash;
    offsets_.push_back(offset);
  } else {
    by_hash_[entry.record_hash] = all_.size();
    by_event_[entry.event_key] = all_.size();
    all_.push_back(entry);
  }
}

Entry Book::append(const Json& record) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  Json clean = grammar::validate(record);
  const std::string asserted = clean["member_id"].get<std::string>();
  if (asserted != member_id_) {
    throw BookError(std::string(REFUSED_FOREIGN_RECORD),
                    "this book belongs to " + member_id_ + "; the record asserts " + asserted + " " + DASH +
                        " a member never writes another member's record, that is what the counterparty's book is for");
  }
  std::string rh = grammar::record_hash(clean);
  if (auto existing = by_record_hash(rh)) {
    return *existing;
  }
  std::string ek = grammar::event_key_of(clean);
  if (auto other = by_event(ek)) {
    throw BookError(std::string(REFUSED_EVENT_ALREADY_RECORDED),
                    "event " + ek.substr(0, 16) + ELLIPSIS + " (" + clean["doc_kind"].get<std::string>() + " " +
                        clean["originator_doc_no"].get<std::string>() + ") is already in this book at seq " +
                        std::to_string(other->seq) + " with different content " + DASH +
                        " a second, differing record of one event is a duplicate document, not a retry");
  }
  Entry e;
  e.seq = height();
  e.prev = head();
  e.record_hash = std::move(rh);
  e.event_key = std::move(ek);
  e.entry_hash = entry_hash(e.seq, e.prev, e.record_hash);
  e.record = std::make_shared<const Json>(sorted_copy(clean));

  std::int64_t offset = end_;
  if (path_) {
    std::string line = entry_line(e);
    line.push_back('\n');
    try {
      open_file();
    } catch (const std::exception& err) {
      throw BookStateError(std::string("book write failed: ") + err.what());
    }
    // The side-index row goes in first, inside a transaction that commits
    // only after the line is on disk: a refused row writes nothing, and a
    // failed line rolls the row back.
    std::optional<platform::Transaction> txn;
    try {
      if (spooled_) {
        txn.emplace(index_->db);
        index_->add(e, offset);
      }
    } catch (const std::exception& err) {
      txn.reset();
      throw BookStateError(std::string("book index write failed: ") + err.what());
    }
    try {
      file_->append(line);
    } catch (const std::exception& err) {
      txn.reset();
      undo_write(offset);
      throw BookStateError(std::string("book write failed: ") + err.what());
    }
    if (txn) {
      try {
        txn->commit();
      } catch (const std::exception& err) {
        txn.reset();
        undo_write(offset);
        throw BookStateError(std::string("book index write failed: ") + err.what());
      }
    }
    end_ = offset + static_cast<std::int64_t>(line.size());
  }
  publish(e, offset);
  return e;
}

void Book::verify() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  std::string expected = std::string(GENESIS);
  if (!spooled_) {
    for (std::size_t i = 0; i < all_.size(); ++i) {
      check_entry(all_[i], static_cast<std::int64_t>(i), expected);
      expected = all_[i].entry_hash;
    }
    return;
  }
  ScanTail tail;
  if (height_ > 0) {
    tail = scan_chain(*path_, end_, false, false, [](Entry&, std::int64_t) {});
  }
  std::int64_t i = tail.count;
  expected = tail.head;
  if (i != height_ || expected != head_) {
    broken(*path_ + ": the file holds " + std::to_string(i) + " entries, the book " + std::to_string(height_));
  }
}

}  // namespace zeledge
