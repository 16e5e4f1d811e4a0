// Matching and absence review over realistic record sets, and the claim the
// product rests on: two companies on two different ERPs record one trade and
// agree on every event's key without talking.
#include "zeledge/matching.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zeledge/adapters/base.h"
#include "zeledge/adapters/generic.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/grammar.h"
#include "zeledge/testbed.h"

namespace zeledge {
namespace {

using matching::Finding;
using matching::Report;

// These two ids serve as member and counterparty in the records built below. Code that derives a
// counterparty tests for BUYER and takes the other id otherwise, so a third member would be paired
// with BUYER.
const std::string BUYER = "urn:zeledge:member:kupac";
const std::string SELLER = "urn:zeledge:member:prodavac";
// The UTF-8 bytes of a long dash: three bytes, one character. Review puts it where a document
// number would stand when a step is in neither book, and the padding tests depend on the gap
// between its byte count and its character count.
const std::string DASH = "\xe2\x80\x94";

Json j(const char* text) {
  return parse_json(text);
}

// The reference is computed once, on first call, and the static keeps it alive for the callers
// that hold it by reference. It is also the default relation of record(), so two records built
// without naming one belong to the same relation.
const std::string& relation() {
  static const std::string ref = grammar::relation_ref("HS-2026-001", BUYER, SELLER);
  return ref;
}

// An aggregate filled by position in Trade, so reordering or inserting a member shifts the values
// there without a compile error wherever the types still fit. An empty string or list stands for a
// fact the document does not have, and record() then leaves the key out.
struct Doc {
  std::string kind;
  std::string own_no;
  std::string originator_no;
  std::string date;
  std::string amount;                           // empty: no money
  std::vector<std::vector<std::string>> lines;  // {sku, quantity, unit}
  std::string settles;                          // PAYMENT only
  std::string fulfills;                         // event key, GOODS_RECEIPT
};

// A clean record as the edge completes one: the draft's facts plus who
// trades with whom, validated by the grammar.
Json record(const std::string& member, const std::string& role, const Doc& d, const std::string& rel = relation()) {
  // Both branches are namespace constants, so the reference stays valid. The choice depends on the
  // member and not on the role, which lets a test give SELLER the role BUYER and still get a
  // proper counterparty.
  const std::string& counterparty = member == BUYER ? SELLER : BUYER;
  Json r = {
      {"record_schema", std::string(grammar::RECORD_SCHEMA)},
      {"member_id", member},
      {"role", role},
      {"counterparty_id", counterparty},
      {"relation_ref", rel},
      {"doc_kind", d.kind},
      {"own_doc_ref", {{"system", "TEST"}, {"company_code", "C1"}, {"document_no", d.own_no}, {"fiscal_year", "2026"}}},
      {"originator_doc_no", d.originator_no},
      {"doc_date", d.date}};
  // Amount, currency and basis are written together or not at all. This is why an amount on one
  // side only shows up later as three differing fields and not one.
  if (!d.amount.empty()) {
    r["amount"] = d.amount;
    r["currency"] = "EUR";
    r["amount_basis"] = "GROSS";
  }
  if (!d.lines.empty()) {
    r["lines"] = Json::array();
    for (const auto& l : d.lines) {
      // Three key and value pairs in braces become one JSON object, so each line is an object in
      // the array. The indexes are unchecked: every inner vector in Doc::lines needs its three
      // strings.
      r["lines"].push_back({{"sku", l[0]}, {"quantity", l[1]}, {"unit", l[2]}});
    }
  }
  if (!d.settles.empty()) {
    r["settles_originator_doc_no"] = d.settles;
  }
  if (!d.fulfills.empty()) {
    r["fulfills_event"] = d.fulfills;
  }
  // Validation comes last because it needs the whole record, optional keys included. Tests use
  // what the grammar returns, not the object assembled above.
  return grammar::validate(r);
}

// One trade. Each side numbers the documents it did not write with its own
// number and carries the originator's number, which is what pairs them.
struct Trade {
  // Each document is described as its author sees it, so own and originator number are equal here.
  // The other side's copy is made with received(), which is where the two numbers part.
  Doc contract{"CONTRACT", "HS-2026-001", "HS-2026-001", "2026-06-30", "", {}, "", ""};
  Doc po{"PURCHASE_ORDER", "PO-1001", "PO-1001", "2026-07-01", "12500.00", {{"SKU-1", "100", "EA"}}, "", ""};
  Doc oc{"ORDER_CONFIRMATION", "OC-9001", "OC-9001", "2026-07-02", "12500.00", {}, "", ""};
  Doc dn{"DELIVERY_NOTE", "DN-5001", "DN-5001", "2026-07-10", "", {{"SKU-1", "100", "EA"}}, "", ""};
  Doc gr{"GOODS_RECEIPT", "GR-3001", "GR-3001", "2026-07-11", "", {{"SKU-1", "100", "EA"}}, "", ""};
  Doc inv{"INVOICE", "INV-7001", "INV-7001", "2026-07-12", "12500.00", {}, "", ""};
  // A payment also names the invoice it settles by the invoice's originator number, so this text
  // has to follow the number given to inv.
  Doc pay{"PAYMENT", "PAY-6001", "PAY-6001", "2026-07-30", "12500.00", {}, "INV-7001", ""};

