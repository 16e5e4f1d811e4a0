/*
 * Checks how the studio core turns a bundle of sources into JSON views for a page. Tests fill a
 * StudioSources with fetch callables, paths inside a temporary folder, agents and sometimes a rail
 * edge, move it into a StudioCore, then compare the JSON its operations return. Much of the
 * checking concerns absence: a source that is not configured, one that fails and one of the wrong
 * shape each have a fixed visible result. The model tests follow one profile file and one key file
 * through saving, refusal, injected write faults and concurrent asks. The index tests compare the
 * combined page with the single operations and hold it to a time-out when an upstream hangs.
 */
#include "kavzeledge/studio_core.h"

#include "kavzeledge/rail_edge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "kavzeledge/advisor.h"
#include "kavzeledge/propagation.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using kavzeledge::Source;
using kavzeledge::StudioCore;
using kavzeledge::StudioError;
using kavzeledge::StudioSources;
using testsupport::FakeModelServer;
using testsupport::TempDir;
using zeledge::Json;

// Parses a literal that must be valid JSON: a typo in one throws here instead of passing on a
// wrong value. Fixtures holding integers wider than 64 bits go through zeledge::parse_json
// instead.
Json j(const char* text) {
  return Json::parse(text);
}

// The lambda owns its copy of the value and returns a new copy per call, so one core can fetch
// repeatedly, as the promotion test does, and no result changes the next.
Source returning(Json value) {
  return [value] { return value; };
}
// The return type must be spelled out: the body only throws, so the lambda would otherwise be
// deduced to return void and would not fit a callable that yields Json.
Source failing() {
  return []() -> Json { throw std::runtime_error("upstream down"); };
}

// Creates the parent folders first, because fixture names such as "rail/snapshots/0001.json" lie
// several levels below an empty temporary folder.
void write(const std::string& path, const std::string& text) {
  platform::make_dirs(platform::parent_dir(path));
  platform::write_atomic(path, text);
}

// An agent on the advisory base whose answer the company's model phrases
// when a profile is set: what the model endpoint receives shows which
// profile and key an answer used.
class PhrasedAdvisor : public kavzeledge::KavAdvisor {
 public:
  using KavAdvisor::ask;
  PhrasedAdvisor(std::string name, std::string description)
      : KavAdvisor(kavzeledge::desktop_context("acme")), name_(std::move(name)), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json capabilities() const override { return j(R"([{"question": "anything", "returns": "a phrased map"}])"); }
  // This override would hide the base class's other ask overloads, which is why the
  // using-declaration above brings them back. The question is also put in the facts under "topic",
  // so a test can recognise its own question in the answer.
  Json ask(const std::string& question, const Json&) override {
    // With no profile set the answer is just the facts with deterministic provenance; with one set
    // it also carries the model's text in "synthesis" and the model's name in the provenance. The
    // tests tell the two paths apart by these fields.
    return synthesize("system", question, Json{{"topic", question}});
  }

 private:
  std::string name_;
  std::string description_;
};

// Adds the catalogue interface to an ordinary advisor. The roster test relies on the contrast:
// this agent's entry lists its module, while a plain PhrasedAdvisor gets an empty "modules" array.
class CatalogueAgent : public PhrasedAdvisor, public kavzeledge::ModuleCatalogue {
 public:
  CatalogueAgent() : PhrasedAdvisor("kav", "the harness") {}
  Json modules() const override { return j(R"([{"module_id": "family-legacy"}])"); }
};

// ---- formatting --------------------------------------------------------------

TEST(StudioFormat, MicroVortanIsFormattedOnDigitTexts) {
  // The last six digits are the fraction, with trailing zeros dropped and the whole part grouped
  // in threes. "1234567890" splits into 1234 and 567890 and shows as 1,234.56789; "500" is padded
  // to 0.000500 and shows as 0.0005. Leading zeros are accepted, but a sign, a space, a point, a
  // letter or an empty text gives the dash.
  struct Case {
    const char* digits;
    const char* shown;
  } cases[] = {
      {"1234567890", "1,234.56789"},
      {"2000000", "2"},
      {"500", "0.0005"},
      {"0", "0"},
      {"000001000000", "1"},
      {"1", "0.000001"},
      {"999999", "0.999999"},
      {"1000000000000", "1,000,000"},
      // Beyond any machine integer, still exact.
      {"123456789012345678901234567890", "123,456,789,012,345,678,901,234.56789"},
      {"12a4", "—"},
      {"", "—"},
      {"-500", "—"},
      {" 500", "—"},
      {"5.0", "—"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kavzeledge::micro_vortan_display(c.digits), c.shown) << c.digits;
  }
}

// Two shapes are accepted. An object must have the unit micro-VORTAN and its balance as a digit
// string, and is scaled down by a million; the same balance as a JSON number gives the dash. A
// bare integer is only grouped, never scaled, so 1234567 shows as 1,234,567 and may be negative. A
// bare string such as "1000" is refused.
TEST(StudioFormat, BalanceBadgeTexts) {
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {
      {R"({"unit": "micro-VORTAN", "balance": "1234567890"})", "1,234.56789"},
      {R"({"unit": "micro-VORTAN", "balance": "12x"})", "—"},
      {R"({"unit": "micro-VORTAN", "balance": 2000000})", "—"},
      {R"({"unit": "micro-VORTAN"})", "—"},
      {R"({"unit": "VORTAN", "balance": "5"})", "—"},
      {"1234567", "1,234,567"},
      {"-1234567", "-1,234,567"},
      {"0", "0"},
      {"999", "999"},
      {"123456789012345678901234567890", "123,456,789,012,345,678,901,234,567,890"},
      {"1.5", "—"},
      {"true", "—"},
      {R"("1000")", "—"},
      {"null", "—"},
  };
  for (const Case& c : cases) {
    // The table has a 30-digit bare integer, which the JSON library's own parser would turn into a
    // rounded double. It has to arrive here with all its digits for the grouped text to match.
    EXPECT_EQ(kavzeledge::balance_text(zeledge::parse_json(c.value)), c.shown) << c.value;
  }

  // A balance that is not configured is null, so a page can leave the badge out, while a
  // configured source that fails gives the dash. The two must stay distinct.
  EXPECT_EQ(StudioCore(StudioSources{}).balance_display(), Json());
  StudioSources down;
  down.vortan_balance = failing();
  EXPECT_EQ(StudioCore(std::move(down)).balance_display(), "—");
  StudioSources up;
  up.vortan_balance = returning(1234567);
  EXPECT_EQ(StudioCore(std::move(up)).balance_display(), "1,234,567");
}

