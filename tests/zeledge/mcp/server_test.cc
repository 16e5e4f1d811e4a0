// The tool surface over real edges: a buyer and a seller trading through
// their own books, read the way an MCP host reads them.
#include "zeledge/mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/testbed.h"

namespace zeledge {
namespace mcp {
namespace {

// Both ids are registered by network(), and each relation opened in this file runs between these
// two members.
const std::string BUYER = "urn:zeledge:member:buyer";
const std::string SELLER = "urn:zeledge:member:seller";
// One ERP kind is used in three places that have to agree: native() builds documents in its
// format, network() registers both members with it, and edge_of() picks its adapter. Changing one
// of them alone would leave an edge reading documents its adapter was not chosen for.
const std::string SAP = "SAP-S4HANA";

using testsupport::TempDir;

// Company code and date are fixed, so two documents differ only by kind, number, amount and lines.
// Contracts and delivery notes pass nullopt as the amount; invoices and orders pass the figure as
// text, such as "1250.00".
Json native(const std::string& kind, const std::string& number, std::optional<std::string> amount,
            std::vector<testbed::NativeLine> lines = {}) {
  testbed::NativeFacts f;
  f.company_code = "C001";
  f.document_no = number;
  f.doc_date = "2026-07-20";
  // Amount and currency are set together or not at all. The Records test depends on this: an
  // invoice must list both as withheld, while a contract must list neither.
  if (amount) {
    f.amount = amount;
    f.currency = "EUR";
  }
  f.lines = std::move(lines);
  return testbed::native_document(SAP, kind, f);
}

// Each call builds a new registry, so two edges share no registry object. What one edge learns of
// the other's book is what a test hands across, as the Review tests do with records().
std::shared_ptr<MemberRegistry> network() {
  auto r = std::make_shared<MemberRegistry>();
  r->register_member(Member(BUYER, "Buyer", "HR", SAP));
  r->register_member(Member(SELLER, "Seller", "HR", SAP));
  return r;
}

// The edge gets a registry and an adapter of its own. Tests that need a book on disk pass a
// book_path in the options; the others leave the options at their defaults.
std::unique_ptr<ZELedge> edge_of(const std::string& member, EdgeOptions o = {}) {
  return std::make_unique<ZELedge>(member, network(),
                                   std::make_shared<adapters::ErpAdapter>(adapters::adapter_for(SAP)), std::move(o));
}

// Gives a record the number the other side uses for the same document. The buyer's delivery note
// is WE-5 in its own ERP but LF-1 at the seller, so it is recorded with from("LF-1").
RecordOptions from(const std::string& number) {
  RecordOptions o;
  o.originator_doc_no = number;
  return o;
}

// Seller's side of a trade under contract HS-1: contract, delivery of 100,
// invoice. The buyer records the contract, the delivery note and the
// invoice with another amount.
struct Trade {
  // The edges must stay declared above b and s: members are initialised in declaration order, and
  // both relations are opened through these pointers.
  std::unique_ptr<ZELedge> buyer = edge_of(BUYER);
  std::unique_ptr<ZELedge> seller = edge_of(SELLER);
  // Each side names the other as counterparty and takes the opposite role under the same contract.
  // Both must arrive at the same ref, because the Review test looks up the seller's records under
  // b.ref.
  Relation b = buyer->open_relation("HS-1", SELLER, "BUYER");
  Relation s = seller->open_relation("HS-1", BUYER, "SELLER");
  // Kept in recording order: 0 is the contract, 1 the delivery note, 2 the invoice. Tests use
  // these indexes for event keys and hashes and expect the rows of edge_records in the same order,
  // so inserting a record earlier would shift them.
  std::vector<Entry> buyer_entries;

