/*
 * Turns the facts of a trade step into one ERP-shaped JSON document. A static table gives each
 * simulated system its field names and its code for each document kind; three systems have their
 * codes written out, the other three get them by inverting the generic adapters' kind tables.
 * native_document looks up the system, then the kind, and only then writes, so a failed lookup
 * leaves no partial document.
 */
#include "zeledge/testbed.h"

#include <map>
#include <nlohmann/json.hpp>

#include "zeledge/adapters/generic.h"

namespace zeledge {
namespace testbed {

namespace {

// The table below fills these by position, so the order here must match the order of its strings.
// Swapping two would still compile and put values under the wrong names.
struct NativeNames {
  const char* company;
  const char* number;
  const char* year;
  const char* date;
  const char* amount;
  const char* currency;
  const char* kind;
  const char* lines;
  const char* sku;
  const char* qty;
  const char* unit;
  const char* price;  // never written; kept so the table reads like the ERP's
};

struct SimulatedSystem {
  NativeNames names;
  std::map<std::string, std::string> codes;  // canonical kind -> native code
};

// The inverse of a built-in kind table: every kind it maps has a code.
std::map<std::string, std::string> codes_from_kinds(const Json& kinds) {
  std::map<std::string, std::string> codes;
  for (auto it = kinds.begin(); it != kinds.end(); ++it) {
    // Value and key change places. Where several native codes share one kind, the last one
    // iterated overwrites the others.
    codes[it->get<std::string>()] = it.key();
  }
  return codes;
}

const std::map<std::string, SimulatedSystem, std::less<>>& systems() {
  // Built once, even when the first calls are concurrent, and never changed, so references into it
  // stay valid. std::less<> lets find take a string_view directly.
  static const std::map<std::string, SimulatedSystem, std::less<>> table = {
      {"SAP-S4HANA",
       {{"BUKRS", "BELNR", "GJAHR", "BLDAT", "WRBTR", "WAERS", "ZELEDGE_DOCTYPE", "items", "MATNR", "MENGE", "MEINS",
         "NETPR"},
        {{"CONTRACT", "MK"},
         {"PURCHASE_ORDER", "NB"},
         {"ORDER_CONFIRMATION", "AB"},
         {"DELIVERY_NOTE", "LF"},
         {"GOODS_RECEIPT", "WE"},
         {"INVOICE", "RE"},
         {"PAYMENT", "KZ"}}}},
      {"ORACLE-FUSION",
       {{"ORG_ID", "SEGMENT1", "FISCAL_YEAR", "TRANSACTION_DATE", "INVOICE_AMOUNT", "INVOICE_CURRENCY_CODE",
         "DOCUMENT_TYPE_CODE", "LINES", "ITEM_NUMBER", "QUANTITY", "UOM_CODE", "UNIT_PRICE"},
        {{"CONTRACT", "BLANKET"},
         {"PURCHASE_ORDER", "STANDARD"},
         {"ORDER_CONFIRMATION", "ACKNOWLEDGMENT"},
         {"DELIVERY_NOTE", "SHIPMENT"},
         {"GOODS_RECEIPT", "RECEIVE"},
         {"INVOICE", "INVOICE"},
         {"PAYMENT", "PAYMENT"}}}},
      {"MS-DYNAMICS-365-FO",
       {{"DataAreaId", "PurchId", "FiscalYear", "DocumentDate", "InvoiceAmount", "CurrencyCode", "DocumentType",
         "Lines", "ItemId", "Qty", "UnitId", "UnitPrice"},
        {{"CONTRACT", "PurchaseAgreement"},
         {"PURCHASE_ORDER", "PurchaseOrder"},
         {"ORDER_CONFIRMATION", "OrderConfirmation"},
         {"DELIVERY_NOTE", "PackingSlip"},
         {"GOODS_RECEIPT", "ProductReceipt"},
         {"INVOICE", "VendorInvoice"},
         {"PAYMENT", "VendorPayment"}}}},
      {"DUZI-ZOVOZO",
       {{"org", "doc_no", "year", "issued", "total", "ccy", "kind", "items", "sku", "qty", "uom", "price"},
        codes_from_kinds(adapters::ACME_KINDS())}},
      {"ARIBA-CXML",
       {{"NetworkID", "orderID", "fiscalYear", "orderDate", "total", "currency", "documentType", "ItemOut",
         "SupplierPartID", "quantity", "UnitOfMeasure", "UnitPrice"},
        codes_from_kinds(adapters::ARIBA_KINDS())}},
      {"ALIBABA-TRADE",
       {{"companyId", "orderId", "orderYear", "orderTime", "totalAmount", "currency", "documentType", "productList",
         "productId", "quantity", "unit", "unitPrice"},
        codes_from_kinds(adapters::ALIBABA_KINDS())}},
  };
  return table;
}

}  // namespace

Json native_document(std::string_view system_id, std::string_view doc_kind, const NativeFacts& facts) {
  auto system = systems().find(system_id);
  if (system == systems().end()) {
    throw LookupError(quoted(system_id));
  }
  // This inner map has the default comparator, so find needs a real string.
  auto code = system->second.codes.find(std::string(doc_kind));
  if (code == system->second.codes.end()) {
    throw LookupError(quoted(doc_kind));
  }
  const NativeNames& n = system->second.names;
  Json document = Json::object();
  document[n.company] = facts.company_code;
  document[n.number] = facts.document_no;
  // Written as a string: 2026-07-20 gives "2026". A date shorter than four characters is taken
  // whole, without an error.
  document[n.year] = facts.doc_date.substr(0, 4);
  document[n.date] = facts.doc_date;
  document[n.kind] = code->second;
  // One given without the other is dropped.
  if (facts.amount && facts.currency) {
    document[n.amount] = *facts.amount;
    document[n.currency] = *facts.currency;
  }
  // Without lines the key is left out, not written as an empty array.
  if (!facts.lines.empty()) {
    Json lines = Json::array();
    for (const auto& line : facts.lines) {
      lines.push_back(Json{{n.sku, line.sku}, {n.qty, line.quantity}, {n.unit, line.unit}});
    }
    document[n.lines] = std::move(lines);
  }
  return document;
}

}  // namespace testbed
}  // namespace zeledge
