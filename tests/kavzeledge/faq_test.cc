/*
 * Exercises the FAQ agent from question to answer: a question is scored against the entries of the
 * base, the best entry is returned with related ones, and a question that matches nothing gets a
 * clarifying text instead. Most tests use an agent without a model, so their results are
 * repeatable, while one puts a fake model server behind the agent to see what it is sent. The
 * expected ids and wording come from the shipped base, so editing that base can require changes
 * here. The last test is a driver that runs only when the environment names its input and output
 * files.
 */
#include "kavzeledge/faq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "support/fake_model_server.h"

namespace {

using kavzeledge::FaqAgent;
using zeledge::Json;

// No model profile is passed, so the answers carry the deterministic provenance and no synthesis
// field.
FaqAgent make_agent() {
  return FaqAgent(kavzeledge::desktop_context("urn:zeledge:member:acme"));
}

// Keys come out in the object's own iteration order, so comparing the result with a list checks
// the order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) {
    out.push_back(k);
  }
  return out;
}

TEST(Faq, WhatIsVortanAnswersWithItsEntryAndRelated) {
  FaqAgent agent = make_agent();
  Json a = agent.ask("What is VORTAN?");
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"answered", "agent", "advisory", "binding", "provenance", "id",
                                                  "question", "answer", "related"}));
  EXPECT_EQ(a["agent"], "faq");
  EXPECT_EQ(a["provenance"], kavzeledge::deterministic_provenance());
  EXPECT_EQ(a["id"], "deals-04");
  EXPECT_EQ(a["question"], "What is VORTAN?");
  ASSERT_FALSE(a["related"].empty());
  // The matched entry is not repeated among the related ones; the first of them is the runner-up
  // in the ranking below. Comparing the dump also fixes the order of its keys.
  EXPECT_EQ(a["related"][0].dump(), R"({"id":"deals-05","q":"How much VORTAN do I start with?"})");
  auto ranking = kavzeledge::faq_ranking(agent.base(), "What is VORTAN?");
  ASSERT_GE(ranking.size(), 2u);
  // Both entries score 3, so the id decides: deals-04 sorts before deals-05 and becomes the
  // answer.
  EXPECT_EQ(ranking[0], (std::pair<std::string, int>{"deals-04", 3}));
  EXPECT_EQ(ranking[1], (std::pair<std::string, int>{"deals-05", 3}));
}

TEST(Faq, TheBaseAsShipped) {
  FaqAgent agent = make_agent();
  ASSERT_EQ(agent.base().size(), 50u);
  EXPECT_EQ(agent.base().front().id, "start-01");
  EXPECT_EQ(agent.base().back().id, "daily-06");
  // The agent's own name in front of the question does not disturb the match.
  Json a = agent.ask("faq: How long do I have to decide on a deal?");
  EXPECT_EQ(a["id"], "deals-03");
  EXPECT_EQ(a["answer"].get<std::string>().rfind("24 hours for the deal to count toward your standing.", 0), 0u);
  EXPECT_EQ(agent.ask("What leaves my machine?")["id"], "trust-01");
  EXPECT_EQ(agent.ask("Can my agents sign or spend anything?")["id"], "agents-03");
  EXPECT_EQ(agent.ask("What does participation cost?")["answer"].get<std::string>().rfind("Nothing. The program", 0),
            0u);
  // Equal scores go to the smaller id.
  auto ranking = kavzeledge::faq_ranking(agent.base(), "What can I see in the Studio?");
  // Gives an iterator into ranking, or its end when the id was not ranked. The two assertions
  // below must come before any dereference.
  auto at = [&](const std::string& id) {
    return std::find_if(ranking.begin(), ranking.end(), [&](const auto& r) { return r.first == id; });
  };
  ASSERT_NE(at("agents-02"), ranking.end());
  ASSERT_NE(at("start-04"), ranking.end());
  EXPECT_EQ(at("agents-02")->second, at("start-04")->second);
  // Iterators of one vector compare by position, so this says agents-02 is ranked ahead of
  // start-04, as the smaller id.
  EXPECT_LT(at("agents-02"), at("start-04"));
}

// Two clarifying texts exist. Input that is empty or made only of common words gets the general
// invitation, and real words that match no entry get sample questions from the base.
TEST(Faq, ClarifiesInsteadOfGuessing) {
  FaqAgent agent = make_agent();
  for (const char* q : {"", "faq:", "  what is the  ", "Is it ok?", "why, who, how", "što je to"}) {
    Json a = agent.ask(q);
    EXPECT_EQ(keys_of(a),
              (std::vector<std::string>{"answered", "agent", "advisory", "binding", "provenance", "clarify"}))
        << q;
    EXPECT_EQ(a["clarify"],
              "Ask me anything about the program — for example: 'What is VORTAN?', 'How long do I have to decide on a "
              "deal?', 'What leaves my machine?'")
        << q;
  }
  Json a = agent.ask("xylophone quokka");
  EXPECT_EQ(a["clarify"],
            "Nothing in the base matches that. I know questions like: How do I join the program?, What does "
            "participation cost?, What is a booth and why should I fill OFFER and NEED? — or ask learn-guide for a "
            "walkthrough.");
  // A clarification also counts as answered, so a caller has to look for the clarify key to tell
  // it from an entry.
  EXPECT_TRUE(a["answered"].get<bool>());
}

