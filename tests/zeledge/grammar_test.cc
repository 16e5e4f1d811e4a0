/*
 * Exercises the rules for trade records: which are accepted, which are refused and with what code
 * and text, and which digests identify them. Cases start from one valid seller invoice or the
 * delivery note cut from it, change a few fields and pass the result to validate. What validate
 * returns is a reordered record, and record_hash is taken over its canonical bytes. Refusal texts
 * are compared whole, so the wording and the order of the checks are part of what is pinned down
 * here.
 */
#include "zeledge/grammar.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zeledge/canonical.h"

namespace zeledge::grammar {
namespace {

// Expected hashes below were computed outside this code base, with
// sha256sum over the domain string followed by the hand-written bytes.
constexpr const char* ALPHA = "urn:zeledge:member:alpha";
constexpr const char* BETA = "urn:zeledge:member:beta";
// VIZAVAVO:RELATION:V1{"handshake_ref":"C-1","members":["urn:zeledge:member:alpha","urn:zeledge:member:beta"]}
constexpr const char* REL_C1 = "9759beb6decd3602d9e007fae0b37de410bc8c3d6a8af9644e2c2cb5e0b97bee";
// VIZAVAVO:EVENT:V1{"doc_kind":"INVOICE","originator_doc_no":"INV-1","relation_ref":"<REL_C1>"}
constexpr const char* EVENT_INV1 = "db78f9c5756e032409f9dccb345348d1060aea93593d021b1cb9eed699dc291e";

// The base record has to satisfy every rule at once, so that a case fails only for what it
// changes. Its basis is NET and 100 x 125.00 equals 12500.00; the seller originates an invoice, so
// own_doc_ref.document_no equals originator_doc_no. Changing a price, a quantity or one of the two
// numbers alone therefore breaks a second rule.
Json seller_invoice() {
  return parse_json(std::string(R"({
    "record_schema": "VIZAVAVO_RECORD_V1",
    "member_id": "urn:zeledge:member:alpha",
    "role": "SELLER",
    "counterparty_id": "urn:zeledge:member:beta",
    "relation_ref": ")") +
                    REL_C1 + R"(",
    "doc_kind": "INVOICE",
    "own_doc_ref": {"fiscal_year": "2026", "document_no": "INV-1", "system": "SAP S4", "company_code": "DE01"},
    "originator_doc_no": "INV-1",
    "doc_date": "2026-07-01",
    "lines": [{"unit_price": "125.00", "unit": "PCE", "quantity": "100", "sku": "WIDGET-1"}],
    "currency": "EUR",
    "amount_basis": "NET",
    "amount": "12500.00"
  })");
}

// Amount and currency have to go together, since either one without the other is refused. Without
// a unit price or a basis there is also nothing left for the sum check to compare.
Json delivery_note() {
  Json r = seller_invoice();
  r["doc_kind"] = "DELIVERY_NOTE";
  r.erase("amount");
  r.erase("currency");
  r.erase("amount_basis");
  r["lines"][0].erase("unit_price");
  return r;
}

// The record is held as a function, so it is built when the case runs, inside the try block. The
// detail is the complete message, not a fragment of it.
struct Refusal {
  const char* name;
  std::function<Json()> record;
  std::string_view code;
  std::string detail;
};

// An accepted record is reported and the loop goes on to the next case. An exception of a type
// other than GrammarError is not caught here and ends the test.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    try {
      validate(c.record());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const GrammarError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.what(), c.detail) << c.name;
      EXPECT_STREQ(e.kind(), "GrammarError");
    }
  }
}

// Wraps a change to the base invoice as a record builder. The change is captured by value because
// the returned function outlives the argument, and each call starts from a fresh invoice, so cases
// cannot affect one another.
template <typename F>
std::function<Json()> invoice_with(F change) {
  return [change] {
    Json r = seller_invoice();
    change(r);
    return r;
  };
}

TEST(Handles, RelationReferenceIsOrderFree) {
  // Both argument orders must hash the same member list, alpha before beta; otherwise the two
  // parties would derive different references for one contract.
  EXPECT_EQ(relation_ref("C-1", ALPHA, BETA), REL_C1);
  EXPECT_EQ(relation_ref("C-1", BETA, ALPHA), REL_C1);
  EXPECT_NE(relation_ref("C-2", ALPHA, BETA), REL_C1);
}

