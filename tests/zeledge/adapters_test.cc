// The ERP adapters: the table reader, the three vendor tables, the telemetry
// bridge, the generic and marketplace adapters and the simulated systems'
// native documents.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zeledge/adapters/base.h"
#include "zeledge/adapters/dynamics.h"
#include "zeledge/adapters/generic.h"
#include "zeledge/adapters/marketplace.h"
#include "zeledge/adapters/oracle.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/adapters/sap.h"
#include "zeledge/grammar.h"
#include "zeledge/money.h"
#include "zeledge/testbed.h"

namespace zeledge {
namespace {

using adapters::ErpAdapter;
using nlohmann::literals::operator""_json;

// Checks how native documents of different business systems become one canonical draft, and how
// unreadable ones are refused. The table reader's tests take sap_invoice(), change a field or two,
// and compare the draft or the refusal that to_draft() gives; refusal_of() turns the exception
// into a code and a text. Many messages are compared whole, so rewording one in the adapters means
// changing it here too. The vendor tables are checked against a second copy, and the simulated
// systems by writing facts out and reading them back.
const std::string DASH = "\xe2\x80\x94";

Json j(const char* text) {
  return parse_json(text);
}

struct Refusal {
  std::string code;
  std::string text;
};

// Runs fn, which must throw an AdapterError (or another GrammarError).
Refusal refusal_of(const std::function<void()>& fn) {
  // An exception of another type is not caught here and fails the test through GoogleTest. If fn
  // throws nothing, the failure is recorded and an empty Refusal comes back, so the caller's
  // comparisons still run.
  try {
    fn();
  } catch (const GrammarError& e) {
    return {e.code(), e.detail()};
  }
  ADD_FAILURE() << "expected a coded refusal";
  return {};
}

// The starting point of the SAP cases: a valid invoice whose 100 pieces at 125.00 make the
// 12500.00 total. The company code and currency are in lower case and the date has no dashes, so
// even the unedited document goes through the conversions. It is returned by value, and a caller
// may edit it freely.
Json sap_invoice() {
  return j(R"({"BUKRS": "c001", "BELNR": "5100000123", "GJAHR": "2026", "BLDAT": "20260720",
               "BLART": "RE", "WRBTR": "12500.00", "WAERS": "eur",
               "items": [{"MATNR": "MAT-1", "MENGE": "100", "MEINS": "EA", "NETPR": "125.00"}]})");
}

// Read while this file's globals are built, before main: the registry and
// its tables are complete whatever order the files' start-up runs in.
const std::size_t ADAPTERS_AT_START_UP = adapters::registered_adapters().size();
// adapter_for() throws for an unknown name. A throw during the building of globals ends the
// program before main, so a registry that was not ready would stop the whole test run here.
const std::string SAP_SYSTEM_AT_START_UP = adapters::adapter_for("SAP-S4HANA").table().system_id;

TEST(AdapterRegistry, CompleteForStartUpCode) {
  EXPECT_EQ(ADAPTERS_AT_START_UP, 3u);
  EXPECT_EQ(SAP_SYSTEM_AT_START_UP, "SAP-S4HANA");
}

// Compares twice for two reasons. compact_sorted() sorts the keys on both sides, so the first
// comparison is about names and values only; the key list and the dump() calls after it are about
// the order in which the adapter adds the fields, which sorting hides.
TEST(ErpAdapter, DraftFieldsAndOrder) {
  Json draft = adapters::sap::adapter().to_draft(sap_invoice());
  // Field order as built: identity first, then money, then lines.
  EXPECT_EQ(compact_sorted(draft), compact_sorted(j(R"({
      "doc_kind": "INVOICE",
      "own_doc_ref": {"system": "SAP-S4HANA", "company_code": "C001", "document_no": "5100000123", "fiscal_year": "2026"},
      "originator_doc_no": "5100000123", "doc_date": "2026-07-20",
      "currency": "EUR", "amount": "12500.00", "amount_basis": "GROSS",
      "lines": [{"sku": "MAT-1", "quantity": "100", "unit": "EA", "unit_price": "125.00"}]})")));
  std::vector<std::string> order;
  for (auto it = draft.begin(); it != draft.end(); ++it) {
    order.push_back(it.key());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"doc_kind", "own_doc_ref", "originator_doc_no", "doc_date", "currency",
                                             "amount", "amount_basis", "lines"}));
  EXPECT_EQ(draft["own_doc_ref"].dump(),
            R"({"system":"SAP-S4HANA","company_code":"C001","document_no":"5100000123","fiscal_year":"2026"})");
  EXPECT_EQ(draft["lines"][0].dump(), R"({"sku":"MAT-1","quantity":"100","unit":"EA","unit_price":"125.00"})");

  // The caller's basis wins over the table's default.
  EXPECT_EQ(adapters::sap::adapter().to_draft(sap_invoice(), "NET")["amount_basis"], "NET");
}

// An empty string or a null counts as not filled in, so the reader moves on to the next name.
// EBELN and VBELN stand before BELNR: with EBELN set, 4500000001 wins, and once both are blank the
// number falls back to 5100000123 from BELNR.
TEST(ErpAdapter, PriorityListsSkipNullAndEmpty) {
  auto sap = adapters::sap::adapter();
  Json doc = sap_invoice();
  doc["EBELN"] = "4500000001";
  EXPECT_EQ(sap.to_draft(doc)["originator_doc_no"], "4500000001");
  doc["EBELN"] = "";
  doc["VBELN"] = nullptr;
  EXPECT_EQ(sap.to_draft(doc)["originator_doc_no"], "5100000123");
  // BSART comes before BLART in the type list.
  doc["BSART"] = "NB";
  // BLART still holds RE, an invoice code, so getting PURCHASE_ORDER shows that NB in BSART was
  // read first.
  EXPECT_EQ(sap.doc_kind(doc), "PURCHASE_ORDER");
}