TEST(StudioFormat, DayCountAndPromotionRotation) {
  // Day 1 is 1 January of year 1, and consecutive dates differ by one, which is what lets the
  // number serve as a rotation seed.
  EXPECT_EQ(kavzeledge::day_number(1, 1, 1), 1);
  EXPECT_EQ(kavzeledge::day_number(2026, 3, 1), 739676);
  EXPECT_EQ(kavzeledge::day_number(2026, 3, 2), 739677);

  StudioSources sources;
  sources.promo_fetch = returning(j(R"([{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}])"));
  StudioCore core(std::move(sources));
  // The list starts at index seed modulo length and wraps round. 739676 modulo 5 is 1, so the item
  // with id 2 comes first; the next day starts at id 3.
  EXPECT_EQ(core.promos(12, 739676), j(R"([{"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}, {"id": 1}])"));
  EXPECT_EQ(core.promos(12, 739677), j(R"([{"id": 3}, {"id": 4}, {"id": 5}, {"id": 1}, {"id": 2}])"));
  // Rotation happens before the cut: the first two of the rotated list are ids 2 and 3, not 1 and
  // 2. A limit therefore still lets later items have their day.
  EXPECT_EQ(core.promos(2, 739676), j(R"([{"id": 2}, {"id": 3}])"));
  // A negative seed needs a modulus that is never negative. -1 must map to index 4, the last of
  // five, whereas the C++ remainder operator gives -1, which is no valid index.
  EXPECT_EQ(core.promos(12, -1), j(R"([{"id": 5}, {"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}])"));
  // Without a seed the local date decides, the same all day.
  EXPECT_EQ(core.promos(), core.promos(12, kavzeledge::local_day_number()));

  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) {
    twenty.push_back(i);
  }
  StudioSources many;
  many.promo_fetch = returning(twenty);
  // Twenty offers against a limit of twelve: the longer list is cut to the limit, while the
  // five-item list above is returned whole and not repeated to fill it.
  EXPECT_EQ(StudioCore(std::move(many)).promos(12, 0).size(), 12u);

  // No source, a failing source, an empty list and an object in place of a list all end as an
  // empty array, so a caller can iterate without checking for null.
  for (Source source : {Source(), failing(), returning(Json::array()), returning(j(R"({"id": 1})"))}) {
    StudioSources s;
    s.promo_fetch = source;
    EXPECT_EQ(StudioCore(std::move(s)).promos(12, 3), Json::array());
  }
}

// ---- sources ----------------------------------------------------------------------

TEST(StudioSources, CourseAndGateAbsences) {
  // For the course, unlike the balance, a missing source and a failing one look the same: both are
  // null, and nothing is shown in its place.
  EXPECT_EQ(StudioCore(StudioSources{}).course(), Json());
  StudioSources down;
  down.course_fetch = failing();
  EXPECT_EQ(StudioCore(std::move(down)).course(), Json());
  StudioSources up;
  up.course_fetch = returning(j(R"({"title": "Day 1", "video_url": "https://v"})"));
  EXPECT_EQ(StudioCore(std::move(up)).course(), j(R"({"title": "Day 1", "video_url": "https://v"})"));

  // The gate view has three outcomes: null when no source is configured, an object with
  // "reachable" true when a list arrives, and one with "reachable" false otherwise.
  EXPECT_EQ(StudioCore(StudioSources{}).haldek(), Json());
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) {
    twenty.push_back(Json{{"name", "case-" + std::to_string(i)}, {"decision", "ALLOW"}});
  }
  StudioSources gate;
  gate.haldek_fetch = returning(twenty);
  Json shown = StudioCore(std::move(gate)).haldek();
  EXPECT_EQ(shown["reachable"], true);
  // The total counts the 20 received scenarios, while the rows stop at 8, in the order received,
  // so the last one shown is case-7.
  EXPECT_EQ(shown["total"], 20);
  ASSERT_EQ(shown["rows"].size(), 8u);
  EXPECT_EQ(shown["rows"][7]["name"], "case-7");
  // An object wrapping the list counts as unreachable just like an exception: only a top-level
  // array is accepted. Comparing the dumped text fixes the key order as well as the values.
  for (Source source : {failing(), returning(j(R"({"scenarios": []})"))}) {
    StudioSources s;
    s.haldek_fetch = source;
    EXPECT_EQ(StudioCore(std::move(s)).haldek().dump(), R"({"reachable":false,"rows":[],"total":0})");
  }
}

TEST(StudioSources, BookSumsAreExactDecimalsAndOddAmountsCountZero) {
  StudioSources sources;
  sources.book_fetch = returning(j(R"([
    {"counterparty": "acme", "direction": "sale", "status": "SETTLED", "amount_vortan": "9223372036854775807"},
    {"counterparty": "acme", "direction": "sale", "status": "SETTLED", "amount_vortan": "1"},
    {"counterparty": "bolt", "direction": "sale", "status": "SETTLED", "amount_vortan": "12a"},
    {"counterparty": "bolt", "direction": "sale", "status": "SETTLED", "amount_vortan": ""},
    {"counterparty": "bolt", "direction": "sale", "status": "SETTLED"},
    {"counterparty": "bolt", "direction": "sale", "status": "OPEN", "amount_vortan": "500"},
    {"counterparty": "core", "direction": "purchase", "status": "SETTLED", "amount_vortan": 40},
    {"counterparty": "core", "direction": "purchase", "status": "SETTLED", "amount_vortan": -7},
    {"counterparty": "core", "direction": "purchase", "status": "PROBLEM", "amount_vortan": "3"},
    {"counterparty": "", "direction": "sale", "status": "SETTLED", "amount_vortan": "100"},
    {"direction": "sale", "status": "PROBLEM"},
    "not a row"
  ])"));
  StudioCore core(std::move(sources));
  // Three of the twelve entries are dropped: the one with an empty counterparty, the one without a
  // counterparty and the bare string. Rows with unusable amounts stay, because only the amount
  // counts as zero, not the contract.
  EXPECT_EQ(core.book().size(), 9u);
  // Only SETTLED rows are summed. Sales are 9223372036854775807 + 1, one past the signed 64-bit
  // range, so a machine integer would overflow; "12a", the empty text and the missing amount add
  // nothing, and the OPEN 500 is left out. Purchases take the numeric 40 and count -7 as zero. The
  // single problem is the row for core, as the other PROBLEM row was dropped for lacking a
  // counterparty.
  EXPECT_EQ(core.book_summary().dump(),
            R"({"contracts":9,"sales_vortan":"9223372036854775808","purchases_vortan":"40","problems":1})");

  // Whatever the reason for having no rows, the summary keeps its full shape, with the sums as the
  // text "0" and the counts as numbers.
  for (Source source : {Source(), failing(), returning(j(R"({"rows": []})"))}) {
    StudioSources s;
    s.book_fetch = source;
    StudioCore empty(std::move(s));
    EXPECT_EQ(empty.book(), Json::array());
    EXPECT_EQ(empty.book_summary().dump(), R"({"contracts":0,"sales_vortan":"0","purchases_vortan":"0","problems":0})");
  }
}

// ---- the data directory: one table of fixtures ------------------------------------------

struct DirFixture {
  const char* name;
  // Files under the data directory (relative path → text).
  std::vector<std::pair<std::string, std::string>> files;
  // Which of rail_dir, wallet_dir, ... point into it ("-": not configured).
  bool configured = true;
  // Takes the core by const reference, so a fixture can only name an operation that is callable on
  // a const core.
  std::function<Json(const StudioCore&)> op;
  // Parsed before the comparison, so the layout of the literal does not matter, and "null" stands
  // for an operation that reports nothing configured.
  const char* expected;
};

// When configured is false the paths keep their defaults even though the fixture's files are
// written. That separates "not configured" from "configured but missing", which several operations
// answer differently. The file names must agree with those in the fixture tables.
StudioSources sources_in(const std::string& dir, bool configured) {
  StudioSources s;
  if (configured) {
    s.rail_dir = dir + "/rail";
    s.wallet_dir = dir + "/wallet";
    s.chamber_bind_path = dir + "/chamber-device-bind.json";
    s.propagation_path = dir + "/propagation.jsonl";
    s.notices_path = dir + "/steward-notices.jsonl";
  }
  return s;
}

// The files form a chain that the rows must follow. Snapshot 0001 pairs with zelf/0001.json and
// ririd/0001.json by file name; the receipt's root L1 names zelva2/L1.json; the HOUR step of that
// bundle names the hour file. Snapshot 0002 is listed first to show that rows are ordered by
// sequence and not by listing, and the torn and non-JSON files must be passed over without losing
// the others.
const std::vector<std::pair<std::string, std::string>> FULL_RAIL = {
    {"rail/snapshots/0002.json",
     R"({"snapshot": {"seq": 2, "period": "2026-03-01", "record_count": 5, "root": "r2"}})"},
    {"rail/snapshots/0001.json",
     R"({"snapshot": {"seq": 1, "period": "2026-02-28", "record_count": 3, "root": "r1"}})"},
    {"rail/snapshots/broken.json", "{not json"},
    {"rail/snapshots/notes.txt", "ignored"},
    {"rail/zelf/0001.json", R"({"edge_id": "e-1", "epoch": 4, "frame_seq": 17})"},
    {"rail/ririd/0001.json", R"({"status": "ADMITTED", "root": "L1"})"},
    {"rail/zelva2/L1.json",
     R"({"position": 7, "attestations": [{"witness_id": "w2"}, {"witness_id": "w1"}, {"witness_id": "w2"}],
         "closed_up_to": "2026-03-01T10", "eraseal": {"era": 1},
         "ladder": [{"tier": "HOUR", "record": {"period_id": "2026-03-01T10"}}]})"},
    {"rail/hour/2026-03-01T10.json", R"({"record_hash": "h-10"})"},
    // A bundle for snapshot 0002's root exists, but no RIRID receipt names
    // it: the row must not claim it.
    {"rail/zelva2/r2.json", R"({"position": 9, "attestations": [{"witness_id": "w9"}]})"},
    {"rail/verify.json", R"({"verdict": "PASS"})"},
};

// Witnesses come out sorted and without repeats: w2, w1, w2 becomes w1, w2. Row 2 shows the absent
// forms: text fields are empty, position and periods are null, and the seal is false. Its position
// must not be 9, since no receipt leads to that bundle.
const char* FULL_RAIL_ROWS = R"([
  {"seq": 1, "period": "2026-02-28", "records": 3, "root": "r1", "zelf": "edge e-1 · epoch 4 · frame 17",
   "ririd": "ADMITTED", "position": 7, "witnesses": ["w1", "w2"], "closed_up_to": "2026-03-01T10",
   "hour_period": "2026-03-01T10", "hour_unit": "h-10", "era_sealed": true},
  {"seq": 2, "period": "2026-03-01", "records": 5, "root": "r2", "zelf": "", "ririd": "", "position": null,
   "witnesses": [], "closed_up_to": null, "hour_period": null, "hour_unit": "", "era_sealed": false}
])";

