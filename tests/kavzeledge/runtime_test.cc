// The runtime: the reshaping of outside answers, the fetchers over real HTTP
// on 127.0.0.1 (answering, refusing, silent), the assembly of each
// capability from its address, the steward pass over the owner inbox and
// the register (a real MCP peer), and the switch of a whole runtime.
#include "kavzeledge/runtime.h"

#include "kavzeledge/rail_edge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/accounting.h"
#include "kavzeledge/faq.h"
#include "kavzeledge/propagation.h"
#include "kavzeledge/register_kav.h"
#include "kavzeledge/studio_core.h"
#include "platform/file.h"
#include "platform/web.h"
#include "support/fake_service.h"
#include "support/raw_socket.h"
#include "support/register_kav_peer.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using testsupport::FakeService;
using testsupport::RawSocket;
using testsupport::TempDir;
using zeledge::Json;

// The three colons in this id matter: balance addresses must carry each of them as %3A, which the
// BalanceUrl and Fetchers tests check.
const std::string ME = "urn:zeledge:member:acme";

// Sets just the member and the data directory and leaves the other fields at their defaults, so a
// test that wants a capability must fill in its address itself.
Config config_in(const std::string& dir) {
  Config config;
  config.member_id = ME;
  config.data_dir = dir;
  return config;
}

// std::map walks its keys in sorted order, so the expected lists in the tests below have to be
// written alphabetically: faq, learn-guide, market-scout.
std::vector<std::string> names_of(const std::map<std::string, std::shared_ptr<EdgeAgent>>& agents) {
  std::vector<std::string> names;
  for (const auto& [name, agent] : agents) {
    names.push_back(name);
  }
  return names;
}

// The order of the notices is kept, so comparing the result with a list checks the order in which
// intents were raised as well as which ones.
std::vector<std::string> ids_of(const std::vector<Notice>& notices) {
  std::vector<std::string> ids;
  for (const Notice& n : notices) {
    ids.push_back(n.intent_id);
  }
  return ids;
}

// Adds one JSON document per line. The temporary stream closes at the end of the statement, so the
// row is on disk before the next tick reads it. The file is created when absent but its folder is
// not, so a runtime that makes the data directory has to be built first.
void append_line(const std::string& path, const Json& row) {
  std::ofstream(path, std::ios::app) << row.dump() << "\n";
}

// Runs f and turns the three coded exception kinds into their code, so a refusal can be compared
// in one line. When f returns normally the answer is "no error", which matches no expected code.
// An exception of another type passes through and fails the test.
template <typename F>
std::string code_of(F&& f) {
  try {
    f();
  } catch (const ConfigError& e) {
    return e.code();
  } catch (const zeledge::CodedError& e) {
    return e.code();
  } catch (const AccountingError& e) {
    return e.code();
  }
  return "no error";
}

// ---- reshaping ----------------------------------------------------------------

