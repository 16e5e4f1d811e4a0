// The chain scan of a book file, inside the book: every line read and
// checked in file order, and what the end of the file says about a torn
// write. The scan itself never writes; the book decides what to repair.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zeledge/book.h"

namespace zeledge::book_detail {

struct ScanTail {
  std::optional<std::int64_t> torn_at;  // offset of a torn (or blank) last line
  bool missing_line_feed = false;       // a whole last line without its line feed
  std::int64_t count = 0;
  std::string head{GENESIS};
  std::int64_t end = 0;  // end of the last whole line
};

// Scans the book file from the start up to limit bytes (all when negative),
// checking every line, and hands each checked entry, in order, to consume.
// Throws at the first break in file order. allow_tail: a torn or blank last
// line is reported in the result rather than refused.
ScanTail scan_chain(const std::string& path, std::int64_t limit, bool keep_records, bool allow_tail,
                    const std::function<void(Entry&, std::int64_t offset)>& consume);

// Every line of the file that reads as an entry, in file order, whatever
// else is wrong with the file: what a damaged book still shows a reader.
std::vector<Entry> salvage_entries(const std::string& path);

}  // namespace zeledge::book_detail
