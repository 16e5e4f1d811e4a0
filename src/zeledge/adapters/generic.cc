/*
 * Builds an ErpAdapter from a column map and a kind map given as JSON. generic_adapter checks both
 * maps and the amount basis, then fills a FieldMap from them; an error in the mapping therefore
 * shows when the adapter is built, not at the first document. The built-in tables are
 * function-local statics made by columns_of and kinds_of, and builtin_generic_adapter picks a pair
 * by system name. They pass through the same checks as an integrator's own maps.
 */
#include "zeledge/adapters/generic.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace zeledge {
namespace adapters {

namespace {

// These keys and the optional ones below are the twelve that generic_adapter accepts. A new key
// also needs its own entry(...) line there, or it would be accepted and then ignored.
constexpr std::array<std::string_view, 4> REQUIRED_KEYS = {"company_code", "document_no", "doc_date", "doc_type"};
constexpr std::array<std::string_view, 8> OPTIONAL_KEYS = {
    "fiscal_year", "amount", "currency", "lines", "line_sku", "line_quantity", "line_unit", "line_unit_price"};

// All twelve parameters have the same type, so two swapped arguments compile without complaint and
// map the wrong column. Note that the date comes before the year here, while FieldMap has them the
// other way round.
Json columns_of(const char* company, const char* number, const char* date, const char* year, const char* amount,
                const char* currency, const char* type, const char* lines, const char* sku, const char* quantity,
                const char* unit, const char* price) {
  return Json{{"company_code", company}, {"document_no", number},     {"doc_date", date},  {"fiscal_year", year},
              {"amount", amount},        {"currency", currency},      {"doc_type", type},  {"lines", lines},
              {"line_sku", sku},         {"line_quantity", quantity}, {"line_unit", unit}, {"line_unit_price", price}};
}

// Native code per kind in the canonical order of the grammar's kinds.
Json kinds_of(std::array<const char*, 8> codes) {
  // Pairing is by position alone: the sixth code gets DOC_KINDS[5]. All eight codes must be given,
  // because a shorter list would leave null pointers in the array.
  Json kinds = Json::object();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    kinds[codes[i]] = grammar::DOC_KINDS[i];
  }
  return kinds;
}

Names names_of(const std::string& system, const std::string& key, const Json& value) {
  if (value.is_string()) {
    return {value.get<std::string>()};
  }
  // The array's order is kept as the priority order. An empty array passes too, since all_of is
  // true for it, and gives a list under which no column is found.
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
    return value.get<Names>();
  }
  throw AdapterError(std::string(grammar::REFUSED_BAD_FIELD), system + ": column map entry " +
                                                                  zeledge::quoted(std::string_view(key)) +
                                                                  " must be a column name or a list of names");
}

}  // namespace

const Json& ACME_COLUMNS() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference. The other five table functions work the same way.
  static const Json table =
      columns_of("org", "doc_no", "issued", "year", "total", "ccy", "kind", "items", "sku", "qty", "uom", "price");
  return table;
}

const Json& ACME_KINDS() {
  // The codes must stand in the order of grammar::DOC_KINDS, as in the other two kind tables,
  // because kinds_of never looks at their meaning.
  static const Json table = kinds_of({"contract", "order", "confirm", "dispatch", "receipt", "bill", "pay", "credit"});
  return table;
}

const Json& ARIBA_COLUMNS() {
  static const Json table =
      columns_of("NetworkID", "orderID", "orderDate", "fiscalYear", "total", "currency", "documentType", "ItemOut",
                 "SupplierPartID", "quantity", "UnitOfMeasure", "UnitPrice");
  return table;
}

const Json& ARIBA_KINDS() {
  static const Json table =
      kinds_of({"ContractRequest", "OrderRequest", "ConfirmationRequest", "ShipNoticeRequest", "ReceiptRequest",
                "InvoiceDetailRequest", "PaymentRemittanceRequest", "CreditMemoRequest"});
  return table;
}

const Json& ALIBABA_COLUMNS() {
  static const Json table = columns_of("companyId", "orderId", "orderTime", "orderYear", "totalAmount", "currency",
                                       "documentType", "productList", "productId", "quantity", "unit", "unitPrice");
  return table;
}

const Json& ALIBABA_KINDS() {
  static const Json table = kinds_of({"TRADE_CONTRACT", "TRADE_ORDER", "ORDER_CONFIRM", "SHIPMENT_NOTICE",
                                      "GOODS_RECEIVED", "TRADE_INVOICE", "PAYMENT_RELEASED", "REFUND_NOTE"});
  return table;
}