TEST(Reshaping, BoothsAcceptBothRowShapesAndDropTheRest) {
  struct Case {
    const char* name;
    Json answer;
    Json rows;
  };
  // The expected rows show three rules: entries that are not objects are dropped, so 7 and "x"
  // vanish beside p1; a number becomes text, so offering 12 gives offer "12"; and the result has
  // just the three known keys, so the extra "participant" of p2 is gone.
  const Case cases[] = {
      {"register's own names inside booths",
       {{"booths", {{{"participant", "p1"}, {"offering", "steel"}, {"seeking", "coal"}}, 7, "x"}}},
       {{{"participant_id", "p1"}, {"offer", "steel"}, {"need", "coal"}}}},
      {"rows already in shape, as a list",
       {{{"participant_id", "p2"}, {"offer", "ore"}, {"need", "rail"}, {"participant", "ignored"}}},
       {{{"participant_id", "p2"}, {"offer", "ore"}, {"need", "rail"}}}},
      {"an empty first name falls back to the second; absent gives empty",
       {{{"participant_id", ""}, {"participant", "p3"}, {"offering", 12}}},
       {{{"participant_id", "p3"}, {"offer", "12"}, {"need", ""}}}},
      {"booths that is not a list", {{"booths", {{"a", 1}}}}, Json::array()},
      {"an object without booths", {{"rows", Json::array()}}, Json::array()},
      {"a text", "booths", Json::array()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(booth_rows(c.answer), c.rows) << c.name;
  }
}

// Unlike booth rows, book rows pass through unchanged, and the filter asks just whether an entry
// is an object. An answer with neither a records list nor a list at the top gives an empty array
// instead of an error, so callers can loop over the result directly.
TEST(Reshaping, BookRowsAreTheObjectRowsOfRecordsOrOfTheList) {
  Json row = {{"counterparty", "beta"}, {"amount_vortan", "5"}};
  EXPECT_EQ(book_rows({{"records", {row, 3, nullptr}}}), Json::array({row}));
  EXPECT_EQ(book_rows(Json::array({row, "x"})), Json::array({row}));
  EXPECT_EQ(book_rows({{"other", {row}}}), Json::array());
  EXPECT_EQ(book_rows(nullptr), Json::array());
}

// A usable course has all five text fields, with "" for those the source left out, and unknown
// keys such as "extra" are dropped. An unusable one is a null value, which the Studio's index can
// pass on as "no course today".
TEST(Reshaping, ACourseNeedsATitleAndAVideoOrEmbedAddress) {
  Json full = {{"title", "Day 3"}, {"blurb", "b"}, {"video_url", "https://v"}, {"extra", 1}};
  EXPECT_EQ(
      course_of(full),
      (Json{{"title", "Day 3"}, {"blurb", "b"}, {"video_url", "https://v"}, {"embed_url", ""}, {"lesson_url", ""}}));
  EXPECT_EQ(course_of({{"title", "Day 3"}, {"embed_url", "https://e"}})["embed_url"], "https://e");
  // The five inputs fail in turn on an empty title, no address at all, addresses that are present
  // but empty or null, a list, and a null document.
  for (const Json& none : {Json{{"title", ""}, {"video_url", "https://v"}}, Json{{"title", "t"}},
                           Json{{"title", "t"}, {"video_url", ""}, {"embed_url", nullptr}}, Json::array(), Json()}) {
    EXPECT_TRUE(course_of(none).is_null()) << none.dump();
  }
}

// Seven entries go in and one comes out. The class is compared exactly, so lower-case
// "promotional" is refused like SIMULATION or a missing class, and the row needs both a title and
// a giver that are not empty.
TEST(Reshaping, OnlyPromotionalRowsWithATitleAndAGiverAreOffered) {
  Json kept = {{"provenance_class", "PROMOTIONAL"}, {"title", "10% off"}, {"giver", "Acme"},
               {"claim_url", "https://c"},          {"secret", "no"},     {"valid_until", "2026-12-31"}};
  Json answer = {
      {"promos",
       {kept,
        {{"provenance_class", "SIMULATION"}, {"title", "free"}, {"giver", "Sim"}, {"claim_url", "https://x"}},
        {{"provenance_class", "promotional"}, {"title", "t"}, {"giver", "g"}},
        {{"title", "t"}, {"giver", "g"}},
        {{"provenance_class", "PROMOTIONAL"}, {"title", ""}, {"giver", "g"}},
        {{"provenance_class", "PROMOTIONAL"}, {"title", "t"}},
        "text"}}};
  Json rows = promo_rows(answer);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // The whole row is compared because the output is built from a fixed set of keys: "secret" must
  // not get through, and the absent blurb and offer_ref appear as empty text.
  EXPECT_EQ(rows[0], (Json{{"giver", "Acme"},
                           {"title", "10% off"},
                           {"blurb", ""},
                           {"claim_url", "https://c"},
                           {"offer_ref", ""},
                           {"valid_until", "2026-12-31"}}));
  EXPECT_EQ(promo_rows(Json::array({kept})).size(), 1u);
}

// Zero is a real balance and has to stay distinct from null, which means unknown. Nothing is
// converted: the text "12" and the fraction 1.5 both count as unknown, as does a bare number
// outside an object.
TEST(Reshaping, TheBalanceIsTakenOnlyWhenItIsAnInteger) {
  EXPECT_EQ(balance_of({{"balance", 12}}), 12);
  EXPECT_EQ(balance_of({{"balance", 0}}), 0);
  for (const Json& none :
       {Json{{"balance", "12"}}, Json{{"balance", 1.5}}, Json{{"balance", nullptr}}, Json{{"other", 1}}, Json(12)}) {
    EXPECT_TRUE(balance_of(none).is_null()) << none.dump();
  }
}

// A member id may contain characters that have a meaning in an address. Left as they are, "a/b?c#d
// e" would add a path segment, start a query and cut off the rest at the fragment. A slash that
// ends the base is not doubled.
TEST(BalanceUrl, TheMemberIsOneEncodedSegment) {
  EXPECT_EQ(balance_url("http://w/", ME), "http://w/balances/urn%3Azeledge%3Amember%3Aacme");
  EXPECT_EQ(balance_url("http://w/api", "a/b?c#d e"), "http://w/api/balances/a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(platform::web::percent_encode("Az09-._~"), "Az09-._~");
  // Encoding works on bytes, so the two UTF-8 bytes of one accented letter become two escapes, and
  // a percent sign is itself escaped.
  EXPECT_EQ(platform::web::percent_encode("\xc3\xa9%"), "%C3%A9%25");
}

// ---- fetchers -------------------------------------------------------------------

TEST(Fetchers, GetTheirAddressAndReshapeTheAnswer) {
  FakeService service;
  service.answer(200, R"({"booths": [{"participant": "p1", "offering": "steel", "seeking": "coal"}]})");
  EXPECT_EQ(booth_fetch(service.url("/booths?round=7"))(),
            (Json{{{"participant_id", "p1"}, {"offer", "steel"}, {"need", "coal"}}}));
  service.answer(200, R"({"balance": 4200})");
  EXPECT_EQ(balance_fetch(service.url("/"), "a/b")(), 4200);
  service.answer(200, R"({"balance": "4200"})");
  // A balance of the wrong type arrives as null without an exception. The fetch itself worked, and
  // exceptions are kept for failures of the kind tested next.
  EXPECT_TRUE(balance_fetch(service.url(), ME)().is_null());

  std::vector<FakeService::Seen> seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The recorded targets show that the query of a configured address survives, and that the member
  // stays one encoded segment on the wire.
  EXPECT_EQ(seen[0].target, "/booths?round=7");
  EXPECT_EQ(seen[1].target, "/balances/a%2Fb");
  EXPECT_EQ(seen[2].target, "/balances/urn%3Azeledge%3Amember%3Aacme");
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    // These are plain reads of configured addresses, so no credential may travel with them.
    EXPECT_FALSE(s.header("Authorization"));
    EXPECT_FALSE(s.header("Cookie"));
  }
}

// Three codes separate the ways a source can fail: it answered with an error status, it answered
// with something that is not JSON, or no answer could be had. The two raw sockets supply the last
// kind, one by refusing the connection and one by staying silent.
TEST(Fetchers, RaiseEveryFailureWithItsCode) {
  FakeService service;
  RawSocket closed(false);
  RawSocket silent(true);
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port) + "/";
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  using namespace std::chrono_literals;

  service.answer(503, R"({"balance": 1})");
  // The body is well-formed JSON on purpose: the 503 status alone must be enough to refuse the
  // answer.
  EXPECT_EQ(code_of([&] { book_fetch(service.url())(); }), fetch_codes::REFUSED);
  service.answer(200, "not json", "text/plain");
  EXPECT_EQ(code_of([&] { promo_fetch(service.url())(); }), fetch_codes::ANSWER_INVALID);
  EXPECT_EQ(code_of([&] { course_fetch(closed_url)(); }), fetch_codes::UNREACHABLE);
  // A scheme the fetcher cannot speak is reported with the same code as a dead host, so callers
  // need no separate case for it.
  EXPECT_EQ(code_of([&] { course_fetch("ftp://127.0.0.1/")(); }), fetch_codes::UNREACHABLE);

  // The lower bound shows that the call really waited and was not refused at once, with 50 ms of
  // slack below the 300 ms asked for. The upper bound leaves room for a slow machine yet stays
  // under the default of 10 seconds, so a fetcher that ignored its argument would fail here.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { booth_fetch(silent_url, 300ms)(); }), fetch_codes::UNREACHABLE);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s) << "a silent source costs its time-out, not more";

  // Written out instead of using code_of because the text matters: it names the source and the
  // status and must not repeat the body the source sent, which could hold private data.
  try {
    service.answer(500, R"({"secret": "upstream body"})");
    balance_fetch(service.url(), ME)();
    ADD_FAILURE() << "refused";
  } catch (const FetchError& e) {
    EXPECT_EQ(std::string(e.what()), "wallet balance: HTTP 500");
    EXPECT_STREQ(e.kind(), "FetchError");
  }
}

