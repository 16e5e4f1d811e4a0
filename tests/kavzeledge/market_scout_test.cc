/*
 * Checks a scout that matches the words of a query against the booths of other participants and
 * cites the text that matched. The intent in the question picks the booth field to search, and the
 * query is the text after the colon or, without one, a field of the caller's own booth. Most tests
 * share one booth list, which a lambda hands to the scout when it needs it. Ranking is by number
 * of matched terms, then by participant id. The last test attaches a fake model, whose text is
 * added beside the ranked result.
 */
#include "kavzeledge/market_scout.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/fake_model_server.h"

namespace {

using kavzeledge::MarketScout;
using zeledge::Json;

const char* ME = "urn:zeledge:member:me";

// Several entries are traps. The second booth of the caller must not replace the first as the
// source of the query, the booth with an empty id matches all three packaging words yet must not
// appear, and b-zeta has no offer key at all.
Json booths() {
  return Json::parse(R"([
    {"participant_id": "urn:zeledge:member:me", "offer": "steel beams and welding", "need": "cardboard packaging boxes"},
    {"participant_id": "b-gamma", "offer": "boxes of tea", "need": "steel for the shop"},
    {"participant_id": "b-alpha", "offer": "Cardboard BOXES, pallets", "need": ""},
    {"participant_id": "b-beta", "offer": "packaging film", "need": "welding of frames"},
    {"participant_id": "b-delta", "offer": "software", "need": "steel beams, welding"},
    {"participant_id": "urn:zeledge:member:me", "offer": "second booth", "need": "ignored"},
    {"participant_id": "", "offer": "cardboard boxes packaging", "need": ""},
    {"participant_id": "b-eps", "offer": "welding and steel beams", "need": "boxes"},
    {"participant_id": "b-zeta", "need": "cardboard"}
  ])");
}

// The lambda holds its own copy of the list, so the scout stays usable after the argument is gone.
MarketScout scout(Json list = booths(), int top_n = 5) {
  return MarketScout(
      kavzeledge::desktop_context(ME), [list] { return list; }, ME, std::nullopt, top_n);
}

// The answer must contain recommendations: on a const object, operator[] does not insert a missing
// key, and reading one is undefined. Clarifying answers have no such key.
std::vector<std::string> ids_of(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& r : answer["recommendations"]) {
    out.push_back(r["participant_id"]);
  }
  return out;
}

TEST(MarketScout, SuppliersFromMyBoothNeed) {
  Json a = scout().ask("search suppliers");
  EXPECT_EQ(a["agent"], "market-scout");
  EXPECT_EQ(a["query"], "cardboard packaging boxes");
  EXPECT_EQ(a["direction"], "offer");
  EXPECT_EQ(a["assumed"],
            "used your booth NEED: 'cardboard packaging boxes' — say 'search …: <text>' to search for something else");
  // b-alpha matches "cardboard" and "boxes" for a score of 2. b-beta (packaging) and b-gamma
  // (boxes) both score 1, so the id decides between them.
  EXPECT_EQ(ids_of(a), (std::vector<std::string>{"b-alpha", "b-beta", "b-gamma"}));
  EXPECT_EQ(a["recommendations"][0].dump(),
            R"({"participant_id":"b-alpha","score":2,"matched_terms":["boxes","cardboard"],"evidence_field":"OFFER",)"
            R"("evidence_text":"Cardboard BOXES, pallets"})");
  // Collects the keys in iteration order, so the comparison fixes their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"answered", "agent", "advisory", "binding", "provenance", "query",
                                            "direction", "recommendations", "assumed"}));
}

