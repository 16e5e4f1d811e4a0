// A Studio data directory and sources for page tests: the rail kit, wallet
// receipts, device-bind receipt, propagation journal and notices file as
// their writers leave them, and outside sources answering fixed rows. Every
// text a person could type or a feed could send carries markup, so a page
// that forgets to escape it shows it as markup.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "kavzeledge/faq.h"
#include "kavzeledge/market_scout.h"
#include "kavzeledge/propagation.h"
#include "kavzeledge/seam.h"
#include "kavzeledge/studio_core.h"
#include "platform/file.h"

namespace testsupport {

// Builds the inputs of a Studio page test in two layers. write_studio_files puts records on disk
// under one directory; full_sources calls it, then points a StudioSources at those paths and adds
// agents and callbacks that return fixed rows. The two layers agree only because they spell the
// same file names under dir, so a rename has to be made in both, and in empty_sources, which sets
// the same paths but writes nothing. STUDIO_MEMBER joins the pieces: the binding receipt, the
// agents' context and the chamber state all name it.
inline const std::string STUDIO_MEMBER = "urn:zeledge:member:alpha";
// Planted in the actor of wallet receipt w1, the intent_id of the second notice, a promotion
// title, a scout offer and the first haldek row, so one search string covers several sections of a
// page.
inline const std::string SCRIPT_MARKUP = "<script>alert(1)</script>";
inline const std::string IMG_MARKUP = "<img src=x onerror=alert(1)>";
// Only the first row of fixture_book carries this key; the others have no event_key at all.
inline const std::string EVENT_KEY = std::string(64, 'e');

// The harness's place in the roster until it exists: a "kav" agent with a
// module catalogue.
class CatalogueAgent : public kavzeledge::EdgeAgent, public kavzeledge::ModuleCatalogue {
 public:
  CatalogueAgent() : EdgeAgent(kavzeledge::desktop_context(STUDIO_MEMBER)) {}
  std::string name() const override { return "kav"; }
  std::string description() const override { return "Strategic counsel over the ratified canon."; }
  zeledge::Json capabilities() const override {
    return zeledge::Json::array({{{"question", "kav[core]: a hard decision"}, {"returns", "a framed decision"}}});
  }
  // Ignores the second argument and echoes the question, so the reply is predictable: "sell?" is
  // handed to answer() as "framed: sell?".
  zeledge::Json ask(const std::string& question, const zeledge::Json&) override {
    return answer(question, "framed: " + question);
  }
  zeledge::Json modules() const override {
    zeledge::Json out = zeledge::Json::array();
    out.push_back({{"module_id", "core"},
                   {"label", "Consequential decision triage"},
                   {"focus", "A hard decision whose proper KAV lens is not yet known"},
                   {"required_checks", {"stakes", "reversibility", "authority", "missing evidence"}},
                   {"adapter_slot", "kav-module:core:v0"},
                   {"training_status", "PROMPT_ONLY_UNTRAINED"}});
    // The two strings of required_checks stay an array: the JSON library turns a brace list into
    // an object only when every element is itself a pair that starts with a string.
    out.push_back({{"module_id", "family-legacy"},
                   {"label", "Family and legacy"},
                   {"focus", "Succession and inheritance counsel grounded only in ratified doctrine"},
                   {"required_checks", {"ratified owner words", "beneficiaries"}},
                   {"adapter_slot", "kav-module:family-legacy:v0"},
                   {"training_status", "PROMPT_ONLY_UNTRAINED"}});
    return out;
  }
};

// Creates the parent folders first, so callers can name nested paths such as rail/zelf/s1.json in
// any order without preparing the tree.
inline void write_json(const std::filesystem::path& path, const zeledge::Json& value) {
  std::filesystem::create_directories(path.parent_path());
  platform::write_atomic(path.string(), value.dump());
}

// Repeats one character n times. Records use different characters so that a value seen on a page
// can be traced to its file; nothing checks that c is a hex digit.
inline std::string hex_of(char c, std::size_t n = 64) {
  return std::string(n, c);
}

// The files of a lived-in data directory.
inline void write_studio_files(const std::filesystem::path& dir) {
  using zeledge::Json;
  std::filesystem::path rail = dir / "rail";
  // Snapshot 1 can be followed through the whole rail: s1 names the zelf and ririd files, ririd's
  // root rr1 names the zelva2 file, and that file's HOUR period names the hour file. Its root of
  // 64 "a" characters is also the snapshot_root of the first book row. Changing one of these names
  // breaks the chain.
  write_json(rail / "snapshots" / "s1.json",
             {{"snapshot", {{"seq", 1}, {"period", "2026-03-01T10"}, {"record_count", 3}, {"root", hex_of('a')}}}});
  // Snapshot 2 has no zelf, ririd, zelva2 or hour file, so it stands for a period that has not
  // travelled further.
  write_json(rail / "snapshots" / "s2.json",
             {{"snapshot", {{"seq", 2}, {"period", "2026-03-01T11"}, {"record_count", 2}, {"root", hex_of('b')}}}});
  write_json(rail / "zelf" / "s1.json", {{"edge_id", "edge-1"}, {"epoch", 2}, {"frame_seq", 7}});
  write_json(rail / "ririd" / "s1.json", {{"status", "ACCEPTED"}, {"root", "rr1"}});
  // The witnesses are listed as w2 before w1, so a reader that sorts them gives a different order
  // from one that keeps the file's. closed_up_to is a string while position is a number, and 41 is
  // one below 42.
  write_json(rail / "zelva2" / "rr1.json",
             {{"position", 42},
              {"attestations", Json::array({{{"witness_id", "w2"}}, {{"witness_id", "w1"}}})},
              {"closed_up_to", "41"},
              {"ladder", Json::array({{{"tier", "HOUR"}, {"record", {{"period_id", "2026-03-01T10"}}}}})}});
  write_json(rail / "hour" / "2026-03-01T10.json", {{"record_hash", hex_of('c')}});
  write_json(rail / "verify.json", {{"verdict", "PASS"}});

  std::filesystem::path wallet = dir / "wallet";
  // The nested receipt shape: a bundle with a prefixed hash beside a binding that holds the
  // position and witnesses.
  write_json(wallet / "w1.json",
             {{"bundle",
               {{"bundle_hash", "sha256:" + hex_of('d')},
                {"decision", "ALLOW"},
                {"outcome_status", "SETTLED"},
                {"actor_ref", SCRIPT_MARKUP},
                {"reference", "ref-1234567890abcdef"},
                {"amount", "12.50"},
                {"currency", "EUR"}}},
              {"binding",
               {{"position", 7}, {"batch_root", hex_of('f')}, {"witness_ids", {"w2", "w1"}}, {"confirmed", true}}}});
  // The flat receipt shape: the same kind of fields at the top level, a hash without prefix, and
  // no binding, reference, amount or currency. Readers have to cope with both shapes.
  write_json(
      wallet / "w2.json",
      {{"bundle_hash", hex_of('9')}, {"decision", "BLOCK"}, {"outcome_status", "REFUSED"}, {"actor_ref", "agent-pay"}});

  // One receipt serves the Vudarir section and the accounting client's
  // binding check (the device document names the wallet's key when known).
  write_json(dir / "chamber-device-bind.json", {{"member_id", STUDIO_MEMBER},
                                                {"device_ref", "dev-" + hex_of('1', 20)},
                                                {"decision_ref", "dec-" + hex_of('2', 20)},
                                                {"edge_id", "edge-1"},
                                                {"state", "BOUND"}});

  // Written through the journal class itself, so the line format follows that class and is not
  // copied here.
  kavzeledge::PropagationJournal journal((dir / "propagation.jsonl").string());
  journal.record_signal("dec-" + hex_of('3', 20), "infobip", "2026-03-01T10:00:00Z");
  // Same reference as the signal above, which is what pairs the two entries. The verified time is
  // 12 seconds after the signal's 10:00:00 and 14 seconds after the 09:59:58 passed beside it.
  journal.record_verified("dec-" + hex_of('3', 20), "2026-03-01T10:00:12Z", std::string("2026-03-01T09:59:58Z"),
                          kavzeledge::VERIFIED_BY_SEAM, "ACTIVE");
  // No verified entry follows for this reference, so the journal also holds an unanswered signal.
  journal.record_signal("dec-" + hex_of('4', 20), "vudarir", "2026-03-01T11:00:00Z");

  // One JSON document per line, each ended by a line feed. That is why the text is gathered here
  // and written directly, not through write_json, which writes a single value.
  std::string notices;
  notices += Json{{"counterparty", IMG_MARKUP}, {"deadline", "2026-03-02T12:00:00Z"},
                  {"intent_id", "intent-1"},    {"kind", "PENDING_DECISION"},
                  {"offer_ref", "offer-1"},     {"sink_failures", 0}}
                 .dump() +
             "\n";
  // The empty deadline covers a notice without a time limit to show, next to one that has a date.
  notices += Json{{"counterparty", "urn:zeledge:member:beta"},
                  {"deadline", ""},
                  {"intent_id", SCRIPT_MARKUP},
                  {"kind", "PENDING_DECISION"},
                  {"offer_ref", "offer-2"},
                  {"sink_failures", 0}}
                 .dump() +
             "\n";
  platform::write_atomic((dir / "steward-notices.jsonl").string(), notices);
}

inline zeledge::Json fixture_book() {
  using zeledge::Json;
  Json rows = Json::array();
  // The complete row: amount with currency, event key and snapshot root. qty is text, since "4 /
  // 2" is no number.
  rows.push_back({{"at", "2026-03-01"},
                  {"counterparty", "urn:zeledge:member:beta"},
                  {"goods", "ORDER"},
                  {"qty", "4 / 2"},
                  {"amount", "1200.00"},
                  {"currency", "EUR"},
                  {"direction", "sale"},
                  {"status", "D4_VERIFIED_TEST"},
                  {"source", "SAP-S4HANA"},
                  {"event_key", EVENT_KEY},
                  {"snapshot_root", hex_of('a')}});
  // Carries amount_vortan in place of amount and currency, and an empty qty.
  rows.push_back({{"at", "2026-03-02"},
                  {"counterparty", IMG_MARKUP},
                  {"goods", "INVOICE"},
                  {"qty", ""},
                  {"amount_vortan", "1234567"},
                  {"direction", "purchase"},
                  {"status", "PROBLEM"},
                  {"source", "generic"}});
  // Here amount is present but null and currency is empty, which a reader must handle apart from
  // the missing keys of the row above.
  rows.push_back({{"at", "2026-03-03"},
                  {"counterparty", "urn:zeledge:member:gamma"},
                  {"goods", "DELIVERY_NOTE"},
                  {"qty", "1"},
                  {"amount", nullptr},
                  {"currency", ""},
                  {"direction", "sale"},
                  {"status", "D4_VERIFIED_TEST"},
                  {"source", "ORACLE-FUSION"}});
  // The sparsest row: no amount, direction, status or source, and an empty counterparty. Reading
  // those keys without a default would fail on it.
  rows.push_back({{"at", "2026-03-04"}, {"counterparty", ""}, {"goods", "ORDER"}});
  return rows;
}

inline zeledge::Json fixture_promos() {
  using zeledge::Json;
  // The second and third promotions have claim_url values with the javascript and data schemes.
  // HTML escaping leaves "javascript:alert(1)" unchanged, so these rows test the choice of link
  // scheme separately from escaping. Empty offer_ref and valid_until values are spread over the
  // rows as well.
  return Json::array({{{"giver", "Harbour Logistics"},
                       {"title", SCRIPT_MARKUP},
                       {"blurb", "Free pallet tracking for a quarter."},
                       {"claim_url", "https://promo.example/claim/1"},
                       {"offer_ref", "OFFER-BOTH"},
                       {"valid_until", "2026-04-30"}},
                      {{"giver", IMG_MARKUP},
                       {"title", "Customs desk hour"},
                       {"blurb", "One free hour with a customs adviser."},
                       {"claim_url", "javascript:alert(1)"},
                       {"offer_ref", "OFFER-7"},
                       {"valid_until", ""}},
                      {{"giver", "Nordic Freight"},
                       {"title", "Spot-rate alert"},
                       {"blurb", "Weekly lane rates, free for members."},
                       {"claim_url", "data:text/html,<script>alert(1)</script>"},
                       {"offer_ref", ""},
                       {"valid_until", "2026-05-31"}},
                      {{"giver", "Baltic Packaging"},
                       {"title", "Sample box"},
                       {"blurb", "A free box of recycled samples."},
                       {"claim_url", "https://promo.example/claim/4"},
                       {"offer_ref", ""},
                       {"valid_until", ""}},
                      {{"giver", "Delta Insurance"},
                       {"title", "Cargo cover check"},
                       {"blurb", "A free review of your cargo cover."},
                       {"claim_url", "https://promo.example/claim/5"},
                       {"offer_ref", ""},
                       {"valid_until", "2026-06-30"}}});
}

// Sources and files of a lived-in Studio; the data directory must exist.
inline kavzeledge::StudioSources full_sources(const std::filesystem::path& dir) {
  using zeledge::Json;
  // Runs first so that the paths set below already lead to written files.
  write_studio_files(dir);
  kavzeledge::StudioSources s;
  auto context = kavzeledge::desktop_context(STUDIO_MEMBER);
  s.agents["faq"] = std::make_shared<kavzeledge::FaqAgent>(context);
  s.agents["market-scout"] = std::make_shared<kavzeledge::MarketScout>(
      context,
      [] {
        // Both offers contain "widgets", so a question about that word can meet both rows, while
        // "steel" and "oak" each occur in one. Neither participant is STUDIO_MEMBER.
        return Json::array(
            {{{"participant_id", "urn:zeledge:member:beta"}, {"offer", "widgets " + SCRIPT_MARKUP}, {"need", "steel"}},
             {{"participant_id", IMG_MARKUP}, {"offer", "widgets and gears"}, {"need", "oak"}}});
      },
      STUDIO_MEMBER);
  // The key equals what the agent's name() returns.
  s.agents["kav"] = std::make_shared<CatalogueAgent>();
  // write_studio_files creates no file at this path, so the profile starts out absent unless the
  // test writes one.
  s.profile_path = (dir / "model-profile.json").string();
  s.notices_path = (dir / "steward-notices.jsonl").string();
  s.member_label = STUDIO_MEMBER;
  s.zoderid_web_url = "https://zoderid.example/me";
  // A JSON number, whereas the book row's amount_vortan holds the same digits as a string.
  s.vortan_balance = [] { return Json(1234567); };
  s.book_fetch = [] { return fixture_book(); };
  s.course_fetch = [] {
    // Only lesson_url is an https address; the video and embed addresses use other schemes, so a
    // page can offer the lesson link without them.
    return Json{{"title", "Lesson <b>one</b>"},
                {"blurb", "How a sealed period reaches the rail."},
                {"video_url", "javascript:alert(1)"},
                {"embed_url", "data:text/html,<script>alert(1)</script>"},
                {"lesson_url", "https://course.example/lesson/1"}};
  };
  s.promo_fetch = [] { return fixture_promos(); };
  s.haldek_fetch = [] {
    Json rows = Json::array();
    // Amounts run from "10.00 EUR" for case-0 to "100.00 EUR" for case-9. Only case-0 is a BLOCK,
    // and it alone carries markup in its status.
    for (int i = 0; i < 10; ++i) {
      rows.push_back({{"name", "case-" + std::to_string(i)},
                      {"decision", i == 0 ? "BLOCK" : "ALLOW"},
                      {"amount", std::to_string(10 * (i + 1)) + ".00 EUR"},
                      {"counterparty_status", i == 0 ? SCRIPT_MARKUP : "KNOWN"}});
    }
    return rows;
  };
  s.rail_dir = (dir / "rail").string();
  s.chamber_bind_path = (dir / "chamber-device-bind.json").string();
  s.chamber_fetch = [] {
    // For the same member the chamber names decision "dec-newer", while the receipt on disk names
    // "dec-" and twenty 2s, so the two sources disagree about the latest decision.
    return Json{{"ledger_verified", true},
                {"problems", Json::array()},
                {"state", {{STUDIO_MEMBER, {{"state", "ACTIVE"}, {"decision_ref", "dec-newer"}}}}}};
  };
  s.wallet_dir = (dir / "wallet").string();
  s.propagation_path = (dir / "propagation.jsonl").string();
  return s;
}

// A Studio with no outside source: the runtime still configures the rail,
// receipt, wallet and journal paths, all empty.
inline kavzeledge::StudioSources empty_sources(const std::filesystem::path& dir) {
  // The outside callbacks, member label and web address keep their defaults, and faq is the only
  // agent.
  kavzeledge::StudioSources s;
  auto context = kavzeledge::desktop_context(STUDIO_MEMBER);
  s.agents["faq"] = std::make_shared<kavzeledge::FaqAgent>(context);
  s.profile_path = (dir / "model-profile.json").string();
  s.notices_path = (dir / "steward-notices.jsonl").string();
  // Names the same places as full_sources but creates none of them, so readers must accept missing
  // folders and files.
  s.rail_dir = (dir / "rail").string();
  s.chamber_bind_path = (dir / "chamber-device-bind.json").string();
  s.wallet_dir = (dir / "wallet").string();
  s.propagation_path = (dir / "propagation.jsonl").string();
  return s;
}

}  // namespace testsupport
