/*
 * Keeps an append-only chain of entries, each linked to the one before by its hash. A default book
 * holds all entries in memory with lookup maps by record hash and event key, and may mirror them
 * to a file. A spooled book treats the file as the store and keeps line offsets, a side index and
 * a tail of recent entries. Opening scans the file to rebuild that state; append writes to disk
 * first and publishes in memory last. One recursive mutex guards it all, since the locked methods
 * call each other.
 */
#include "zeledge/book.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/sqlite.h"
#include "zeledge/book_index.h"
#include "zeledge/book_line.h"
#include "zeledge/book_scan.h"
#include "zeledge/grammar.h"

namespace zeledge {

using book_detail::at;
using book_detail::broken;

namespace {

constexpr const char* ELLIPSIS = "\xE2\x80\xA6";
constexpr const char* DASH = "\xE2\x80\x94";

}  // namespace

// An existing file is loaded at once. A missing one is not created here: the first append does
// that, so a read-only book over a missing path is simply empty. Only a spooled book creates
// something early, namely its index.
Book::Book(std::string member_id, std::optional<std::string> path, BookOptions options)
    : member_id_(std::move(member_id)), path_(std::move(path)), options_(options), spooled_(options.spooled) {
  if (spooled_ && !path_) {
    throw InvalidValueError("a spooled book needs a path: the file is the book");
  }
  if (spooled_ && options_.read_only) {
    throw InvalidValueError("a read-only book is never spooled: its side index would be a write");
  }
  if (path_ && platform::file_exists(*path_)) {
    if (options_.read_only) {
      load_read_only();
    } else {
      load();
    }
  } else if (spooled_) {
    open_index(false);
  }
}

// An exception that left a destructor would end the program, so a failure in close is dropped
// here. Call close directly to see it.
Book::~Book() {
  try {
    close();
  } catch (...) {
  }
}

// May be called repeatedly. It does not go through check_open, so a book that failed a write can
// still be closed and then reopened.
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

// failed_ is set by undo_write and is not cleared in this object, so after a failed undo even
// reads are refused until the book is reopened.
void Book::check_open() const {
  if (closed_) {
    throw BookStateError("book is closed");
  }
  if (failed_) {
    throw BookStateError("book is unusable after a failed write; reopen it to find what is on disk");
  }
}

void Book::open_index(bool bulk) {
  // The old index is released before the same file is opened again, so two handles on it do not
  // coexist.
  index_.reset();
  index_ = std::make_unique<book_detail::BookIndex>(*path_ + ".idx", bulk);
}

// Does nothing when the file is already open, so append can call it every time. Mode 0600 limits a
// new file to its owner.
void Book::open_file() {
  if (!file_) {
    platform::make_dirs(platform::parent_dir(*path_));
    file_ = std::make_unique<platform::AppendFile>(*path_, 0600);
  }
}

// Default regime: keeps the entry and enters it in both maps; the first of
// two entries with one record or event is the one the maps hold.
void Book::add_loaded(Entry&& e) {
  // The size before push_back is the position the entry is about to take: with two entries held,
  // the third is mapped to 2.
  by_hash_.emplace(e.record_hash, all_.size());
  by_event_.emplace(e.event_key, all_.size());
  all_.push_back(std::move(e));
}

// Scans the file from its start and rebuilds the in-memory state, then repairs the end of the file
// so that appends can continue. Any fault before the last line's repair leaves by exception, and
// the constructor fails with it.
void Book::load() {
  const std::string& p = *path_;
  if (spooled_) {
    open_index(true);
  }
  // One transaction covers all the rows of the scan. If an exception leaves this method, the
  // transaction is destroyed uncommitted and the rows are rolled back.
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
  book_detail::ScanTail tail;
  try {
    tail = book_detail::scan_chain(p, -1, !spooled_, true, [&](Entry& e, std::int64_t offset) {
      // A spooled load does not look for repeats line by line. It only collects rows and offsets,
      // and the unique indexes built after the scan reveal any repeat.
      if (spooled_) {
        index_->add(e, offset);
        offsets_.push_back(offset);
        return;
      }
      std::int64_t i = static_cast<std::int64_t>(all_.size());
      if (by_hash_.count(e.record_hash) != 0 || by_event_.count(e.event_key) != 0) {
        broken(at(i) + "repeats the record or event of an earlier entry");
      }
      add_loaded(std::move(e));
    });
  } catch (...) {
    // The transaction is still open here, so the rows added before the fault can be searched for
    // an earlier repeat.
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
      index_->build_unique_indexes();
    } catch (const platform::SqliteError& err) {
      // SQLite keeps the primary code in the low byte of an extended one: 2067, a unique
      // violation, is 8 * 256 + 19 and gives 19.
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
    // The tail starts empty just past the loaded entries. After loading 5 entries it starts at 5,
    // so the next append, with seq 5, becomes tail_[0], and seq 0 to 4 are read from the file.
    tail_start_ = height_;
  }
  // The cut comes before open_file, so the append handle is opened on the file as it stands
  // afterwards, and end_ is moved back to match.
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

// The same scan as load, with nothing written. A fault does not end the
// open: it is kept for verify, and every line that still reads as an entry
// is listed, so a reader sees what the book holds and that it is broken.
void Book::load_read_only() {
  const std::string& p = *path_;
  try {
    book_detail::ScanTail tail = book_detail::scan_chain(p, -1, true, true, [&](Entry& e, std::int64_t) {
      std::int64_t i = static_cast<std::int64_t>(all_.size());
      if (by_hash_.count(e.record_hash) != 0 || by_event_.count(e.event_key) != 0) {
        broken(at(i) + "repeats the record or event of an earlier entry");
      }
      add_loaded(std::move(e));
    });
    // A torn last line is left in the file, and end_ just stops in front of it.
    end_ = tail.torn_at ? *tail.torn_at : tail.end;
    recovered_tail_ = tail.torn_at.has_value();
    // Only the library's own Error counts as damage to be kept. Any other exception still ends the
    // open.
    return;
  } catch (const Error& e) {
    damage_ = std::current_exception();
    damage_text_ = e.what();
  }
  // The salvage below reads the file again from the start, so entries kept from the failed scan
  // would appear twice. Repeated entries that it finds stay in all_, while the maps point to the
  // first.
  all_.clear();
  by_hash_.clear();
  by_event_.clear();
  for (Entry& e : book_detail::salvage_entries(p)) {
    add_loaded(std::move(e));
  }
  end_ = platform::file_size(p);
}

// An empty default book answers with GENESIS, which is the prev of the first entry. A spooled book
// caches its head because the last entry need not be in memory.
std::string Book::head() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (spooled_) {
    return head_;
  }
  return all_.empty() ? std::string(GENESIS) : all_.back().entry_hash;
}

std::int64_t Book::height() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  return spooled_ ? height_ : static_cast<std::int64_t>(all_.size());
}