TEST(Handles, EventKeyAndRecordHash) {
  EXPECT_EQ(event_key(REL_C1, "INVOICE", "INV-1"), EVENT_INV1);
  EXPECT_EQ(event_key_of(seller_invoice()), EVENT_INV1);

  // Both parties' records of one invoice share the event key, not the hash.
  Json seller = validate(seller_invoice());
  // The buyer's view of the same invoice: parties and role are swapped, and the buyer files it
  // under its own number. That number may differ from originator_doc_no because the buyer is not
  // the originator of an invoice.
  Json buyer_in = seller_invoice();
  buyer_in["member_id"] = BETA;
  buyer_in["counterparty_id"] = ALPHA;
  buyer_in["role"] = "BUYER";
  buyer_in["own_doc_ref"]["document_no"] = "5100000042";
  Json buyer = validate(buyer_in);
  // relation_ref, doc_kind and originator_doc_no are the same in both records, and the event key
  // is built from these alone. The record hash also covers member, role and own reference, so it
  // tells the two apart.
  EXPECT_EQ(event_key_of(buyer), event_key_of(seller));
  EXPECT_NE(record_hash(buyer), record_hash(seller));

  // sha256sum of VIZAVAVO:RECORD:V1 followed by the bytes below.
  const std::string bytes =
      R"({"amount":"12500.00","amount_basis":"NET","counterparty_id":"urn:zeledge:member:beta","currency":"EUR",)"
      R"("doc_date":"2026-07-01","doc_kind":"INVOICE","lines":[{"quantity":"100","sku":"WIDGET-1","unit":"PCE",)"
      R"("unit_price":"125.00"}],"member_id":"urn:zeledge:member:alpha","originator_doc_no":"INV-1",)"
      R"("own_doc_ref":{"company_code":"DE01","document_no":"INV-1","fiscal_year":"2026","system":"SAP S4"},)"
      R"("record_schema":"VIZAVAVO_RECORD_V1","relation_ref":"9759beb6decd3602d9e007fae0b37de410bc8c3d6a8af9644e2c2cb5e0b97bee",)"
      R"("role":"SELLER"})";
  // Comparing the bytes first makes a failure readable: if they match and the hash below does not,
  // the domain string or the hashing has changed, not the encoding.
  EXPECT_EQ(canonical_bytes(seller), bytes);
  EXPECT_EQ(record_hash(seller), "1cea598a8501186fedf2b85f036dd6ceddaaceb51db4c5430fec220534a0d8d6");
}

TEST(Handles, RefuseBadInput) {
  // The handle functions check their own arguments and name the parameter in the message, for
  // example member_a or relation, not the record field it may come from.
  struct Case {
    std::function<std::string()> call;
    std::string_view code;
    std::string detail;
  };
  const std::string sixty_three(63, 'a');
  const std::vector<Case> cases = {
      {[] { return relation_ref("-C1", ALPHA, BETA); }, REFUSED_BAD_FIELD,
       "handshake_ref: not a document number: '-C1'"},
      {[] { return relation_ref("C-1", "urn:zeledge:member:Alpha", BETA); }, REFUSED_BAD_FIELD,
       "member_a: not a member urn: 'urn:zeledge:member:Alpha'"},
      {[] { return relation_ref("C-1", ALPHA, "beta"); }, REFUSED_BAD_FIELD, "member_b: not a member urn: 'beta'"},
      {[] { return relation_ref("C-1", ALPHA, ALPHA); }, REFUSED_BAD_FIELD, "a relation needs two distinct members"},
      {[] { return event_key("ABC", "INVOICE", "INV-1"); }, REFUSED_BAD_FIELD,
       "relation: not a sha-256 hex digest: 'ABC'"},
      {[] { return event_key(REL_C1, "BILL", "INV-1"); }, REFUSED_UNKNOWN_KIND, "unknown doc_kind 'BILL'"},
      {[] { return event_key(REL_C1, "INVOICE", "INV 1"); }, REFUSED_BAD_FIELD,
       "originator_doc_no: not a document number: 'INV 1'"},
      {[] {
         // A value that is not a string goes through the same check as a malformed one, and the
         // message shows it without quotes.
         Json r = seller_invoice();
         r["originator_doc_no"] = 7;
         return event_key_of(r);
       },
       REFUSED_BAD_FIELD, "originator_doc_no: not a document number: 7"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.detail << ": accepted";
    } catch (const GrammarError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.what(), c.detail);
    }
  }
  Json no_kind = seller_invoice();
  no_kind.erase("doc_kind");
  // event_key_of looks its fields up directly, so an absent doc_kind is a LookupError here,
  // whereas validate reports the same gap as REFUSED_UNKNOWN_KIND.
  EXPECT_THROW(event_key_of(no_kind), LookupError);
  Json floaty = Json::object({{"x", 1.5}});
  // record_hash does not apply the grammar: the unknown field x draws no GrammarError, and the
  // failure comes from the encoder when it meets the float. Callers have to validate first.
  EXPECT_THROW(record_hash(floaty), CanonicalizationError);
}