TEST(ErpAdapter, ValuesAndConversions) {
  auto sap = adapters::sap::adapter();
  struct Case {
    const char* name;
    const char* patch;  // merged into the invoice
    const char* field;  // JSON pointer into the draft
    Json expected;      // null: the field is absent
  };
  // The integer 1250000 counts minor units, so in EUR it becomes 12500.00, while the text 12.5
  // becomes 12.50. With GJAHR null or 0 the fiscal year is taken from the document date, here
  // 2026. Amount and currency go together: a blank currency drops the amount and the basis, and a
  // blank amount drops the currency and the unit prices. 2026-07-2X has the dashed shape and
  // passes as it is; judging its digits is left to the grammar.
  const std::vector<Case> cases = {
      {"yyyymmdd date", R"({"BLDAT": "20260720"})", "/doc_date", "2026-07-20"},
      {"date with blanks", R"({"BLDAT": "  2026-07-20\n"})", "/doc_date", "2026-07-20"},
      {"date as a number", R"({"BLDAT": 20260720})", "/doc_date", "2026-07-20"},
      {"ten characters pass to the grammar", R"({"BLDAT": "2026-07-2X"})", "/doc_date", "2026-07-2X"},
      {"no fiscal year", R"({"GJAHR": null})", "/own_doc_ref/fiscal_year", "2026"},
      {"fiscal year zero", R"({"GJAHR": 0})", "/own_doc_ref/fiscal_year", "2026"},
      {"fiscal year as a number", R"({"GJAHR": 2025})", "/own_doc_ref/fiscal_year", "2025"},
      {"second year field", R"({"GJAHR": "", "FiscalYear": "2024"})", "/own_doc_ref/fiscal_year", "2024"},
      {"number as integer", R"({"BELNR": 5100000123})", "/originator_doc_no", "5100000123"},
      {"company upper-cased", R"({"BUKRS": "c0x1"})", "/own_doc_ref/company_code", "C0X1"},
      {"integer amount counts minor units", R"({"WRBTR": 1250000})", "/amount", "12500.00"},
      {"amount text trimmed", R"({"WRBTR": " 12.5 "})", "/amount", "12.50"},
      {"currency upper-cased", R"({"WAERS": "eur"})", "/currency", "EUR"},
      {"amount without currency", R"({"WAERS": null})", "/amount", nullptr},
      {"no basis without currency", R"({"WAERS": ""})", "/amount_basis", nullptr},
      {"currency without amount", R"({"WRBTR": null})", "/currency", nullptr},
      {"unit price dropped without money", R"({"WRBTR": null})", "/lines/0/unit_price", nullptr},
      {"quantity as a number", R"({"items": [{"MATNR": "M", "MENGE": 100, "MEINS": "EA"}]})", "/lines/0/quantity",
       "100"},
      {"quantity trimmed", R"({"items": [{"MATNR": "M", "MENGE": " 1.5 ", "MEINS": "EA"}]})", "/lines/0/quantity",
       "1.5"},
      {"later line names", R"({"items": [{"Material": "M2", "quantity": "3", "BaseUnit": "KG"}]})", "/lines/0/sku",
       "M2"},
      {"empty line list", R"({"items": []})", "/lines", nullptr},
      {"lines under a later name", R"({"items": "", "to_Item": [{"sku": "S", "MENGE": "1", "unit": "EA"}]})",
       "/lines/0/unit", "EA"},
  };
  for (const auto& c : cases) {
    Json doc = sap_invoice();
    const Json patch = j(c.patch);
    // Sets whole top-level values, so a patch of items replaces the entire line list. A null in a
    // patch stays in the document as a null field and does not remove it, unlike in a JSON merge
    // patch.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      doc[it.key()] = *it;
    }
    Json draft = sap.to_draft(doc);
    Json::json_pointer pointer(c.field);
    if (c.expected.is_null()) {
      EXPECT_FALSE(draft.contains(pointer)) << c.name << ": " << draft.dump();
    } else {
      // operator[] with a pointer would create a missing field as null, so presence is asserted
      // first. The assertion ends the whole test, not just this case.
      ASSERT_TRUE(draft.contains(pointer)) << c.name << ": " << draft.dump();
      EXPECT_EQ(draft[pointer], c.expected) << c.name;
    }
  }
}