// Pins the default waits, so that changing one is a deliberate act that also touches this test.
TEST(Fetchers, KeepTheTimeOutsOfEachSource) {
  EXPECT_EQ(BOOTH_FETCH_TIMEOUT, std::chrono::seconds(10));
  EXPECT_EQ(BOOK_FETCH_TIMEOUT, std::chrono::seconds(8));
  EXPECT_EQ(COURSE_FETCH_TIMEOUT, std::chrono::seconds(8));
  EXPECT_EQ(PROMO_FETCH_TIMEOUT, std::chrono::seconds(8));
  EXPECT_EQ(CHAMBER_READ_TIMEOUT, std::chrono::seconds(8));
  EXPECT_EQ(BALANCE_FETCH_TIMEOUT, std::chrono::seconds(6));
}

// ---- assembly -------------------------------------------------------------------

TEST(Assembly, EveryAddressEmptyGivesTheTwoAgentsAndTheSteward) {
  TempDir dir;
  std::string data = dir.file("data/deeper");
  Runtime runtime(config_in(data));
  EXPECT_TRUE(platform::file_exists(data)) << "the data directory is made with its parents";
  EXPECT_EQ(names_of(runtime.agents()), (std::vector<std::string>{"faq", "learn-guide"}));
  EXPECT_EQ(runtime.register_client(), nullptr);
  EXPECT_EQ(runtime.accounting(), nullptr);
  EXPECT_EQ(runtime.rail_edge(), nullptr);
  EXPECT_EQ(runtime.edge_process(), nullptr);
  EXPECT_FALSE(runtime.chamber_fetch());
  EXPECT_EQ(runtime.steward().state_path(), data + "/steward-state.jsonl");
  EXPECT_FALSE(runtime.studio().has_book_source());
  EXPECT_FALSE(runtime.studio().has_accounting());
  EXPECT_TRUE(runtime.studio().balance_display().is_null());
  EXPECT_TRUE(runtime.studio().haldek().is_null());

  Json index = runtime.studio().index_data();
  // Parts without a source still have a defined shape: balance and course are null, while promos
  // is an empty list that a page can loop over without a check.
  EXPECT_TRUE(index["balance"].is_null());
  EXPECT_TRUE(index["course"].is_null());
  EXPECT_EQ(index["promos"], Json::array());
  EXPECT_EQ(index["member_label"], ME);
  EXPECT_EQ(index["roster"].size(), 2u);
}