// Covers both receipt layouts: "a" has its fields at the top, while "b" keeps them in a nested
// bundle with a separate binding. "c" has an empty hash, "d" is not an object and "e" is cut off,
// so these three give no row. "f" has a usable bundle but a binding of the wrong type, and must
// still be listed.
const std::vector<std::pair<std::string, std::string>> WALLET = {
    {"wallet/a.json",
     R"({"bundle_hash": "sha256:aaa111", "decision": "ALLOW", "outcome_status": "SETTLED", "actor_ref": "agent-1",
         "reference": "INV-1", "amount": "12.50", "currency": "EUR"})"},
    {"wallet/b.json",
     R"({"reference": "outer-ref", "bundle": {"bundle_hash": "x:y:bbb222", "decision": "BLOCK", "outcome_status": "REFUSED",
         "actor_ref": "agent-2", "amount": 3, "currency": "VORTAN"},
         "binding": {"position": 12, "batch_root": "br", "witness_ids": ["w3", "w1", 5], "confirmed": true}})"},
    {"wallet/c.json", R"({"bundle_hash": "", "decision": "ALLOW"})"},
    {"wallet/d.json", R"(["not", "an", "object"])"},
    {"wallet/e.json", "{torn"},
    {"wallet/f.json", R"({"bundle": {"bundle_hash": "fff", "decision": "ALLOW"}, "binding": "not an object"})"},
};

// Hashes are shown without their prefix, up to the last colon: "x:y:bbb222" becomes bbb222. For
// "b" the reference comes from the outer object because the bundle has none, and the numeric
// witness 5 becomes the text "5" and sorts before w1. The amount keeps its JSON type, text in "a"
// and a number in "b". Without a usable binding the state is LOCAL.
const char* WALLET_ROWS = R"([
  {"file": "a", "bundle_hash": "aaa111", "decision": "ALLOW", "outcome": "SETTLED", "actor": "agent-1",
   "reference": "INV-1", "amount": "12.50", "currency": "EUR", "position": null, "batch_root": "", "witnesses": [],
   "confirmed": null, "state": "LOCAL"},
  {"file": "b", "bundle_hash": "bbb222", "decision": "BLOCK", "outcome": "REFUSED", "actor": "agent-2",
   "reference": "outer-ref", "amount": 3, "currency": "VORTAN", "position": 12, "batch_root": "br",
   "witnesses": ["5", "w1", "w3"], "confirmed": true, "state": "WITNESSED"},
  {"file": "f", "bundle_hash": "fff", "decision": "ALLOW", "outcome": "", "actor": "", "reference": "",
   "amount": null, "currency": "", "position": null, "batch_root": "", "witnesses": [], "confirmed": null,
   "state": "LOCAL"}
])";

// A line journal in which the last pending notice for an intent wins: the second i-1 line replaces
// the first. A line of another kind, a line that is not an object and the final line, which breaks
// off in mid-text, are all skipped without affecting the rest.
const char* NOTICES =
    R"({"counterparty":"acme","deadline":"","intent_id":"i-1","kind":"PENDING_DECISION","offer_ref":"o-1","sink_failures":0}
{"intent_id":"i-2","kind":"OTHER"}
{"counterparty":"bolt","deadline":"2026-03-02T00:00:00Z","intent_id":"i-2","kind":"PENDING_DECISION","offer_ref":"o-2","sink_failures":0}
[1, 2]
{"counterparty":"acme","deadline":"2026-03-03T00:00:00Z","intent_id":"i-1","kind":"PENDING_DECISION","offer_ref":"o-1b","sink_failures":1}
{"intent_id":"i-3","kind":"PENDING_DE)";

// One entry per intent: i-1 carries offer o-1b from its later line, and i-3 is missing because its
// line was torn. The entries are not in deadline order, since 3 March precedes 2 March.
const char* NOTICES_PENDING = R"([
  {"counterparty":"acme","deadline":"2026-03-03T00:00:00Z","intent_id":"i-1","kind":"PENDING_DECISION","offer_ref":"o-1b","sink_failures":1},
  {"counterparty":"bolt","deadline":"2026-03-02T00:00:00Z","intent_id":"i-2","kind":"PENDING_DECISION","offer_ref":"o-2","sink_failures":0}
])";

// The three times are chosen to give distinct intervals: signal at 10:00:00, verified at 10:00:02
// and signed at 09:59:59, hence 2.0 seconds from signal and 3.0 seconds from signature.
const char* PROPAGATION =
    R"({"at":"2026-03-01T10:00:00Z","channel":"infobip","decision_ref":"d-1","kind":"SIGNAL"}
{"at":"2026-03-01T10:00:02Z","decision_ref":"d-1","kind":"PULL_VERIFIED","member_state":"ACTIVE","signed_at":"2026-03-01T09:59:59Z","verified_by":"seam"}
)";

