/*
 * Turns one native ERP document, given as JSON, into a draft record, with a FieldMap saying which
 * native names hold each fact. doc_kind and to_draft first run the preparation step, if there is
 * one, then pass the flat document to kind_of or draft_of. These look values up with
 * first_present, or with require where a missing value must stop the document, and turn them into
 * text with value_text. draft_of relies on kind_of having refused anything that is not an object.
 * Refusals raised here are AdapterErrors whose message starts with the system id.
 */
#include "zeledge/adapters/base.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "zeledge/money.h"
#include "zeledge/text.h"

namespace zeledge {
namespace adapters {

namespace {

const std::string BAD_FIELD(grammar::REFUSED_BAD_FIELD);
const std::string MISSING_FIELD(grammar::REFUSED_MISSING_FIELD);

// Being noreturn, it lets require, convert_date and value_text end on a refusal with no return
// statement after it.
[[noreturn]] void refuse(const std::string& code, const std::string& detail) {
  throw AdapterError(code, detail);
}

// First name the object holds with a value that is neither null nor "".
const Json* first_present(const Json& object, const Names& names) {
  // The order of names is the priority. A null or "" does not end the search: with Qty listed
  // before PurchQty, {"Qty": "", "PurchQty": 5} gives 5. The number 0 does count as present.
  for (const auto& name : names) {
    auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
      continue;
    }
    if (found->is_string() && found->get_ref<const std::string&>().empty()) {
      continue;
    }
    return &*found;
  }
  return nullptr;
}

std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    keys.push_back(it.key());
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The returned reference points into object, so object must outlive it. The refusal shows the
// names tried beside the keys the document has, which makes a wrong column mapping easy to spot.
const Json& require(const std::string& system, const Json& object, const Names& names, const std::string& what) {
  const Json* value = first_present(object, names);
  if (value == nullptr) {
    refuse(MISSING_FIELD, system + ": no " + what + " \xe2\x80\x94 looked for " + quoted_list(names) +
                              ", document has " + quoted_list(sorted_keys(object)));
  }
  return *value;
}

std::string strip(std::string_view text) {
  return std::string(strip_space(text));
}

// Upper-casing is ASCII only: a Unicode mapping could turn a non-ASCII code
// into an ASCII one on one edge and not on the other.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// Characters, not bytes: a date shape is judged on what the owner sees.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A character cut off by the end of the text becomes one shorter piece.
    n = std::min(n, text.size() - i);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string convert_date(const std::string& system, const Json& value) {
  std::string text = strip(value_text(system, "document date", value));
  auto chars = characters(text);
  // The length is tested first, so chars[4] and chars[7] are sure to exist.
  if (chars.size() == 10 && chars[4] == "-" && chars[7] == "-") {
    return text;
  }
  // ASCII digits only; other scripts' digits are not a date this edge reads.
  if (text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // "20240115" becomes "2024-01-15", so the compact and the dashed form of a day end as the same
    // text.
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
  }
  refuse(BAD_FIELD, system + ": " + text +
                        " is not an unambiguous date \xe2\x80\x94 use YYYY-MM-DD or YYYYMMDD; a locale-dependent date "
                        "would be read differently by the two edges");
}

std::string convert_quantity(const std::string& system, const Json& value, const std::string& what) {
  // Tested ahead of value_text, which would refuse a float as well, so that the message can say
  // how to send the quantity instead.
  if (value.is_number_float()) {
    refuse(BAD_FIELD, system + ": quantity arrived as a float \xe2\x80\x94 read it as a string or an integer");
  }
  std::string text = value_text(system, what, value);
  if (!value.is_string()) {
    return text;
  }
  text = strip(text);
  if (text.find(',') != std::string::npos) {
    refuse(BAD_FIELD, system + ": quantity " + text +
                          " uses a comma \xe2\x80\x94 the edge does not guess whether that is a decimal point or a "
                          "thousands separator");
  }
  return text;
}

// A year of 0, as a number or as the one-character string "0", counts as not filled in; draft_of
// then takes the year from the date.
bool is_zero_year(const Json& value) {
  return (value.is_number_integer() && value.get<std::int64_t>() == 0) ||
         (value.is_number_unsigned() && value.get<std::uint64_t>() == 0) ||
         (value.is_string() && value.get_ref<const std::string&>() == "0");
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::string out;
  auto chars = characters(text);
  for (std::size_t i = 0; i < chars.size() && i < count; ++i) {
    out += chars[i];
  }
  return out;
}

}  // namespace

std::string value_text(std::string_view system_id, std::string_view what, const Json& value) {
  if (value.is_string()) {
    // Strings keep their blanks and leading zeros: "0012" stays "0012", while the number 12 gives
    // "12". Callers that want blanks removed strip the result themselves.
    return value.get<std::string>();
  }
  if (value.is_number_integer()) {
    return std::to_string(value.get<std::int64_t>());
  }
  if (value.is_number_unsigned()) {
    return std::to_string(value.get<std::uint64_t>());
  }
  if (is_big_integer(value)) {
    return big_integer_text(value);
  }
  refuse(BAD_FIELD, std::string(system_id) + ": " + std::string(what) + " must be a string or an integer, got " +
                        type_name(value));
}

ErpAdapter::ErpAdapter(FieldMap table, Prepare prepare) : table_(std::move(table)), prepare_(std::move(prepare)) {}

std::string ErpAdapter::doc_kind(const Json& document) const {
  // The preparation step runs here too, so doc_kind and to_draft judge the same flat document.
  return prepare_ ? kind_of(prepare_(document)) : kind_of(document);
}

Json ErpAdapter::to_draft(const Json& document, const std::optional<std::string>& amount_basis) const {
  // The prepared document is a temporary that lives until draft_of returns, so the pointers and
  // references draft_of takes into it stay valid throughout.
  return prepare_ ? draft_of(prepare_(document), amount_basis) : draft_of(document, amount_basis);
}

std::string ErpAdapter::kind_of(const Json& document) const {
  const std::string& system = table_.system_id;
  if (!document.is_object()) {
    refuse(BAD_FIELD, system + ": a native document must be an object, got " + type_name(document));
  }
  const Json& raw = require(system, document, table_.doc_type, "document type");
  std::string code = value_text(system, "document type", raw);
  auto found = table_.doc_kinds.find(code);
  if (found == table_.doc_kinds.end()) {
    // The set drops repeats and sorts: the Dynamics table's nine codes list as eight kinds,
    // because two of them map to INVOICE.
    std::set<std::string> kinds;
    for (const auto& [native, kind] : table_.doc_kinds) {
      kinds.insert(kind);
    }
    refuse(BAD_FIELD, system + ": document type " + quoted(raw) + " maps to no canonical kind \xe2\x80\x94 known: " +
                          quoted_list(std::vector<std::string>(kinds.begin(), kinds.end())));
  }
  // The table's kind names come from whoever built it, and generic_adapter checks only that they
  // are strings, so the name itself is tested here.
  if (!grammar::is_doc_kind(found->second)) {
    refuse(BAD_FIELD, system + ": " + found->second + " is not a canonical doc kind");
  }
  return found->second;
}

Json ErpAdapter::draft_of(const Json& document, const std::optional<std::string>& amount_basis) const {
  const std::string& system = table_.system_id;
  // Must come first: it refuses a document that is not an object before the lookups below search
  // it by key.
  std::string kind = kind_of(document);
  std::string number =
      value_text(system, "document number", require(system, document, table_.document_no, "document number"));
  std::string date = convert_date(system, require(system, document, table_.doc_date, "document date"));

  std::string year;
  const Json* raw_year = first_present(document, table_.fiscal_year);
  if (raw_year != nullptr && !is_zero_year(*raw_year)) {
    year = value_text(system, "fiscal year", *raw_year);
  }
  // Reached with no year when the field is absent, null, "" or zero. A date of "2024-03-31" then
  // gives "2024".
  if (year.empty()) {
    year = first_characters(date, 4);
  }
  // The company code is upper-cased, so "de01" and "DE01" give the same reference. The document
  // number above is kept as written.
  std::string company =
      ascii_upper(value_text(system, "company code", require(system, document, table_.company_code, "company code")));

  Json draft = Json::object();
  draft["doc_kind"] = kind;
  // The JSON library reads a braced list of pairs that each start with a string as an object, so
  // this is an object with four members, not an array.
  draft["own_doc_ref"] = {
      {"system", system}, {"company_code", company}, {"document_no", number}, {"fiscal_year", year}};
  draft["originator_doc_no"] = number;
  draft["doc_date"] = date;

  // Set only when the document has both a currency and an amount. The line loop tests it as well,
  // so unit prices are left out whenever the header carries no money.
  std::optional<std::string> currency;
  const Json* raw_currency = first_present(document, table_.currency);
  const Json* raw_amount = first_present(document, table_.amount);
  if (raw_currency != nullptr && raw_amount != nullptr) {
    currency = ascii_upper(value_text(system, "currency", *raw_currency));
    draft["currency"] = *currency;
    draft["amount"] = money::parse_native(*raw_amount, Json(*currency));
    draft["amount_basis"] = amount_basis.value_or(table_.default_amount_basis);
  }

  const Json* raw_lines = first_present(document, table_.lines);
  // An empty list is treated like an absent one and leaves no "lines" key. Any other value that is
  // not an array is refused.
  if (raw_lines != nullptr && !(raw_lines->is_array() && raw_lines->empty())) {
    if (!raw_lines->is_array()) {
      refuse(BAD_FIELD, system + ": line items must be a list");
    }
    Json lines = Json::array();
    for (std::size_t i = 0; i < raw_lines->size(); ++i) {
      const Json& item = (*raw_lines)[i];
      std::string at = "line " + std::to_string(i);
      if (!item.is_object()) {
        refuse(BAD_FIELD, system + ": " + at + " is not an object");
      }
      Json line = Json::object();
      line["sku"] = value_text(system, at + " sku", require(system, item, table_.line_sku, at + " sku"));
      line["quantity"] =
          convert_quantity(system, require(system, item, table_.line_quantity, at + " quantity"), at + " quantity");
      line["unit"] = value_text(system, at + " unit", require(system, item, table_.line_unit, at + " unit"));
      const Json* price = first_present(item, table_.line_unit_price);
      if (price != nullptr && currency) {
        line["unit_price"] = money::parse_native(*price, Json(*currency));
      }
      lines.push_back(std::move(line));
    }
    draft["lines"] = std::move(lines);
  }
  return draft;
}

}  // namespace adapters
}  // namespace zeledge