// The addresses on port 9 have nothing behind them, yet assembly succeeds, because building a
// runtime does not contact its sources. The booths alone are a live service, since the test goes
// on to put a question that needs them.
TEST(Assembly, EachAddressAddsItsCapability) {
  TempDir dir;
  FakeService booths;
  booths.answer(200, R"([{"participant_id": "p9", "offer": "coal", "need": "steel"}])");
  Config config = config_in(dir.path());
  config.booth_surface_url = booths.url("/booths");
  config.register_kav_mcp_url = "http://127.0.0.1:9/mcp";
  config.chamber_read_url = "http://127.0.0.1:9/";
  config.haldek_url = "http://127.0.0.1:9";
  config.accounting_url = "http://127.0.0.1:9";
  Runtime runtime(config);
  EXPECT_EQ(names_of(runtime.agents()), (std::vector<std::string>{"faq", "learn-guide", "market-scout"}));
  ASSERT_NE(runtime.register_client(), nullptr);
  EXPECT_EQ(runtime.register_client()->member_id(), ME);
  ASSERT_NE(runtime.accounting(), nullptr);
  // Pointer equality: the Studio core works with the runtime's own accounting object, not with a
  // second one built from the same address.
  EXPECT_EQ(runtime.studio().accounting(), runtime.accounting());
  EXPECT_TRUE(runtime.chamber_fetch());
  EXPECT_FALSE(runtime.studio().haldek().is_null());

  Json answer = runtime.studio().ask("market-scout", "search suppliers: steel");
  EXPECT_EQ(answer["answered"], true) << answer.dump();
  // One question made one request. A count of two would mean that assembly had already fetched the
  // booths.
  EXPECT_EQ(booths.requests().size(), 1u);
}