// The caller holds the lock and passes the offset of a line start. Reading stops at end_, so bytes
// after the last accepted line are not visited. The visitor returns false to stop early, and a
// line that does not parse throws.
void Book::stream_from(std::int64_t offset, const std::function<bool(Entry&&)>& visit) const {
  platform::LineReader reader(*path_, offset);
  std::string line;
  while (reader.offset() < end_) {
    // Taken before next, which moves the reader on, so that the error names the start of the bad
    // line.
    std::int64_t at_offset = reader.offset();
    if (!reader.next(line)) {
      break;
    }
    if (line.empty()) {
      continue;
    }
    std::optional<book_detail::ReadLine> read = book_detail::read_line(line, true);
    if (!read) {
      broken(*path_ + ": the line at byte " + std::to_string(at_offset) + " is corrupt");
    }
    if (!visit(std::move(read->entry))) {
      return;
    }
  }
}

std::vector<Entry> Book::stream_from(std::int64_t offset) const {
  std::vector<Entry> out;
  stream_from(offset, [&](Entry&& e) {
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

std::vector<Entry> Book::entries() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (!spooled_) {
    return all_;
  }
  // A new spooled book has no file until its first append, so an empty one must not reach the
  // reader.
  return height_ == 0 ? std::vector<Entry>{} : stream_from(0);
}

// The visitor runs with the lock held and must not append to this book: the default loop walks
// all_ itself, and an append could reallocate it.
void Book::for_each(const std::function<bool(const Entry&)>& visit) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (!spooled_) {
    for (const Entry& e : all_) {
      if (!visit(e)) {
        return;
      }
    }
    return;
  }
  if (height_ > 0) {
    stream_from(0, [&](Entry&& e) { return visit(e); });
  }
}

// A negative seq means the start, and one at or past the height gives nothing. In a spooled book
// of height 10 whose tail starts at 7, seq 8 copies the last two entries from memory, while seq 5
// streams from the file, because the tail lacks 5 and 6.
std::vector<Entry> Book::entries_since(std::int64_t seq) const {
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

// Needs a spooled book and a seq from 0 to height_ - 1. A line runs to the start of the next one,
// or to end_ for the last: with offsets 0 and 120 and end_ 250, seq 1 reads 130 bytes. Trailing
// line feeds are removed before parsing.
Entry Book::read_line_at(std::int64_t seq) const {
  std::int64_t offset = offsets_[static_cast<std::size_t>(seq)];
  std::int64_t next = seq + 1 < height_ ? offsets_[static_cast<std::size_t>(seq + 1)] : end_;
  std::string line = platform::read_at(*path_, offset, static_cast<std::size_t>(next - offset));
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  std::optional<book_detail::ReadLine> read = book_detail::read_line(line, true);
  if (!read) {
    broken(*path_ + ": the line at byte " + std::to_string(offset) + " is corrupt");
  }
  return std::move(read->entry);
}

std::optional<Entry> Book::entry_at(std::int64_t seq) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (seq < 0 || seq >= height()) {
    return std::nullopt;
  }
  if (!spooled_) {
    return all_[static_cast<std::size_t>(seq)];
  }
  // tail_start_ plus the tail's size equals height_, which publish and trim preserve, so a seq
  // below the height that is not before the tail is a valid index into it.
  if (seq >= tail_start_ && !tail_.empty()) {
    return tail_[static_cast<std::size_t>(seq - tail_start_)];
  }
  return read_line_at(seq);
}

// Both ends are inclusive and clamped to the book: at height 10, a request for -2 to 50 returns
// positions 0 to 9. A range that is empty after clamping returns an empty list.
std::vector<std::string> Book::record_hashes(std::int64_t first, std::int64_t last) const {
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
  // The prepared statement is shared between calls, and SQLite refuses to bind one that is still
  // in mid-step. The reset after the loop ends the read, so it does not stay open on the index.
  q.reset();
  q.bind(1, first).bind(2, last);
  while (q.step()) {
    out.push_back(q.column_text(0));
  }
  q.reset();
  return out;
}

// The spooled index yields only a position, and entry_at then takes the entry from the tail or the
// file. The caller gets its own Entry either way.
std::optional<Entry> Book::by_event(const std::string& event_key) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (spooled_) {
    std::optional<std::int64_t> seq = index_->seq_of_event(event_key);
    return seq ? entry_at(*seq) : std::nullopt;
  }
  auto it = by_event_.find(event_key);
  if (it == by_event_.end()) {
    return std::nullopt;
  }
  return all_[it->second];
}