  // The other side's own number for a document it received.
  static Doc received(Doc d, const std::string& own_no) {
    // The copy is taken by value and only the own number changes. INV-7001 received as VI-4001
    // still has INV-7001 as originator number, and therefore the same event key as the seller's
    // record.
    d.own_no = own_no;
    return d;
  }
  // Member and role are tied together in these helpers. A test that needs an unusual pairing, or
  // another relation, calls record() directly.
  Json buyer(const Doc& d) const { return record(BUYER, "BUYER", d); }
  Json seller(const Doc& d) const { return record(SELLER, "SELLER", d); }
  Json buyer_receives(const Doc& d, const std::string& own) const { return buyer(received(d, own)); }
  Json seller_receives(const Doc& d, const std::string& own) const { return seller(received(d, own)); }
};

// Returns the first finding with this status and kind. A miss is recorded as a non-fatal failure
// with the whole report in the message, and an empty Finding is returned, so the caller's checks
// run on and fail instead of crashing.
Finding find(const Report& report, const std::string& status, const std::string& kind) {
  for (const auto& f : report.findings) {
    if (f.status == status && f.doc_kind == kind) {
      return f;
    }
  }
  ADD_FAILURE() << "no " << status << " " << kind << " in\n" << report.text();
  return {};
}

// Flattens a report to "STATUS KIND" strings in report order, so comparing the result checks the
// verdicts, their order and that there are no extra findings, all in one step.
std::vector<std::string> statuses(const Report& report) {
  std::vector<std::string> out;
  for (const auto& f : report.findings) {
    out.push_back(f.status + " " + f.doc_kind);
  }
  return out;
}

TEST(Review, IdenticalChainsAgree) {
  Trade t;
  // Both books hold all seven kinds, each side using its own numbers for what it received.
  // Differing own numbers must not count as a disagreement.
  std::vector<Json> buyer = {t.buyer(t.contract),
                             t.buyer(t.po),
                             t.buyer_receives(t.oc, "BOC-1"),
                             t.buyer_receives(t.dn, "IBD-2001"),
                             t.buyer(t.gr),
                             t.buyer_receives(t.inv, "VI-4001"),
                             t.buyer(t.pay)};
  std::vector<Json> seller = {t.seller(t.contract),
                              t.seller_receives(t.po, "SO-8001"),
                              t.seller(t.oc),
                              t.seller(t.dn),
                              t.seller_receives(t.gr, "GRN-8002"),
                              t.seller(t.inv),
                              t.seller_receives(t.pay, "RC-8003")};
  Report report = matching::review(buyer, seller);
  EXPECT_EQ(report.relation_ref, relation());
  EXPECT_EQ(statuses(report), (std::vector<std::string>{"AGREED CONTRACT", "AGREED PURCHASE_ORDER",
                                                        "AGREED ORDER_CONFIRMATION", "AGREED DELIVERY_NOTE",
                                                        "AGREED GOODS_RECEIPT", "AGREED INVOICE", "AGREED PAYMENT"}));
  EXPECT_TRUE(report.agreed());
  EXPECT_TRUE(report.disagreements().empty());
  for (const auto& f : report.findings) {
    EXPECT_EQ(f.detail, "both books match");
    EXPECT_FALSE(f.owed_by.has_value());
    // The key can be recomputed from relation, kind and originator number alone, which is what
    // allows each side to derive it from its own book.
    EXPECT_EQ(f.event_key, grammar::event_key(relation(), f.doc_kind, f.originator_doc_no));
  }
  // The order of the sides changes who is A, not the verdict.
  EXPECT_EQ(statuses(matching::review(seller, buyer)), statuses(report));

  // Fixes the layout exactly: status padded to 10 characters, kind to 19, number to 12, with one
  // blank after each. HS-2026-001 has 11 characters, so two blanks follow it. Lines are joined by
  // newlines with none at the end, and the header shows the first 16 characters of the relation.
  EXPECT_EQ(report.text(), "relation " + relation().substr(0, 16) + "\xe2\x80\xa6 " + DASH +
                               " 7 events, 0 disputed\n"
                               "  AGREED     CONTRACT            HS-2026-001  both books match\n"
                               "  AGREED     PURCHASE_ORDER      PO-1001      both books match\n"
                               "  AGREED     ORDER_CONFIRMATION  OC-9001      both books match\n"
                               "  AGREED     DELIVERY_NOTE       DN-5001      both books match\n"
                               "  AGREED     GOODS_RECEIPT       GR-3001      both books match\n"
                               "  AGREED     INVOICE             INV-7001     both books match\n"
                               "  AGREED     PAYMENT             PAY-6001     both books match");
}

TEST(Review, DiffersListsTheFields) {
  Trade t;
  Doc buyer_inv = Trade::received(t.inv, "VI-4001");
  // Only the amount is changed, so currency and basis still match the seller's and must not be
  // listed.
  buyer_inv.amount = "12400.00";
  Doc buyer_dn = Trade::received(t.dn, "IBD-2001");
  buyer_dn.amount = "12500.00";  // the buyer typed the delivery value in
  Report report = matching::review({t.buyer(buyer_dn), t.buyer(buyer_inv)}, {t.seller(t.dn), t.seller(t.inv)});
  Finding inv = find(report, "DIFFERS", "INVOICE");
  EXPECT_EQ(inv.fields, (std::vector<std::string>{"amount"}));
  EXPECT_EQ(inv.detail, "the two books disagree on amount");
  Finding dn = find(report, "DIFFERS", "DELIVERY_NOTE");
  // The seller's note has no money at all, so each of the three money fields is present on one
  // side and missing on the other. That counts as a difference for each of them.
  EXPECT_EQ(dn.fields, (std::vector<std::string>{"amount", "currency", "amount_basis"}));
  EXPECT_EQ(dn.detail, "the two books disagree on amount, currency, amount_basis");
  EXPECT_FALSE(report.agreed());
  // Two DIFFERS plus three ABSENT. The contract is also in neither book but adds nothing, and
  // neither does the payment, which lies beyond the furthest recorded step.
  EXPECT_EQ(report.disagreements().size(), 2u + 3u);  // plus PO, OC and GR that neither book holds
}

TEST(Compare, FieldByFieldAsJsonValues) {
  Json base = j(R"({"amount": "10.00", "currency": "EUR", "amount_basis": "NET", "doc_date": "2026-07-01",
      "lines": [{"sku": "A", "quantity": "1", "unit": "EA"}, {"sku": "B", "quantity": "2", "unit": "EA"}],
      "originator_doc_no": "X-1"})");
  // Each case edits a copy of the base record in place and names the fields that compare() must
  // then report.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<std::string> fields;
  };
  // JSON objects are equal whatever the order of their members, while arrays are compared by
  // position. So rewriting line A with its keys shuffled changes nothing, but swapping lines A and
  // B reports "lines". A change deep inside a line, such as an added unit price, is reported under
  // the top-level field and not as a path.
  const std::vector<Case> cases = {
      {"same", [](Json&) {}, {}},
      {"fields outside the list are ignored", [](Json& r) { r["originator_doc_no"] = "OTHER"; }, {}},
      {"line members in another order",
       [](Json& r) { r["lines"][0] = j(R"({"unit": "EA", "quantity": "1", "sku": "A"})"); },
       {}},
      {"lines in another order", [](Json& r) { std::swap(r["lines"][0], r["lines"][1]); }, {"lines"}},
      {"an extra unit price", [](Json& r) { r["lines"][1]["unit_price"] = "1.00"; }, {"lines"}},
      {"a date", [](Json& r) { r["doc_date"] = "2026-07-02"; }, {"doc_date"}},
      {"amount present on one side", [](Json& r) { r.erase("amount"); }, {"amount"}},
      {"several, in list order",
       [](Json& r) {
         // The edits run lines, basis, currency while the expected result runs currency, basis,
         // lines. The order of the result comes from the comparison's own field list.
         r["lines"] = Json::array();
         r["amount_basis"] = "GROSS";
         r["currency"] = "USD";
       },
       {"currency", "amount_basis", "lines"}},
  };
  for (const auto& c : cases) {
    Json other = base;
    c.edit(other);
    // Checked both ways round, since a field missing on the left must be reported just like one
    // missing on the right.
    EXPECT_EQ(matching::compare(base, other), c.fields) << c.name;
    EXPECT_EQ(matching::compare(other, base), c.fields) << c.name;
  }
  // Neither side has any compared field: nothing to differ on.
  EXPECT_TRUE(matching::compare(j(R"({"doc_kind": "CONTRACT"})"), j(R"({"doc_kind": "CONTRACT"})")).empty());
}

