// The agent "kav" as the runtime builds it from the configuration: an
// offline pack on a file:// address, and the live knowledge service (the
// official MCP SDK as a real peer, answering in one JSON body or an event
// stream) with and without the search_vanguard bridge.
#include "kavzeledge/kav_agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/decision_contract.h"
#include "kavzeledge/studio_core.h"
#include "support/reduzaz_peer.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

constexpr const char* MEMBER = "urn:zeledge:member:acme";
// The prefix addresses the agent and picks a module; the rest is the question. The tests below
// expect module_id "strategic" and the question "expand abroad?" from this text.
constexpr const char* CASE = "kav[Strategic]: expand abroad?";

// The member id matches the one the tests pass to desktop_context. The data directory doesn't
// exist, so the answers here can't come from local data.
Config config_on(const std::string& url, const std::string& surface = SEARCH_TOOL) {
  Config config;
  config.member_id = MEMBER;
  config.data_dir = "/nonexistent";
  config.foundry_mcp_url = url;
  config.foundry_search_surface = surface;
  return config;
}

// Keeps the order of the passages, which the tests compare. A refusal has no "passages" key, so
// at() throws on it; check "answered" first where a readable failure matters.
std::vector<std::string> refs_of(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& p : answer.at("passages")) {
    out.push_back(p.at("ref").get<std::string>());
  }
  return out;
}

TEST(KavAgent, FilePackAnswersWithoutModelOrNetwork) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("pack.json")) << R"([
    {"ref": "b", "text": "alpha beta"},
    {"ref": "a", "text": "beta gamma"},
    {"ref": "S-7", "text": "We expand abroad only with a partner we already trust.", "title": "Growth"}])";
  Config config = config_on("file://" + dir.file("pack.json"));
  // The live transport would read this and fail: a file:// address never
  // builds it.
  config.foundry_token_file = dir.file("no-such-token");
  // The third argument is empty in every test here, and the contract then reports its verifier as
  // NOT_RUN_NO_MODEL.
  auto kav = build_kav_agent(config, desktop_context(MEMBER), std::nullopt);
  ASSERT_NE(kav, nullptr);
  EXPECT_EQ(kav->name(), "kav");

  Json answer = kav->ask(CASE);
  ASSERT_TRUE(answer.at("answered").get<bool>()) << answer.dump();
  EXPECT_EQ(answer.at("question"), "expand abroad?");
  EXPECT_EQ(answer.at("module").at("module_id"), "strategic");
  std::vector<std::string> expected(DECISION_FIELDS.begin(), DECISION_FIELDS.end());
  EXPECT_EQ(answer.at("decision_contract").at("required_fields").get<std::vector<std::string>>(), expected);
  // The comparison above would follow a change to DECISION_FIELDS without complaint; the literal
  // 21 makes such a change show up here.
  EXPECT_EQ(answer.at("decision_contract").at("required_fields").size(), 21u);
  EXPECT_EQ(answer.at("decision_contract").at("verifier"), "NOT_RUN_NO_MODEL");
  EXPECT_EQ(answer.at("provenance"), Json({{"deterministic", true}}));
  // The Compass leads the passages. Of the pack, only S-7 shares words with the question
  // ("expand", "abroad"); "alpha beta" and "beta gamma" share none and are left out.
  EXPECT_EQ(refs_of(answer), (std::vector<std::string>{COMPASS_REF, "S-7"}));
  EXPECT_EQ(answer.at("passages")[1].at("title"), "Growth");

  Json beta = kav->ask("beta");
  ASSERT_TRUE(beta.at("answered").get<bool>()) << beta.dump();
  // A question without the prefix works too. Both short entries contain "beta" once among two
  // words, and the pack lists b before a, yet a comes first: equal matches are ordered by ref, not
  // by place in the file.
  EXPECT_EQ(refs_of(beta), (std::vector<std::string>{COMPASS_REF, "a", "b"}));
  EXPECT_FALSE(beta.at("passages")[0].at("text").get<std::string>().empty());
  EXPECT_EQ(beta.at("passages")[0].at("text"), load_compass());
}