// Two values here tie the receipt to the seam in later tests. The member_id is the key looked up
// in the seam's state, and dec-1 is the decision that the seam's own is compared with, so changing
// either changes the expected statuses.
const char* BIND = R"({"member_id": "urn:zeledge:member:acme", "device_ref": "dev-1", "decision_ref": "dec-1",
  "edge_id": "edge-1", "state": "BOUND"})";

// This and the wrappers below give the operations one common signature, so that a table row can
// name any of them.
Json rail_of(const StudioCore& c) {
  return c.rail();
}
Json rail_summary_of(const StudioCore& c) {
  return c.rail_summary();
}
Json wallet_of(const StudioCore& c) {
  return c.wallet();
}
Json wallet_summary_of(const StudioCore& c) {
  return c.wallet_summary();
}
Json chamber_of(const StudioCore& c) {
  return c.chamber();
}
Json pending_of(const StudioCore& c) {
  return c.pending();
}
// Keeps only the decision count and the rows, as the rest of the summary is checked against the
// journal itself in another test. Null is passed through before any indexing, so that the
// unconfigured case can still be recognised.
Json propagation_rows_of(const StudioCore& c) {
  Json p = c.propagation();
  return p.is_null() ? p : Json{{"decisions", p["summary"]["decisions"]}, {"rows", p["rows"]}};
}

TEST(StudioFiles, FixtureDirectories) {
  const std::vector<std::pair<std::string, std::string>> none;
  // Puts an ordinary file where the rail folder is expected. Listing it must give an empty result,
  // as for a missing folder, and not an error.
  std::vector<std::pair<std::string, std::string>> rail_as_file = {{"rail", "a file, not a folder"}};
  // A receipt whose decision reference is empty counts as no receipt at all, although its member
  // and device are filled in.
  std::vector<std::pair<std::string, std::string>> bind_without_ref = {
      {"chamber-device-bind.json", R"({"member_id": "m", "device_ref": "dev-1", "decision_ref": ""})"}};
  // Shows the lenient side of reading a receipt: the number 42 becomes the text "42", a missing
  // state becomes BOUND, and the missing member and edge become empty texts.
  std::vector<std::pair<std::string, std::string>> bind_default_state = {
      {"chamber-device-bind.json", R"({"device_ref": "dev-1", "decision_ref": 42})"}};

  // The summaries follow from the rows above. The rail has 3 + 5 = 8 records in two snapshots, of
  // which one is witnessed, at position 7; the wallet's three usable receipts are two ALLOW and
  // one BLOCK. For the receipt path, unreadable, missing and incomplete files all give NOT_BOUND,
  // while no path and no fetch together give null.
  const DirFixture fixtures[] = {
      {"rail kit", FULL_RAIL, true, rail_of, FULL_RAIL_ROWS},
      {"rail summary", FULL_RAIL, true, rail_summary_of,
       R"({"snapshots": 2, "records": 8, "witnessed": 1, "hours": 1, "positions": [7], "verdict": "PASS"})"},
      {"rail not configured", FULL_RAIL, false, rail_of, "[]"},
      {"rail folder missing", none, true, rail_of, "[]"},
      {"rail path is a file", rail_as_file, true, rail_of, "[]"},
      {"rail summary absent", none, true, rail_summary_of,
       R"({"snapshots": 0, "records": 0, "witnessed": 0, "hours": 0, "positions": [], "verdict": null})"},
      {"wallet receipts", WALLET, true, wallet_of, WALLET_ROWS},
      {"wallet summary", WALLET, true, wallet_summary_of,
       R"({"receipts": 3, "allow": 2, "block": 1, "witnessed": 1, "positions": [12]})"},
      {"wallet not configured", WALLET, false, wallet_of, "[]"},
      {"wallet folder missing", none, true, wallet_summary_of,
       R"({"receipts": 0, "allow": 0, "block": 0, "witnessed": 0, "positions": []})"},
      {"device-bind receipt",
       {{"chamber-device-bind.json", BIND}},
       true,
       chamber_of,
       R"({"bind": {"member_id": "urn:zeledge:member:acme", "device_ref": "dev-1", "decision_ref": "dec-1",
           "edge_id": "edge-1", "state": "BOUND"}, "seam": null, "status": "BOUND"})"},
      {"device-bind receipt default state", bind_default_state, true, chamber_of,
       R"({"bind": {"member_id": "", "device_ref": "dev-1", "decision_ref": "42", "edge_id": "", "state": "BOUND"},
           "seam": null, "status": "BOUND"})"},
      {"device-bind receipt without decision", bind_without_ref, true, chamber_of,
       R"({"bind": null, "seam": null, "status": "NOT_BOUND"})"},
      {"device-bind receipt unreadable",
       {{"chamber-device-bind.json", "{"}},
       true,
       chamber_of,
       R"({"bind": null, "seam": null, "status": "NOT_BOUND"})"},
      {"device-bind receipt missing", none, true, chamber_of, R"({"bind": null, "seam": null, "status": "NOT_BOUND"})"},
      {"no receipt path, no Vudarir", {{"chamber-device-bind.json", BIND}}, false, chamber_of, "null"},
      {"propagation journal",
       {{"propagation.jsonl", PROPAGATION}},
       true,
       propagation_rows_of,
       R"({"decisions": 1, "rows": [{"decision_ref": "d-1", "channel": "infobip", "signal_at": "2026-03-01T10:00:00Z",
           "verified_at": "2026-03-01T10:00:02Z", "signed_at": "2026-03-01T09:59:59Z", "verified_by": "seam",
           "member_state": "ACTIVE", "signal_to_verified_s": 2.0, "signature_to_verified_s": 3.0,
           "state": "VERIFIED"}]})"},
      {"propagation journal missing", none, true, propagation_rows_of, R"({"decisions": 0, "rows": []})"},
      {"propagation not configured", {{"propagation.jsonl", PROPAGATION}}, false, propagation_rows_of, "null"},
      {"notices file", {{"steward-notices.jsonl", NOTICES}}, true, pending_of, NOTICES_PENDING},
      {"notices file missing", none, true, pending_of, "[]"},
      {"notices not configured", {{"steward-notices.jsonl", NOTICES}}, false, pending_of, "[]"},
  };
  for (const DirFixture& f : fixtures) {
    // Each fixture gets its own folder, so files from one row cannot satisfy or disturb the next.
    TempDir dir("studio-core");
    for (const auto& [path, text] : f.files) {
      write(dir.file(path), text);
    }
    StudioCore core(sources_in(dir.path(), f.configured));
    EXPECT_EQ(f.op(core), zeledge::parse_json(f.expected)) << f.name << "\n" << f.op(core).dump(1);
  }
}

TEST(StudioFiles, PropagationSummaryComesFromTheJournal) {
  TempDir dir("studio-core");
  // The journal writes to the same file that sources_in configures below, so the core reads what
  // the real writer produced and not a hand-written literal.
  kavzeledge::PropagationJournal journal(dir.file("propagation.jsonl"));
  journal.record_signal("d-1", "infobip", "2026-03-01T10:00:00Z");
  journal.record_verified("d-1", "2026-03-01T10:00:04Z", std::string("2026-03-01T10:00:00Z"));
  journal.record_signal("d-2", "ours", "2026-03-01T11:00:00Z");
  StudioCore core(sources_in(dir.path(), true));
  Json p = core.propagation();
  // The core must pass on the journal's own summary unchanged. d-1 has both a signal and a
  // verification and d-2 only a signal, which makes two decisions with one pending.
  EXPECT_EQ(p["summary"], kavzeledge::summary_json(journal.summary()));
  EXPECT_EQ(p["summary"]["decisions"], 2);
  EXPECT_EQ(p["summary"]["pending"], 1);
  ASSERT_EQ(p["rows"].size(), 2u);
  EXPECT_EQ(p["rows"][1]["state"], "PENDING");
}