TEST(Review, AbsentOwedByTheLateSide) {
  Trade t;
  // The buyer lacks the goods receipt; both recorded invoice and payment.
  Report report =
      matching::review({t.buyer_receives(t.inv, "VI-4001"), t.buyer(t.pay)},
                       {t.seller_receives(t.gr, "GRN-8002"), t.seller(t.inv), t.seller_receives(t.pay, "RC-8003")});
  Finding gr = find(report, "ABSENT", "GOODS_RECEIPT");
  // The receipt is written by the buyer, and it is the buyer's book that lacks it. Since the
  // relation has moved on to PAYMENT, the gap is ABSENT and not merely UNILATERAL.
  EXPECT_EQ(gr.owed_by, BUYER);
  EXPECT_EQ(gr.originator_doc_no, "GR-3001");
  EXPECT_EQ(gr.event_key, grammar::event_key(relation(), "GOODS_RECEIPT", "GR-3001"));
  // The own-book suffix appears because the buyer itself recorded the payment, so its own records
  // show it went past the step it is missing.
  EXPECT_EQ(gr.detail,
            BUYER + " has no record of it, yet this relation has already reached PAYMENT in " + BUYER + "'s own book");

  // The seller stopped at the delivery note: its gaps carry no own-book
  // suffix, since its own book never got that far.
  Report behind = matching::review({t.buyer(t.po), t.buyer_receives(t.dn, "IBD-2001"), t.buyer(t.gr),
                                    t.buyer_receives(t.inv, "VI-4001"), t.buyer(t.pay)},
                                   {t.seller_receives(t.po, "SO-8001"), t.seller(t.dn)});
  Finding inv = find(behind, "ABSENT", "INVOICE");
  EXPECT_EQ(inv.owed_by, SELLER);
  EXPECT_EQ(inv.detail, SELLER + " has no record of it, yet this relation has already reached PAYMENT");
  // Nothing comes after the payment, so the seller's gap there is still UNILATERAL. The side that
  // has yet to record it is named all the same, although this status does not count as a
  // disagreement.
  Finding pay = find(behind, "UNILATERAL", "PAYMENT");
  EXPECT_EQ(pay.owed_by, SELLER);
}