TEST(Faq, CapabilitiesAndNames) {
  FaqAgent agent = make_agent();
  EXPECT_EQ(agent.name(), "faq");
  EXPECT_EQ(agent.description(),
            "The fifty most important questions about the program, answered from the curated base with entry ids. "
            "Ask in your own words.");
  EXPECT_EQ(agent.capabilities().dump(),
            R"([{"question":"faq: <anything about the program, in your own words>","returns":"the best matching )"
            R"(answer plus related questions, each with its entry id"}])");
}

TEST(Faq, ABaseOutOfShapeIsRefused) {
  // Each case starts from the shipped base and makes one change, so a refusal can be put down to
  // that change alone.
  Json good =
      zeledge::parse_json(platform::read_file(std::string(ZELEDGE_SOURCE_DIR) + "/share/kavzeledge/faq_base.json"));
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // Some changes are subtle: swapping two ids leaves the same set of ids, so their order must be
  // checked too, and an answer of one blank counts as empty.
  const Case cases[] = {
      {"an entry missing", [](Json& d) { d["entries"].erase(d["entries"].size() - 1); }},
      {"ids swapped", [](Json& d) { std::swap(d["entries"][0]["id"], d["entries"][1]["id"]); }},
      {"an extra field", [](Json& d) { d["entries"][3]["tags"] = Json::array(); }},
      {"a blank answer", [](Json& d) { d["entries"][3]["a"] = " "; }},
      {"a number for a question", [](Json& d) { d["entries"][3]["q"] = 3; }},
      {"another schema", [](Json& d) { d["schema_v"] = "faq.v2"; }},
  };
  // The unchanged document has to pass first, otherwise the refusals below would prove nothing.
  EXPECT_EQ(kavzeledge::faq_base_from(good).size(), 50u);
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    Json doc = good;
    c.change(doc);
    try {
      kavzeledge::faq_base_from(doc);
      // Reached only if nothing was thrown. ADD_FAILURE does not leave the test, so the remaining
      // cases still run.
      ADD_FAILURE() << c.name;
    } catch (const zeledge::CodedError& e) {
      EXPECT_EQ(e.code(), "KAV_FAQ_BASE_INVALID") << c.name;
    }
  }
}

// The base still chooses the entry. The model's words arrive in a separate synthesis field, and
// the answer it was sent is the same one the caller receives.
TEST(Faq, TheModelGetsTheAnswerItMayOnlyPhrase) {
  testsupport::FakeModelServer fake;
  fake.answer_with("VORTAN is the event balance (deals-04).");
  FaqAgent agent(kavzeledge::desktop_context(""), kavzeledge::ModelProfile{fake.base_url(), "m", "", 5.0});
  Json a = agent.ask("What is VORTAN?");
  EXPECT_EQ(a["id"], "deals-04");
  EXPECT_EQ(a["synthesis"], "VORTAN is the event balance (deals-04).");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["messages"][0]["content"], kavzeledge::FAQ_SYSTEM);
  // The user message is itself JSON carried inside a JSON string, so it needs a second parse.
  Json user = Json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(keys_of(user), (std::vector<std::string>{"asked", "id", "question", "answer", "related"}));
  EXPECT_EQ(user["asked"], "What is VORTAN?");
  EXPECT_EQ(user["answer"], a["answer"]);
}

// Driver for faq_scores.py: one JSON question per input line, one line of
// our ranking and answer per question.
TEST(FaqDriver, RanksQuestionsFromAFile) {
  const char* in = std::getenv("KAV_FAQ_DRIVER_IN");
  const char* out = std::getenv("KAV_FAQ_DRIVER_OUT");
  // Both variables are required; with either one unset the test is skipped and not failed.
  if (in == nullptr || out == nullptr) {
    GTEST_SKIP() << "driven by faq_scores.py";
  }
  FaqAgent agent = make_agent();
  std::ifstream input(in);
  std::ofstream output(out);
  std::string line;
  while (std::getline(input, line)) {
    // Each line must hold a JSON string, quotes included. Anything else throws and ends the run as
    // a failure.
    std::string question = Json::parse(line).get<std::string>();
    // Ranked entries are written as pairs in ranking order, for example ["deals-04",3].
    Json ranking = Json::array();
    for (const auto& [id, score] : kavzeledge::faq_ranking(agent.base(), question)) {
      ranking.push_back(Json::array({id, score}));
    }
    Json row = {{"question", question}, {"ranking", ranking}, {"answer", agent.ask(question)}};
    output << row.dump() << "\n";
  }
}

}  // namespace