// ---- the Vudarir view ------------------------------------------------------------------------

TEST(StudioChamber, ReceiptAndSeam) {
  // The status is built in steps: BOUND from the receipt, then the member's state if the seam
  // knows one, then SUPERSEDED if the seam names a decision other than the receipt's dec-1. A
  // state given as plain text has no decision, so it can add REVOKED but never SUPERSEDED. When
  // "state" is not an object the member count is null and not 0, since nothing could be counted.
  struct Case {
    const char* name;
    Source fetch;
    const char* seam;
    const char* status;
  } cases[] = {
      {"superseded", returning(j(R"({"ledger_verified": true, "problems": [],
          "state": {"urn:zeledge:member:acme": {"state": "SUSPENDED", "decision_ref": "dec-2"}, "other": "ACTIVE"}})")),
       R"({"reachable": true, "ledger_verified": true, "problems": 0, "members": 2, "my_state": "SUSPENDED",
           "my_decision_ref": "dec-2"})",
       "BOUND · SUSPENDED · SUPERSEDED"},
      {"same decision", returning(j(R"({"ledger_verified": false, "problems": ["p1", "p2"],
          "state": {"urn:zeledge:member:acme": {"state": "ACTIVE", "decision_ref": "dec-1"}}})")),
       R"({"reachable": true, "ledger_verified": false, "problems": 2, "members": 1, "my_state": "ACTIVE",
           "my_decision_ref": "dec-1"})",
       "BOUND · ACTIVE"},
      // A state without a decision reference is a message, not a decision.
      {"message only", returning(j(R"({"state": {"urn:zeledge:member:acme": "REVOKED"}})")),
       R"({"reachable": true, "ledger_verified": null, "problems": 0, "members": 1, "my_state": "REVOKED",
           "my_decision_ref": null})",
       "BOUND · REVOKED"},
      {"member not folded", returning(j(R"({"state": {"other": {"state": "ACTIVE", "decision_ref": "x"}}})")),
       R"({"reachable": true, "ledger_verified": null, "problems": 0, "members": 1, "my_state": null,
           "my_decision_ref": null})",
       "BOUND"},
      {"state not an object", returning(j(R"({"state": ["a"], "ledger_verified": true})")),
       R"({"reachable": true, "ledger_verified": true, "problems": 0, "members": null, "my_state": null,
           "my_decision_ref": null})",
       "BOUND"},
      {"failing", failing(), R"({"reachable": false})", "BOUND"},
      {"not an object", returning(j("[1]")), R"({"reachable": false})", "BOUND"},
  };
  for (const Case& c : cases) {
    TempDir dir("studio-core");
    write(dir.file("chamber-device-bind.json"), BIND);
    StudioSources s = sources_in(dir.path(), true);
    s.chamber_fetch = c.fetch;
    Json view = StudioCore(std::move(s)).chamber();
    EXPECT_EQ(view["seam"], zeledge::parse_json(c.seam)) << c.name;
    EXPECT_EQ(view["status"], c.status) << c.name;
    // The receipt is read from disk independently of the fetch, so it must still be shown in full
    // when the seam fails or answers with the wrong shape.
    EXPECT_EQ(view["bind"]["decision_ref"], "dec-1") << c.name;
  }

  // A seam without a receipt names no state of this member.
  StudioSources only_seam;
  // Without a receipt the core has no member id to look up, so even a seam that lists this very
  // member must leave my_state null and the status NOT_BOUND.
  only_seam.chamber_fetch = returning(j(R"({"state": {"urn:zeledge:member:acme": "ACTIVE"}})"));
  Json view = StudioCore(std::move(only_seam)).chamber();
  EXPECT_EQ(view["bind"], Json());
  EXPECT_EQ(view["seam"]["my_state"], Json());
  EXPECT_EQ(view["status"], "NOT_BOUND");
}

// ---- agents --------------------------------------------------------------------------------------

TEST(StudioAgents, RosterOrderModulesAndUnknownAgents) {
  StudioSources s;
  for (const char* name : {"zeta", "faq", "alpha", "learn-guide", "market-scout"}) {
    s.agents[name] = std::make_shared<PhrasedAdvisor>(name, std::string("about ") + name);
  }
  s.agents["kav"] = std::make_shared<CatalogueAgent>();
  StudioCore core(std::move(s));
  Json roster = core.roster();
  std::vector<std::string> names;
  for (const Json& e : roster) {
    names.push_back(e["name"]);
  }
  // Four names have a fixed place at the front: kav, market-scout, learn-guide and faq. The others
  // follow alphabetically, so alpha comes before zeta although zeta was added first.
  EXPECT_EQ(names, (std::vector<std::string>{"kav", "market-scout", "learn-guide", "faq", "alpha", "zeta"}));
  EXPECT_EQ(roster[0]["modules"], j(R"([{"module_id": "family-legacy"}])"));
  EXPECT_EQ(roster[1].dump(), R"({"name":"market-scout","description":"about market-scout",)"
                              R"("capabilities":[{"question":"anything","returns":"a phrased map"}],"modules":[]})");

  // An unknown agent is answered with a refusal object and not an exception, so callers handle one
  // shape: "answered" tells the cases apart and "why" gives the reason.
  EXPECT_EQ(core.ask("nobody", "hello?").dump(),
            R"({"answered":false,"why":"no agent named 'nobody'","agent":"nobody"})");
  Json answer = core.ask("faq", "hello");
  EXPECT_EQ(answer["answered"], true);
  EXPECT_EQ(answer["topic"], "hello");
  EXPECT_EQ(answer["provenance"], j(R"({"deterministic": true})"));
  // With no rail edge among the sources the stamp is left out entirely, which differs from the
  // NOT_RECORDED stamp given when an edge exists but fails.
  EXPECT_FALSE(answer.contains("evidence"));
  EXPECT_EQ(core.evidence_summary(), Json());
}