TEST(Review, SellerRecordedNothing) {
  Trade t;
  // Side B is empty: its member comes from the buyer's counterparty, its
  // role is the opposite of the buyer's.
  Report report = matching::review({t.buyer(t.po), t.buyer_receives(t.dn, "IBD-2001"), t.buyer(t.gr)}, {});
  // Events found in some book come first, in step order, followed by steps found in neither. That
  // is why ORDER_CONFIRMATION is last here although it comes before the delivery note in the
  // trade. Invoice and payment are not listed, as the furthest step reached is the goods receipt.
  EXPECT_EQ(statuses(report), (std::vector<std::string>{"ABSENT PURCHASE_ORDER", "ABSENT DELIVERY_NOTE",
                                                        "UNILATERAL GOODS_RECEIPT", "ABSENT ORDER_CONFIRMATION"}));
  for (const auto& f : report.findings) {
    // Two reasons lead to the same member: three events are missing from the seller's empty book,
    // and the order confirmation is in neither book but is the seller's to write.
    EXPECT_EQ(f.owed_by, SELLER) << f.doc_kind;
  }
  EXPECT_EQ(report.findings[0].detail,
            SELLER + " has no record of it, yet this relation has already reached GOODS_RECEIPT");
  EXPECT_EQ(report.findings[2].detail,
            "recorded by one side only; the relation has not moved past this step, so " + SELLER + " is not yet late");
  // The same from the other side, with side A empty.
  Report mirrored = matching::review({}, {t.buyer(t.po), t.buyer_receives(t.dn, "IBD-2001"), t.buyer(t.gr)});
  EXPECT_EQ(statuses(mirrored), statuses(report));
  EXPECT_EQ(mirrored.findings[0].owed_by, SELLER);

  // A single order by the buyer is no fault yet.
  Report fresh = matching::review({t.buyer(t.po)}, {});
  // The order is the furthest step and no earlier one is demanded, not even a contract. UNILATERAL
  // alone leaves agreed() true.
  EXPECT_EQ(statuses(fresh), (std::vector<std::string>{"UNILATERAL PURCHASE_ORDER"}));
  EXPECT_TRUE(fresh.agreed());
}

TEST(Review, MissingStepsOwedByTheOriginatingRole) {
  Trade t;
  // An invoice in both books, and no earlier step anywhere.
  Report report = matching::review({t.buyer_receives(t.inv, "VI-4001")}, {t.seller(t.inv)});
  EXPECT_EQ(statuses(report),
            (std::vector<std::string>{"AGREED INVOICE", "ABSENT PURCHASE_ORDER", "ABSENT ORDER_CONFIRMATION",
                                      "ABSENT DELIVERY_NOTE", "ABSENT GOODS_RECEIPT"}));
  std::map<std::string, std::string> owed;
  for (const auto& f : report.findings) {
    if (f.status == "ABSENT") {
      owed[f.doc_kind] = f.owed_by.value_or("nobody");
      // With no document in either book there is no number to show and none to build a key from,
      // hence the dash and the empty key.
      EXPECT_EQ(f.originator_doc_no, DASH);
      EXPECT_EQ(f.event_key, "");
      EXPECT_TRUE(f.fields.empty());
    }
  }
  // The owner of each gap is the member holding the role that originates the document: order and
  // receipt fall to the buyer, confirmation and note to the seller.
  EXPECT_EQ(owed, (std::map<std::string, std::string>{{"PURCHASE_ORDER", BUYER},
                                                      {"ORDER_CONFIRMATION", SELLER},
                                                      {"DELIVERY_NOTE", SELLER},
                                                      {"GOODS_RECEIPT", BUYER}}));
  EXPECT_EQ(find(report, "ABSENT", "DELIVERY_NOTE").detail, "no DELIVERY_NOTE exists in either book, yet INVOICE does");

  // Both members claim the buyer's role: that role is member B's and the
  // seller's steps are owed by nobody.
  Json other_buyer = record(SELLER, "BUYER", Trade::received(t.inv, "VI-9"));
  Report confused = matching::review({t.buyer_receives(t.inv, "VI-4001")}, {other_buyer});
  EXPECT_EQ(find(confused, "ABSENT", "PURCHASE_ORDER").owed_by, SELLER);
  EXPECT_FALSE(find(confused, "ABSENT", "DELIVERY_NOTE").owed_by.has_value());
}