TEST(Validate, CleanRecordIsOrderedAndComplete) {
  Json clean = validate(seller_invoice());
  std::vector<std::string> keys;
  for (const auto& [k, v] : clean.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"amount", "amount_basis", "counterparty_id", "currency", "doc_date",
                                            "doc_kind", "lines", "member_id", "originator_doc_no", "own_doc_ref",
                                            "record_schema", "relation_ref", "role"}));
  // dumps writes members in stored order, so this shows the nested order itself: system comes
  // first and fiscal_year last. canonical_bytes sorts the names again, so this order has no effect
  // on the hash.
  EXPECT_EQ(dumps(clean["own_doc_ref"]),
            R"({"system": "SAP S4", "company_code": "DE01", "document_no": "INV-1", "fiscal_year": "2026"})");
  EXPECT_EQ(dumps(clean["lines"][0]),
            R"({"sku": "WIDGET-1", "quantity": "100", "unit": "PCE", "unit_price": "125.00"})");
  // Validating a clean record gives it back unchanged, bytes and order.
  EXPECT_EQ(dumps(validate(clean)), dumps(clean));
}

TEST(Validate, AcceptsAcrossKinds) {
  // Each record here stands near a rule that refuses its neighbours; the name says which freedom
  // is being shown.
  std::vector<std::pair<const char*, std::function<Json()>>> cases = {
      {"shape-only date", invoice_with([](Json& r) { r["doc_date"] = "2026-13-45"; })},
      {"optional fields", invoice_with([](Json& r) {
         // fulfills_event takes a digest shaped like an event key. counterparty_doc_ref needs the
         // same four fields as own_doc_ref, but its document number need not match any other
         // number in the record.
         r["fiscal_period"] = "2026-07";
         r["fulfills_event"] = EVENT_INV1;
         r["counterparty_doc_ref"] = {
             {"system", "D365"}, {"company_code", "B1"}, {"document_no", "PO/7_a-b"}, {"fiscal_year", "2026"}};
       })},
      {"contract with only a basis",
       [] {
         Json r = seller_invoice();
         r["doc_kind"] = "CONTRACT";
         r.erase("amount");
         r.erase("currency");
         r.erase("lines");
         // C-1 differs from originator_doc_no INV-1, which is accepted because a contract has no
         // originating side. For an invoice from the seller the same difference is
         // REFUSED_ROLE_MISMATCH.
         r["own_doc_ref"]["document_no"] = "C-1";
         return r;
       }},
      {"contract with amount, no basis", invoice_with([](Json& r) {
         r["doc_kind"] = "CONTRACT";
         r.erase("amount_basis");
       })},
      {"delivery note without money", delivery_note},
      {"goods receipt of the buyer",
       [] {
         Json r = delivery_note();
         r["doc_kind"] = "GOODS_RECEIPT";
         // Goods receipts originate with the buyer, so for this role own number and originator
         // number must agree, and both are still INV-1 from the base record.
         r["role"] = "BUYER";
         r["member_id"] = BETA;
         r["counterparty_id"] = ALPHA;
         return r;
       }},
      {"seller records the buyer's order under its own number", invoice_with([](Json& r) {
         r["doc_kind"] = "PURCHASE_ORDER";
         // An order originates with the buyer. The seller only records it, so SO-9 may stand
         // beside PO-4711.
         r["own_doc_ref"]["document_no"] = "SO-9";
         r["originator_doc_no"] = "PO-4711";
       })},
      {"payment", invoice_with([](Json& r) {
         r["doc_kind"] = "PAYMENT";
         r["role"] = "BUYER";
         // A payment has to name the document it settles. The same field on an invoice is refused
         // as unknown.
         r["settles_originator_doc_no"] = "INV-1";
         r["amount_basis"] = "GROSS";
       })},
  };
  for (const auto& [name, make] : cases) {
    EXPECT_NO_THROW(validate(make())) << name;
  }
}