  // Nothing is sealed here. The Call test asserts that no snapshot exists after its failing calls,
  // and the Disclose test needs the unsealed state to see the refusal before it seals.
  Trade() {
    buyer_entries.push_back(buyer->record(native("CONTRACT", "HS-1", std::nullopt), b));
    buyer_entries.push_back(
        buyer->record(native("DELIVERY_NOTE", "WE-5", std::nullopt, {{"SKU-1", "100", "EA"}}), b, from("LF-1")));
    // The planted disagreement: the buyer books RE-1 at 1250.00, the seller at 1300.00. Contract
    // and delivery carry the same facts on both sides, so a DIFFERS finding must point at this
    // entry.
    buyer_entries.push_back(buyer->record(native("INVOICE", "RE-1", "1250.00"), b, from("RE-1")));
    seller->record(native("CONTRACT", "HS-1", std::nullopt), s);
    seller->record(native("DELIVERY_NOTE", "LF-1", std::nullopt, {{"SKU-1", "100", "EA"}}), s);
    seller->record(native("INVOICE", "RE-1", "1300.00"), s);
  }
};

// A string is returned bare and other content is dumped, so callers compare plain text without
// JSON quotes. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value; after a wrong flag the test therefore goes on.
std::string error_text(const Json& result) {
  EXPECT_TRUE(result["isError"].get<bool>()) << dumps(result);
  return result["content"].is_string() ? result["content"].get<std::string>() : dumps(result["content"]);
}

// The reference points into the argument. When the argument is a temporary result, copy the value
// in the same statement, as `Json s = content(...)` does; a reference kept beyond it would dangle.
const Json& content(const Json& result) {
  EXPECT_FALSE(result["isError"].get<bool>()) << dumps(result);
  return result["content"];
}

TEST(Manifest, FiveToolsInOrderWithTheirPublishedDescriptions) {
  Trade t;
  EdgeMCPServer server(*t.buyer);
  Json tools = server.tool_manifest();
  // This must be an ASSERT: the loop below indexes published by tool position, and a sixth tool
  // would read past its end.
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  // Each description is sent to hosts exactly as published, byte for byte.
  const std::vector<std::string> published = {
      "Book height, sealed periods, and this member's id. The cheapest question: is this edge alive and how much "
      "has it recorded.",
      "Open relations: counterparty, role, contract reference. Structure only \xe2\x80\x94 no amounts, no documents.",
      "This member's own records, optionally for one relation. The exact figure, currency, line SKUs and "
      "quantities, and the internal ERP document reference are WITHHELD and named in a `withheld` field so nothing "
      "is hidden about what is hidden. For content plus proof, that is a disclosure decision \xe2\x80\x94 see "
      "edge_disclose.",
      "THE L0 TOOL. Compare this member's records against the counterparty's for one relation and return the "
      "report: AGREED, DIFFERS (with the differing fields named), SHORTFALL, ABSENT, UNILATERAL (not a fault). "
      "Computed offline \xe2\x80\x94 no clock, no session. This is what lets two parties settle it themselves.",
      "DISCLOSURE, not a read: hands over ONE record with the proof it was in a sealed snapshot (record, "
      "record_hash, snapshot, path), so the recipient re-derives the root themselves. This one DOES carry content "
      "\xe2\x80\x94 that is what selective disclosure is for.",
  };
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& tool = tools[i];
    names.push_back(tool["name"].get<std::string>());
    EXPECT_EQ(tool["description"].get<std::string>(), published[i]) << tool["name"];
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
  }
  // The same text is returned in the note field of a disclosure result, so it is pinned here apart
  // from the tool's description.
  EXPECT_EQ(
      std::string(DISCLOSE_NOTE),
      "A disclosure is a DELIBERATE hand-over of one document with its proof. Unlike edge_records this does "
      "carry content \xe2\x80\x94 that is what it is for \xe2\x80\x94 so calling it is a disclosure decision, not a "
      "read.");
  EXPECT_EQ(names, (std::vector<std::string>{"edge_status", "edge_relations", "edge_records", "edge_review",
                                             "edge_disclose"}));
  // Comparing the dumped text also fixes key order and the spacing after commas and colons, which
  // a comparison of single fields would miss.
  EXPECT_EQ(dumps(tools[0]["inputSchema"]), "{\"type\": \"object\", \"properties\": {}}");
  EXPECT_EQ(dumps(tools[2]["inputSchema"]),
            "{\"type\": \"object\", \"properties\": {\"relation_ref\": {\"type\": \"string\", \"description\": "
            "\"optional; omit for all\"}}}");
  EXPECT_EQ(
      dumps(tools[3]["inputSchema"]),
      "{\"type\": \"object\", \"properties\": {\"relation_ref\": {\"type\": \"string\"}, \"counterparty_records\": "
      "{\"type\": \"array\", \"items\": {\"type\": \"object\"}}}, \"required\": [\"relation_ref\", "
      "\"counterparty_records\"]}");
  EXPECT_EQ(dumps(tools[4]["inputSchema"]),
            "{\"type\": \"object\", \"properties\": {\"event_key\": {\"type\": \"string\"}}, \"required\": "
            "[\"event_key\"]}");