TEST(Assembly, RefusesWhatItCannotHonour) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string code;
  };
  // Every case edits a fresh, otherwise valid config in one respect, so the code that comes back
  // can be traced to that setting.
  const Case cases[] = {
      {"two balance sources",
       [](Config& c) {
         c.accounting_url = "http://127.0.0.1:9";
         c.vortan_url = "http://127.0.0.1:9";
       },
       runtime_codes::MULTIPLE_BALANCE_SOURCES},
      {"an accounting address in clear to another host", [](Config& c) { c.accounting_url = "http://example.com"; },
       accounting_codes::URL_REQUIRES_TLS},
      {"a Vudarir address with a user part", [](Config& c) { c.chamber_read_url = "http://u@127.0.0.1:9"; },
       CHAMBER_URL_INVALID},
  };
  for (const Case& c : cases) {
    Config config = config_in(dir.path());
    c.edit(config);
    EXPECT_EQ(code_of([&] { Runtime runtime(config); }), c.code) << c.name;
  }

  // The canon pack and the rail evidence settings are read at assembly: a
  // missing pack or a malformed rail-edge.json stops it with its reason.
  Config canon = config_in(dir.path());
  // The message has to name the path of the missing pack so that the owner can find the wrong
  // setting. The exception type is left open by catching std::exception.
  canon.foundry_mcp_url = "file:///nowhere/pack.json";
  try {
    Runtime runtime(canon);
    ADD_FAILURE() << "a missing canon pack was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("/nowhere/pack.json"), std::string::npos) << e.what();
  }
  // This step comes last because the file stays in the shared directory and would stop the
  // runtimes built before it too. "{}" is valid JSON, so what is refused is the missing schema and
  // not the syntax.
  std::ofstream(dir.file("rail-edge.json")) << "{}";
  try {
    Runtime runtime(config_in(dir.path()));
    ADD_FAILURE() << "a malformed rail-edge.json was accepted";
  } catch (const kavzeledge::RailEdgeError& e) {
    EXPECT_EQ(std::string(e.what()), "rail-edge.json: schema must be studio-rail-edge.v1");
  }
}

