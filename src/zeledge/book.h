// The book: one member's append-only, hash-chained record of its business
// documents, kept as a file of JSON lines. Each entry commits to the one
// before, so no past entry can change without breaking every later link.
// Two regimes over the same file: everything in memory (default), or
// spooled, where the file is the book and lookups go to a rebuilt SQLite
// side index. Every operation runs under the book's own re-entrant lock, so
// a Book may be shared between threads; its reads are const, so a reader
// handed a const Book& cannot write. One process writes a book file.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace platform {
class AppendFile;
class Database;
}  // namespace platform

namespace zeledge {
namespace book_detail {
struct BookIndex;
}

inline constexpr std::string_view DOMAIN_BOOK = "VIZAVAVO:BOOK:V1";
inline constexpr std::string_view GENESIS = "0000000000000000000000000000000000000000000000000000000000000000";

// Codes of BookError.
inline constexpr std::string_view REFUSED_FOREIGN_RECORD = "REFUSED_FOREIGN_RECORD";
inline constexpr std::string_view REFUSED_EVENT_ALREADY_RECORDED = "REFUSED_EVENT_ALREADY_RECORDED";
inline constexpr std::string_view REFUSED_CHAIN_BROKEN = "REFUSED_CHAIN_BROKEN";

class BookError : public CodedError {
 public:
  using CodedError::CodedError;
  const char* kind() const noexcept override { return "BookError"; }
};

// A closed book, or one that a failed write left in doubt: only reopening
// (which finds the durable prefix) makes it usable again.
class BookStateError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// One position of the chain. Immutable once built; the record is shared
// between copies.
struct Entry {
  std::int64_t seq = 0;
  std::string prev;
  std::string record_hash;
  std::string event_key;
  std::string entry_hash;
  // The clean record, its members sorted by name at every depth (the order
  // the book file keeps), so an entry reads the same before and after a
  // reopen.
  std::shared_ptr<const Json> record;
};

// The chain link of (seq, prev, record hash): SHA-256 hex of DOMAIN_BOOK and
// the canonical bytes of {"prev", "record_hash", "seq"}.
std::string entry_hash(std::int64_t seq, std::string_view prev, std::string_view record_hash);

// The entry as its book-file line (without the line feed): keys sorted at
// every depth, ", " and ": " separators, non-ASCII written as itself.
std::string entry_line(const Entry& entry);
// Reads an entry from a parsed line. A missing field is a LookupError naming
// it; a wrong type or an unknown field is a BookError REFUSED_CHAIN_BROKEN.
// Nothing is re-derived here: that is verify's job.
Entry entry_from_json(const Json& value);
Json entry_to_json(const Entry& entry);

struct BookOptions {
  // The file is the book; lookups go to the rebuilt side index. Needs a path.
  bool spooled = false;
  // A view for reading only: the file is opened but never written (no
  // torn-tail repair, no side index), and a damaged chain does not fail the
  // open: every line that reads as an entry is listed and verify() reports
  // the first break. append() is refused. Not with spooled.
  bool read_only = false;
};

class Book {
 public:
  // Loads path when the file exists (dropping a torn or blank last line and
  // verifying the chain), else starts empty. Without a path the book lives
  // in memory only; a spooled book needs a path.
  explicit Book(std::string member_id, std::optional<std::string> path = std::nullopt, BookOptions options = {});
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Idempotent. Later calls of every other operation fail.
  void close();

  std::string head() const;
  std::int64_t height() const;
  std::vector<Entry> entries() const;
  std::vector<Entry> entries_since(std::int64_t seq) const;
  std::optional<Entry> entry_at(std::int64_t seq) const;
  // Record hashes of first..last inclusive, clipped to what exists.
  std::vector<std::string> record_hashes(std::int64_t first, std::int64_t last) const;
  std::optional<Entry> by_event(const std::string& event_key) const;
  std::optional<Entry> by_record_hash(const std::string& record_hash) const;
  std::map<std::string, Entry> events() const;
  // Calls visit for every entry in book order without gathering them
  // (spooled: streamed from the file); stops early when visit says false.
  void for_each(const std::function<bool(const Entry&)>& visit) const;
  // Spooled: forgets in-memory entries below seq; returns how many.
  std::int64_t trim(std::int64_t seq);

  // Validates and appends the record; a retry of the same record returns
  // the entry first written. The line is on disk before the entry is
  // published. A failed write leaves the file as it was before the append
  // (or, if even that cannot be assured, latches the book until reopened).
  Entry append(const Json& record);

  // Walks the whole chain, trusting no stored hash; throws BookError
  // REFUSED_CHAIN_BROKEN at the first break (a read-only view of a damaged
  // file: the first fault its open found).
  void verify() const;

  const std::string& member_id() const { return member_id_; }
  const std::optional<std::string>& path() const { return path_; }
  bool spooled() const { return options_.spooled; }
  bool read_only() const { return options_.read_only; }
  // True when the last load dropped a torn last line (a read-only view:
  // left it out, the file untouched).
  bool recovered_tail() const { return recovered_tail_; }
  // A read-only view of a damaged file: the text of the first fault.
  const std::optional<std::string>& damage() const { return damage_text_; }

 private:
  void check_open() const;
  void load();
  void load_read_only();
  void add_loaded(Entry&& entry);
  void open_index(bool bulk);
  void open_file();
  void undo_write(std::int64_t offset);
  void publish(const Entry& entry, std::int64_t offset);
  void stream_from(std::int64_t offset, const std::function<bool(Entry&&)>& visit) const;
  std::vector<Entry> stream_from(std::int64_t offset) const;
  Entry read_line_at(std::int64_t seq) const;

  const std::string member_id_;
  const std::optional<std::string> path_;
  const BookOptions options_;
  const bool spooled_;
  bool recovered_tail_ = false;
  bool closed_ = false;
  bool failed_ = false;
  mutable std::recursive_mutex mu_;

  std::unique_ptr<platform::AppendFile> file_;
  std::int64_t end_ = 0;  // end of the last whole line in the file

  // Default regime.
  std::vector<Entry> all_;
  std::map<std::string, std::size_t> by_hash_;
  std::map<std::string, std::size_t> by_event_;

  // Spooled regime.
  std::int64_t height_ = 0;
  std::string head_{GENESIS};
  std::vector<std::int64_t> offsets_;
  std::vector<Entry> tail_;  // entries appended since the last trim
  std::int64_t tail_start_ = 0;
  std::unique_ptr<book_detail::BookIndex> index_;

  // Read-only view of a damaged file.
  std::exception_ptr damage_;
  std::optional<std::string> damage_text_;
};

}  // namespace zeledge