std::optional<Entry> Book::by_record_hash(const std::string& record_hash) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (spooled_) {
    std::optional<std::int64_t> seq = index_->seq_of_record(record_hash);
    return seq ? entry_at(*seq) : std::nullopt;
  }
  auto it = by_hash_.find(record_hash);
  if (it == by_hash_.end()) {
    return std::nullopt;
  }
  return all_[it->second];
}

std::map<std::string, Entry> Book::events() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  std::map<std::string, Entry> out;
  // Entries arrive in book order and emplace keeps the first under a key, so a salvaged book with
  // a repeated event shows the earlier one, as by_event does.
  for (Entry& e : entries()) {
    std::string key = e.event_key;
    out.emplace(std::move(key), std::move(e));
  }
  return out;
}

// Frees memory only: the dropped entries remain in the file and are read from there. With a tail
// of 7, 8, 9, trim(9) drops two and moves tail_start_ to 9; trim(50) drops all three and moves it
// to 10. Returns the number dropped, which is 0 for a default book.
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

// The offset is the end of the file before the failed append. If the cut succeeds, the book stays
// usable at its old height.
void Book::undo_write(std::int64_t offset) {
  try {
    file_->truncate(offset);
  } catch (...) {
    // The file may now end in a partial or unacknowledged line; nothing more
    // is appended after it until a reopen has judged what is on disk.
    failed_ = true;
  }
}