TEST(Review, ShortfallsFromNoteAndReceipt) {
  Trade t;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> sent;
    std::vector<std::vector<std::string>> received;
    std::string items;  // empty: no shortfall
  };
  // Quantities are compared per SKU as numbers, so 100 and 100.000 are equal. A SKU missing from
  // the receipt counts as received 0: sent 3 becomes a shortfall, sent 0 does not. Repeated SKUs
  // are not summed: lines of 50 and then 100 count as 100, where a sum of 150 would clash with the
  // 100 received. Receiving too much, 120 against 100, is reported in the same form as too little.
  const std::vector<Case> cases = {
      {"short", {{"SKU-1", "100", "EA"}}, {{"SKU-1", "80", "EA"}}, "SKU-1: sent 100, received 80"},
      {"over", {{"SKU-1", "100", "EA"}}, {{"SKU-1", "120", "EA"}}, "SKU-1: sent 100, received 120"},
      {"never sent",
       {{"SKU-1", "100", "EA"}},
       {{"SKU-1", "100", "EA"}, {"SKU-0", "5", "EA"}},
       "SKU-0: received 5 that was never sent"},
      {"not received, in SKU order, before extras",
       {{"SKU-2", "3", "EA"}, {"SKU-1", "100", "EA"}},
       {{"SKU-9", "1", "EA"}, {"SKU-1", "1.5", "EA"}},
       "SKU-1: sent 100, received 1.5; SKU-2: sent 3, received 0; SKU-9: received 1 that was never sent"},
      {"equal by value", {{"SKU-1", "100", "EA"}}, {{"SKU-1", "100.000", "EA"}}, ""},
      {"last line of a SKU counts", {{"SKU-1", "50", "EA"}, {"SKU-1", "100", "EA"}}, {{"SKU-1", "100", "EA"}}, ""},
      {"sent zero, never received", {{"SKU-1", "100", "EA"}, {"SKU-3", "0", "EA"}}, {{"SKU-1", "100", "EA"}}, ""},
  };
  for (const auto& c : cases) {
    Doc dn = t.dn;
    dn.lines = c.sent;
    Doc gr = t.gr;
    gr.lines = c.received;
    // Both books hold the same note and the same receipt, so neither event differs. A shortfall
    // thus arises from comparing two agreed documents with each other, not one document across two
    // books.
    Report report = matching::review({t.buyer(gr), t.buyer_receives(dn, "IBD-2001")},
                                     {t.seller(dn), t.seller_receives(gr, "GRN-8002")});
    std::vector<Finding> shortfalls;
    for (const auto& f : report.findings) {
      if (f.status == "SHORTFALL") {
        shortfalls.push_back(f);
      }
    }
    if (c.items.empty()) {
      EXPECT_TRUE(shortfalls.empty()) << c.name << "\n" << report.text();
      continue;
    }
    // A fatal assertion, because the lines below index the first element. It also shows that
    // several deviating SKUs are joined into one finding per receipt.
    ASSERT_EQ(shortfalls.size(), 1u) << c.name << "\n" << report.text();
    EXPECT_EQ(shortfalls[0].detail, "against delivery note DN-5001 " + DASH + " " + c.items) << c.name;
    EXPECT_EQ(shortfalls[0].doc_kind, "GOODS_RECEIPT");
    EXPECT_EQ(shortfalls[0].originator_doc_no, "GR-3001");
    EXPECT_EQ(shortfalls[0].event_key, grammar::event_key(relation(), "GOODS_RECEIPT", "GR-3001"));
    EXPECT_FALSE(shortfalls[0].owed_by.has_value());
    // The order and its confirmation are in neither book, so ABSENT findings are present too, and
    // the shortfall must follow them.
    EXPECT_EQ(report.findings.back().status, "SHORTFALL") << "shortfalls come last";
    EXPECT_FALSE(report.agreed());
  }
}

TEST(Review, ShortfallPicksTheNoteTheReceiptAnswers) {
  Trade t;
  Doc first = t.dn;
  Doc second = t.dn;
  // The seller writes this note, so both numbers change together. Changing the own number alone
  // would leave it with the event key of DN-5001.
  second.own_no = second.originator_no = "DN-5002";
  second.lines = {{"SKU-1", "40", "EA"}};
  const std::string second_key = grammar::event_key(relation(), "DELIVERY_NOTE", "DN-5002");
  Doc gr = t.gr;
  // Forty units equal the second note exactly and fall short of the first note's 100, so the
  // outcome reveals which note was used.
  gr.lines = {{"SKU-1", "40", "EA"}};

  // Naming the second note: received equals sent, no shortfall.
  gr.fulfills = second_key;
  // The buyer's book has the receipt and the seller's has the notes, so a receipt is matched to a
  // note even when they stand in different books.
  Report answered = matching::review({t.buyer(gr)}, {t.seller(first), t.seller(second)});
  for (const auto& f : answered.findings) {
    EXPECT_NE(f.status, "SHORTFALL") << answered.text();
  }
  // Naming nothing among two notes: no note to hold it against.
  gr.fulfills = "";
  Report unknown = matching::review({t.buyer(gr)}, {t.seller(first), t.seller(second)});
  for (const auto& f : unknown.findings) {
    EXPECT_NE(f.status, "SHORTFALL") << unknown.text();
  }
  // With one note only, that note is the one.
  Report single = matching::review({t.buyer(gr)}, {t.seller(first)});
  // The receipt still names no note, but with a single candidate it is held against that one, and
  // the 40 that passed before now fall short of 100.
  EXPECT_EQ(find(single, "SHORTFALL", "GOODS_RECEIPT").detail,
            "against delivery note DN-5001 " + DASH + " SKU-1: sent 100, received 40");
}