// The pack address is the same missing file that stopped assembly in the previous test. Here it
// does no harm, because the builder in the options takes the place of the step that would read it.
TEST(Assembly, ACanonSourceGetsTheAgentTheBuilderMakes) {
  TempDir dir;
  Config config = config_in(dir.path());
  config.foundry_mcp_url = "file:///nowhere/pack.json";
  std::vector<std::string> asked;
  RuntimeOptions options;
  options.kav_agent = [&](const Config& c, const AgentContext& context, const std::optional<ModelProfile>& profile,
                          const Transport& supplied) -> std::shared_ptr<EdgeAgent> {
    // Records what the builder was handed in one text: the address, the member label, and whether
    // a model profile and a transport were supplied. With an empty data directory and no transport
    // in the options, the last two read "none" and "configured".
    asked.push_back(c.foundry_mcp_url + "|" + context.member_label + "|" + (profile ? "profile" : "none") + "|" +
                    (supplied ? "supplied" : "configured"));
    AgentContext ctx = context;
    return std::make_shared<FaqAgent>(ctx);  // any agent stands in; its name decides the slot
  };
  Runtime runtime(config, options);
  EXPECT_EQ(asked, (std::vector<std::string>{"file:///nowhere/pack.json|" + ME + "|none|configured"}));
  // The builder returned an agent named faq, so it took the slot of the built-in one and the list
  // is still two long.
  EXPECT_EQ(names_of(runtime.agents()), (std::vector<std::string>{"faq", "learn-guide"}));

  // A builder that finds no transport adds nothing.
  options.kav_agent = [](const Config&, const AgentContext&, const std::optional<ModelProfile>&, const Transport&) {
    return std::shared_ptr<EdgeAgent>();
  };
  Runtime without(config, options);
  EXPECT_EQ(without.agents().size(), 2u);
}

// A directory in the options wins over the one in the config. The paths for the steward state and
// the propagation journal follow it, and the config's own directory is never created.
TEST(Assembly, UsesTheDataDirectoryItIsGiven) {
  TempDir dir;
  Config config = config_in(dir.file("from-the-file"));
  RuntimeOptions options;
  options.data_dir = dir.file("given");
  Runtime runtime(config, options);
  EXPECT_EQ(runtime.config().data_dir, dir.file("given"));
  EXPECT_EQ(runtime.steward().state_path(), dir.file("given") + "/steward-state.jsonl");
  EXPECT_EQ(runtime.propagation_path(), dir.file("given") + "/propagation.jsonl");
  EXPECT_FALSE(platform::file_exists(dir.file("from-the-file")));
}

// Each source has its own service with a distinct answer, so a mixed-up address would show as a
// wrong or missing value in the index.
TEST(Assembly, TheStudioReadsEachConfiguredSource) {
  TempDir dir;
  FakeService wallet;
  FakeService course;
  FakeService promos;
  FakeService book;
  wallet.answer(200, R"({"balance": 1234567})");
  course.answer(200, R"({"title": "Day 3", "video_url": "https://v.example/3"})");
  promos.answer(200, R"([{"provenance_class": "PROMOTIONAL", "title": "10% off", "giver": "Acme"}])");
  book.answer(200, R"({"records": [{"counterparty": "beta", "status": "SETTLED", "direction": "sale",
                                    "amount_vortan": "5"}]})");
  Config config = config_in(dir.path());
  config.vortan_url = wallet.url();
  config.daily_course_url = course.url("/today");
  config.promo_feed_url = promos.url("/promos");
  config.book_url = book.url("/book");
  Runtime runtime(config);
  Json index = runtime.studio().index_data();
  // The index carries the balance as display text with thousands separators: 1234567 becomes
  // "1,234,567".
  EXPECT_EQ(index["balance"], "1,234,567");
  EXPECT_EQ(index["course"]["title"], "Day 3");
  ASSERT_EQ(index["promos"].size(), 1u);
  EXPECT_EQ(index["promos"][0]["giver"], "Acme");
  EXPECT_EQ(index["book_source"], true);
  // The book's single settled sale of "5" is the whole sum, and amounts stay text on the way
  // through.
  EXPECT_EQ(index["book_summary"]["sales_vortan"], "5");
}