// Runs only after all disk writes have succeeded, so readers do not see an entry that a failed
// write would take back.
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

// Validates the record, answers a retry with the entry already held, refuses a conflicting one,
// then links, writes and publishes a new entry. A failure up to the commit throws without changing
// the height or the head.
Entry Book::append(const Json& record) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (options_.read_only) {
    throw BookStateError("this book was opened for reading only");
  }
  Json clean = grammar::validate(record);
  const std::string asserted = clean["member_id"].get<std::string>();
  if (asserted != member_id_) {
    throw BookError(std::string(REFUSED_FOREIGN_RECORD),
                    "this book belongs to " + member_id_ + "; the record asserts " + asserted + " " + DASH +
                        " a member never writes another member's record, that is what the counterparty's book is for");
  }
  std::string rh = grammar::record_hash(clean);
  // This test must come before the event test: an identical record has the same event key too, and
  // would otherwise be refused as a conflict instead of being accepted as a retry.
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
  // Positions count from 0, so the height is the next seq. The entry hash is computed after seq,
  // prev and record_hash are set, because it covers all three and thereby ties the entry to its
  // predecessor.
  e.seq = height();
  e.prev = head();
  e.record_hash = std::move(rh);
  e.event_key = std::move(ek);
  e.entry_hash = entry_hash(e.seq, e.prev, e.record_hash);
  e.record = std::make_shared<const Json>(book_detail::sorted_copy(clean));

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
      // The row is rolled back first, then the file is cut, so neither store keeps a trace of the
      // entry.
      txn.reset();
      undo_write(offset);
      throw BookStateError(std::string("book write failed: ") + err.what());
    }
    if (txn) {
      try {
        // The line is already on disk at this point. If the commit fails, it must be cut off
        // again, or the file would hold an entry that the index and the caller do not know.
        txn->commit();
      } catch (const std::exception& err) {
        txn.reset();
        undo_write(offset);
        throw BookStateError(std::string("book index write failed: ") + err.what());
      }
    }
    // Advanced only after line and row are both in place. Until then end_ still marks the old end,
    // which is also where undo_write cuts.
    end_ = offset + static_cast<std::int64_t>(line.size());
  }
  publish(e, offset);
  return e;
}

// Returns quietly when the chain holds and throws otherwise. Damage found by a read-only open is
// thrown again as the original exception. A default book checks its entries in memory, carrying
// each hash forward as the next expected prev; a spooled book scans its file again.
void Book::verify() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  check_open();
  if (damage_) {
    std::rethrow_exception(damage_);
  }
  std::string expected = std::string(GENESIS);
  if (!spooled_) {
    for (std::size_t i = 0; i < all_.size(); ++i) {
      book_detail::check_entry(all_[i], static_cast<std::int64_t>(i), expected);
      expected = all_[i].entry_hash;
    }
    return;
  }
  book_detail::ScanTail tail;
  if (height_ > 0) {
    tail = book_detail::scan_chain(*path_, end_, false, false, [](Entry&, std::int64_t) {});
  }
  std::int64_t i = tail.count;
  expected = tail.head;
  // A file may hold a sound chain and still not be this book's, so the count and the head must
  // also match what is in memory.
  if (i != height_ || expected != head_) {
    broken(*path_ + ": the file holds " + std::to_string(i) + " entries, the book " + std::to_string(height_));
  }
}

}  // namespace zeledge