  // The returned manifest belongs to the caller. After renaming the first tool and erasing the
  // second in it, a fresh request must still begin with edge_status and list five tools.
  tools[0]["name"] = "changed";
  tools.erase(1);
  EXPECT_EQ(server.tool_manifest()[0]["name"], "edge_status");
  EXPECT_EQ(server.list_tools().size(), 5u);
}

TEST(Call, UnknownToolsAndBadArgumentsAreErrorResults) {
  Trade t;
  EdgeMCPServer server(*t.buyer);
  // The text is compared whole, so it also fixes which fault is reported and how. JSON types are
  // named list, dict, str, int, bool and NoneType, and several missing arguments share one
  // message. Null is a TypeError for event_key, which is required, whereas edge_records accepts it
  // for its optional relation_ref.
  struct Case {
    std::string tool;
    Json arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"edge_seal", Json::object(), "unknown tool: edge_seal"},
      {"demo_counterparty_records", Json::object(), "unknown tool: demo_counterparty_records"},
      {"", Json::object(), "unknown tool: "},
      {"edge_status", Json{{"verbose", true}}, "TypeError: edge_status does not take the argument 'verbose'"},
      {"edge_relations", Json{{"relation_ref", "x"}},
       "TypeError: edge_relations does not take the argument 'relation_ref'"},
      {"edge_status", Json::array({1}), "TypeError: arguments must be an object, got list"},
      {"edge_records", Json{{"relation_ref", 5}}, "TypeError: relation_ref must be a string, got int"},
      {"edge_records", Json{{"relation_ref", Json::array()}}, "TypeError: relation_ref must be a string, got list"},
      {"edge_records", Json{{"relation_ref", false}}, "TypeError: relation_ref must be a string, got bool"},
      {"edge_review", Json::object(),
       "TypeError: edge_review needs the arguments 'relation_ref', 'counterparty_records'"},
      {"edge_review", Json{{"relation_ref", "x"}}, "TypeError: edge_review needs the argument 'counterparty_records'"},
      {"edge_review", Json{{"relation_ref", 1}, {"counterparty_records", Json::array()}},
       "TypeError: relation_ref must be a string, got int"},
      {"edge_review", Json{{"relation_ref", "x"}, {"counterparty_records", Json::object()}},
       "TypeError: counterparty_records must be a list, got dict"},
      {"edge_review", Json{{"relation_ref", "x"}, {"counterparty_records", Json::array({"a"})}},
       "TypeError: counterparty_records[0] must be an object, got str"},
      {"edge_review", Json{{"relation_ref", "nope"}, {"counterparty_records", Json::array()}},
       "NotFoundError: no records under relation 'nope' on this edge"},
      {"edge_disclose", Json::object(), "TypeError: edge_disclose needs the argument 'event_key'"},
      {"edge_disclose", Json{{"event_key", nullptr}}, "TypeError: event_key must be a string, got NoneType"},
  };
  // Taken before the first case, so the comparison after the loop covers all the failing calls
  // together.
  const std::int64_t height = t.buyer->book().height();
  for (const auto& c : cases) {
    Json r = server.call(c.tool, c.arguments);
    EXPECT_EQ(error_text(r), c.text) << c.tool << " " << dumps(c.arguments);
    // The two keys are content and isError; an error result carries no further field.
    EXPECT_EQ(r.size(), 2u);
  }
  EXPECT_EQ(t.buyer->book().height(), height);  // a failing call changes nothing
  EXPECT_TRUE(t.buyer->sealed().empty());
}

TEST(Status, ReportsHeightPeriodsAndTheChainCheck) {
  TempDir dir;
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  o.spool = true;  // the chain check then reads the file itself
  auto edge = edge_of(SELLER, o);
  Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
  // The server is built while the book is still empty. It reads the edge again on each call, so
  // the records and seals added below show up without a new server.
  EdgeMCPServer server(*edge);

  // An empty book counts as intact: height 0 and no periods, but verifies is true.
  Json empty = content(server.call("edge_status"));
  EXPECT_EQ(dumps(empty),
            "{\"member_id\": \"" + SELLER + "\", \"book_height\": 0, \"sealed_periods\": [], \"verifies\": true}");

  edge->record(native("INVOICE", "RE-1", "100.00"), rel);
  edge->seal("2026-07");
  edge->record(native("INVOICE", "RE-2", "200.00"), rel);
  edge->seal("2026-07");  // repeats are reported as they are
  // This record stays unsealed. The height counts it and the period list does not, which gives 3
  // records against 2 periods.
  edge->record(native("INVOICE", "RE-3", "300.00"), rel);
  Json s = content(server.call("edge_status", Json::object()));
  EXPECT_EQ(s["book_height"], 3);
  EXPECT_EQ(s["sealed_periods"], Json::array({"2026-07", "2026-07"}));
  EXPECT_EQ(s["verifies"], true);
  EXPECT_EQ(content(server.call("edge_status", Json())), s);  // null arguments are no arguments

  // Edit one figure in the middle of the file, keeping every line's length.
  std::string text = platform::read_file(dir.file("book.jsonl"));
  // The search text includes the quotes, so `at` is the opening quote and `at + 1` the first
  // digit: 200.00 becomes 900.00. The assertion guards the write, since npos would index far
  // outside the string.
  std::size_t at = text.find("\"200.00\"");
  ASSERT_NE(at, std::string::npos);
  text[at + 1] = '9';
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next call reads the file. Binary mode writes the bytes back as they were read.
  std::ofstream(dir.file("book.jsonl"), std::ios::binary | std::ios::trunc) << text;
  // A broken chain is an answer, not a failed call: content() still expects isError to be false,
  // and the height stays at 3.
  Json broken = content(server.call("edge_status"));
  EXPECT_EQ(broken["verifies"], false);
  EXPECT_EQ(broken["book_height"], 3);
}

TEST(Relations, OnePerRelationInFirstRecordOrderWithTheLastContract) {
  auto edge = edge_of(BUYER);
  Relation r2 = edge->open_relation("HS-2", SELLER, "BUYER");
  Relation r1 = edge->open_relation("HS-1", SELLER, "BUYER");
  // The first record belongs to r2, so its row comes first, and with no contract recorded its
  // contract_no is null. For r1 the later of two contracts wins, and the purchase order after them
  // leaves that number alone.
  edge->record(native("PURCHASE_ORDER", "PO-9", "10.00"), r2);
  edge->record(native("CONTRACT", "HS-1", std::nullopt), r1);
  edge->record(native("CONTRACT", "HS-1-AMENDED", std::nullopt), r1);
  edge->record(native("PURCHASE_ORDER", "PO-1", "10.00"), r1);
  EdgeMCPServer server(*edge);
  Json rel = content(server.call("edge_relations"));
  // Four records collapse into two rows; the assertion also guards the indexing below.
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(dumps(rel[0]), "{\"relation_ref\": \"" + r2.ref + "\", \"counterparty\": \"" + SELLER +
                               "\", \"role\": \"BUYER\", \"contract_no\": null}");
  EXPECT_EQ(rel[1]["relation_ref"], r1.ref);
  EXPECT_EQ(rel[1]["contract_no"], "HS-1-AMENDED");
  // Both purchase orders carry 10.00, so one hit anywhere in the dump would mean that an amount
  // got through.
  EXPECT_EQ(dumps(rel).find("10.00"), std::string::npos);
}

TEST(Records, FiguresAreWithheldAndNamed) {
  Trade t;
  EdgeMCPServer server(*t.buyer);
  Json all = content(server.call("edge_records"));
  ASSERT_EQ(all.size(), 3u);

  const Json& contract = all[0];
  // The withheld list names fields the record really holds. A contract has no amount and no lines,
  // so just the document reference is listed and no line_count is added.
  EXPECT_EQ(contract["withheld"], Json::array({"own_doc_ref"}));
  EXPECT_FALSE(contract.contains("line_count"));

  const Json& note = all[1];
  EXPECT_EQ(note["withheld"], Json::array({"own_doc_ref", "lines"}));
  // The count of lines, not the quantity: one SKU line of 100 EA gives 1.
  EXPECT_EQ(note["line_count"], 1);
  EXPECT_FALSE(note.contains("lines"));

  const Json& invoice = all[2];
  EXPECT_EQ(invoice["withheld"], Json::array({"amount", "currency", "own_doc_ref"}));
  for (const char* hidden : {"amount", "currency", "own_doc_ref", "lines"}) {
    EXPECT_FALSE(invoice.contains(hidden)) << hidden;
  }
  // The basis says how the figure is meant without giving it away, so it stays readable.
  EXPECT_EQ(invoice["amount_basis"], "GROSS");
  // Everything else keeps its value and order; line_count and withheld last.
  std::vector<std::string> keys;
  for (const auto& [k, v] : note.items()) {
    keys.push_back(k);
  }
  std::vector<std::string> expected;
  // The expected keys are built by walking the stored record and leaving out the two hidden
  // fields. Because the key lists are compared as vectors, a field that is moved, dropped or added
  // fails the test, not just a changed value.
  for (const auto& [k, v] : t.buyer_entries[1].record->items()) {
    if (k != "own_doc_ref" && k != "lines") {
      expected.push_back(k);
      EXPECT_EQ(note[k], v) << k;
    }
  }
  expected.push_back("line_count");
  expected.push_back("withheld");
  EXPECT_EQ(keys, expected);
  // Searching the dump of the whole reply catches a figure or SKU that slips out under some other
  // key.
  EXPECT_EQ(dumps(all).find("1250.00"), std::string::npos);
  EXPECT_EQ(dumps(all).find("SKU-1"), std::string::npos);

  EXPECT_EQ(content(server.call("edge_records", Json{{"relation_ref", ""}})), all);
  // Null stands for no filter, the same as leaving the argument out.
  EXPECT_EQ(content(server.call("edge_records", Json{{"relation_ref", nullptr}})), all);
  // The buyer's book holds a single relation, so filtering by it returns the same three records.
  EXPECT_EQ(content(server.call("edge_records", Json{{"relation_ref", t.b.ref}})), all);
  // A ref that no record carries gives an empty list. edge_review is stricter and answers an
  // unknown ref with a NotFoundError.
  EXPECT_EQ(content(server.call("edge_records", Json{{"relation_ref", std::string(64, '0')}})), Json::array());
}

TEST(Review, ReportsTheDisagreementsWithTheirWholeText) {
  Trade t;
  EdgeMCPServer server(*t.buyer);
  Json r = content(
      server.call("edge_review", Json{{"relation_ref", t.b.ref}, {"counterparty_records", t.seller->records()}}));
  // The edge's own report over the same records is the yardstick: the tool must pass on its text
  // and its disagreements, in the same order, without changing them.
  matching::Report report = t.buyer->review_against(t.seller->records(), t.b);
  EXPECT_EQ(r["relation_ref"], t.b.ref);
  EXPECT_EQ(r["agreed"], false);
  EXPECT_EQ(r["text"], report.text());
  EXPECT_EQ(r["not_comparable"], Json::array());
  const std::vector<matching::Finding> disputed = report.disagreements();
  // Equal sizes are asserted first because the loop indexes both lists with one counter.
  ASSERT_EQ(r["disagreements"].size(), disputed.size());
  // The loop alone would also pass with nothing disputed. The flag makes sure the invoice's
  // DIFFERS finding was really seen.
  bool saw_invoice = false;
  for (std::size_t i = 0; i < r["disagreements"].size(); ++i) {
    const Json& d = r["disagreements"][i];
    const matching::Finding& f = disputed[i];
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d["status"], f.status);
    EXPECT_EQ(d["event_key"], f.event_key);
    EXPECT_EQ(d["detail"], f.text());
    if (f.status == "DIFFERS") {
      saw_invoice = true;
      EXPECT_EQ(d["event_key"], t.buyer_entries[2].event_key);
      EXPECT_NE(d["detail"].get<std::string>().find("the two books disagree on amount"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_invoice);
  // Agreed findings show only in the text.
  EXPECT_NE(r["text"].get<std::string>().find("AGREED"), std::string::npos);

  // Agreement: both books hold the same order.
  auto buyer = edge_of(BUYER);
  auto seller = edge_of(SELLER);
  Relation b2 = buyer->open_relation("HS-2", SELLER, "BUYER");
  buyer->record(native("PURCHASE_ORDER", "PO-1", "10.00"), b2);
  seller->record(native("PURCHASE_ORDER", "PO-1", "10.00"), seller->open_relation("HS-2", BUYER, "SELLER"),
                 from("PO-1"));
  EdgeMCPServer buyer_side(*buyer);
  Json same = content(
      buyer_side.call("edge_review", Json{{"relation_ref", b2.ref}, {"counterparty_records", seller->records()}}));
  EXPECT_EQ(same["agreed"], true);
  EXPECT_EQ(same["disagreements"], Json::array());
  // The two records, one from each book, pair up into one event, hence "1 events".
  EXPECT_NE(same["text"].get<std::string>().find("1 events, 0 disputed"), std::string::npos);
}

TEST(Review, RecordsOfAnotherRelationOrMalformedOnesAreErrorResults) {
  Trade t;
  EdgeMCPServer server(*t.buyer);
  auto other = edge_of(SELLER);
  Relation o = other->open_relation("HS-OTHER", BUYER, "SELLER");
  other->record(native("INVOICE", "RE-X", "5.00"), o);
  // The refs of both sides are counted together: the buyer's records under HS-1 and the seller's
  // under HS-OTHER make 2.
  EXPECT_EQ(error_text(server.call("edge_review",
                                   Json{{"relation_ref", t.b.ref}, {"counterparty_records", other->records()}})),
            "ValueError: review covers exactly one relation, got 2");

  // Records that are no grammar records at all never escape as a crash.
  Json junk = Json::array({Json{{"relation_ref", t.b.ref}, {"doc_kind", 7}}});
  Json r = server.call("edge_review", Json{{"relation_ref", t.b.ref}, {"counterparty_records", junk}});
  EXPECT_TRUE(r["isError"].get<bool>()) << dumps(r);
  // For junk just the form is fixed, an error type and a message joined by ": ", so the wording
  // may change without breaking this test.
  EXPECT_NE(r["content"].get<std::string>().find(": "), std::string::npos);
}

TEST(Disclose, HandsOverOneSealedRecordWithItsProof) {
  Trade t;
  EdgeMCPServer server(*t.buyer);
  const std::string key = t.buyer_entries[2].event_key;
  // The invoice is in the book, but no snapshot covers it yet, and a disclosure needs one for its
  // proof.
  EXPECT_EQ(error_text(server.call("edge_disclose", Json{{"event_key", key}})),
            "NotFoundError: " + not_sealed_message(key));
  // The seal covers the three records of the trade, with the invoice as the last leaf. The path
  // length and byte count checked below follow from that position.
  t.buyer->seal("2026-07");
  Json d = content(server.call("edge_disclose", Json{{"event_key", key}}));
  EXPECT_EQ(d["event_key"], key);
  EXPECT_EQ(d["record"]["amount"], "1250.00");  // this one does carry content
  EXPECT_EQ(d["record_hash"], t.buyer_entries[2].record_hash);
  EXPECT_EQ(d["snapshot"], t.buyer->sealed()[0].body());
  EXPECT_EQ(d["verifies_here"], true);
  ASSERT_EQ(d["path"].size(), 1u);  // the last of 3 leaves is carried up, then meets the pair's node
  // A fixed 32 plus 32 for each step of the path; one step gives 64. Another record in Trade could
  // lengthen the path and change both checks.
  EXPECT_EQ(d["bytes"], 32 + 32 * 1);
  EXPECT_EQ(d["note"], DISCLOSE_NOTE);
  // The recipient rebuilds the disclosure from the result and checks it.
  Json wire = Json{
      {"record", d["record"]}, {"record_hash", d["record_hash"]}, {"snapshot", d["snapshot"]}, {"path", d["path"]}};
  // Just these four fields are passed on, with neither edge nor book, so the proof has to hold by
  // itself.
  EXPECT_TRUE(Disclosure::from_json(wire).verify());
}

// A read-only view over a book file alone: no seals, so no proofs.
class BookOnlyView : public EdgeView {
 public:
  explicit BookOnlyView(const std::string& path) : book_(SELLER, path) {}
  std::string member_id() const override { return SELLER; }
  const Book& book() const override { return book_; }
  // edge_status takes its period list from here, so over this view it shows none.
  std::vector<Snapshot> sealed() const override { return {}; }
  // Without a ref all entries match. Records are copied out in book order, so the caller may
  // change its list without touching the book.
  std::vector<Json> records(const std::optional<std::string>& ref) override {
    std::vector<Json> out;
    for (const auto& e : book_.entries()) {
      if (!ref || (*e.record)["relation_ref"] == *ref) {
        out.push_back(*e.record);
      }
    }
    return out;
  }
  // Our side is narrowed to the relation through records(); the other side's list goes to the
  // matcher as it came.
  matching::Report review_against(const std::vector<Json>& theirs, const Relation& r) override {
    return matching::review(records(r.ref), theirs);
  }
  // Throws for whatever key is asked. The server turns the exception into an error result whose
  // text is the type name followed by this message.
  Disclosure disclose(const std::string&) override {
    throw NotFoundError("a book-only view holds no sealed snapshots");
  }

 private:
  Book book_;
};

TEST(BookOnly, OnlyDisclosureFailsWithoutSeals) {
  TempDir dir;
  std::string key;
  {
    // The inner scope destroys the writing edge before the view opens the same file. The event key
    // is declared outside it so that it can still be asked for afterwards.
    EdgeOptions o;
    o.book_path = dir.file("book.jsonl");
    auto edge = edge_of(SELLER, o);
    Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
    key = edge->record(native("INVOICE", "RE-1", "10.00"), rel).event_key;
    // The period really is sealed on the edge, yet the view reports none below, because its
    // sealed() is fixed to an empty list.
    edge->seal("2026-07");
  }
  BookOnlyView view(dir.file("book.jsonl"));
  EdgeMCPServer server(view);
  Json s = content(server.call("edge_status"));
  EXPECT_EQ(s["sealed_periods"], Json::array());
  EXPECT_EQ(s["book_height"], 1);
  EXPECT_EQ(content(server.call("edge_records")).size(), 1u);
  EXPECT_EQ(content(server.call("edge_relations")).size(), 1u);
  // The key belongs to a record that edge_records does return, so the refusal comes from the
  // missing snapshots and not from an unknown event.
  EXPECT_EQ(error_text(server.call("edge_disclose", Json{{"event_key", key}})),
            "NotFoundError: a book-only view holds no sealed snapshots");
}

TEST(Concurrency, ReadersInThreadsSeeWholeAppendsWhileTheWriterWorks) {
  TempDir dir;
  EdgeOptions o;
  o.book_path = dir.file("book.jsonl");
  o.spool = true;
  auto edge = edge_of(SELLER, o);
  Relation rel = edge->open_relation("HS-1", BUYER, "SELLER");
  EdgeMCPServer server(*edge);
  // The readers count faults in an atomic, and the main thread checks the total once they have
  // ended.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // One value for each thread: a reader must never see the height go down between two of its
      // own calls.
      std::int64_t last = 0;
      while (!done.load()) {
        // The writer may append between these two calls, so their results are not compared with
        // each other. A half-written entry would show up as an error or a failed chain check,
        // since the spooled book is read from its file.
        Json s = server.call("edge_status");
        Json r = server.call("edge_records");
        if (s["isError"].get<bool>() || r["isError"].get<bool>() || !s["content"]["verifies"].get<bool>() ||
            s["content"]["book_height"].get<std::int64_t>() < last) {
          ++bad;
        }
        last = s["content"]["book_height"].get<std::int64_t>();
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    edge->record(native("INVOICE", "RE-" + std::to_string(i), "1.00"), rel);
    // True for i = 9, 19, 29 and 39, which makes the four periods counted at the end.
    if (i % 10 == 9) {
      edge->seal("p" + std::to_string(i));
    }
  }
  // Has to come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(content(server.call("edge_status"))["sealed_periods"].size(), 4u);
}

}  // namespace
}  // namespace mcp
}  // namespace zeledge