// ---- the steward pass --------------------------------------------------------------

TEST(Tick, RaisesEachPendingIntentOnceAcrossPassesAndRestarts) {
  TempDir dir;
  testsupport::RegisterKavPeer peer("json", dir.file("register.json"));
  // The register holds two intents for the member. One shares its id with an inbox row and has
  // another offer_ref, so the test can tell which source won.
  Json remote = Json::array();
  remote.push_back({{"intent_id", "remote-1"}, {"offer_ref", "o-r"}, {"created_at", "2026-03-01T10:00:00Z"}});
  remote.push_back({{"intent_id", "local-1"}, {"offer_ref", "dup"}});
  Json held = Json::object();
  held[ME] = remote;
  peer.hold(held);
  Config config = config_in(dir.file("data"));
  config.register_kav_mcp_url = peer.url();
  {
    // The first runtime lives in its own block, so it is gone before the restart below and nothing
    // held in memory can carry over.
    Runtime first(config);
    append_line(config.local_pending_path(),
                {{"intent_id", "local-1"}, {"offer_ref", "o-l"}, {"counterparty", "beta"}, {"deadline", "D"}});
    // The inbox is a log: a later row for the same intent replaces the earlier one. "signed" goes
    // from AWAITING_OWNER to SIGNED and is therefore no longer pending.
    append_line(config.local_pending_path(), {{"intent_id", "signed"}, {"state", "AWAITING_OWNER"}});
    append_line(config.local_pending_path(), {{"intent_id", "signed"}, {"state", "SIGNED"}});
    std::vector<Notice> raised = first.tick();
    EXPECT_EQ(ids_of(raised), (std::vector<std::string>{"local-1", "remote-1"}));
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0].offer_ref, "o-l") << "an intent both sources know comes from the inbox";
    // remote-1 came without a deadline, so one is derived as its creation time plus 24 hours: 1
    // March 10:00 becomes 2 March 10:00.
    EXPECT_EQ(raised[1].deadline, "2026-03-02T10:00:00Z");
    EXPECT_EQ(first.tick().size(), 0u);
  }
  // The new runtime knows what was raised only from the state file in the data directory. Three
  // passes in all must leave two lines in the notices file.
  Runtime restarted(config);
  EXPECT_EQ(restarted.tick().size(), 0u);
  std::ifstream notices(config.notices_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(notices, line);) {
    lines.push_back(line);
  }
  EXPECT_EQ(lines.size(), 2u);
}

// The inbox is local and must be served even when both remote sources refuse the connection. Their
// failures end inside tick, and the one local intent is still returned.
TEST(Tick, ADeadRegisterOrVudarirNeverHoldsBackTheInbox) {
  TempDir dir;
  RawSocket closed(false);
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port);
  Config config = config_in(dir.path());
  config.register_kav_mcp_url = dead + "/mcp";
  config.chamber_read_url = dead;
  Runtime runtime(config);
  append_line(config.local_pending_path(), {{"intent_id", "local-1"}});
  EXPECT_EQ(ids_of(runtime.tick()), (std::vector<std::string>{"local-1"}));
  EXPECT_FALSE(platform::file_exists(runtime.propagation_path())) << "silence is not a decision";
}

TEST(Tick, PullsTheVudarirDecisionIntoThePropagationJournal) {
  TempDir dir;
  FakeService chamber;
  chamber.answer(200, Json{{"state", {{ME, {{"state", "ACTIVE"}, {"decision_ref", "dec-1"}}}}},
                           {"ledger_verified", true},
                           {"problems", Json::array()}}
                          .dump());
  Config config = config_in(dir.path());
  config.chamber_read_url = chamber.url("/");
  Runtime runtime(config);
  runtime.tick();
  runtime.tick();
  // The decision is asked for again on each pass, but dec-1 appears once in the journal, so a
  // repeated answer adds no second entry.
  ASSERT_EQ(chamber.requests().size(), 2u);
  EXPECT_EQ(chamber.requests()[0].target, "/v1/members?verify=true");
  // A separate journal object reads the file back, which proves the decision reached the disk and
  // not just the runtime's memory.
  PropagationJournal journal(runtime.propagation_path());
  EXPECT_EQ(journal.verified_refs(), (std::vector<std::string>{"dec-1"}));
}

