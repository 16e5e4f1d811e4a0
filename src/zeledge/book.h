// The book: one member's append-only, hash-chained record of its business
// documents, kept as a file of JSON lines. Each entry commits to the one
// before, so no past entry can change without breaking every later link.
// Two regimes over the same file: everything in memory (default), or
// spooled, where the file is the book and lookups go to a rebuilt SQLite
// side index. Every operation runs under the book's own re-entrant lock, so
// a Book may be shared between threads. One process writes a book file.
#pragma once

#include <cstdint>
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

class Book {
 public:
  // Loads path when the file exists (dropping a torn last line and
  // verifying the chain), else starts empty. Without a path the book lives
  // in memory only; a spooled book needs a path.
  explicit Book(std::string member_id, std::optional<std::string> path = std::nullopt, bool spooled = false);
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Idempotent. Later calls of every other operation fail.
  void close();

  std::string head();
  std::int64_t height();
  std::vector<Entry> entries();
  std::vector<Entry> entries_since(std::int64_t seq);
  std::optional<Entry> entry_at(std::int64_t seq);
  // Record hashes of first..last inclusive, clipped to what exists.
  std::vector<std::string> record_hashes(std::int64_t first, std::int64_t last);
  std::optional<Entry> by_event(const std::string& event_key);
  std::optional<Entry> by_record_hash(const std::string& record_hash);
  std::map<std::string, Entry> events();
  // Spooled: forgets in-memory entries below seq; returns how many.
  std::int64_t trim(std::int64_t seq);

  // Validates and appends the record; a retry of the same record returns
  // the entry first written. The line is on disk before the entry is
  // published. A failed write leaves the file as it was before the append
  // (or, if even that cannot be assured, latches the book until reopened).
  Entry append(const Json& record);

  // Walks the whole chain, trusting no stored hash; throws BookError
  // REFUSED_CHAIN_BROKEN at the first break.
  void verify();

  const std::string& member_id() const { return member_id_; }
  const std::optional<std::string>& path() const { return path_; }
  bool spooled() const { return spooled_; }
  // True when the last load dropped a torn last line.
  bool recovered_tail() const { return recovered_tail_; }

 private:
  struct Index;
  class ChainCheck;

  void check_open() const;
  void load();
  void open_index(bool bulk);
  void open_file();
  void undo_write(std::int64_t offset);
  void publish(const Entry& entry, std::int64_t offset);
  std::vector<Entry> stream_from(std::int64_t offset);
  Entry read_line_at(std::int64_t seq);
  std::optional<Entry> lookup(std::string_view column, const std::string& key);

  const std::string member_id_;
  const std::optional<std::string> path_;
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
  std::unique_ptr<Index> index_;
};

}  // namespace zeledge