TEST(KavAgent, TheStudioRosterListsItsModules) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("pack.json")) << R"([{"ref": "a", "text": "beta"}])";
  StudioSources sources;
  sources.agents["kav"] =
      build_kav_agent(config_on("file://" + dir.file("pack.json")), desktop_context(MEMBER), std::nullopt);
  // The sources are moved in, so the studio now holds the agent and the local variable should not
  // be used again.
  StudioCore studio(std::move(sources));
  Json roster = studio.roster();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].at("name"), "kav");
  EXPECT_EQ(roster[0].at("description"), KavHarness::DESCRIPTION);
  EXPECT_EQ(roster[0].at("capabilities").size(), 1u);
  Json ids = Json::array();
  for (const Json& m : roster[0].at("modules")) {
    ids.push_back(m.at("module_id"));
  }
  // The list is compared in order, and the line below relies on it by taking "strategic" from
  // position 1.
  EXPECT_EQ(ids, Json({"core", "strategic", "life", "family-legacy", "crisis-security", "mission-institution"}));
  EXPECT_EQ(roster[0].at("modules")[1].at("adapter_slot"), "kav-module:strategic:v0");
}

TEST(KavAgent, NoAddressNoAgentAndASuppliedTransportWins) {
  // An empty address yields a null pointer and no exception, so callers have to test the result
  // before asking.
  EXPECT_EQ(build_kav_agent(config_on(""), desktop_context(MEMBER), std::nullopt), nullptr);
  EXPECT_FALSE(reduzaz_transport(config_on("")).has_value());

  // The passages are a JSON list written as a string inside the text item, so they are parsed
  // twice: once as the reply, once as the text. The arguments are ignored, so any question gets
  // the same hit.
  Transport supplied = [](const std::string&, const Json&) {
    return Json::parse(R"({"content": [{"type": "text", "text": "[{\"ref\": \"SUP\", \"text\": \"supplied\"}]"}]})");
  };
  auto kav = build_kav_agent(config_on(""), desktop_context(MEMBER), std::nullopt, CanonTransport(supplied));
  ASSERT_NE(kav, nullptr);
  // The Compass takes the first place, so the supplied hit is looked for at the end.
  EXPECT_EQ(refs_of(kav->ask("anything")).back(), "SUP");
  // The runtime's builder shape: an empty transport is none.
  EXPECT_EQ(kav_agent(config_on(""), desktop_context(MEMBER), std::nullopt, Transport()), nullptr);
  std::shared_ptr<EdgeAgent> built = kav_agent(config_on(""), desktop_context(MEMBER), std::nullopt, supplied);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->name(), "kav");
  // The builder returns the base type, so the module list has to remain reachable by a cast from
  // it.
  EXPECT_NE(dynamic_cast<const ModuleCatalogue*>(built.get()), nullptr);
}

TEST(KavAgent, ConstructionFailuresReachTheRuntime) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("token")) << "secret\n";
  ::chmod(dir.file("token").c_str(), 0640);
  // A loopback address meets the rule that a token needs TLS or this machine, which leaves the
  // file mode as the reason for the refusal. Nothing has to listen on the port, since the build
  // fails first.
  Config live = config_on("http://127.0.0.1:9/mcp");
  live.foundry_token_file = dir.file("token");
  try {
    build_kav_agent(live, desktop_context(MEMBER), std::nullopt);
    FAIL() << "a token file readable by the group was accepted";
  } catch (const ServiceConnectionError& e) {
    EXPECT_STREQ(e.what(), FOUNDRY_TOKEN_FILE_NOT_0600);
  }
  EXPECT_THROW(build_kav_agent(config_on("file://" + dir.file("missing.json")), desktop_context(MEMBER), std::nullopt),
               std::system_error);
  // This is valid JSON of the wrong shape: one entry without the surrounding list. It gets the
  // pack's own error code, whereas the missing file above raises a system error.
  std::ofstream(dir.file("object.json")) << R"({"ref": "a", "text": "not a list"})";
  try {
    build_kav_agent(config_on("file://" + dir.file("object.json")), desktop_context(MEMBER), std::nullopt);
    FAIL() << "a pack that is not a list was accepted";
  } catch (const DoctrineError& e) {
    EXPECT_EQ(e.code(), CANON_PACK_INVALID);
  }
}

