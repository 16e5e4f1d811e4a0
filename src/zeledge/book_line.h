// The book file's line format, inside the book: reading one line into the
// entry it claims and re-deriving everything that entry claims. Writing a
// line and the chain link are public (book.h). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zeledge/book.h"

namespace zeledge::book_detail {

[[noreturn]] void broken(const std::string& detail);
// "entry {i}: "
std::string at(std::int64_t i);

// True for a line of nothing but blanks (or nothing at all).
bool is_blank(std::string_view line);

// What a line in the book's own form gives without building its record: the
// record hash taken over the record's canonical bytes, read straight from
// the text, and the three texts that name its event.
struct LineFacts {
  std::string record_hash;
  std::string relation_ref;
  std::string doc_kind;
  std::string originator_doc_no;
};

struct ReadLine {
  Entry entry;                     // its record is set unless facts are
  std::optional<LineFacts> facts;  // set when the line is in the book's own form
};

// Reads one line. Nothing when the text is not JSON (torn or damaged: the
// caller knows which). A JSON text that is no entry, or that names a member
// twice in one object, is a BookError REFUSED_CHAIN_BROKEN whose detail has
// no position; a missing entry field is a LookupError naming it. With
// keep_record the entry always holds its record.
std::optional<ReadLine> read_line(std::string_view line, bool keep_record);

// Re-derives everything an entry claims, given its position and the link
// the previous entry left. Stored hashes are never trusted.
void check_entry(const ReadLine& line, std::int64_t i, const std::string& expected_prev);
void check_entry(const Entry& entry, std::int64_t i, const std::string& expected_prev);

// Members sorted by name at every depth: the order the book file keeps, so
// an entry compares equal whether it was just appended or read back.
Json sorted_copy(const Json& value);

// A parsed line read once: its record moves into the entry, never copied.
Entry entry_from_parsed(Json&& value);

}  // namespace zeledge::book_detail