TEST(StudioAgents, AnswersCarryTheirEvidenceStampAndABrokenPathNeverBreaksThem) {
  TempDir dir;
  // An intake on a port nobody listens on: the action is recorded, not sent.
  platform::http::Server gone;
  int port = gone.start();
  gone.stop();
  // The profile has to be in the folder before from_dir runs, because the edge is built from it;
  // the check for a null pointer below stops the test if it was not accepted. The port is the one
  // just given up, so connections to it should be refused at once.
  platform::write_atomic(dir.file("rail-edge.json"),
                         Json{{"schema", "studio-rail-edge.v1"},
                              {"provider", "p"},
                              {"intake_url", "http://127.0.0.1:" + std::to_string(port) + "/v1/logs"},
                              {"read_host", "127.0.0.1"},
                              {"read_port", port}}
                             .dump(),
                         0600);
  StudioSources s;
  s.agents["faq"] = std::make_shared<PhrasedAdvisor>("faq", "about faq");
  s.rail_edge = kavzeledge::RailEdge::from_dir(dir.path(), "urn:zeledge:member:a");
  ASSERT_NE(s.rail_edge, nullptr);
  // Keeps a second owner of the edge, because the sources are moved into the core on the next line
  // and the test still has to compare stamps with the edge's own records.
  auto rail = s.rail_edge;
  StudioCore core(std::move(s));

  Json answer = core.ask("faq", "hello");
  ASSERT_TRUE(answer.contains("evidence"));
  const Json& stamp = answer["evidence"];
  EXPECT_EQ(stamp["state"], "RECORDED");
  EXPECT_EQ(stamp["local_seq"], 1);
  ASSERT_TRUE(stamp["commitment"].is_string());
  Json actions = rail->actions();
  ASSERT_EQ(actions.size(), 1u);
  // The stamp in the answer and the recorded action must carry the same commitment; otherwise an
  // answer could not be matched to its record.
  EXPECT_EQ(actions[0]["commitment"], stamp["commitment"]);
  EXPECT_EQ(core.ask("nobody", "hello?")["evidence"]["local_seq"], 2) << "a refusal is an answer too";
  EXPECT_EQ(core.evidence_summary(), rail->summary());

  // A complete line that is not JSON in the archive: every record fails, and
  // the answer still comes, stamped NOT_RECORDED with the failure.
  std::string archive = rail->folder() + "/actions.jsonl";
  ASSERT_TRUE(platform::file_exists(archive));
  platform::write_atomic(archive, platform::read_file(archive) + "{not json\n", 0600);
  // A second edge and core are opened on the same folder, so that the failure comes from the
  // damaged archive on disk and not from anything the first pair held in memory.
  StudioSources again;
  again.agents["faq"] = std::make_shared<PhrasedAdvisor>("faq", "about faq");
  again.rail_edge = kavzeledge::RailEdge::from_dir(dir.path(), "urn:zeledge:member:a");
  StudioCore broken(std::move(again));
  Json kept = broken.ask("faq", "hello");
  EXPECT_EQ(kept["answered"], true);
  EXPECT_EQ(kept["evidence"]["state"], "NOT_RECORDED");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // without depending on the rest of the message. The same idiom is used for the model errors
  // below.
  EXPECT_EQ(kept["evidence"]["error"].get<std::string>().rfind("RailEdgeError: ", 0), 0u) << kept["evidence"];
  EXPECT_EQ(broken.index_data()["evidence_summary"], Json()) << "the index shows no evidence section";
}

// ---- the model ------------------------------------------------------------------------------------

struct ModelFiles {
  // An empty optional means the file does not exist, which must stay distinct from a file that
  // exists with an erased key. The comparison below therefore notices a file that was created,
  // removed or changed.
  std::optional<std::string> profile;
  std::optional<std::string> key;
  bool operator==(const ModelFiles&) const = default;
};

ModelFiles files_in(const TempDir& dir) {
  return {platform::read_file_if_exists(dir.file("model-profile.json")),
          platform::read_file_if_exists(dir.file("model.key"))};
}

// Only the profile path is configured. The key file's place is derived by the core: model.key in
// the same folder, which is where files_in looks.
StudioSources model_sources(const TempDir& dir) {
  StudioSources s;
  s.profile_path = dir.file("model-profile.json");
  return s;
}