TEST(Validate, RefusalsInOrder) {
  // The message lists the kinds alphabetically, while DOC_KINDS keeps another order, starting with
  // CONTRACT and PURCHASE_ORDER.
  const std::string KINDS =
      "['CONTRACT', 'CREDIT_MEMO', 'DELIVERY_NOTE', 'GOODS_RECEIPT', 'INVOICE', 'ORDER_CONFIRMATION', 'PAYMENT', "
      "'PURCHASE_ORDER']";
  expect_refusals({
      {"not an object", [] { return Json::array(); }, REFUSED_BAD_FIELD, "record must be an object"},
      {"no kind", invoice_with([](Json& r) { r.erase("doc_kind"); }), REFUSED_UNKNOWN_KIND,
       "unknown doc_kind None — one of " + KINDS},
      {"lower-case kind", invoice_with([](Json& r) { r["doc_kind"] = "invoice"; }), REFUSED_UNKNOWN_KIND,
       "unknown doc_kind 'invoice' — one of " + KINDS},
      {"number as kind", invoice_with([](Json& r) { r["doc_kind"] = 3; }), REFUSED_UNKNOWN_KIND,
       "unknown doc_kind 3 — one of " + KINDS},
      {"unknown fields before missing ones", invoice_with([](Json& r) {
         // doc_date is missing too, yet only the unknown fields are reported, so that check runs
         // first. The names come out sorted: vendor_note precedes zeta although zeta was added
         // first.
         r["zeta"] = 1;
         r["vendor_note"] = "x";
         r.erase("doc_date");
       }),
       REFUSED_UNKNOWN_FIELD, "INVOICE: unknown field(s) ['vendor_note', 'zeta']"},
      {"settlement outside a payment", invoice_with([](Json& r) { r["settles_originator_doc_no"] = "INV-1"; }),
       REFUSED_UNKNOWN_FIELD, "INVOICE: unknown field(s) ['settles_originator_doc_no']"},
      {"missing fields", invoice_with([](Json& r) {
         // The missing names are gathered into one message in sorted order, regardless of the
         // order in which they were removed.
         r.erase("currency");
         r.erase("amount_basis");
         r.erase("doc_date");
       }),
       REFUSED_MISSING_FIELD, "INVOICE: missing required field(s) ['amount_basis', 'currency', 'doc_date']"},
      {"invoice without basis", invoice_with([](Json& r) { r.erase("amount_basis"); }), REFUSED_MISSING_FIELD,
       "INVOICE: missing required field(s) ['amount_basis']"},
      {"payment without settlement", invoice_with([](Json& r) {
         r["doc_kind"] = "PAYMENT";
         r["role"] = "BUYER";
       }),
       REFUSED_MISSING_FIELD, "PAYMENT: missing required field(s) ['settles_originator_doc_no']"},
      {"delivery note without lines",
       [] {
         // Lines are required of a delivery note by a check of its own, whose message names a
         // single field instead of a list.
         Json r = delivery_note();
         r.erase("lines");
         return r;
       },
       REFUSED_MISSING_FIELD, "DELIVERY_NOTE: missing required field 'lines'"},
      {"delivery note with empty lines",
       [] {
         Json r = delivery_note();
         // An empty array is a bad value, not a missing field, so the code differs from that of
         // the case before.
         r["lines"] = Json::array();
         return r;
       },
       REFUSED_BAD_FIELD, "DELIVERY_NOTE.lines: must be a non-empty array of line items"},
      {"lines as object", invoice_with([](Json& r) { r["lines"] = Json::object(); }), REFUSED_BAD_FIELD,
       "INVOICE.lines: must be a non-empty array of line items"},
      {"line not an object", invoice_with([](Json& r) { r["lines"].push_back("x"); }), REFUSED_BAD_FIELD,
       "INVOICE.lines[1]: must be an object"},
      {"line with price", invoice_with([](Json& r) { r["lines"][0]["price"] = "1.00"; }), REFUSED_UNKNOWN_FIELD,
       "INVOICE.lines[0]: unknown line field(s) ['price']"},
      {"line missing fields", invoice_with([](Json& r) {
         r["lines"][0].erase("unit");
         r["lines"][0].erase("sku");
       }),
       REFUSED_MISSING_FIELD, "INVOICE.lines[0]: missing ['sku', 'unit']"},
      {"line quantity checked before unit", invoice_with([](Json& r) {
         // Both fields are bad, and the quantity with its seven decimals is the one reported: a
         // line is checked in the order sku, quantity, unit, unit_price, not in the order of the
         // assignments here.
         r["lines"][0]["unit"] = "";
         r["lines"][0]["quantity"] = "1.1234567";
       }),
       REFUSED_BAD_FIELD, "INVOICE.lines[0].quantity: not a quantity decimal string: '1.1234567'"},
      {"line unit price", invoice_with([](Json& r) { r["lines"][0]["unit_price"] = "01.00"; }), REFUSED_BAD_FIELD,
       "INVOICE.lines[0].unit_price: not a unit price decimal string: '01.00'"},
      {"record order decides the first bad field", invoice_with([](Json& r) {
         // doc_date stands before lines in the record; relation_ref before both.
         r["doc_date"] = "01.07.2026";
         // The checks do not follow the ascending order of the returned record, in which doc_date
         // would come before relation_ref.
         r["relation_ref"] = "ABC";
       }),
       REFUSED_BAD_FIELD, "INVOICE.relation_ref: not a sha-256 hex digest: 'ABC'"},
      {"schema", invoice_with([](Json& r) { r["record_schema"] = "V2"; }), REFUSED_BAD_FIELD,
       "INVOICE.record_schema: must be one of ('VIZAVAVO_RECORD_V1'), got 'V2'"},
      {"role", invoice_with([](Json& r) { r["role"] = "seller"; }), REFUSED_BAD_FIELD,
       "INVOICE.role: must be one of ('BUYER', 'SELLER'), got 'seller'"},
      {"basis", invoice_with([](Json& r) { r["amount_basis"] = nullptr; }), REFUSED_BAD_FIELD,
       "INVOICE.amount_basis: must be one of ('GROSS', 'NET'), got None"},
      {"member urn", invoice_with([](Json& r) { r["member_id"] = "urn:zeledge:member:-x"; }), REFUSED_BAD_FIELD,
       "INVOICE.member_id: not a member urn: 'urn:zeledge:member:-x'"},
      {"period", invoice_with([](Json& r) { r["fiscal_period"] = "2026-7"; }), REFUSED_BAD_FIELD,
       "INVOICE.fiscal_period: not a YYYY-MM fiscal period: '2026-7'"},
      {"date as number", invoice_with([](Json& r) { r["doc_date"] = 20260701; }), REFUSED_BAD_FIELD,
       "INVOICE.doc_date: not a YYYY-MM-DD date: 20260701"},
      {"reference not an object", invoice_with([](Json& r) { r["own_doc_ref"] = "INV-1"; }), REFUSED_BAD_FIELD,
       "INVOICE.own_doc_ref: must be a typed object"},
      {"reference with an extra field", invoice_with([](Json& r) { r["own_doc_ref"]["plant"] = "1000"; }),
       REFUSED_BAD_FIELD,
       "INVOICE.own_doc_ref: must have exactly ['company_code', 'document_no', 'fiscal_year', 'system'], got "
       "['company_code', 'document_no', 'fiscal_year', 'plant', 'system']"},
      {"reference missing a field", invoice_with([](Json& r) {
         // The nested braces hold one name and value pair, which the JSON library turns into an
         // object with one member. The set of names is checked before any value, so the message
         // lists names only.
         r["counterparty_doc_ref"] = {{"system", "X"}};
       }),
       REFUSED_BAD_FIELD,
       "INVOICE.counterparty_doc_ref: must have exactly ['company_code', 'document_no', 'fiscal_year', 'system'], "
       "got ['system']"},
      {"reference checks system first", invoice_with([](Json& r) {
         // The year is malformed as well, but system is the first field checked in a reference.
         r["own_doc_ref"]["fiscal_year"] = "26";
         r["own_doc_ref"]["system"] = " SAP";
       }),
       REFUSED_BAD_FIELD, "INVOICE.own_doc_ref.system: not a system id: ' SAP'"},
      {"company code", invoice_with([](Json& r) { r["own_doc_ref"]["company_code"] = "de01"; }), REFUSED_BAD_FIELD,
       "INVOICE.own_doc_ref.company_code: not a company code: 'de01'"},
      {"fiscal year", invoice_with([](Json& r) { r["own_doc_ref"]["fiscal_year"] = "26"; }), REFUSED_BAD_FIELD,
       "INVOICE.own_doc_ref.fiscal_year: not a fiscal year: '26'"},
      {"currency", invoice_with([](Json& r) { r["currency"] = "eur"; }), REFUSED_BAD_FIELD,
       "INVOICE.currency: currency must be ISO-4217 alpha-3 uppercase, got 'eur'"},
      {"amount", invoice_with([](Json& r) { r["amount"] = "12500"; }), REFUSED_BAD_FIELD,
       "INVOICE.amount: amount '12500' is not canonical for 'EUR' (exactly 2 decimals, no thousands separators, no "
       "leading zeros, no sign)"},
      {"amount as number", invoice_with([](Json& r) { r["amount"] = 12500; }), REFUSED_BAD_FIELD,
       "INVOICE.amount: amount must be a canonical decimal STRING, got int"},
      {"amount without currency",
       [] {
         // A delivery note is used because money is optional there. On an invoice the absent
         // currency would already be refused by the check for required fields, with another
         // message.
         Json r = delivery_note();
         r["amount"] = "1.00";
         return r;
       },
       REFUSED_MISSING_FIELD, "DELIVERY_NOTE: 'amount' without 'currency'"},
      {"currency without amount",
       [] {
         Json r = delivery_note();
         r["currency"] = "EUR";
         return r;
       },
       REFUSED_MISSING_FIELD, "DELIVERY_NOTE: 'currency' without 'amount'"},
      {"self trade", invoice_with([](Json& r) { r["counterparty_id"] = ALPHA; }), REFUSED_BAD_FIELD,
       "INVOICE: a member cannot trade with itself"},
      {"seller's own number differs", invoice_with([](Json& r) { r["own_doc_ref"]["document_no"] = "INV-2"; }),
       REFUSED_ROLE_MISMATCH,
       "INVOICE: this member is the originator, so own_doc_ref.document_no ('INV-2') must equal originator_doc_no "
       "('INV-1')"},
  });
}

