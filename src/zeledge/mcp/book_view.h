// A read-only view of one book file for serving a book without its edge. It
// offers exactly what the tool surface reads; a book file alone carries no
// sealed snapshots, so the view never promises a proof. Reads go through
// the book's own lock and may come from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zeledge/book.h"
#include "zeledge/edge.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace zeledge {
namespace mcp {

inline constexpr const char* BOOK_VIEW_NO_PROOF =
    "a book-only view holds no sealed snapshots, so there is no proof to hand over \xe2\x80\x94 disclosure needs "
    "the edge that sealed the period";
inline constexpr const char* BOOK_VIEW_EMPTY = "the book is empty \xe2\x80\x94 nothing to serve";

// A book file that cannot be served: empty, unreadable, or not a book.
class BookViewError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::BOOK_VIEW; }
};

class BookOnlyView : public EdgeView {
 public:
  // Takes the book; refuses an empty one (BookViewError BOOK_VIEW_EMPTY).
  explicit BookOnlyView(std::unique_ptr<Book> book);

  // The member of the book's first entry.
  std::string member_id() const override { return member_id_; }
  const Book& book() const override { return *book_; }
  std::vector<Snapshot> sealed() const override { return {}; }
  std::vector<Json> records(const std::optional<std::string>& relation_ref = std::nullopt) override;
  void for_each_record(const std::optional<std::string>& relation_ref,
                       const std::function<void(const Json&)>& visit) override;
  matching::Report review_against(const std::vector<Json>& counterparty_records, const Relation& relation) override;
  // Always a NotFoundError BOOK_VIEW_NO_PROOF.
  Disclosure disclose(const std::string& event_key) override;

 private:
  std::unique_ptr<Book> book_;
  std::string member_id_;
};

// Opens the book file at path, read-only and in memory, for the member named
// by its first line's record; the file is never written. A missing,
// unreadable or empty file, or a first line that is not a book entry, is a
// BookViewError. A damaged chain opens: its entries that still read are
// listed, book().verify() fails with the first fault and book().damage()
// names it.
std::unique_ptr<BookOnlyView> open_book_view(const std::string& path);

}  // namespace mcp
}  // namespace zeledge
