// Fuzzes the reading of one book line: no crash, a refusal is one of the
// book's own kinds, and where the line is read in the book's own form the
// record hash taken from the text equals the one taken from the parsed
// record, so the fast reading never accepts what the general one would not.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "zeledge/book.h"
#include "zeledge/book_line.h"
#include "zeledge/grammar.h"
#include "zeledge/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<zeledge::book_detail::ReadLine> read;
  try {
    read = zeledge::book_detail::read_line(line, true);
  } catch (const zeledge::BookError&) {
    return 0;
  } catch (const zeledge::LookupError&) {
    return 0;
  }
  if (!read) {
    return 0;
  }
  if (!read->entry.record) {
    std::abort();
  }
  if (read->facts) {
    std::string general;
    try {
      general = zeledge::grammar::record_hash(*read->entry.record);
    } catch (const zeledge::Error&) {
      std::abort();  // the own form is canonical by construction
    }
    if (general != read->facts->record_hash) {
      std::abort();
    }
  }
  try {
    zeledge::book_detail::check_entry(*read, read->entry.seq, read->entry.prev);
  } catch (const zeledge::BookError&) {
  }
  // The line the book would write for this entry reads back to the same.
  std::string again = zeledge::entry_line(read->entry);
  std::optional<zeledge::book_detail::ReadLine> back;
  try {
    back = zeledge::book_detail::read_line(again, true);
  } catch (const zeledge::Error&) {
    return 0;  // e.g. a record text that is not UTF-8 cannot be written
  }
  if (!back || back->entry.entry_hash != read->entry.entry_hash || back->entry.seq != read->entry.seq) {
    std::abort();
  }
  return 0;
}