// Pins both the code and the whole text of a refusal. A missing-field text lists the names looked
// for in priority order and then the document's own field names sorted, so the reader of an error
// can compare the two lists. DASH holds the UTF-8 bytes of the long dash in those texts.
TEST(ErpAdapter, RefusalsWithCodesAndTexts) {
  auto sap = adapters::sap::adapter();
  const std::string sap_fields_no_belnr = "['BLART', 'BLDAT', 'BUKRS', 'GJAHR', 'WAERS', 'WRBTR', 'items']";
  struct Case {
    const char* name;
    // A function and not a patch, because cases erase fields or reach into a line, which merging
    // top-level values cannot do.
    std::function<void(Json&)> edit;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no document type", [](Json& d) { d.erase("BLART"); }, "REFUSED_MISSING_FIELD",
       "SAP-S4HANA: no document type " + DASH +
           " looked for ['BSART', 'BLART', 'FKART', 'ZELEDGE_DOCTYPE'], document has ['BELNR', 'BLDAT', 'BUKRS', "
           "'GJAHR', 'WAERS', 'WRBTR', 'items']"},
      {"unknown document type", [](Json& d) { d["BLART"] = "ZZ"; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document type 'ZZ' maps to no canonical kind " + DASH +
           " known: ['CONTRACT', 'CREDIT_MEMO', 'DELIVERY_NOTE', 'GOODS_RECEIPT', 'INVOICE', 'ORDER_CONFIRMATION', "
           "'PAYMENT', 'PURCHASE_ORDER']"},
      {"unknown numeric type", [](Json& d) { d["BLART"] = 7; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document type 7 maps to no canonical kind " + DASH +
           " known: ['CONTRACT', 'CREDIT_MEMO', 'DELIVERY_NOTE', 'GOODS_RECEIPT', 'INVOICE', 'ORDER_CONFIRMATION', "
           "'PAYMENT', 'PURCHASE_ORDER']"},
      {"no document number", [](Json& d) { d.erase("BELNR"); }, "REFUSED_MISSING_FIELD",
       "SAP-S4HANA: no document number " + DASH +
           " looked for ['EBELN', 'VBELN', 'BELNR', 'MBLNR', 'PurchaseOrder', 'BillingDocument', "
           "'AccountingDocument'], document has " +
           sap_fields_no_belnr},
      // The type is read before the number, so its error comes first.
      {"type before number",
       [](Json& d) {
         d.erase("BELNR");
         d["BLART"] = "ZZ";
       },
       "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document type 'ZZ' maps to no canonical kind " + DASH +
           " known: ['CONTRACT', 'CREDIT_MEMO', 'DELIVERY_NOTE', 'GOODS_RECEIPT', 'INVOICE', 'ORDER_CONFIRMATION', "
           "'PAYMENT', 'PURCHASE_ORDER']"},
      {"no date", [](Json& d) { d["BLDAT"] = ""; }, "REFUSED_MISSING_FIELD",
       "SAP-S4HANA: no document date " + DASH +
           " looked for ['BLDAT', 'DocumentDate', 'BUDAT', 'PostingDate'], document has ['BELNR', 'BLART', 'BLDAT', "
           "'BUKRS', 'GJAHR', 'WAERS', 'WRBTR', 'items']"},
      {"no company code", [](Json& d) { d.erase("BUKRS"); }, "REFUSED_MISSING_FIELD",
       "SAP-S4HANA: no company code " + DASH +
           " looked for ['BUKRS', 'CompanyCode'], document has ['BELNR', 'BLART', 'BLDAT', 'GJAHR', 'WAERS', "
           "'WRBTR', 'items']"},
      {"date without leading zeros", [](Json& d) { d["BLDAT"] = "2026-7-20"; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: 2026-7-20 is not an unambiguous date " + DASH +
           " use YYYY-MM-DD or YYYYMMDD; a locale-dependent date would be read differently by the two edges"},
      {"dotted date", [](Json& d) { d["BLDAT"] = "20.07.2026"; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: 20.07.2026 is not an unambiguous date " + DASH +
           " use YYYY-MM-DD or YYYYMMDD; a locale-dependent date would be read differently by the two edges"},
      {"slashed date", [](Json& d) { d["BLDAT"] = "03/04/2026"; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: 03/04/2026 is not an unambiguous date " + DASH +
           " use YYYY-MM-DD or YYYYMMDD; a locale-dependent date would be read differently by the two edges"},
      {"lines not a list",
       [](Json& d) {
         // A single line given as a bare object is refused, not read as a list of one.
         d["items"] = Json::object({{"MATNR", "M"}});
       },
       "REFUSED_BAD_FIELD", "SAP-S4HANA: line items must be a list"},
      {"line not an object", [](Json& d) { d["items"].push_back("M, 1 EA"); }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: line 1 is not an object"},
      {"line without sku", [](Json& d) { d["items"][0].erase("MATNR"); }, "REFUSED_MISSING_FIELD",
       "SAP-S4HANA: no line 0 sku " + DASH +
           " looked for ['MATNR', 'Material', 'sku'], document has ['MEINS', 'MENGE', 'NETPR']"},
      {"line without quantity", [](Json& d) { d["items"][0]["MENGE"] = ""; }, "REFUSED_MISSING_FIELD",
       "SAP-S4HANA: no line 0 quantity " + DASH +
           " looked for ['MENGE', 'Quantity', 'quantity'], document has ['MATNR', 'MEINS', 'MENGE', 'NETPR']"},
      {"line without unit", [](Json& d) { d["items"][0].erase("MEINS"); }, "REFUSED_MISSING_FIELD",
       "SAP-S4HANA: no line 0 unit " + DASH +
           " looked for ['MEINS', 'BaseUnit', 'unit'], document has ['MATNR', 'MENGE', 'NETPR']"},
      {"float quantity", [](Json& d) { d["items"][0]["MENGE"] = 1.5; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: quantity arrived as a float " + DASH + " read it as a string or an integer"},
      {"whole float quantity", [](Json& d) { d["items"][0]["MENGE"] = 100.0; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: quantity arrived as a float " + DASH + " read it as a string or an integer"},
      {"comma quantity", [](Json& d) { d["items"][0]["MENGE"] = " 1,5 "; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: quantity 1,5 uses a comma " + DASH +
           " the edge does not guess whether that is a decimal point or a thousands separator"},
      {"thousands comma", [](Json& d) { d["items"][0]["MENGE"] = "1,000"; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: quantity 1,000 uses a comma " + DASH +
           " the edge does not guess whether that is a decimal point or a thousands separator"},
      // Only strings and integers are read as text: rendering anything else
      // would let two edges derive different event keys from one export.
      {"boolean number", [](Json& d) { d["BELNR"] = true; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document number must be a string or an integer, got bool"},
      {"float number", [](Json& d) { d["BELNR"] = 5100000123.0; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document number must be a string or an integer, got float"},
      {"object number", [](Json& d) { d["BELNR"] = j(R"({"n": 1})"); }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document number must be a string or an integer, got dict"},
      {"array company code", [](Json& d) { d["BUKRS"] = j(R"(["C001"])"); }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: company code must be a string or an integer, got list"},
      {"float year", [](Json& d) { d["GJAHR"] = 2026.0; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: fiscal year must be a string or an integer, got float"},
      {"boolean sku", [](Json& d) { d["items"][0]["MATNR"] = false; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: line 0 sku must be a string or an integer, got bool"},
      {"float date", [](Json& d) { d["BLDAT"] = 20260720.0; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document date must be a string or an integer, got float"},
      {"boolean type", [](Json& d) { d["BLART"] = true; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: document type must be a string or an integer, got bool"},
      {"boolean quantity", [](Json& d) { d["items"][0]["MENGE"] = true; }, "REFUSED_BAD_FIELD",
       "SAP-S4HANA: line 0 quantity must be a string or an integer, got bool"},
  };
  for (const auto& c : cases) {
    Json doc = sap_invoice();
    c.edit(doc);
    auto r = refusal_of([&] { sap.to_draft(doc); });
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
  // An array is stopped before a field is looked up, so the text names its type and not a missing
  // document type.
  auto not_object = refusal_of([&] { sap.to_draft(j("[1, 2]")); });
  EXPECT_EQ(not_object.code, "REFUSED_BAD_FIELD");
  EXPECT_EQ(not_object.text, "SAP-S4HANA: a native document must be an object, got list");
}

// The money reader's own errors leave to_draft() unchanged: another exception type, and a text
// without the SAP-S4HANA prefix that the adapter's refusals carry. Code that calls the adapter has
// to expect both kinds.
TEST(ErpAdapter, AmountErrorsPassThroughAsMoneyErrors) {
  auto sap = adapters::sap::adapter();
  struct Case {
    Json amount;
    std::string text;
  };
  // 12500.0 is refused for being a float, even though it is a whole number. 12.501 has three
  // decimals where EUR has two, and is refused instead of being rounded to 12.50.
  const std::vector<Case> cases = {
      {12500.0,
       "a float is not an accepted amount \xe2\x80\x94 read the ERP field as a string or as integer minor units; a "
       "float has already lost precision by the time it is here"},
      {true, "a bool is not an amount"},
      {"12.501",
       "'12.501' carries more precision than 'EUR' has minor units (2) \xe2\x80\x94 refusing to round an ERP amount"},
  };
  for (const auto& c : cases) {
    Json doc = sap_invoice();
    doc["WRBTR"] = c.amount;
    // The AdapterError handler comes first, so an amount error that got wrapped is reported as
    // just that. An exception of a third type leaves the loop and fails the test.
    try {
      sap.to_draft(doc);
      ADD_FAILURE() << c.amount.dump();
    } catch (const AdapterError&) {
      ADD_FAILURE() << "amount errors are not wrapped: " << c.amount.dump();
    } catch (const MoneyError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // A line's unit price goes through the same reader.
  Json doc = sap_invoice();
  doc["items"][0]["NETPR"] = 125.0;
  EXPECT_THROW(sap.to_draft(doc), MoneyError);
}

TEST(ErpAdapter, KindLookupAndRegistry) {
  // A type code that arrives as a number is looked up by its digits.
  auto numeric = adapters::generic_adapter("LEGACY-1", j(R"({"company_code": "co", "document_no": "no",
      "doc_date": "dt", "doc_type": "ty"})"),
                                           j(R"({"5": "INVOICE", "9": "ORDER"})"));
  EXPECT_EQ(numeric.doc_kind(j(R"({"ty": 5})")), "INVOICE");
  EXPECT_EQ(numeric.doc_kind(j(R"({"ty": "5"})")), "INVOICE");
  // ORDER was accepted when the adapter was built and is refused only when a document uses code 9,
  // so a wrong kind name in a map shows up on first use.
  auto wrong = refusal_of([&] { numeric.doc_kind(j(R"({"ty": 9})")); });
  EXPECT_EQ(wrong.code, "REFUSED_BAD_FIELD");
  EXPECT_EQ(wrong.text, "LEGACY-1: ORDER is not a canonical doc kind");
  // The known list holds the kinds the map leads to, not its codes 5 and 9.
  auto unknown = refusal_of([&] { numeric.doc_kind(j(R"({"ty": "6"})")); });
  EXPECT_EQ(unknown.text,
            "LEGACY-1: document type '6' maps to no canonical kind " + DASH + " known: ['INVOICE', 'ORDER']");

  for (const char* name : {"SAP-S4HANA", "MS-DYNAMICS-365-FO", "ORACLE-FUSION"}) {
    EXPECT_EQ(adapters::adapter_for(name).system_id(), name);
  }
  EXPECT_EQ(adapters::registered_adapters().size(), 3u);
  // Names must match to the letter: a shortened name, lower case and a trailing blank are each
  // refused, and the text tells which names exist and how to build an adapter for another system.
  for (const char* name : {"SAP", "sap-s4hana", "SAP-S4HANA "}) {
    auto r = refusal_of([&] { adapters::adapter_for(name); });
    EXPECT_EQ(r.code, "REFUSED_BAD_FIELD");
    EXPECT_EQ(r.text, "no adapter for " + quoted(std::string_view(name)) + " " + DASH +
                          " registered: ['MS-DYNAMICS-365-FO', 'ORACLE-FUSION', 'SAP-S4HANA']; for anything else "
                          "build one with generic_adapter(system_id, columns, doc_kinds)");
  }
}

// The vendor vocabularies typed out a second time: a typo in either copy
// makes records that silently never pair, so the two must agree.
TEST(VendorTables, NamesAsPublished) {
  using adapters::Names;
  struct Expected {
    const adapters::FieldMap* table;
    const char* system;
    std::vector<Names> entries;  // company .. line_unit_price in FieldMap order
  };
  // The order inside each list matters as well, because the reader takes the first filled name.
  // Swapping EBELN and BELNR would pick a different document number when a document carries both,
  // and the vector comparison below notices such a swap.
  const std::vector<Expected> expected = {
      {&adapters::SAP_S4HANA,
       "SAP-S4HANA",
       {{"BUKRS", "CompanyCode"},
        {"EBELN", "VBELN", "BELNR", "MBLNR", "PurchaseOrder", "BillingDocument", "AccountingDocument"},
        {"GJAHR", "FiscalYear"},
        {"BLDAT", "DocumentDate", "BUDAT", "PostingDate"},
        {"WRBTR", "NETWR", "RMWWR", "AmountInTransactionCurrency"},
        {"WAERS", "WAERK", "TransactionCurrency"},
        {"BSART", "BLART", "FKART", "ZELEDGE_DOCTYPE"},
        {"items", "to_Item", "LineItems"},
        {"MATNR", "Material", "sku"},
        {"MENGE", "Quantity", "quantity"},
        {"MEINS", "BaseUnit", "unit"},
        {"NETPR", "NetPriceAmount", "unit_price"}}},
      {&adapters::DYNAMICS_365_FO,
       "MS-DYNAMICS-365-FO",
       {{"DataAreaId", "LegalEntityId", "dataAreaId"},
        {"PurchId", "SalesId", "InvoiceId", "PackingSlipId", "VoucherId", "AgreementId"},
        {"FiscalYear", "FiscalCalendarYear"},
        {"DocumentDate", "InvoiceDate", "AccountingDate", "TransDate", "DeliveryDate"},
        {"InvoiceAmount", "LineAmount", "AmountCur", "TotalAmount"},
        {"CurrencyCode", "TransactionCurrencyCode"},
        {"DocumentType", "PurchaseType", "ZELEDGE_DOCTYPE"},
        {"Lines", "InvoiceLines", "PurchaseLines", "items"},
        {"ItemId", "ProductNumber", "sku"},
        {"Qty", "PurchQty", "ReceivedQty", "quantity"},
        {"UnitId", "UnitOfMeasure", "unit"},
        {"UnitPrice", "PurchPrice", "unit_price"}}},
      {&adapters::ORACLE_FUSION,
       "ORACLE-FUSION",
       {{"ORG_ID", "BusinessUnitId", "BUSINESS_UNIT", "OrganizationCode"},
        {"SEGMENT1", "PO_NUMBER", "PoNumber", "INVOICE_NUM", "InvoiceNumber", "RECEIPT_NUM", "ReceiptNumber",
         "SHIPMENT_NUM", "CHECK_NUMBER"},
        {"FISCAL_YEAR", "PeriodYear"},
        {"TRANSACTION_DATE", "INVOICE_DATE", "GL_DATE", "CreationDate", "TransactionDate"},
        {"INVOICE_AMOUNT", "PO_AMOUNT", "AMOUNT", "TransactionAmount"},
        {"INVOICE_CURRENCY_CODE", "CURRENCY_CODE", "CurrencyCode"},
        {"DOCUMENT_TYPE_CODE", "TYPE_LOOKUP_CODE", "ZELEDGE_DOCTYPE"},
        {"LINES", "Lines", "items"},
        {"ITEM_NUMBER", "ItemNumber", "sku"},
        {"QUANTITY", "QUANTITY_RECEIVED", "Quantity", "quantity"},
        {"UOM_CODE", "UnitOfMeasure", "unit"},
        {"UNIT_PRICE", "UnitPrice", "unit_price"}}},
  };
  for (const auto& e : expected) {
    const auto& t = *e.table;
    EXPECT_EQ(t.system_id, e.system);
    EXPECT_EQ(t.default_amount_basis, "GROSS");
    // Must name the fields in the same order as the entries above, because the lists are matched
    // by position; a field added to the table needs a place in both.
    std::vector<Names> actual = {t.company_code, t.document_no,   t.fiscal_year, t.doc_date,
                                 t.amount,       t.currency,      t.doc_type,    t.lines,
                                 t.line_sku,     t.line_quantity, t.line_unit,   t.line_unit_price};
    EXPECT_EQ(actual, e.entries) << e.system;
    EXPECT_EQ(&adapters::registered_adapters().at(e.system) != nullptr, true);
    EXPECT_EQ(adapters::registered_adapters().at(e.system).document_no, t.document_no);
  }
}

// Tries the listed codes one by one and then compares totals. The lookups find a code that is
// missing or leads to the wrong kind; the totals find a code in a table that is not listed here.
TEST(VendorTables, TypeCodesAsPublished) {
  struct Row {
    const char* kind;
    std::vector<const char*> sap, dynamics, oracle;
  };
  const std::vector<Row> rows = {
      {"CONTRACT", {"MK", "SLA", "CT"}, {"PurchaseAgreement"}, {"BLANKET", "AGREEMENT"}},
      {"PURCHASE_ORDER", {"NB", "EC", "PO"}, {"PurchaseOrder"}, {"STANDARD", "PO_STANDARD"}},
      {"ORDER_CONFIRMATION", {"AB", "OC"}, {"OrderConfirmation"}, {"ACKNOWLEDGMENT"}},
      {"DELIVERY_NOTE", {"LF", "DN"}, {"PackingSlip"}, {"SHIPMENT", "ASN"}},
      {"GOODS_RECEIPT", {"WE", "GR"}, {"ProductReceipt"}, {"RECEIVE", "RECEIPT"}},
      {"INVOICE", {"RE", "F2", "IN"}, {"VendorInvoice", "CustomerInvoice"}, {"INVOICE", "STANDARD_INVOICE"}},
      {"PAYMENT", {"KZ", "ZP", "PY"}, {"VendorPayment"}, {"PAYMENT"}},
      {"CREDIT_MEMO", {"G2", "CM"}, {"CreditNote"}, {"CREDIT", "CREDIT_MEMO"}},
  };
  // Counted in the loop and not written as numbers: the rows hold 20 codes for SAP, 9 for Dynamics
  // and 14 for Oracle. A table of 21 SAP codes could pass each lookup and would still fail against
  // 20 at the end.
  std::size_t sap_codes = 0, dynamics_codes = 0, oracle_codes = 0;
  for (const auto& row : rows) {
    // Through the reader, by the last-resort type field every table ends with.
    for (auto [adapter, codes, count] : {std::tuple{adapters::sap::adapter(), row.sap, &sap_codes},
                                         std::tuple{adapters::dynamics::adapter(), row.dynamics, &dynamics_codes},
                                         std::tuple{adapters::oracle::adapter(), row.oracle, &oracle_codes}}) {
      for (const char* code : codes) {
        EXPECT_EQ(adapter.doc_kind(Json{{"ZELEDGE_DOCTYPE", code}}), row.kind) << adapter.system_id() << " " << code;
        ++*count;
      }
    }
  }
  // No code beyond the published ones.
  EXPECT_EQ(adapters::SAP_S4HANA.doc_kinds.size(), sap_codes);
  EXPECT_EQ(adapters::DYNAMICS_365_FO.doc_kinds.size(), dynamics_codes);
  EXPECT_EQ(adapters::ORACLE_FUSION.doc_kinds.size(), oracle_codes);
}

TEST(VendorTables, NativeDocumentsOfEachVendor) {
  // Dynamics: the legal entity in the company-code role.
  Json dyn = adapters::dynamics::adapter().to_draft(j(R"({"DataAreaId": "usmf", "InvoiceId": "INV-00042",
      "DocumentType": "CustomerInvoice", "InvoiceDate": "2026-07-20", "InvoiceAmount": "99.90", "CurrencyCode": "EUR"})"));
  EXPECT_EQ(dyn["doc_kind"], "INVOICE");
  EXPECT_EQ(dyn["own_doc_ref"]["company_code"], "USMF");
  EXPECT_EQ(dyn["originator_doc_no"], "INV-00042");
  EXPECT_EQ(dyn["own_doc_ref"]["system"], "MS-DYNAMICS-365-FO");

  // Oracle: SEGMENT1 numbers a standard purchase order.
  Json ora = adapters::oracle::adapter().to_draft(j(R"({"BusinessUnitId": 300000046, "SEGMENT1": "1001234",
      "INVOICE_NUM": "not-this-one", "TYPE_LOOKUP_CODE": "STANDARD", "CreationDate": "2026-07-01",
      "PO_AMOUNT": "1500.00", "CURRENCY_CODE": "USD", "Lines": [{"ItemNumber": "AS54888", "Quantity": "10",
      "UnitOfMeasure": "Ea", "UnitPrice": "150.00"}]})"));
  EXPECT_EQ(ora["doc_kind"], "PURCHASE_ORDER");
  // INVOICE_NUM is filled in too, but SEGMENT1 comes earlier in Oracle's list of number fields.
  EXPECT_EQ(ora["originator_doc_no"], "1001234");
  EXPECT_EQ(ora["own_doc_ref"]["company_code"], "300000046");
  EXPECT_EQ(ora["lines"][0]["unit_price"], "150.00");
  // Units are copied as written; the upper-casing of company and currency does not apply to them,
  // so Ea stays Ea.
  EXPECT_EQ(ora["lines"][0]["unit"], "Ea");

  // SAP: only the explicit type field.
  EXPECT_EQ(adapters::sap::adapter().doc_kind(j(R"({"ZELEDGE_DOCTYPE": "RE"})")), "INVOICE");
  EXPECT_EQ(adapters::sap::adapter().doc_kind(j(R"({"BSART": "NB", "BLART": "RE"})")), "PURCHASE_ORDER");
}

// Follows a telemetry record in two steps: from_otlp_attributes() renames the erp.* attributes to
// SAP fields, and the ordinary SAP adapter then reads the result. Dates and amounts pass through
// the bridge as they came.
TEST(Telemetry, AttributesBecomeAnSapDocument) {
  Json attributes = j(R"({"erp.doc.company_code": "1010", "erp.doc.number": "5100000456", "erp.doc.fiscal_year": "2026",
      "erp.doc.type": "INVOICE", "erp.amount": "250.00", "erp.currency": "EUR", "erp.posting_date": "2026-07-20",
      "service.name": "s4"})");
  Json document = adapters::sap::from_otlp_attributes(attributes);
  // service.name is not an erp.* attribute and leaves no trace. The type goes into
  // ZELEDGE_DOCTYPE, with INVOICE turned into the SAP code RE.
  EXPECT_EQ(document, j(R"({"BUKRS": "1010", "BELNR": "5100000456", "GJAHR": "2026", "ZELEDGE_DOCTYPE": "RE",
      "WRBTR": "250.00", "WAERS": "EUR", "BLDAT": "2026-07-20"})"));
  Json draft = adapters::sap::adapter().to_draft(document);
  EXPECT_EQ(draft["doc_kind"], "INVOICE");
  EXPECT_EQ(draft["doc_date"], "2026-07-20");
  EXPECT_EQ(draft["amount"], "250.00");

  struct Type {
    const char* telemetry;
    const char* sap;
  };
  // The telemetry names are translated to one SAP code each. A value without a translation goes
  // through unchanged, which is why the SAP code NB works directly and ZX survives to be judged
  // later.
  for (auto [telemetry, sap] : std::vector<Type>{{"PO", "NB"},
                                                 {"GOODS_RECEIPT", "WE"},
                                                 {"PAYMENT", "KZ"},
                                                 {"CREDIT_MEMO", "G2"},
                                                 {"ORDER_CONFIRMATION", "AB"},
                                                 {"DELIVERY_NOTE", "LF"},
                                                 {"CONTRACT", "MK"},
                                                 {"ZX", "ZX"},
                                                 {"NB", "NB"}}) {
    attributes["erp.doc.type"] = telemetry;
    EXPECT_EQ(adapters::sap::from_otlp_attributes(attributes)["ZELEDGE_DOCTYPE"], sap) << telemetry;
  }
  attributes["erp.doc.type"] = "ZX";
  // The bridge lets ZX pass, and the adapter's type lookup refuses it, so an unknown type still
  // does not become a draft.
  auto unknown =
      refusal_of([&] { adapters::sap::adapter().to_draft(adapters::sap::from_otlp_attributes(attributes)); });
  EXPECT_EQ(unknown.code, "REFUSED_BAD_FIELD");
  EXPECT_NE(unknown.text.find("document type 'ZX' maps to no canonical kind"), std::string::npos);
  // Optional attributes may be absent.
  Json bare = j(R"({"erp.doc.company_code": "1010", "erp.doc.number": "1", "erp.doc.type": "PO",
      "erp.posting_date": "20260720"})");
  // Four attributes give four fields: the absent year, amount and currency are left out, not
  // written as null.
  EXPECT_EQ(adapters::sap::from_otlp_attributes(bare).size(), 4u);
}

// The bridge reports a gap itself, before the adapter is involved. Company, number, type and date
// are required; full holds just these four, so taking away one is enough for a refusal.
TEST(Telemetry, IncompleteAttributeSetsAreRefused) {
  Json full = j(R"({"erp.doc.company_code": "1010", "erp.doc.number": "5100000456", "erp.doc.type": "INVOICE",
      "erp.posting_date": "2026-07-20"})");
  const std::string tail =
      " \xe2\x80\x94 no draft is produced (fail-closed: a partial record looks reconcilable and is not)";
  struct Case {
    std::function<void(Json&)> edit;
    std::string missing;
  };
  // An empty string and a null count as missing, like an erased attribute. The gaps are reported
  // together, so with the number null and the company gone both are named in one text, the company
  // first although it was removed last.
  const std::vector<Case> cases = {
      {[](Json& a) { a.erase("erp.posting_date"); }, "['erp.posting_date']"},
      {[](Json& a) { a["erp.posting_date"] = ""; }, "['erp.posting_date']"},
      {[](Json& a) {
         a["erp.doc.number"] = nullptr;
         a.erase("erp.doc.company_code");
       },
       "['erp.doc.company_code', 'erp.doc.number']"},
      {[](Json& a) { a = Json::object(); },
       "['erp.doc.company_code', 'erp.doc.number', 'erp.doc.type', 'erp.posting_date']"},
  };
  for (const auto& c : cases) {
    Json attributes = full;
    c.edit(attributes);
    auto r = refusal_of([&] { adapters::sap::from_otlp_attributes(attributes); });
    EXPECT_EQ(r.code, "REFUSED_BAD_FIELD");
    EXPECT_EQ(r.text, "incomplete erp.* attribute set, missing " + c.missing + tail);
  }
}

Json acme_like_columns() {
  return j(R"({"company_code": "org", "document_no": ["doc_no", "number"], "doc_date": "issued", "doc_type": "kind"})");
}

TEST(GenericAdapter, ColumnMapIsTheWholeAdapter) {
  auto adapter = adapters::generic_adapter("LEGACY-AS400", acme_like_columns(), j(R"({"bill": "INVOICE"})"), "NET");
  EXPECT_EQ(adapter.system_id(), "LEGACY-AS400");
  Json draft = adapter.to_draft(j(R"({"org": "p1", "doc_no": "", "number": "N-7", "issued": "20260720", "kind": "bill",
      "total": "5.00", "ccy": "EUR"})"));
  // The second name of the priority list is read when the first is empty.
  EXPECT_EQ(draft["originator_doc_no"], "N-7");
  // Money columns that the map does not name are never read.
  EXPECT_FALSE(draft.contains("amount"));
  // The map names no fiscal_year column, so the year comes from the date 20260720.
  EXPECT_EQ(draft["own_doc_ref"]["fiscal_year"], "2026");

  // The keyed basis is the default of the drafts.
  Json columns = acme_like_columns();
  columns["amount"] = "total";
  columns["currency"] = "ccy";
  auto with_money = adapters::generic_adapter("LEGACY-AS400", columns, j(R"({"bill": "INVOICE"})"), "NET");
  EXPECT_EQ(with_money.to_draft(j(R"({"org": "p1", "doc_no": "N-7", "issued": "20260720", "kind": "bill",
      "total": "5.00", "ccy": "EUR"})"))["amount_basis"],
            "NET");
}

// The map is checked when the adapter is built, so a typing mistake in its keys is refused before
// the first document is read.
TEST(GenericAdapter, BadColumnMaps) {
  const std::string known =
      "['amount', 'company_code', 'currency', 'doc_date', 'doc_type', 'document_no', 'fiscal_year', "
      "'line_quantity', 'line_sku', 'line_unit', 'line_unit_price', 'lines']";
  struct Case {
    const char* name;
    Json columns;
    Json kinds;
    std::string basis;
    std::string code;
    std::string text;
  };
  // Amount is unknown because keys are compared with their case. It is listed before price since
  // capitals sort ahead of small letters.
  Json with_price = acme_like_columns();
  with_price["price"] = "price";
  with_price["Amount"] = "total";
  // Lacks two required keys and has an unknown one as well, which makes visible which error is
  // reported first.
  Json missing_two = j(R"({"document_no": "n", "doc_type": "t", "price": "p"})");
  Json bad_value = acme_like_columns();
  bad_value["amount"] = 7;
  const std::vector<Case> cases = {
      {"unknown keys", with_price, j(R"({"bill": "INVOICE"})"), "GROSS", "REFUSED_MISSING_FIELD",
       "X: unknown mapping key(s) ['Amount', 'price'] " + DASH + " known: " + known},
      // Missing keys are reported before unknown ones.
      {"missing keys", missing_two, j(R"({"bill": "INVOICE"})"), "GROSS", "REFUSED_MISSING_FIELD",
       "X: the column map must name ['company_code', 'document_no', 'doc_date', 'doc_type']; missing "
       "['company_code', 'doc_date']"},
      {"no kinds", acme_like_columns(), Json::object(), "GROSS", "REFUSED_MISSING_FIELD",
       "X: doc_kinds must map at least one type code"},
      {"column of a number", bad_value, j(R"({"bill": "INVOICE"})"), "GROSS", "REFUSED_BAD_FIELD",
       "X: column map entry 'amount' must be a column name or a list of names"},
      {"kind of a number", acme_like_columns(), j(R"({"bill": 5})"), "GROSS", "REFUSED_BAD_FIELD",
       "X: doc_kinds maps 'bill' to int, not to a kind name"},
      {"bad basis", acme_like_columns(), j(R"({"bill": "INVOICE"})"), "TOTAL", "REFUSED_BAD_FIELD",
       "X: amount basis must be one of ('GROSS', 'NET'), got 'TOTAL'"},
  };
  for (const auto& c : cases) {
    auto r = refusal_of([&] { adapters::generic_adapter("X", c.columns, c.kinds, c.basis); });
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

// A round trip: native_document() writes the facts in the system's own field names and type codes,
// and the matching adapter must read the same facts back. If the writer and the reader's column
// map drift apart, this fails for the system concerned.
TEST(GenericAdapter, SimulatedSystemsReadTheirOwnDocuments) {
  struct Case {
    const char* system;
    const char* number_field;
  };
  for (auto [system, number_field] :
       std::vector<Case>{{"DUZI-ZOVOZO", "doc_no"}, {"ARIBA-CXML", "orderID"}, {"ALIBABA-TRADE", "orderId"}}) {
    auto adapter = adapters::builtin_generic_adapter(system);
    // Runs through the full set of kinds, so a kind added to the grammar needs a type code in
    // these three systems before the test passes again.
    for (auto kind : grammar::DOC_KINDS) {
      testbed::NativeFacts facts{"pilot", "sim-1", "2026-07-20", "100.00", "EUR", {{"SKU-1", "4", "EA"}}};
      Json native = testbed::native_document(system, kind, facts);
      // Checks the raw document on its own, because a field name that writer and reader both had
      // wrong would still survive the round trip.
      EXPECT_EQ(native[number_field], "sim-1");
      Json draft = adapter.to_draft(native);
      EXPECT_EQ(draft["doc_kind"], kind) << system;
      EXPECT_EQ(draft["own_doc_ref"]["company_code"], "PILOT");
      EXPECT_EQ(draft["own_doc_ref"]["system"], system);
      EXPECT_EQ(draft["amount"], "100.00");
      EXPECT_EQ(draft["lines"], j(R"([{"sku": "SKU-1", "quantity": "4", "unit": "EA"}])"));
    }
  }
  EXPECT_THROW(adapters::builtin_generic_adapter("SAP-S4HANA"), LookupError);
}

TEST(NativeDocument, AcmeInvoiceAndMissingCodes) {
  testbed::NativeFacts facts{"PILOT", "sim-1", "2026-07-20", "100.00", "EUR", {}};
  Json native = testbed::native_document("DUZI-ZOVOZO", "INVOICE", facts);
  // Compares the raw text, so the field order counts too. The year is derived from the date,
  // INVOICE becomes the system's own code bill, and an empty line list gives no lines field at
  // all.
  EXPECT_EQ(
      native.dump(),
      R"({"org":"PILOT","doc_no":"sim-1","year":"2026","issued":"2026-07-20","kind":"bill","total":"100.00","ccy":"EUR"})");

  // Money only when both halves are given; lines in the system's own names.
  testbed::NativeFacts partial{"1010", "80000001", "2026-07-21", "5.00", std::nullopt, {{"M-1", "100", "EA"}}};
  // The amount 5.00 is given but the currency is nullopt, so neither WRBTR nor WAERS appears in
  // the text below. The type is written to ZELEDGE_DOCTYPE, the last type field the SAP adapter
  // tries.
  Json sap = testbed::native_document("SAP-S4HANA", "DELIVERY_NOTE", partial);
  EXPECT_EQ(
      sap.dump(),
      R"({"BUKRS":"1010","BELNR":"80000001","GJAHR":"2026","BLDAT":"2026-07-21","ZELEDGE_DOCTYPE":"LF","items":[{"MATNR":"M-1","MENGE":"100","MEINS":"EA"}]})");
  EXPECT_EQ(testbed::native_document("ORACLE-FUSION", "GOODS_RECEIPT", partial)["DOCUMENT_TYPE_CODE"], "RECEIVE");
  EXPECT_EQ(testbed::native_document("MS-DYNAMICS-365-FO", "PAYMENT", partial)["DocumentType"], "VendorPayment");
  EXPECT_EQ(testbed::native_document("ALIBABA-TRADE", "CREDIT_MEMO", partial)["documentType"], "REFUND_NOTE");

  // The three vendors' adapters can read a credit memo, but the simulated systems have no code to
  // write one.
  for (const char* system : {"SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO"}) {
    EXPECT_THROW(testbed::native_document(system, "CREDIT_MEMO", facts), LookupError) << system;
  }
  // An unknown system and an unknown kind fail alike. ZODERID has an adapter, yet no native
  // contract is made for it.
  EXPECT_THROW(testbed::native_document("ZODERID", "CONTRACT", facts), LookupError);
  EXPECT_THROW(testbed::native_document("DUZI-ZOVOZO", "QUOTE", facts), LookupError);
}

TEST(Marketplace, ContractNumbersBothPartiesDerive) {
  // A reference that already is a valid document number is kept; the 35 characters of A and 34
  // nines still are one. Otherwise the number is MKT- and 24 hex digits. TX- with 37 nines is 40
  // characters and too long, while HS:2026:001 is short enough but contains colons.
  struct Case {
    Json ref;
    std::string contract_no;
  };
  // Hashed forms computed independently (SHA-256 of the reference's bytes).
  const std::vector<Case> cases = {
      {"TX-42", "TX-42"},
      {std::string("A") + std::string(34, '9'), std::string("A") + std::string(34, '9')},
      {"TX-" + std::string(37, '9'), "MKT-22333f070f0e039c691403c1"},
      {"HS:2026:001", "MKT-0e01cf288806aedf8ac9ed84"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapters::contract_no_for(c.ref), c.contract_no) << c.ref.dump();
    EXPECT_TRUE(grammar::is_document_number(c.contract_no));
  }
  // The empty string, a number, a null and an array share one refusal: only a non-empty string is
  // taken, and 42 is not turned into text as an ERP document number would be.
  for (const Json& bad : {Json(""), Json(42), Json(), Json::array()}) {
    auto r = refusal_of([&] { adapters::contract_no_for(bad); });
    EXPECT_EQ(r.code, "REFUSED_BAD_FIELD");
    EXPECT_EQ(r.text, "ZODERID: event ref must be a non-empty string");
  }
}

TEST(Marketplace, HandshakeBecomesAContractDraft) {
  auto market = adapters::marketplace_adapter();
  EXPECT_EQ(market.system_id(), "ZODERID");
  Json event = j(R"({"event_type": "HANDSHAKE_MADE", "ref": "TX-42", "occurred_at": "2026-07-20T23:59:59-05:00",
      "counterparty": "urn:zeledge:member:beta", "payload": {"amount": "100.00", "currency": "EUR", "note": "x"}})");
  // The date is the first ten characters of occurred_at. At offset -05:00 this moment is already
  // 21 July in UTC, but the draft says 2026-07-20, the day as written. The company code MKT is
  // filled in because the event names none, and the note in the payload is dropped.
  Json draft = market.to_draft(event);
  EXPECT_EQ(
      draft.dump(),
      R"({"doc_kind":"CONTRACT","own_doc_ref":{"system":"ZODERID","company_code":"MKT","document_no":"TX-42","fiscal_year":"2026"},"originator_doc_no":"TX-42","doc_date":"2026-07-20","currency":"EUR","amount":"100.00","amount_basis":"GROSS"})");
  // The caller's event is left as it was.
  EXPECT_TRUE(event.contains("payload"));

  // Top-level money wins over the payload's; no money anywhere, none in the draft.
  Json top = event;
  top["amount"] = "7.00";
  EXPECT_EQ(market.to_draft(top)["amount"], "7.00");
  Json bare = event;
  bare.erase("payload");
  bare["company_code"] = "mkt2";
  bare["ref"] = "HS:2026:001";
  // Three changes at once: without the payload there is no money, the given mkt2 replaces the
  // default and is upper-cased, and the reference with colons is hashed as in the test above.
  Json bare_draft = market.to_draft(bare);
  EXPECT_FALSE(bare_draft.contains("amount"));
  EXPECT_FALSE(bare_draft.contains("currency"));
  EXPECT_EQ(bare_draft["originator_doc_no"], "MKT-0e01cf288806aedf8ac9ed84");
  EXPECT_EQ(bare_draft["own_doc_ref"]["company_code"], "MKT2");
  EXPECT_EQ(market.doc_kind(event), "CONTRACT");
  // Held as a plain adapter (as the edge holds its default), it still reads
  // register events.
  ErpAdapter plain = market;
  // Copying into an ErpAdapter variable cuts off whatever a derived class adds, so the reading of
  // events has to survive in the part that is copied.
  EXPECT_EQ(plain.to_draft(event), draft);

  // Only a handshake maps to a kind. The other event types fail in the ordinary type lookup, with
  // its usual text, and so do not become drafts.
  for (const char* type : {"LISTING_PUBLISHED", "RFQ_CREATED", "OFFER_SUBMITTED", "OUTCOME_RECORDED"}) {
    Json funnel = event;
    funnel["event_type"] = type;
    auto r = refusal_of([&] { market.to_draft(funnel); });
    EXPECT_EQ(r.code, "REFUSED_BAD_FIELD");
    EXPECT_EQ(r.text, std::string("ZODERID: document type '") + type + "' maps to no canonical kind " + DASH +
                          " known: ['CONTRACT']");
  }
  // A short timestamp is left whole and judged by the date rule.
  Json short_time = event;
  // Seven characters are fewer than the ten a date takes. Nothing is filled up to a full day; the
  // value is refused.
  short_time["occurred_at"] = "2026-07";
  EXPECT_EQ(refusal_of([&] { market.to_draft(short_time); }).code, "REFUSED_BAD_FIELD");
}

TEST(Marketplace, RelationSeed) {
  Json seed = adapters::relation_seed(j(R"({"event_type": "HANDSHAKE_MADE", "ref": "TX-42",
      "counterparty": "urn:zeledge:member:beta", "role": "SELLER"})"));
  // The seed carries just the contract number and the counterparty; the type and role of the event
  // are not passed on.
  EXPECT_EQ(seed, j(R"({"contract_no": "TX-42", "counterparty_id": "urn:zeledge:member:beta"})"));
  EXPECT_TRUE(
      adapters::relation_seed(j(R"({"event_type": "HANDSHAKE_MADE", "ref": "TX-42"})"))["counterparty_id"].is_null());

  auto offer = refusal_of([] { adapters::relation_seed(j(R"({"event_type": "OFFER_SUBMITTED", "ref": "TX-42"})")); });
  EXPECT_EQ(offer.code, "REFUSED_BAD_FIELD");
  EXPECT_EQ(offer.text, "ZODERID: a relation opens from HANDSHAKE_MADE, not 'OFFER_SUBMITTED' " + DASH +
                            " the funnel stays in the register");
  // An absent type is refused like a wrong one and printed as None, without quotes.
  auto no_type = refusal_of([] { adapters::relation_seed(j(R"({"ref": "TX-42"})")); });
  EXPECT_EQ(no_type.text,
            "ZODERID: a relation opens from HANDSHAKE_MADE, not None " + DASH + " the funnel stays in the register");
  auto no_ref = refusal_of([] { adapters::relation_seed(j(R"({"event_type": "HANDSHAKE_MADE"})")); });
  EXPECT_EQ(no_ref.text, "ZODERID: event ref must be a non-empty string");
}

}  // namespace
}  // namespace zeledge