// The opposite of a dead remote source: a broken inbox must not pass for an empty one, or pending
// intents would go unnoticed. The folder is made after the runtime, so it is the pass that fails
// and not assembly.
TEST(Tick, AnUnreadableInboxIsRaised) {
  TempDir dir;
  Config config = config_in(dir.path());
  Runtime runtime(config);
  platform::make_dirs(config.local_pending_path());  // a folder where the file should be
  EXPECT_ANY_THROW(runtime.tick());
}

TEST(NextDelay, LiesBetweenThePollAndThePollPlusJitter) {
  TempDir dir;
  Config config = config_in(dir.path());
  Runtime runtime(config);
  EXPECT_DOUBLE_EQ(runtime.next_delay([] { return 0.0; }), 60.0);
  EXPECT_DOUBLE_EQ(runtime.next_delay([] { return 0.5; }), 75.0);
  for (int i = 0; i < 200; ++i) {
    double d = runtime.next_delay();
    EXPECT_GE(d, 60.0);
    EXPECT_LT(d, 90.0);
  }
  config.poll_seconds = 5;
  config.jitter_seconds = 0;
  // Without jitter the random draw has no effect and the delay is exactly the poll time.
  EXPECT_DOUBLE_EQ(Runtime(config).next_delay(), 5.0);
}

// ---- the switch -----------------------------------------------------------------------

TEST(SwitchRuntime, InstallsAWholeNewRuntimeOrKeepsTheOld) {
  TempDir dir;
  RuntimeHolder holder;
  Config config = config_in(dir.path());
  std::shared_ptr<const Runtime> first = switch_runtime(holder, config);
  EXPECT_EQ(holder.load(), first);
  // i-1 is raised by the first runtime here, so that the last line of the test can show the second
  // one does not raise it again.
  append_line(config.local_pending_path(), {{"intent_id", "i-1"}});
  EXPECT_EQ(first->tick().size(), 1u);

  Config bad = config;
  bad.accounting_url = "http://127.0.0.1:9";
  bad.vortan_url = "http://127.0.0.1:9";
  // The new runtime is built in full before the holder is touched, so a refused config leaves the
  // same pointer in place.
  EXPECT_EQ(code_of([&] { switch_runtime(holder, bad); }), runtime_codes::MULTIPLE_BALANCE_SOURCES);
  EXPECT_EQ(holder.load(), first);

  // A reader keeps the runtime it took, whole, while the next is installed.
  std::shared_ptr<const Runtime> held = holder.load();
  Config next = config;
  // A different directory is requested on purpose. The switch overrides it, since moving would
  // leave the once-only state behind and raise old intents again.
  next.data_dir = dir.file("elsewhere");
  FakeService booths;
  next.booth_surface_url = booths.url();
  std::shared_ptr<const Runtime> second = switch_runtime(holder, next);
  EXPECT_NE(second, first);
  EXPECT_EQ(holder.load(), second);
  // The booth address adds a third agent to the new runtime alone. The reader's shared pointer
  // keeps the old one alive and unchanged.
  EXPECT_EQ(held->agents().size(), 2u);
  EXPECT_EQ(second->agents().size(), 3u);
  EXPECT_EQ(second->config().data_dir, dir.path()) << "the switch keeps the data directory";
  EXPECT_EQ(second->tick().size(), 0u) << "the new steward reloads the same once-only state";
}

}  // namespace
}  // namespace kavzeledge