TEST(Review, OneRelationOnly) {
  Trade t;
  const std::string other = grammar::relation_ref("HS-2026-002", BUYER, SELLER);
  struct Case {
    std::vector<Json> a, b;
    std::string text;
  };
  // Relations are counted over both sides together. Empty books give 0, one relation per side
  // gives 2 when they differ, and two relations within one book give 2 even though the other book
  // is empty.
  const std::vector<Case> cases = {
      {{}, {}, "review covers exactly one relation, got 0"},
      {{t.buyer(t.po)},
       {record(SELLER, "SELLER", Trade::received(t.po, "SO-1"), other)},
       "review covers exactly one relation, got 2"},
      {{t.buyer(t.po), record(BUYER, "BUYER", t.gr, other)}, {}, "review covers exactly one relation, got 2"},
  };
  for (const auto& c : cases) {
    try {
      matching::review(c.a, c.b);
      // Reached only when review() returns normally, so a missing exception fails the test instead
      // of passing unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_STREQ(e.kind(), "ValueError");
    }
  }
}

TEST(Review, OrderAndRepeatedKeys) {
  Trade t;
  Doc po2 = t.po;
  // This order is given later than PO-1001 in both books but has the smaller number as text, so
  // the sort decides its place and not the order of recording.
  po2.own_no = po2.originator_no = "PO-0999";
  Doc po_fixed = t.po;
  po_fixed.amount = "12000.00";
  // The later of two records of one event counts on its side.
  Report report = matching::review({t.buyer(t.po), t.buyer(po2), t.buyer(po_fixed)},
                                   {t.seller_receives(po_fixed, "SO-1"), t.seller_receives(po2, "SO-2")});
  // Three buyer records give two findings: the repeated PO-1001 collapses into one event. It is
  // AGREED at 12000.00; had the first record counted, 12500.00 would have differed from the
  // seller's amount.
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].originator_doc_no, "PO-0999");  // same step: by number as text
  EXPECT_EQ(report.findings[1].status, "AGREED");
  EXPECT_EQ(report.findings[1].originator_doc_no, "PO-1001");
}

TEST(FindingText, PaddedByCharacters) {
  Finding step{"ABSENT", "DELIVERY_NOTE", DASH, "", "no DELIVERY_NOTE exists in either book, yet INVOICE does", SELLER,
               {}};
  // The dash is one character, so eleven blanks follow it.
  EXPECT_EQ(step.text(), "ABSENT     DELIVERY_NOTE       " + DASH +
                             "            no DELIVERY_NOTE exists in either "
                             "book, yet INVOICE does owed by " +
                             SELLER);
  Finding longer{"UNILATERAL", "ORDER_CONFIRMATION", "OC-2026-000000001", "k", "d", std::nullopt, {}};
  // A number of 17 characters overflows the column of 12. It is printed whole with a single blank
  // after it, and with no owed_by there is no "owed by" ending.
  EXPECT_EQ(longer.text(), "UNILATERAL ORDER_CONFIRMATION  OC-2026-000000001 d");
  // Three characters in four bytes, padded to five characters, so two blanks are added. The
  // literal is split because a hex escape takes in every hex digit that follows, and "ab" would
  // otherwise be read as part of it.
  EXPECT_EQ(matching::pad_right("\xc5\xbe"
                                "ab",
                                5),
            "\xc5\xbe"
            "ab  ");

  Report report{relation(), {step, longer}};
  // Both findings are counted as events but only the ABSENT one as disputed. Each finding's own
  // text is reused, indented by two blanks.
  EXPECT_EQ(report.text(), "relation " + relation().substr(0, 16) + "\xe2\x80\xa6 " + DASH +
                               " 2 events, 1 disputed\n  " + step.text() + "\n  " + longer.text());
  EXPECT_EQ(report.disagreements().size(), 1u);
  EXPECT_FALSE(report.agreed());
  for (auto [status, disputed] : std::vector<std::pair<const char*, bool>>{
           {"AGREED", false}, {"UNILATERAL", false}, {"DIFFERS", true}, {"ABSENT", true}, {"SHORTFALL", true}}) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the commas inside them.
    EXPECT_EQ((Finding{status, "", "", "", "", std::nullopt, {}}.is_disagreement()), disputed) << status;
  }
}

// ---------------------------------------------------------------------------
// Cross-vendor pairing: each company's own ERP export, through its own
// adapter, completed the way the edge completes a draft.

const char* const LEGACY = "LEGACY-AS400";

// Builds the adapter from two maps: canonical field to native field, and native document type to
// kind. The document number has two candidate fields, and legacy_document() fills only the second,
// so reading it depends on passing over a blank BELEGNR.
adapters::ErpAdapter legacy_adapter() {
  return adapters::generic_adapter(
      LEGACY,
      j(R"({"company_code": "FIRMA", "document_no": ["BELEGNR", "AUFNR"], "doc_date": "DATUM", "doc_type": "BELART",
            "fiscal_year": "JAHR", "amount": "BETRAG_CENT", "currency": "WKZ", "lines": "POS",
            "line_sku": "ARTNR", "line_quantity": "STK", "line_unit": "ME"})"),
      j(R"({"B1": "PURCHASE_ORDER", "A1": "ORDER_CONFIRMATION", "L1": "DELIVERY_NOTE", "W1": "GOODS_RECEIPT",
            "R1": "INVOICE", "Z1": "PAYMENT"})"));
}

