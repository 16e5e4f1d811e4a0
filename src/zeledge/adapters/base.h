// The table-driven ERP adapter. Every vendor's field names live in a FieldMap
// (one declarative table per system); ErpAdapter is the single reader that
// turns one native document into a draft, the ERP-derived half of a grammar
// record. Adapters only read documents; who trades with whom is never taken
// from a document. Tables are immutable; adapters are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/grammar.h"
#include "zeledge/json.h"

namespace zeledge {

// Something an ERP handed over that the grammar cannot represent. Same codes
// as GrammarError ("REFUSED_MISSING_FIELD", "REFUSED_BAD_FIELD").
class AdapterError : public GrammarError {
 public:
  using GrammarError::GrammarError;
  const char* kind() const noexcept override { return kinds::ADAPTER; }
};

namespace adapters {

// A priority list of native names: the first one a document fills is used.
using Names = std::vector<std::string>;

// One vendor's vocabulary.
struct FieldMap {
  std::string system_id;
  Names company_code;
  Names document_no;
  Names fiscal_year;
  Names doc_date;
  Names amount;
  Names currency;
  Names doc_type;
  Names lines;
  Names line_sku;
  Names line_quantity;
  Names line_unit;
  Names line_unit_price;
  // Vendor type code -> canonical kind.
  std::map<std::string, std::string> doc_kinds;
  std::string default_amount_basis = "GROSS";
};

// A copyable value: an adapter built with a preparation step (the
// marketplace connector's) keeps it when copied as a plain ErpAdapter.
class ErpAdapter {
 public:
  // Turns what a source hands over into the flat native document the table
  // reads; may refuse.
  using Prepare = std::function<Json(const Json&)>;

  explicit ErpAdapter(FieldMap table, Prepare prepare = nullptr);

  const std::string& system_id() const { return table_.system_id; }
  const FieldMap& table() const { return table_; }

  // The canonical kind of a native document; throws AdapterError.
  std::string doc_kind(const Json& document) const;
  // The draft: doc_kind, own_doc_ref, originator_doc_no, doc_date, then
  // currency/amount/amount_basis (only when the document carries both a
  // currency and an amount) and lines (only when non-empty). Throws
  // AdapterError, or MoneyError from amount conversion, unwrapped.
  Json to_draft(const Json& document, const std::optional<std::string>& amount_basis = std::nullopt) const;

 private:
  std::string kind_of(const Json& document) const;
  Json draft_of(const Json& document, const std::optional<std::string>& amount_basis) const;

  FieldMap table_;
  Prepare prepare_;
};

// The text a value stands for where a table reads "the text of" a field:
// strings as they are, integers by their decimal digits. Booleans, floats,
// objects and arrays are refused ("REFUSED_BAD_FIELD"), because rendering
// them would let two edges derive different keys from the same export.
std::string value_text(std::string_view system_id, std::string_view what, const Json& value);

}  // namespace adapters
}  // namespace zeledge