TEST(MarketScout, IntentsAndOwnText) {
  struct Case {
    const char* question;
    const char* direction;
    std::vector<std::string> ids;
    const char* field;
  };
  // "search buyers" has no colon, so it takes the caller's offer, "steel beams and welding":
  // b-delta matches three terms, b-beta and b-gamma one each. When a question names both a
  // supplier and a buyer, the supplier reading wins and the offers are searched.
  const Case cases[] = {
      // My own text, after the first ":"; my own booth is never recommended.
      {"search competitors: steel beams and welding", "offer", {"b-eps"}, "OFFER"},
      {"search buyers", "need", {"b-delta", "b-beta", "b-gamma"}, "NEED"},
      {"Trebam kupac: welding", "need", {"b-beta", "b-delta"}, "NEED"},
      {"DOBAVLJAČ: tea", "offer", {"b-gamma"}, "OFFER"},
      {"find a supplier or a buyer: boxes", "offer", {"b-alpha", "b-gamma"}, "OFFER"},
      {"Customers: frames: welding", "need", {"b-beta", "b-delta"}, "NEED"},
      {"konkurencija: software", "offer", {"b-delta"}, "OFFER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    Json a = scout().ask(c.question);
    EXPECT_EQ(a["direction"], c.direction);
    EXPECT_EQ(ids_of(a), c.ids);
    for (const Json& r : a["recommendations"]) {
      EXPECT_EQ(r["evidence_field"], c.field);
    }
    if (std::string(c.question).find(':') != std::string::npos) {
      EXPECT_FALSE(a.contains("assumed"));
    }
  }
  // Only the first colon separates intent from query; later ones stay in the text.
  EXPECT_EQ(scout().ask("Customers: frames: welding")["query"], "frames: welding");
}

TEST(MarketScout, ClarifiesAndRefuses) {
  EXPECT_EQ(scout().ask("hello there")["clarify"], kavzeledge::SCOUT_CLARIFY);
  // A need made only of spaces counts as no need. The reply is still "answered": true, with a
  // clarify text in place of results.
  Json no_need = Json::parse(R"([{"participant_id": "urn:zeledge:member:me", "offer": "x", "need": "  "}])");
  Json a = scout(no_need).ask("search suppliers");
  EXPECT_TRUE(a["answered"].get<bool>());
  EXPECT_EQ(a["clarify"],
            "Tell me exactly what to look for — your booth has no NEED yet. For example: 'search suppliers: <describe "
            "it>'. You can also fill your booth on the program site and the short form will work.");
  // With no own booth in the list the scout asks back too, and the field it names follows the
  // intent: OFFER for competitors, NEED for suppliers.
  EXPECT_NE(scout(Json::array())
                .ask("search competitors")["clarify"]
                .get<std::string>()
                .find("your booth has no OFFER yet. For example: 'search competitors: <describe it>'"),
            std::string::npos);

  a = scout().ask("search suppliers: unobtainium");
  EXPECT_EQ(a.dump(), R"({"answered":true,"agent":"market-scout","advisory":true,"binding":false,)"
                      R"("provenance":{"deterministic":true},"query":"unobtainium","clarify":"No booth matches that )"
                      "\xe2\x80\x94"
                      R"( nothing is recommended without evidence. Try different words, or tell me more precisely )"
                      R"(what you are after."})");
  // The query and the offer are the same text, yet nothing matches because every word is a stop
  // word. The query still came from the booth, so "assumed" remains.
  a = scout(Json::parse(R"([{"participant_id": "urn:zeledge:member:me", "need": "the and for"},
                            {"participant_id": "x", "offer": "the and for"}])"))
          .ask("search suppliers");
  EXPECT_FALSE(a.contains("recommendations")) << "stop words never match";
  EXPECT_TRUE(a.contains("assumed"));

  // An exception from the booth source does not leave ask; its message becomes part of the
  // refusal.
  MarketScout failing(
      kavzeledge::desktop_context(ME), []() -> Json { throw std::runtime_error("connection refused"); }, ME);
  EXPECT_EQ(failing.ask("search buyers").dump(),
            R"({"answered":false,"why":"booth surface unavailable: connection refused","agent":"market-scout"})");
  // A source that returns valid JSON of the wrong type is refused in the same way as one that
  // throws.
  EXPECT_EQ(scout(Json::object()).ask("search buyers")["why"],
            "booth surface unavailable: the booth list is not a list");
}

TEST(MarketScout, RankingAndCut) {
  Json list = Json::parse(R"([
    {"participant_id": "me", "need": "red green blue"},
    {"participant_id": "c", "offer": "red"},
    {"participant_id": "a", "offer": "green"},
    {"participant_id": "z", "offer": "red green"},
    {"participant_id": "b", "offer": "blue"}
  ])");
  MarketScout s(
      kavzeledge::desktop_context("me"), [list] { return list; }, "me", std::nullopt, 3);
  Json a = s.ask("search suppliers");
  // z scores 2 and the other three score 1. Sorted by id they are a, b, c, so a limit of 3 drops c
  // although it comes first in the input.
  EXPECT_EQ(ids_of(a), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(a["recommendations"][0]["score"], 2);
  EXPECT_EQ(s.top_n(), 3);
  // The 5 is the default of the helper above, which passes it on explicitly.
  EXPECT_EQ(scout().top_n(), 5);
}

TEST(MarketScout, CapabilitiesAndTheModelsPart) {
  MarketScout s = scout();
  Json caps = s.capabilities();
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0]["question"], "search suppliers[: what I need]");
  EXPECT_EQ(
      caps[1].dump(),
      R"({"question":"search buyers[: what I offer]","returns":"booths whose NEED matches my offer; cited evidence"})");
  EXPECT_EQ(caps[2]["returns"], "booths OFFERING the same things I offer; cited evidence");

  testsupport::FakeModelServer fake;
  fake.answer_with("b-alpha sells boxes.");
  // A profile set after construction takes effect on the next ask.
  s.set_profile(kavzeledge::ModelProfile{fake.base_url(), "m", "", 5.0});
  Json a = s.ask("search suppliers");
  // The ranking equals the one obtained without a model: the model adds "synthesis" and does not
  // choose or reorder booths.
  EXPECT_EQ(ids_of(a), (std::vector<std::string>{"b-alpha", "b-beta", "b-gamma"}));
  EXPECT_EQ(a["synthesis"], "b-alpha sells boxes.");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["messages"][0]["content"], kavzeledge::SCOUT_SYSTEM);
  // The user message is itself JSON text, hence the second parse. It carries the same
  // recommendations as the answer, so the model is given the cited evidence.
  EXPECT_EQ(Json::parse(body["messages"][1]["content"].get<std::string>())["recommendations"], a["recommendations"]);
}

}  // namespace