ErpAdapter generic_adapter(std::string_view system_id, const Json& columns, const Json& doc_kinds,
                           std::string_view amount_basis) {
  const std::string system(system_id);
  const std::string missing_code(grammar::REFUSED_MISSING_FIELD);
  const std::string bad_code(grammar::REFUSED_BAD_FIELD);
  if (!columns.is_object()) {
    throw AdapterError(bad_code, system + ": the column map must be an object, got " + type_name(columns));
  }
  // Missing keys are gathered before throwing, so one error names them all.
  std::vector<std::string> missing;
  std::vector<std::string> required_names;
  for (auto key : REQUIRED_KEYS) {
    required_names.emplace_back(key);
    if (!columns.contains(std::string(key))) {
      missing.emplace_back(key);
    }
  }
  if (!missing.empty()) {
    throw AdapterError(missing_code, system + ": the column map must name " + quoted_list(required_names) +
                                         "; missing " + quoted_list(missing));
  }
  std::vector<std::string> known(required_names);
  known.insert(known.end(), OPTIONAL_KEYS.begin(), OPTIONAL_KEYS.end());
  // The binary search below works only on a sorted list. The sort also puts the known keys in a
  // fixed order for the message.
  std::sort(known.begin(), known.end());
  std::vector<std::string> unknown;
  for (auto it = columns.begin(); it != columns.end(); ++it) {
    if (!std::binary_search(known.begin(), known.end(), it.key())) {
      unknown.push_back(it.key());
    }
  }
  // Without this check a misspelt optional key would pass unnoticed: "curency" would leave the
  // currency unmapped, and drafts would silently carry no amounts.
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    throw AdapterError(missing_code, system + ": unknown mapping key(s) " + quoted_list(unknown) +
                                         " \xe2\x80\x94 known: " + quoted_list(known));
  }
  if (!doc_kinds.is_object()) {
    throw AdapterError(bad_code, system + ": doc_kinds must be an object, got " + type_name(doc_kinds));
  }
  // With no codes at all, kind_of would refuse every document, so the empty map is stopped here.
  if (doc_kinds.empty()) {
    throw AdapterError(missing_code, system + ": doc_kinds must map at least one type code");
  }
  // draft_of writes the default basis into drafts without looking at it, so the value has to be
  // checked before it enters the table.
  if (amount_basis != "GROSS" && amount_basis != "NET") {
    throw AdapterError(bad_code,
                       system + ": amount basis must be one of ('GROSS', 'NET'), got " + quoted(amount_basis));
  }

  // An optional key left out becomes an empty list, for which first_present finds nothing. Without
  // "fiscal_year", for example, the year comes from the document date.
  auto entry = [&](const char* key) -> Names {
    auto found = columns.find(key);
    return found == columns.end() ? Names{} : names_of(system, key, *found);
  };
  FieldMap table;
  table.system_id = system;
  table.company_code = entry("company_code");
  table.document_no = entry("document_no");
  table.fiscal_year = entry("fiscal_year");
  table.doc_date = entry("doc_date");
  table.amount = entry("amount");
  table.currency = entry("currency");
  table.doc_type = entry("doc_type");
  // Once "lines" is mapped, line_sku, line_quantity and line_unit are needed in practice: draft_of
  // requires all three for each line and refuses a document with lines if one has no column. Only
  // the unit price may stay unmapped.
  table.lines = entry("lines");
  table.line_sku = entry("line_sku");
  table.line_quantity = entry("line_quantity");
  table.line_unit = entry("line_unit");
  table.line_unit_price = entry("line_unit_price");
  for (auto it = doc_kinds.begin(); it != doc_kinds.end(); ++it) {
    if (!it->is_string()) {
      // The message names the offending code, since a map may hold many.
      throw AdapterError(bad_code, system + ": doc_kinds maps " + zeledge::quoted(std::string_view(it.key())) + " to " +
                                       type_name(*it) + ", not to a kind name");
    }
    table.doc_kinds[it.key()] = it->get<std::string>();
  }
  table.default_amount_basis = std::string(amount_basis);
  return ErpAdapter(std::move(table));
}

// Names are compared exactly, including case, so "ariba-cxml" ends in the LookupError. The amount
// basis is the default, "GROSS".
ErpAdapter builtin_generic_adapter(std::string_view system_id) {
  if (system_id == ACME_SYSTEM) {
    return generic_adapter(system_id, ACME_COLUMNS(), ACME_KINDS());
  }
  if (system_id == ARIBA_SYSTEM) {
    return generic_adapter(system_id, ARIBA_COLUMNS(), ARIBA_KINDS());
  }
  if (system_id == ALIBABA_SYSTEM) {
    return generic_adapter(system_id, ALIBABA_COLUMNS(), ALIBABA_KINDS());
  }
  throw LookupError(quoted(system_id));
}

}  // namespace adapters
}  // namespace zeledge