// The parameter is the peer's reply mode, "json" or "sse". Each TEST_P body runs once for each, so
// its expectations must hold however the reply is framed.
class KavOverMcp : public ::testing::TestWithParam<const char*> {
 protected:
  testsupport::TempDir dir_;
  // Members are built in order of declaration, and the peer's script path comes from dir_. Keep
  // dir_ first; it then also outlives the peer.
  testsupport::ReduzazPeer peer_{GetParam(), dir_.file("script.json")};

  std::unique_ptr<KavHarness> kav(const std::string& surface) {
    return build_kav_agent(config_on(peer_.url(), surface), desktop_context(MEMBER), std::nullopt);
  }
};

TEST_P(KavOverMcp, SearchResultsBecomePassagesOrExactRefusals) {
  auto agent = kav(SEARCH_TOOL);
  ASSERT_NE(agent, nullptr);

  // One agent is kept for the whole test while the peer's answer changes, so each ask has to fetch
  // afresh. Comparing the entire object also shows that a refusal carries no passages, not even
  // the Compass.
  peer_.answer_text("foundry_search", "not json");
  Json answer = agent->ask(CASE);
  EXPECT_EQ(answer,
            Json({{"answered", false}, {"why", "canon unavailable: FOUNDRY_SEARCH_JSON_INVALID"}, {"agent", "kav"}}));

  // The first hit shows the accepted aliases: doc_id becomes ref, and excerpt becomes text,
  // trimmed from " x " to "x". The second has a number as its ref, so it can't be cited and is
  // dropped without spoiling the reply.
  peer_.answer_text("foundry_search", R"([{"doc_id": "D1", "excerpt": " x "}, {"ref": 5, "text": "y"}])");
  answer = agent->ask(CASE);
  ASSERT_TRUE(answer.at("answered").get<bool>()) << answer.dump();
  Json passages = answer.at("passages");
  ASSERT_EQ(passages.size(), 2u);  // the Compass, then the one cited hit
  EXPECT_EQ(passages[0].at("ref"), COMPASS_REF);
  EXPECT_EQ(passages[1], Json({{"ref", "D1"}, {"text", "x"}}));

  peer_.script({{"foundry_search", {{"error", {{"code", -32000}, {"message", "index offline"}}}}}});
  answer = agent->ask(CASE);
  ASSERT_FALSE(answer.at("answered").get<bool>());
  std::string why = answer.at("why");
  // rfind with position 0 is a prefix test. The error object's exact text is left open; only its
  // opening brace and the message are checked.
  EXPECT_EQ(why.rfind("canon unavailable: foundry refused foundry_search: {", 0), 0u) << why;
  EXPECT_NE(why.find("index offline"), std::string::npos) << why;

  std::vector<nlohmann::json> bodies = peer_.bodies();
  // Three asks gave three requests, so neither the unreadable text nor the error was retried.
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body.at("id"), 1);
    EXPECT_EQ(body.at("method"), "tools/call");
    EXPECT_EQ(body.at("params").at("name"), "foundry_search");
    EXPECT_EQ(body.at("params").at("arguments"), nlohmann::json({{"query", "expand abroad?"}, {"k", 4}}));
  }
}