// The legacy system exports whole-number cents, YYYYMMDD dates and integer
// quantities; the others write the canonical strings.
Json legacy_document(const std::string& kind, const testbed::NativeFacts& f) {
  // The reverse of the type map in legacy_adapter(), so the two must change together. A kind
  // without an entry, such as CONTRACT, makes at() throw.
  static const std::map<std::string, std::string> codes = {{"PURCHASE_ORDER", "B1"}, {"ORDER_CONFIRMATION", "A1"},
                                                           {"DELIVERY_NOTE", "L1"},  {"GOODS_RECEIPT", "W1"},
                                                           {"INVOICE", "R1"},        {"PAYMENT", "Z1"}};
  // Cuts out year, month and day by position: "2026-07-01" becomes "20260701" and is then stored
  // as the number 20260701.
  std::string date = f.doc_date.substr(0, 4) + f.doc_date.substr(5, 2) + f.doc_date.substr(8, 2);
  Json doc = {{"FIRMA", f.company_code},
              {"BELEGNR", ""},
              {"AUFNR", f.document_no},
              {"DATUM", std::stoll(date)},
              {"BELART", codes.at(kind)}};
  if (f.amount && f.currency) {
    std::string cents = *f.amount;
    // Dropping the point turns "12500.00" into "1250000", that is 1250000 cents. This needs a
    // point and exactly two decimals: "12500.0" would yield a tenth of the cents, and with no
    // point erase() throws.
    cents.erase(cents.find('.'), 1);
    doc["BETRAG_CENT"] = std::stoll(cents);
    doc["WKZ"] = *f.currency;
  }
  for (const auto& l : f.lines) {
    // The first push_back on the missing key turns a null into an array, so a document without
    // lines has no POS key at all. Quantities must be whole numbers, as stoll stops at a decimal
    // point and would read "1.5" as 1.
    doc["POS"].push_back({{"ARTNR", l.sku}, {"STK", std::stoll(l.quantity)}, {"ME", l.unit}});
  }
  return doc;
}

// The adapter is held as a factory, so listing the systems builds none of them; a test builds the
// ones it needs by calling it.
struct System {
  std::string name;
  std::string company;
  std::function<adapters::ErpAdapter()> adapter;
};

// The name does double duty: native() chooses the document builder by it, and the pairing test
// expects it back as the system in own_doc_ref. A new entry therefore needs a name that its
// adapter also writes.
std::vector<System> systems() {
  return {
      {"SAP-S4HANA", "1010", [] { return adapters::adapter_for("SAP-S4HANA"); }},
      {"MS-DYNAMICS-365-FO", "usmf", [] { return adapters::adapter_for("MS-DYNAMICS-365-FO"); }},
      {"ORACLE-FUSION", "204", [] { return adapters::adapter_for("ORACLE-FUSION"); }},
      {LEGACY, "LEG1", [] { return legacy_adapter(); }},
      {"DUZI-ZOVOZO", "acme", [] { return adapters::builtin_generic_adapter("DUZI-ZOVOZO"); }},
  };
}

Json native(const System& system, const std::string& kind, const testbed::NativeFacts& facts) {
  return system.name == LEGACY ? legacy_document(kind, facts) : testbed::native_document(system.name, kind, facts);
}

// One event seen from both sides. Which of the two numbers becomes the shared one is not stored
// here but decided in complete() from the kind.
struct Step {
  std::string kind;
  std::string buyer_no;   // the buyer's own document number
  std::string seller_no;  // the seller's own document number
  std::string date;
  // Empty for documents without money. The tests derive the currency from it, so both are present
  // or both are absent.
  std::optional<std::string> amount;
  bool lines;
};

// Who writes each step decides whose number pairs the two records.
const std::vector<Step> STEPS = {
    {"PURCHASE_ORDER", "PO-1001", "SO-8001", "2026-07-01", "12500.00", true},
    {"ORDER_CONFIRMATION", "OCR-1", "OC-9001", "2026-07-02", "12500.00", false},
    {"DELIVERY_NOTE", "IBD-2001", "DN-5001", "2026-07-10", std::nullopt, true},
    {"GOODS_RECEIPT", "GR-3001", "GRN-8002", "2026-07-11", std::nullopt, true},
    {"INVOICE", "VI-4001", "INV-7001", "2026-07-12", "12500.00", false},
    {"PAYMENT", "PAY-6001", "RC-8003", "2026-07-30", "12500.00", false},
};

// What the edge adds to a draft: who trades with whom, and the originator's
// number when this company did not write the document.
Json complete(Json draft, const std::string& member, const std::string& role, const Step& step) {
  const std::string originator(grammar::originator(step.kind));
  // Both sides get the same number whichever book is being filled. For the invoice, written by the
  // seller, that is INV-7001 even in the buyer's record, whose own VI-4001 stays in own_doc_ref.
  draft["originator_doc_no"] = originator == "BUYER" ? step.buyer_no : step.seller_no;
  draft["record_schema"] = std::string(grammar::RECORD_SCHEMA);
  draft["member_id"] = member;
  draft["role"] = role;
  draft["counterparty_id"] = member == BUYER ? SELLER : BUYER;
  draft["relation_ref"] = relation();
  if (step.kind == "PAYMENT") {
    // Must equal the seller's number of the INVOICE step in STEPS, the number under which both
    // books know that invoice.
    draft["settles_originator_doc_no"] = "INV-7001";
  }
  return grammar::validate(draft);
}

