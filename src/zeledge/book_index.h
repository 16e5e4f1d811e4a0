// The side index of a spooled book, inside the book: one SQLite table,
// entries (seq, record_hash, event_key, offset), with the two hashes unique.
// It is only ever a cache of the book file, deleted and rebuilt at every
// open. Used under the book's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/sqlite.h"
#include "zeledge/book.h"

namespace zeledge::book_detail {

// Statements are declared after the connection so that they are finalised
// before it closes. A rebuild loads the rows first, in file order, and makes
// the unique indexes after, in the same transaction, since a sorted build is
// far cheaper than a million random inserts into two indexes.
struct BookIndex {
  // Removes whatever side files an earlier run left at path and creates a
  // fresh index there, private to its owner. bulk: the table only, for a
  // rebuild that ends with build_unique_indexes.
  BookIndex(const std::string& path, bool bulk);
  ~BookIndex();
  BookIndex(const BookIndex&) = delete;
  BookIndex& operator=(const BookIndex&) = delete;

  void build_unique_indexes();
  // The first row, in seq order, whose record hash or event key an earlier
  // row already holds. Used only when a rebuild fails, inside its
  // transaction, which is then rolled back with these helper indexes.
  std::optional<std::int64_t> first_repeat();
  void add(const Entry& e, std::int64_t offset);
  std::optional<std::int64_t> seq_of_event(const std::string& event_key);
  std::optional<std::int64_t> seq_of_record(const std::string& record_hash);

  platform::Database db;
  std::unique_ptr<platform::Statement> insert;
  std::unique_ptr<platform::Statement> hashes;
  std::unique_ptr<platform::Statement> by_event;
  std::unique_ptr<platform::Statement> by_hash;
};

}  // namespace zeledge::book_detail