TEST_P(KavOverMcp, TheBridgeAsksTheCanonNamespaceAndRefusesEachBrokenReply) {
  auto agent = kav(VANGUARD_SURFACE);
  ASSERT_NE(agent, nullptr);
  // A tool's answer travels as text, so the payload is serialised before the peer wraps it in a
  // reply.
  auto reply = [](const nlohmann::json& payload) { return payload.dump(); };

  peer_.answer_text("search_vanguard", reply({{"status", "ok"},
                                              {"query_receipt", "rcpt-1"},
                                              {"results",
                                               {{{"namespace", "canon"},
                                                 {"source_id", "S1"},
                                                 {"locator", "p3"},
                                                 {"excerpt", "  Keep the house small.  "},
                                                 {"title", "Rules"}}}}}));
  Json answer = agent->ask(CASE);
  ASSERT_TRUE(answer.at("answered").get<bool>()) << answer.dump();
  // The ref is built from source_id and locator, "S1" and "p3" giving "S1:p3". The excerpt is
  // trimmed, the receipt is copied from the top of the reply into the passage, and the authorship
  // that the hit lacks becomes an empty string.
  EXPECT_EQ(answer.at("passages")[1], Json::parse(R"({"ref": "S1:p3", "text": "Keep the house small.",
      "source_id": "S1", "title": "Rules", "locator": "p3", "namespace": "canon", "authorship": "",
      "query_receipt": "rcpt-1"})"));
  std::vector<nlohmann::json> bodies = peer_.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].at("params").at("name"), "search_vanguard");
  // The bridge takes its limit as top_k, where foundry_search takes k, and it also names the
  // namespace it wants.
  EXPECT_EQ(bodies[0].at("params").at("arguments"),
            nlohmann::json({{"query", "expand abroad?"}, {"namespace", "canon"}, {"top_k", 4}}));

  struct Case {
    nlohmann::json payload;
    std::string why;
  };
  // A hit from another namespace refuses the whole reply, although the request asked for canon.
  // The other two rows both have empty results, so the status alone separates a service that held
  // back from a search that found nothing.
  const Case cases[] = {
      {{{"status", "ok"},
        {"query_receipt", "r"},
        {"results", {{{"namespace", "notes"}, {"source_id", "N1"}, {"excerpt", "a note"}}}}},
       "canon unavailable: VANGUARD_BRIDGE_NAMESPACE_VIOLATION"},
      {{{"status", "rate_limited"}, {"query_receipt", "r"}, {"results", nlohmann::json::array()}},
       "canon unavailable: VANGUARD_BRIDGE_RATE_LIMITED"},
      {{{"status", "not_found"}, {"query_receipt", "r"}, {"results", nlohmann::json::array()}}, NO_CANON},
  };
  for (const Case& c : cases) {
    peer_.answer_text("search_vanguard", reply(c.payload));
    EXPECT_EQ(agent->ask(CASE), Json({{"answered", false}, {"why", c.why}, {"agent", "kav"}})) << c.payload.dump();
  }

  peer_.script({{"search_vanguard", {{"error", {{"code", -32001}, {"message", "bridge closed"}}}}}});
  std::string why = agent->ask(CASE).at("why");
  EXPECT_EQ(why.rfind("canon unavailable: foundry refused search_vanguard: {", 0), 0u) << why;
  EXPECT_NE(why.find("bridge closed"), std::string::npos) << why;
}

TEST(KavAgent, AnUnreachableServiceIsARefusalNotAGap) {
  // Building the agent doesn't contact the service, so it succeeds here; the failure appears on
  // the first ask, as an answer and not as an exception.
  auto agent = build_kav_agent(config_on("http://127.0.0.1:1/mcp"), desktop_context(MEMBER), std::nullopt);
  ASSERT_NE(agent, nullptr);
  Json answer = agent->ask(CASE);
  ASSERT_FALSE(answer.at("answered").get<bool>());
  // Only the prefix is fixed, because the rest comes from the network failure. The prefix is what
  // tells an outage from the NO_CANON answer.
  EXPECT_EQ(answer.at("why").get<std::string>().rfind("canon unavailable: ", 0), 0u) << answer.dump();
}

INSTANTIATE_TEST_SUITE_P(ReplyModes, KavOverMcp, ::testing::Values("json", "sse"));

}  // namespace
}  // namespace kavzeledge