TEST(StudioModel, SaveWritesTheProfileAndKeyAndReadsBack) {
  TempDir dir("studio-core");
  StudioCore core(model_sources(dir));
  EXPECT_EQ(core.model_info().dump(), R"x({"configured":false,"mode":"deterministic (no model — supported)"})x");

  // Surrounding blanks and tabs, as left by pasting, are removed from all three values before they
  // are checked and saved. The key does not appear in the returned info.
  Json info = core.set_model("  https://api.example.com/v1 ", " gpt-x\t", " sk-secret ");
  EXPECT_EQ(info.dump(), R"({"configured":true,"base_url":"https://api.example.com/v1","model_id":"gpt-x"})");
  // Fixes the exact bytes, including the one-space indent, the key order and the final newline.
  // The profile holds the path of the key file and never the key.
  EXPECT_EQ(*platform::read_file_if_exists(dir.file("model-profile.json")),
            "{\n \"schema_v\": \"kavzeledge-model-profile.v1\",\n \"base_url\": \"https://api.example.com/v1\",\n"
            " \"model_id\": \"gpt-x\",\n \"api_key_file\": \"" +
                dir.file("model.key") + "\"\n}\n");
  EXPECT_EQ(*platform::read_file_if_exists(dir.file("model.key")), "sk-secret\n");
  EXPECT_EQ(platform::file_mode(dir.file("model.key")), 0600u);
  EXPECT_EQ(info.dump().find("sk-secret"), std::string::npos);

  // A local model without a key erases the hosted key saved before.
  info = core.set_model("http://127.0.0.1:11434/v1", "llama", "");
  EXPECT_EQ(info.dump(), R"({"configured":true,"base_url":"http://127.0.0.1:11434/v1","model_id":"llama"})");
  EXPECT_NE(platform::read_file_if_exists(dir.file("model-profile.json"))->find("\"api_key_file\": \"\""),
            std::string::npos);
  // The key file is overwritten with a single newline and not deleted, so the hosted key is gone
  // while the file remains. The fault test below relies on this same form to recognise an erased
  // key.
  EXPECT_EQ(*platform::read_file_if_exists(dir.file("model.key")), "\n");
  EXPECT_EQ(core.model_info(), info);

  // The profile's folder is made when missing.
  TempDir other("studio-core");
  StudioSources nested;
  nested.profile_path = other.file("deep/er/model-profile.json");
  // Plain http is accepted because the host is local; the refusal table below shows the same
  // scheme refused for a remote host.
  EXPECT_EQ(StudioCore(std::move(nested)).set_model("http://localhost:8080", "m", "k")["configured"], true);
  EXPECT_EQ(*platform::read_file_if_exists(other.file("deep/er/model.key")), "k\n");
}

TEST(StudioModel, RefusalsLeaveBothFilesAsTheyWere) {
  // The rows also show the order of the checks. Blank text counts as missing, so a model id of two
  // spaces gives the first code. A URL with a user part is refused even over https. A missing key
  // has its own code and is refused only for a hosted model, as a local one may be saved without.
  struct Case {
    const char* base_url;
    const char* model_id;
    const char* key;
    const char* code;
  } cases[] = {
      {"", "m", "k", "BASE_URL_MODEL_AND_KEY_REQUIRED"},
      {"https://api.example.com/v1", "  ", "k", "BASE_URL_MODEL_AND_KEY_REQUIRED"},
      {"ftp://api.example.com/v1", "m", "k", "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL"},
      {"http://api.example.com/v1", "m", "k", "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL"},
      {"https://user@api.example.com/v1", "m", "k", "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL"},
      {"https://api.example.com/v1", "m", "   ", "API_KEY_REQUIRED_FOR_HOSTED_MODEL"},
  };
  // Each refusal runs once on an empty folder, where no file may appear, and once over a saved
  // pair, where both files must keep their bytes. Validation therefore has to finish before the
  // first write.
  for (bool saved_before : {false, true}) {
    for (const Case& c : cases) {
      TempDir dir("studio-core");
      StudioCore core(model_sources(dir));
      if (saved_before) {
        core.set_model("https://old.example.com/v1", "old", "sk-old");
      }
      ModelFiles before = files_in(dir);
      try {
        core.set_model(c.base_url, c.model_id, c.key);
        ADD_FAILURE() << c.base_url << " was saved";
      } catch (const StudioError& e) {
        EXPECT_EQ(e.code(), c.code) << c.base_url;
        EXPECT_STREQ(e.kind(), "StudioError");
      }
      EXPECT_EQ(files_in(dir), before) << c.base_url;
      if (!saved_before) {
        EXPECT_FALSE(before.profile || before.key);
      }
    }
  }
}

// Whichever write or sync of the save fails, both files stay as they were;
// the agents keep their profile too.
TEST(StudioModel, AFailureAtAnyStepLeavesBothFiles) {
  // For each kind of operation, the fault moves one step later per round until a save completes
  // without reaching it. That success shows that all the steps of the save have been tried; if
  // none comes within the limit, the check after the loop fails instead of passing on partial
  // coverage.
  for (platform::FaultOp op : {platform::FaultOp::write, platform::FaultOp::sync}) {
    bool saved = false;
    for (std::int64_t k = 1; k < 40 && !saved; ++k) {
      TempDir dir("studio-core");
      auto agent = std::make_shared<PhrasedAdvisor>("faq", "");
      StudioSources s = model_sources(dir);
      s.agents["faq"] = agent;
      StudioCore core(std::move(s));
      core.set_model("https://old.example.com/v1", "old", "sk-old");
      ModelFiles before = files_in(dir);
      // Opened only after the old model is saved, so that k counts the steps of the second save
      // alone.
      platform::FaultScope scope(dir.path());
      // The false makes only the k-th operation fail, so the writes that undo the save can still
      // succeed. The next test passes true, and there the undo fails too.
      scope.inject({op, k, false, 5});
      try {
        core.set_model("https://new.example.com/v1", "new", "sk-new");
        saved = true;
        EXPECT_EQ(core.model_info()["model_id"], "new");
        // The agent must change together with the files. If it switched before the save was
        // certain, a failed save would leave it on a model that is not on disk.
        EXPECT_EQ(agent->profile()->model_id, "new");
      } catch (const std::system_error&) {
        EXPECT_EQ(files_in(dir), before) << "fault at " << k;
        EXPECT_EQ(agent->profile()->model_id, "old") << "fault at " << k;
      }
    }
    EXPECT_TRUE(saved);
  }
}

// When every write from the k-th on fails, the undo fails too and the files
// stay as the save left them, as after a crash at that point: the old pair,
// the new pair, or a pair without a usable key, never a mixed one.
TEST(StudioModel, NoStopOfASaveMixesTwoPairs) {
  bool saved = false;
  for (std::int64_t k = 1; k < 40 && !saved; ++k) {
    TempDir dir("studio-core");
    StudioCore core(model_sources(dir));
    core.set_model("https://old.example.com/v1", "old", "sk-old");
    ModelFiles before = files_in(dir);
    platform::FaultScope scope(dir.path());
    scope.inject({platform::FaultOp::write, k, true, 5});
    // Either outcome is acceptable at this point, so the exception is dropped; what matters is the
    // state of the two files, which is judged below.
    try {
      core.set_model("https://new.example.com/v1", "new", "sk-new");
      saved = true;
    } catch (const std::system_error&) {
    }
    scope.clear();
    ModelFiles after = files_in(dir);
    bool old_profile = after.profile == before.profile;
    bool new_profile = after.profile && after.profile->find("new.example.com") != std::string::npos;
    bool no_key = after.key && *after.key == "\n";
    // Three states are allowed: old profile with old key, new profile with new key, or either
    // profile with an erased key. A profile beside the other model's key is the one to exclude, as
    // the next request would send that key to the wrong endpoint. A save must therefore erase the
    // key before it replaces the profile and write the new key last.
    EXPECT_TRUE((old_profile && after.key == before.key) || (new_profile && after.key == "sk-new\n") || no_key)
        << "stopped at write " << k << ": " << after.profile.value_or("-") << " / " << after.key.value_or("-");
    // Even at the worst stopping point one of the two profiles must be there; an erased key alone
    // does not excuse a missing or torn profile.
    EXPECT_TRUE(old_profile || new_profile) << "stopped at write " << k;
  }
  EXPECT_TRUE(saved);
}

TEST(StudioModel, TestModelProbesOnceWithReplyOk) {
  TempDir dir("studio-core");
  StudioCore core(model_sources(dir));
  EXPECT_EQ(core.test_model().dump(), R"({"connected":false,"reason":"Save a model first."})");

  FakeModelServer fake;
  fake.answer_with("OK");
  // The key is saved although the endpoint is local, so that the request below can show it
  // arriving as a bearer token.
  core.set_model(fake.base_url() + "/v1", "tiny", "sk-local");
  EXPECT_TRUE(fake.requests().empty());  // saving does not test connectivity
  EXPECT_EQ(
      core.test_model().dump(),
      R"({"connected":true,"model":"tiny","scope":"A model response was received; task quality was not tested."})");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["messages"], j(R"([{"role": "user", "content": "Reply OK."}])"));
  EXPECT_EQ(body["max_tokens"], 8);
  EXPECT_EQ(body["model"], "tiny");
  EXPECT_EQ(seen[0].header("Authorization").value_or(""), "Bearer sk-local");

  // A reply without text, and a key file others may read.
  fake.reply_raw(200, R"({"choices": [{"message": {"role": "assistant", "content": ""}}]})");
  EXPECT_EQ(core.test_model().dump(), R"({"connected":false,"reason":"MODEL_ANSWER_EMPTY"})");
  // Loosening the mode after a valid save shows that permissions are checked at each use and not
  // only when the key is written.
  platform::set_mode(dir.file("model.key"), 0644);
  EXPECT_EQ(core.test_model().dump(), R"({"connected":false,"reason":"API_KEY_FILE_NOT_0600"})");
  EXPECT_EQ(fake.requests().size(), 2u);  // refused before anything was sent
}

TEST(StudioModel, TestModelAgainstAStoppedEndpoint) {
  TempDir dir("studio-core");
  StudioCore core(model_sources(dir));
  std::string url;
  {
    FakeModelServer gone;
    url = gone.base_url();
  }
  // An empty key is allowed because the fake server's address is local. The server is already
  // destroyed, so the save succeeds and only the probe can fail.
  core.set_model(url, "tiny", "");
  Json result = core.test_model();
  EXPECT_EQ(result["connected"], false);
  EXPECT_EQ(result["reason"].get<std::string>().rfind("MODEL_CALL_FAILED:", 0), 0u) << result.dump();
  EXPECT_EQ(result.size(), 2u);

  write(dir.file("model-profile.json"), "{broken");
  // The two operations report a broken profile differently: the probe gives the reason, while
  // model_info just says that nothing is configured, so a page can still be drawn.
  EXPECT_EQ(core.test_model()["reason"].get<std::string>().rfind("PROFILE_UNREADABLE:", 0), 0u);
  EXPECT_EQ(core.model_info()["configured"], false);
}

// Asks run on two threads while the model is switched back and forth
// between two endpoints, each with its own key: every request an endpoint
// receives carries that endpoint's key, and every answer names the model
// whose endpoint phrased it.
TEST(StudioModel, SwitchingTheModelIsRaceFreeAgainstAsk) {
  TempDir dir("studio-core");
  FakeModelServer a;
  FakeModelServer b;
  a.answer_with("from a");
  b.answer_with("from b");
  auto agent = std::make_shared<PhrasedAdvisor>("faq", "");
  StudioSources s = model_sources(dir);
  s.agents["faq"] = agent;
  StudioCore core(std::move(s));
  // The first model is set before the threads start, so no ask should ever run without one. That
  // is why an empty model name counts as a mismatch in the loop.
  core.set_model(a.base_url(), "model-a", "key-a");

  std::atomic<bool> stop{false};
  std::atomic<int> mismatched{0};
  std::atomic<int> answers{0};
  auto asker = [&] {
    while (!stop.load()) {
      Json answer = core.ask("faq", "q");
      const Json& provenance = answer["provenance"];
      std::string model = provenance.value("model_id", "");
      std::string text = answer.value("synthesis", "");
      // An answer is consistent only if its model name and its text come from the same endpoint. A
      // core that read the profile twice during one ask could pair model-a with "from b" here.
      if ((model == "model-a" && text != "from a") || (model == "model-b" && text != "from b") || model.empty()) {
        ++mismatched;
      }
      ++answers;
    }
  };
  std::thread t1(asker);
  std::thread t2(asker);
  // Even rounds choose b and odd rounds a. As the model starts at a, every round is a real change.
  for (int i = 0; i < 30; ++i) {
    if (i % 2 == 0) {
      core.set_model(b.base_url(), "model-b", "key-b");
    } else {
      core.set_model(a.base_url(), "model-a", "key-a");
    }
    // The probe adds a third sender that also picks up the current key, so its requests fall under
    // the header checks at the end.
    core.test_model();
  }
  stop = true;
  t1.join();
  t2.join();
  EXPECT_EQ(mismatched.load(), 0);
  // Guards against passing for nothing: with no completed asks, the count of mismatches would be
  // zero as well.
  EXPECT_GT(answers.load(), 0);
  // Looks at the server side as well, because a request with the wrong key would still get the
  // right text from a fake endpoint and so escape the check in the loop.
  for (const auto& seen : a.requests()) {
    EXPECT_EQ(seen.header("Authorization").value_or(""), "Bearer key-a");
  }
  for (const auto& seen : b.requests()) {
    EXPECT_EQ(seen.header("Authorization").value_or(""), "Bearer key-b");
  }
}

// ---- the index --------------------------------------------------------------------------------------

// A source that blocks until released, counting its calls.
class HangingSource {
 public:
  // Wakes any call still waiting if a test ends early, but does not wait for it to finish. The
  // object must therefore outlive the core that calls its source.
  ~HangingSource() { release(); }
  Source source() {
    // Captures this and no copy, because the waiting and the counting go through the members
    // shared with the test.
    return [this]() -> Json {
      std::unique_lock<std::mutex> lock(mu_);
      // Counted before waiting, so that a call still blocked is already visible. The wait gives up
      // the mutex, which lets calls() and release() run meanwhile.
      ++calls_;
      cv_.wait(lock, [this] { return released_; });
      // A released call ends in an error and never in a value, so a balance can never arrive late
      // and change what the page shows.
      throw std::runtime_error("gave up");
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the mutex, so a waiter cannot check the flag, miss the notification and sleep
      // on. The flag is never reset, so calls made after the release go straight through.
      released_ = true;
    }
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
};

TEST(StudioIndex, IndexDataMatchesTheOperations) {
  TempDir dir("studio-core");
  for (const auto& [path, text] : FULL_RAIL) {
    write(dir.file(path), text);
  }
  for (const auto& [path, text] : WALLET) {
    write(dir.file(path), text);
  }
  write(dir.file("chamber-device-bind.json"), BIND);
  write(dir.file("steward-notices.jsonl"), NOTICES);
  StudioSources s = sources_in(dir.path(), true);
  s.profile_path = dir.file("model-profile.json");
  s.member_label = "Acme";
  s.vortan_balance = returning(j(R"({"unit": "micro-VORTAN", "balance": "2500000"})"));
  s.book_fetch = returning(j(R"([{"counterparty": "acme", "direction": "sale", "status": "SETTLED",
                                    "amount_vortan": "70"}])"));
  s.course_fetch = returning(j(R"({"title": "Day 1"})"));
  s.promo_fetch = returning(j(R"([{"id": 1}, {"id": 2}])"));
  s.haldek_fetch = failing();
  s.chamber_fetch =
      returning(j(R"({"state": {"urn:zeledge:member:acme": {"state": "ACTIVE", "decision_ref": "dec-1"}}})"));
  s.agents["faq"] = std::make_shared<PhrasedAdvisor>("faq", "answers");
  StudioCore core(std::move(s));

  // The combined page is compared with the separate operations on the same core, so the two cannot
  // drift apart. Fixed values are added where agreement alone would prove little: 2500000
  // micro-units must show as 2.5.
  Json index = core.index_data();
  EXPECT_EQ(index["balance"], "2.5");
  EXPECT_EQ(index["balance"], core.balance_display());
  EXPECT_EQ(index["course"], core.course());
  EXPECT_EQ(index["promos"], core.promos());
  EXPECT_EQ(index["book_source"], true);
  EXPECT_EQ(index["book_summary"], core.book_summary());
  EXPECT_EQ(index["rail"], true);
  EXPECT_EQ(index["rail_summary"], core.rail_summary());
  EXPECT_EQ(index["wallet"], true);
  EXPECT_EQ(index["wallet_summary"], core.wallet_summary());
  EXPECT_EQ(index["chamber"], core.chamber());
  EXPECT_EQ(index["chamber"]["status"], "BOUND · ACTIVE");
  EXPECT_EQ(index["propagation"], core.propagation());
  EXPECT_EQ(index["haldek"], core.haldek());
  // The gate source fails on purpose, which shows that one broken source marks only its own
  // section and leaves the others filled.
  EXPECT_EQ(index["haldek"]["reachable"], false);
  EXPECT_EQ(index["pending"], core.pending());
  EXPECT_EQ(index["roster"], core.roster());
  EXPECT_EQ(index["model_info"], core.model_info());
  EXPECT_EQ(index["evidence_summary"], Json());
  EXPECT_EQ(index["accounting"], false);
  EXPECT_EQ(index["member_label"], "Acme");
  EXPECT_EQ(index["zoderid_web_url"], "");

  // A core with nothing configured must still produce an index. Its sections are null and its
  // flags false, which tells a page to omit them and not to report a failure.
  Json bare = StudioCore(StudioSources{}).index_data();
  EXPECT_EQ(bare["balance"], Json());
  EXPECT_EQ(bare["course"], Json());
  EXPECT_EQ(bare["haldek"], Json());
  EXPECT_EQ(bare["chamber"], Json());
  EXPECT_EQ(bare["propagation"], Json());
  EXPECT_EQ(bare["book_source"], false);
  EXPECT_EQ(bare["rail"], false);
}

// A hanging upstream is absent from the page once its time-out passes; the
// next page joins the call still in flight instead of starting another.
TEST(StudioIndex, AHangingUpstreamIsAbsentAndCalledOnce) {
  // Declared before the sources and the core, so it is destroyed after them; the source it hands
  // out points back at it.
  HangingSource hanging;
  StudioSources s;
  s.vortan_balance = hanging.source();
  s.course_fetch = returning(j(R"({"title": "Day 1"})"));
  s.haldek_fetch = returning(j(R"([{"name": "c", "decision": "ALLOW"}])"));
  {
    StudioCore core(std::move(s));
    for (int page = 0; page < 3; ++page) {
      // Each page waits at most about 30 milliseconds for the balance and then shows the dash. The
      // sources that answer at once must still be present in full.
      Json index = core.index_data(std::chrono::milliseconds(30));
      EXPECT_EQ(index["balance"], "—");
      EXPECT_EQ(index["course"], j(R"({"title": "Day 1"})"));
      EXPECT_EQ(index["haldek"]["total"], 1);
    }
    // Three pages but one call: the second and third found the first still running. Starting a new
    // call per page would pile up blocked ones for as long as the upstream hangs.
    EXPECT_EQ(hanging.calls(), 1);
    // Released while the core is still in scope, so that the call in flight can end before the
    // core is destroyed at the closing brace.
    hanging.release();
  }
}

}  // namespace
