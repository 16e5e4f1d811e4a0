/*
 * Holds the SAP table of field names and document codes, and rebuilds a native SAP document from
 * flat erp.* telemetry attributes. The rebuilt document uses field names and type codes that the
 * table lists, so the adapter over that table can read it like any other SAP document. An
 * attribute set that lacks a required value is refused before a document is returned.
 */
#include "zeledge/adapters/sap.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace zeledge::adapters {

const FieldMap& sap_s4hana_table() {
  static const FieldMap table = {
      .system_id = "SAP-S4HANA",
      .company_code = {"BUKRS", "CompanyCode"},
      .document_no = {"EBELN", "VBELN", "BELNR", "MBLNR", "PurchaseOrder", "BillingDocument", "AccountingDocument"},
      .fiscal_year = {"GJAHR", "FiscalYear"},
      .doc_date = {"BLDAT", "DocumentDate", "BUDAT", "PostingDate"},
      .amount = {"WRBTR", "NETWR", "RMWWR", "AmountInTransactionCurrency"},
      .currency = {"WAERS", "WAERK", "TransactionCurrency"},
      .doc_type = {"BSART", "BLART", "FKART", "ZELEDGE_DOCTYPE"},
      .lines = {"items", "to_Item", "LineItems"},
      .line_sku = {"MATNR", "Material", "sku"},
      .line_quantity = {"MENGE", "Quantity", "quantity"},
      .line_unit = {"MEINS", "BaseUnit", "unit"},
      .line_unit_price = {"NETPR", "NetPriceAmount", "unit_price"},
      .doc_kinds =
          {
              {"MK", "CONTRACT"},
              {"SLA", "CONTRACT"},
              {"CT", "CONTRACT"},
              {"NB", "PURCHASE_ORDER"},
              {"EC", "PURCHASE_ORDER"},
              {"PO", "PURCHASE_ORDER"},
              {"AB", "ORDER_CONFIRMATION"},
              {"OC", "ORDER_CONFIRMATION"},
              {"LF", "DELIVERY_NOTE"},
              {"DN", "DELIVERY_NOTE"},
              {"WE", "GOODS_RECEIPT"},
              {"GR", "GOODS_RECEIPT"},
              {"RE", "INVOICE"},
              {"F2", "INVOICE"},
              {"IN", "INVOICE"},
              {"KZ", "PAYMENT"},
              {"ZP", "PAYMENT"},
              {"PY", "PAYMENT"},
              {"G2", "CREDIT_MEMO"},
              {"CM", "CREDIT_MEMO"},
          },
      .default_amount_basis = "GROSS",
  };
  return table;
}

}  // namespace zeledge::adapters

namespace zeledge::adapters::sap {

namespace {

// One row of the bridge: the telemetry name, the SAP field that receives its value, and whether
// the whole set is refused without it.
struct Attribute {
  const char* name;
  const char* sap_field;
  bool required;
};

// Each SAP field here must also be listed in the table above, or the adapter would not find the
// value. An optional attribute that is absent leaves its field out of the document altogether.
constexpr std::array<Attribute, 7> ATTRIBUTES = {{
    {"erp.doc.company_code", "BUKRS", true},
    {"erp.doc.number", "BELNR", true},
    {"erp.doc.fiscal_year", "GJAHR", false},
    {"erp.doc.type", "ZELEDGE_DOCTYPE", true},
    {"erp.amount", "WRBTR", false},
    {"erp.currency", "WAERS", false},
    {"erp.posting_date", "BLDAT", true},
}};

// Telemetry type names and the SAP code that stands for each. Every code on the right must be a
// key of doc_kinds above: PO becomes NB, which the table reads as PURCHASE_ORDER.
constexpr std::array<std::pair<const char*, const char*>, 8> TELEMETRY_TYPES = {{
    {"PO", "NB"},
    {"GOODS_RECEIPT", "WE"},
    {"INVOICE", "RE"},
    {"PAYMENT", "KZ"},
    {"CREDIT_MEMO", "G2"},
    {"ORDER_CONFIRMATION", "AB"},
    {"DELIVERY_NOTE", "LF"},
    {"CONTRACT", "MK"},
}};

// Null and the empty string count as absent, while 0 and false count as present. The end test must
// come first, because the iterator may not be read otherwise.
bool present(const Json& attributes, const char* name) {
  auto found = attributes.find(name);
  return found != attributes.end() && !found->is_null() &&
         !(found->is_string() && found->get_ref<const std::string&>().empty());
}

}  // namespace

ErpAdapter adapter() {
  return ErpAdapter(sap_s4hana_table());
}

// Copies the known attributes under their SAP names, refuses the set if a required one is absent,
// then rewrites the type as an SAP code. Attributes that ATTRIBUTES does not list are ignored.
Json from_otlp_attributes(const Json& attributes) {
  const std::string bad(grammar::REFUSED_BAD_FIELD);
  if (!attributes.is_object()) {
    throw AdapterError(bad, std::string("erp.* attributes must be an object, got ") + type_name(attributes));
  }
  std::vector<std::string> missing;
  Json document = Json::object();
  for (const auto& attribute : ATTRIBUTES) {
    if (present(attributes, attribute.name)) {
      document[attribute.sap_field] = attributes.at(attribute.name);
    } else if (attribute.required) {
      // Collected rather than thrown at once, so that one error names all the missing attributes.
      missing.emplace_back(attribute.name);
    }
  }
  if (!missing.empty()) {
    throw AdapterError(bad, "incomplete erp.* attribute set, missing " + quoted_list(missing) +
                                " \xe2\x80\x94 no draft is produced (fail-closed: a partial record looks reconcilable "
                                "and is not)");
  }
  // The field exists by now: its attribute is required, and an incomplete set has already been
  // refused.
  std::string type = value_text("erp.* attributes", "erp.doc.type", document["ZELEDGE_DOCTYPE"]);
  // A type that matches no telemetry name passes through unchanged, so a sender may give an SAP
  // code such as RE directly.
  for (const auto& [telemetry, code] : TELEMETRY_TYPES) {
    if (type == telemetry) {
      type = code;
      break;
    }
  }
  document["ZELEDGE_DOCTYPE"] = type;
  return document;
}

}  // namespace zeledge::adapters::sap
