// Matching and absence review: the two members' records of one relation held
// side by side, event by event, and against the fixed chain of trade steps.
// A missing record is found from the records alone, never from a clock, so
// anyone holding the same evidence gets the same report. Pure, stateless,
// thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/json.h"

namespace zeledge {
namespace matching {

inline constexpr std::string_view AGREED = "AGREED";
inline constexpr std::string_view DIFFERS = "DIFFERS";
inline constexpr std::string_view ABSENT = "ABSENT";
inline constexpr std::string_view UNILATERAL = "UNILATERAL";
inline constexpr std::string_view SHORTFALL = "SHORTFALL";

// The steps of a trade in order; a kind's position is its index, and kinds
// outside the chain count as -1.
inline constexpr std::array<std::string_view, 6> CHAIN = {
    "PURCHASE_ORDER", "ORDER_CONFIRMATION", "DELIVERY_NOTE", "GOODS_RECEIPT", "INVOICE", "PAYMENT"};
// The fields whose agreement makes two records of one event agree. The
// shared view hashes exactly these.
inline constexpr std::array<std::string_view, 5> COMPARED_FIELDS = {"amount", "currency", "amount_basis", "doc_date",
                                                                    "lines"};

// The one em dash that stands for a missing step's document number.
inline constexpr std::string_view NO_DOCUMENT = "\xe2\x80\x94";

int chain_position(std::string_view doc_kind);

struct Finding {
  std::string status;
  std::string doc_kind;
  std::string originator_doc_no;
  std::string event_key;  // empty for a missing step
  std::string detail;
  std::optional<std::string> owed_by;
  std::vector<std::string> fields;  // the differing fields of DIFFERS

  bool is_disagreement() const;
  // Status, kind and number in padded columns, then the detail and who owes.
  std::string text() const;
};

struct Report {
  std::string relation_ref;
  std::vector<Finding> findings;

  std::vector<Finding> disagreements() const;
  bool agreed() const;
  // A head line and one indented line per finding, no final line feed.
  std::string text() const;
};

// Records of side A and side B (grammar records of one member each), one
// relation in all. Throws InvalidValueError "review covers exactly one
// relation, got {n}" otherwise. Records are taken as valid; nothing is
// validated here.
Report review(const std::vector<Json>& side_a, const std::vector<Json>& side_b);

// The compared fields, in order, on which two records of one event differ.
// A field only one record carries differs; lines compare as ordered lists of
// line objects whose members compare regardless of order.
std::vector<std::string> compare(const Json& left, const Json& right);

// Left-aligned padding by characters (an em dash is one), never cutting.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace matching
}  // namespace zeledge