TEST(CrossVendorPairing, EverySystemPairAgreesOnEveryEvent) {
  // Five systems on each side give 25 pairings, including each system with itself, and each runs
  // all six steps.
  for (const auto& buyer_system : systems()) {
    for (const auto& seller_system : systems()) {
      // Adds the pairing to the message of any failure inside this scope; without it a failed step
      // would not say which two systems were involved.
      SCOPED_TRACE("buyer on " + buyer_system.name + ", seller on " + seller_system.name);
      auto buyer_adapter = buyer_system.adapter();
      auto seller_adapter = seller_system.adapter();
      std::vector<Json> buyer_book, seller_book;
      for (const auto& step : STEPS) {
        std::vector<testbed::NativeLine> lines;
        if (step.lines) {
          lines = {{"SKU-1", "100", "EA"}, {"SKU-2", "25", "KG"}};
        }
        // Captures the step and its lines by reference and is used only within the same iteration.
        // Both sides get the same facts apart from company and own number, so a disagreement could
        // come only from how an adapter reads its native form.
        auto facts = [&](const System& s, const std::string& own_no) {
          return testbed::NativeFacts{
              s.company, own_no, step.date, step.amount, step.amount ? std::optional<std::string>("EUR") : std::nullopt,
              lines};
        };
        buyer_book.push_back(
            complete(buyer_adapter.to_draft(native(buyer_system, step.kind, facts(buyer_system, step.buyer_no))), BUYER,
                     "BUYER", step));
        seller_book.push_back(
            complete(seller_adapter.to_draft(native(seller_system, step.kind, facts(seller_system, step.seller_no))),
                     SELLER, "SELLER", step));
        // Two records, two books: different records, one event key.
        EXPECT_EQ(grammar::event_key_of(buyer_book.back()), grammar::event_key_of(seller_book.back())) << step.kind;
        // The records name different members, roles and own documents, so equal hashes would mean
        // that one side's data had ended up in both books.
        EXPECT_NE(grammar::record_hash(buyer_book.back()), grammar::record_hash(seller_book.back())) << step.kind;
        EXPECT_EQ(buyer_book.back()["own_doc_ref"]["system"], buyer_system.name);
        EXPECT_EQ(seller_book.back()["own_doc_ref"]["system"], seller_system.name);
      }
      Report report = matching::review(buyer_book, seller_book);
      EXPECT_TRUE(report.agreed()) << report.text();
      // One finding per step and no more: no step reported missing and no shortfall. The contract
      // is in neither book and is not asked for.
      EXPECT_EQ(report.findings.size(), STEPS.size()) << report.text();
      for (const auto& f : report.findings) {
        EXPECT_EQ(f.status, "AGREED") << f.text();
      }
    }
  }
}

TEST(CrossVendorPairing, ADisagreementAcrossVendorsIsFound) {
  // SAP buyer, Oracle seller: the goods receipt books fewer units than the
  // delivery note, and the invoice amounts differ.
  auto sap = adapters::adapter_for("SAP-S4HANA");
  auto oracle = adapters::adapter_for("ORACLE-FUSION");
  std::vector<Json> buyer_book, seller_book;
  for (const auto& step : STEPS) {
    std::vector<testbed::NativeLine> sent = {{"SKU-1", "100", "EA"}};
    // Only the buyer's goods receipt books 80. Its delivery note still says 100, so the note
    // itself agrees across the two books.
    std::vector<testbed::NativeLine> got =
        step.kind == "GOODS_RECEIPT" ? std::vector<testbed::NativeLine>{{"SKU-1", "80", "EA"}} : sent;
    std::optional<std::string> currency = step.amount ? std::optional<std::string>("EUR") : std::nullopt;
    // The payment keeps 12500.00 on both sides, so the lower amount touches the invoice alone.
    std::optional<std::string> buyer_amount =
        step.kind == "INVOICE" ? std::optional<std::string>("12000.00") : step.amount;
    testbed::NativeFacts buyer{"1010",       step.buyer_no, step.date,
                               buyer_amount, currency,      step.lines ? got : std::vector<testbed::NativeLine>{}};
    testbed::NativeFacts seller{"204",       step.seller_no, step.date,
                                step.amount, currency,       step.lines ? sent : std::vector<testbed::NativeLine>{}};
    buyer_book.push_back(
        complete(sap.to_draft(testbed::native_document("SAP-S4HANA", step.kind, buyer)), BUYER, "BUYER", step));
    seller_book.push_back(complete(oracle.to_draft(testbed::native_document("ORACLE-FUSION", step.kind, seller)),
                                   SELLER, "SELLER", step));
  }
  Report report = matching::review(buyer_book, seller_book);
  EXPECT_EQ(find(report, "DIFFERS", "GOODS_RECEIPT").fields, (std::vector<std::string>{"lines"}));
  EXPECT_EQ(find(report, "DIFFERS", "INVOICE").fields, (std::vector<std::string>{"amount"}));
  // The buyer's receipt of 80 is what is held against the note's 100, even though the seller's
  // copy of that receipt says 100.
  EXPECT_EQ(find(report, "SHORTFALL", "GOODS_RECEIPT").detail,
            "against delivery note DN-5001 " + DASH + " SKU-1: sent 100, received 80");
  // The goods receipt counts twice, once for differing between the books and once for falling
  // short of the note; the invoice makes three.
  EXPECT_EQ(report.disagreements().size(), 3u);
}

}  // namespace
}  // namespace zeledge
