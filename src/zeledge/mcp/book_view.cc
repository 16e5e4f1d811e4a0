/*
 * Serves a book file through the EdgeView interface when there is no edge behind it.
 * open_book_view takes the member from the first line that is not blank, opens the Book read-only
 * and hands its ownership to BookOnlyView. Reads and reviews then go through that Book, while
 * disclosure is refused outright.
 */
#include "zeledge/mcp/book_view.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <utility>

namespace zeledge {
namespace mcp {

BookOnlyView::BookOnlyView(std::unique_ptr<Book> book) : book_(std::move(book)) {
  // A null book and a book without a first entry end in the same error, so the later methods can
  // dereference book_ unchecked.
  std::optional<Entry> first = book_ ? book_->entry_at(0) : std::nullopt;
  if (!first) {
    throw BookViewError(BOOK_VIEW_EMPTY);
  }
  auto it = first->record->find("member_id");
  // A first record without a string member_id falls back to the member the Book itself reports.
  member_id_ = it != first->record->end() && it->is_string() ? it->get<std::string>() : book_->member_id();
}

std::vector<Json> BookOnlyView::records(const std::optional<std::string>& relation_ref) {
  return book_records(*book_, relation_ref);
}

void BookOnlyView::for_each_record(const std::optional<std::string>& relation_ref,
                                   const std::function<void(const Json&)>& visit) {
  for_each_book_record(*book_, relation_ref, visit);
}

matching::Report BookOnlyView::review_against(const std::vector<Json>& counterparty_records, const Relation& relation) {
  return matching::review(records(relation.ref), counterparty_records);
}

Disclosure BookOnlyView::disclose(const std::string&) {
  throw NotFoundError(BOOK_VIEW_NO_PROOF);
}

std::unique_ptr<BookOnlyView> open_book_view(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw BookViewError("cannot read the book file " + quoted(std::string_view(path)));
  }
  std::string line;
  // Blank lines before the first entry would make an empty book look full.
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      break;
    }
    line.clear();
  }
  if (line.find_first_not_of(" \t\r") == std::string::npos) {
    throw BookViewError(BOOK_VIEW_EMPTY);
  }
  std::string member;
  try {
    Json first = parse_json(line);
    const Json& m = first.at("record").at("member_id");
    if (!m.is_string()) {
      // This text is never seen: the handler below catches it and throws the message naming the
      // path.
      throw BookViewError("x");
    }
    member = m.get<std::string>();
  } catch (const std::exception&) {
    throw BookViewError("the first line of " + quoted(std::string_view(path)) +
                        " is not a book entry with a record member_id");
  }
  // A view never writes the file it shows, and a damaged chain is shown
  // broken, with what still reads, rather than refused.
  BookOptions options;
  options.read_only = true;
  return std::make_unique<BookOnlyView>(std::make_unique<Book>(member, path, options));
}

}  // namespace mcp
}  // namespace zeledge