// The limit is 35 characters: A followed by 34 digits passes, one digit more does not. The first
// character must be a letter or a digit, while slash, underscore and hyphen are accepted after it
// and a dot is not.
TEST(Validate, DocumentNumberLength) {
  const std::string n35 = "A" + std::string(34, '9');
  struct Case {
    std::string number;
    bool ok;
  };
  const std::vector<Case> cases = {
      {n35, true},       {"A" + std::string(35, '9'), false},
      {"-INV1", false},  {"INV 1", false},
      {"a/b_c-D", true}, {"7", true},
      {"", false},       {"INV.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_document_number(c.number), c.ok) << c.number;
    Json r = seller_invoice();
    // Both numbers get the same value. The seller is the originator, so changing only one would
    // end in a role mismatch even for a well-formed number.
    r["originator_doc_no"] = c.number;
    r["own_doc_ref"]["document_no"] = c.number;
    if (c.ok) {
      EXPECT_NO_THROW(validate(r)) << c.number;
    } else {
      try {
        validate(r);
        ADD_FAILURE() << c.number;
      } catch (const GrammarError& e) {
        // own_doc_ref stands before originator_doc_no in the record.
        EXPECT_EQ(e.what(), "INVOICE.own_doc_ref.document_no: not a document number: " +
                                zeledge::quoted(std::string_view(c.number)));
      }
    }
  }
}

// For each field the longest or shortest accepted form stands beside the nearest refused one. The
// put function writes the value into one field of a fresh invoice and leaves the rest valid.
TEST(Validate, Patterns) {
  struct Case {
    std::function<void(Json&, const std::string&)> put;
    std::vector<std::string> good;
    std::vector<std::string> bad;
  };
  // Captures the field name as a pointer; that holds because the callers pass string literals,
  // which live as long as the program.
  auto line = [](const char* field) { return [field](Json& r, const std::string& v) { r["lines"][0][field] = v; }; };
  auto ref = [](const char* field) { return [field](Json& r, const std::string& v) { r["own_doc_ref"][field] = v; }; };
  // With the leading a this makes a member name of 63 characters after the urn prefix, the longest
  // accepted; the bad list adds one more z.
  const std::string slug62(62, 'z');
  const std::vector<Case> cases = {
      {[](Json& r, const std::string& v) { r["member_id"] = v; },
       {"urn:zeledge:member:a", "urn:zeledge:member:0a.b_c-d", "urn:zeledge:member:a" + slug62},
       {"urn:zeledge:member:", "urn:zeledge:member:a" + slug62 + "z", "urn:zeledge:member:_a", "URN:zeledge:member:a",
        "urn:zeledge:member:aB", "urn:zeledge:member:a b"}},
      {[](Json& r, const std::string& v) { r["relation_ref"] = v; },
       {std::string(64, 'f'), std::string(64, '0')},
       {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"}},
      {[](Json& r, const std::string& v) { r["doc_date"] = v; },
       {"0000-00-00", "2026-13-45"},
       {"2026-1-01", "2026/01/01", "2026-01-011", "２０２６-01-01"}},
      {ref("system"),
       {"S", "SAP S/4.HANA_x-1", "A" + std::string(31, 'b')},
       {"", " S", ".S", "A" + std::string(32, 'b'), "SAP\tS4"}},
      {ref("company_code"), {"1", "DE01ABCD"}, {"", "DE01ABCDE", "DE-1"}},
      {ref("fiscal_year"), {"2026", "0000"}, {"202", "20266", "2O26"}},
      {line("quantity"),
       {"0", "1", "10.5", "0.000001", "123456789.123456"},
       {"", "01", "1.", ".5", "1.1234567", "-1", "1e3", "1,5"}},
      {line("sku"), {"A", "sku.1/2_3-4", "A" + std::string(39, 'x')}, {"", "-A", "A" + std::string(40, 'x'), "A B"}},
      {line("unit"), {"PCE", "m2", "Abcdefgh"}, {"", "2M", "Abcdefghi", "k-g"}},
  };
  for (const auto& c : cases) {
    for (const auto& v : c.good) {
      Json r = seller_invoice();
      r["amount_basis"] = "GROSS";  // keep the sum check out of the way
      c.put(r, v);
      EXPECT_NO_THROW(validate(r)) << v;
    }
    for (const auto& v : c.bad) {
      Json r = seller_invoice();
      // The basis stays NET here, though a changed quantity would also upset the sum. Expecting
      // REFUSED_BAD_FIELD shows that field shapes are checked before the lines are added up.
      c.put(r, v);
      try {
        validate(r);
        ADD_FAILURE() << "accepted " << v;
      } catch (const GrammarError& e) {
        EXPECT_EQ(e.code(), REFUSED_BAD_FIELD) << v;
        // The wording differs by field, so only the part common to the pattern refusals is looked
        // for, such as "not a fiscal year" or "not a company code".
        EXPECT_NE(std::string(e.what()).find(": not a "), std::string::npos) << e.what();
      }
    }
  }
}

// For a NET record whose lines all carry a price, the sum of quantity times unit price must equal
// the amount. The sum is decimal and kept to 28 significant digits, and a sum finer than the
// currency's smallest unit is refused, never rounded to fit.
TEST(Validate, Conservation) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error;  // null when accepted
  };
  // Builds a lines array from quantity and price pairs. A null price leaves unit_price out
  // altogether, which makes the line an unpriced one.
  auto lines = [](std::vector<std::pair<const char*, const char*>> qp) {
    Json arr = Json::array();
    for (auto [q, p] : qp) {
      Json l = {{"sku", "S"}, {"quantity", q}, {"unit", "PCE"}};
      if (p != nullptr) {
        l["unit_price"] = p;
      }
      arr.push_back(l);
    }
    return arr;
  };
  const std::vector<Case> cases = {
      {"matching NET", [](Json&) {}, nullptr},
      {"NET off by a cent", [](Json& r) { r["lines"][0]["unit_price"] = "125.01"; },
       "INVOICE: NET amount 12500.00 does not equal the sum of its priced lines (12501.00)"},
      {"GROSS is not checked",
       [](Json& r) {
         // The lines now give 12501.00 against 12500.00, the same gap that is refused for NET.
         // With GROSS the difference is allowed.
         r["lines"][0]["unit_price"] = "125.01";
         r["amount_basis"] = "GROSS";
       },
       nullptr},
      {"an unpriced line turns the check off",
       [&](Json& r) {
         r["lines"] = lines({{"100", "125.00"}, {"1", nullptr}});
       },
       nullptr},
      {"several lines with fine scales",
       [&](Json& r) {
         // The products are 0.01, 12499.989999 and 0.000001000001, together 12500.000000000001.
         // The excess is far below a cent, but it is neither dropped nor tolerated.
         r["lines"] = lines({{"0.5", "0.02"}, {"3", "4166.663333"}, {"1.000001", "0.000001"}});
         r["amount"] = "12500.00";
       },
       "INVOICE: the priced lines sum to 12500.000000000001, which EUR cannot express exactly"},
      {"scales add up and sum exactly",
       [&](Json& r) {
         // 2.5 x 0.4 is 1.00 and 12499 x 1.000000 is 12499.000000. Trailing zeros add decimals to
         // the sum but no value, so it still counts as whole cents.
         r["lines"] = lines({{"2.5", "0.4"}, {"12499", "1.000000"}});
         r["amount"] = "12500.00";
       },
       nullptr},
      {"fractional cents",
       [&](Json& r) {
         // Half a cent would match 0.01 if it were rounded up. It is refused as inexpressible,
         // with the exact sum in the message.
         r["lines"] = lines({{"1", "0.005"}});
         r["amount"] = "0.01";
       },
       "INVOICE: the priced lines sum to 0.005, which EUR cannot express exactly"},
      {"JPY half a yen",
       [&](Json& r) {
         // JPY has no decimals, so the amount is written as 1 and half a yen cannot be expressed.
         r["currency"] = "JPY";
         r["amount"] = "1";
         r["lines"] = lines({{"0.5", "1"}});
       },
       "INVOICE: the priced lines sum to 0.5, which JPY cannot express exactly"},
      {"JPY whole yen",
       [&](Json& r) {
         r["currency"] = "JPY";
         r["amount"] = "3";
         // 1.5 x 2 is 3.0, a whole number of yen: a fractional quantity is fine as long as the
         // total is not fractional.
         r["lines"] = lines({{"1.5", "2"}});
       },
       nullptr},
      {"BHD three decimals",
       [&](Json& r) {
         // BHD has three decimals, so 0.125 x 3 = 0.375 is exact here, while the same sum in EUR
         // would be finer than a cent.
         r["currency"] = "BHD";
         r["amount"] = "0.375";
         r["lines"] = lines({{"0.125", "3"}});
       },
       nullptr},
      {"zero",
       [&](Json& r) {
         r["amount"] = "0.00";
         // A zero quantity counts as a priced line, and its product is compared like any other.
         r["lines"] = lines({{"0", "99.99"}});
       },
       nullptr},
      {"sum rounded to 28 digits",
       [&](Json& r) {
         // 10^25 + 0.000001 needs 32 digits; the context keeps 28 and the
         // rounded sum is whole cents.
         r["lines"] = lines({{"10000000000000000000000000", "1"}, {"0.000001", "1"}});
         // The sum has 26 digits before the point, which leaves two decimals within the 28 digits;
         // the extra 0.000001 is lost before the comparison.
         r["amount"] = "10000000000000000000000000.00";
       },
       nullptr},
      {"amount wider than 38 digits of minor units still compares exactly",
       [&](Json& r) {
         // q is 10^37, and times 100 that is 10^39, equal to the amount. In cents this is 10^41, a
         // number of 42 digits, so the comparison must not depend on a 38-digit integer of minor
         // units.
         static const std::string q = "1" + std::string(37, '0');
         r["lines"] = lines({{q.c_str(), "100"}});
         static const std::string amount = "1" + std::string(39, '0') + ".00";
         r["amount"] = amount;
       },
       nullptr},
      {"quantities beyond 38 digits are read exactly, their product rounded to 28 digits",
       [&](Json& r) {
         // 10^39 + 1 rounds to 10^39 in the 28-digit context.
         static const std::string q = "1" + std::string(38, '0') + "1";
         // The quantity has 40 digits and must be read without an error. Only the product is
         // rounded, which drops the final 1 and makes it equal to the amount.
         r["lines"] = lines({{q.c_str(), "1"}});
         static const std::string amount = "1" + std::string(39, '0') + ".00";
         r["amount"] = amount;
       },
       nullptr},
      {"a long line that does not sum to the amount names the rounded total",
       [&](Json& r) {
         static const std::string q = "1" + std::string(38, '0');
         // 10^38 has 39 digits, more than the 28 that are kept, so the total appears in the
         // message with an exponent instead of being written out.
         r["lines"] = lines({{q.c_str(), "1"}});
         r["amount"] = "1.00";
       },
       "INVOICE: NET amount 1.00 does not equal the sum of its priced lines (1.000000000000000000000000000E+38)"},
  };
  for (const auto& c : cases) {
    Json r = seller_invoice();
    c.change(r);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(validate(r)) << c.name;
      continue;
    }
    try {
      validate(r);
      ADD_FAILURE() << c.name;
    } catch (const GrammarError& e) {
      // A sum that differs from the amount and a sum the currency cannot express share this one
      // code; only the text tells them apart.
      EXPECT_EQ(e.code(), REFUSED_CONSERVATION) << c.name;
      EXPECT_EQ(e.what(), std::string(c.error)) << c.name;
    }
  }
}

// The table gives each kind with the side that issues the document. An empty side, as for
// CONTRACT, means there is no originator, so no party's own number has to match originator_doc_no.
TEST(Grammar, KindsAndOriginators) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"CONTRACT", ""},
      {"PURCHASE_ORDER", "BUYER"},
      {"ORDER_CONFIRMATION", "SELLER"},
      {"DELIVERY_NOTE", "SELLER"},
      {"GOODS_RECEIPT", "BUYER"},
      {"INVOICE", "SELLER"},
      {"PAYMENT", "BUYER"},
      {"CREDIT_MEMO", "SELLER"},
  };
  // The loop below indexes DOC_KINDS by position, so a difference in size has to stop the test
  // first. Comparing by index also fixes the order of the kinds, not only their set.
  ASSERT_EQ(DOC_KINDS.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(DOC_KINDS[i], expected[i].first);
    EXPECT_EQ(originator(expected[i].first), expected[i].second);
    EXPECT_TRUE(is_doc_kind(expected[i].first));
  }
  // Kinds are matched with case, in line with the refusal of the lower-case kind by validate.
  EXPECT_FALSE(is_doc_kind("invoice"));
}

}  // namespace
}  // namespace zeledge::grammar
