/*
 * Checks the envelope that KavAdvisor puts around an agent's payload, and what happens when a
 * model is asked to phrase the answer. EchoAdvisor hands a fixed map to synthesize(), so
 * differences between its answers come from the profile and the model's reply. Without a profile
 * the map comes back in its envelope; with one, the model either adds a synthesis and is named in
 * the provenance, or fails and leaves the deterministic answer plus a reason. WithModel supplies a
 * fake model server and a directory for key files.
 */
#include "kavzeledge/advisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavzeledge/faq.h"
#include "kavzeledge/private_store.h"
#include "platform/file.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using kavzeledge::KavAdvisor;
using kavzeledge::ModelProfile;
using testsupport::FakeModelServer;
using testsupport::TempDir;
using zeledge::Json;

// The smallest agent on the base: its deterministic answer is a fixed map.
class EchoAdvisor : public KavAdvisor {
 public:
  using KavAdvisor::ask;
  using KavAdvisor::KavAdvisor;
  std::string name() const override { return "echo"; }
  Json capabilities() const override { return Json::array(); }
  // Overriding this overload hides the base's one-argument ask(), which the tests call; the using
  // line above keeps it visible.
  Json ask(const std::string& question, const Json&) override {
    if (question.empty()) {
      return _refuse("say something");
    }
    return synthesize("sys: " + question, "user: " + question, deterministic);
  }
  // Opens the base's _advise() to the tests, so the envelope rules can be checked with payloads
  // that ask() would not produce.
  Json advise(const Json& payload, const Json* provenance = nullptr) const { return _advise(payload, provenance); }
  // Tests compare this map before and after a question, to show that the answer is built without
  // changing it.
  Json deterministic = Json::parse(R"({"facts": ["a", "b"], "id": "x-01"})");
};

// Lists the keys in the order the object holds them, so a comparison covers their order as well as
// their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) {
    out.push_back(k);
  }
  return out;
}

TEST(Advisor, WithoutAProfileTheAnswerIsDeterministic) {
  EchoAdvisor agent(kavzeledge::desktop_context("urn:zeledge:member:acme"));
  Json a = agent.ask("hello");
  // Compared as text, so key order counts: the envelope comes first and the payload after it. The
  // refusal below is shorter and carries neither the advisory marks nor a provenance.
  EXPECT_EQ(a.dump(),
            R"({"answered":true,"agent":"echo","advisory":true,"binding":false,"provenance":{"deterministic":true},)"
            R"("facts":["a","b"],"id":"x-01"})");
  EXPECT_EQ(agent.ask("").dump(), R"({"answered":false,"why":"say something","agent":"echo"})");
  EXPECT_EQ(std::string(KavAdvisor::NAME), "kav-advisor");
}

TEST(Advisor, EnvelopeRules) {
  EchoAdvisor agent(kavzeledge::desktop_context(""));
  Json empty = Json::object();
  // An empty provenance object counts as no model, the same as passing none.
  EXPECT_EQ(agent.advise(Json::parse(R"({"k": 1})"), &empty)["provenance"], kavzeledge::deterministic_provenance());
  Json model = Json::parse(R"({"base_url": "https://m.example/v1", "model_id": "m"})");
  EXPECT_EQ(agent.advise(Json::parse(R"({"k": 1})"), &model)["provenance"], model);
  // These names belong to the envelope. A payload that brings one is a programming error and
  // throws, so it can neither replace the envelope's value nor be dropped silently.
  for (const char* field : {"answered", "agent", "advisory", "binding", "provenance"}) {
    EXPECT_THROW(agent.advise(Json{{field, 1}}), std::logic_error) << field;
  }
  // The accepted provenance plus one more field. Provenance is copied into the answer, so an extra
  // field such as a key would be shown to whoever reads it.
  Json leaky = Json::parse(R"({"base_url": "https://m.example/v1", "model_id": "m", "api_key": "sk"})");
  EXPECT_THROW(agent.advise(Json::object(), &leaky), std::logic_error);
}

TEST(Advisor, ADesktopContextHasNoEdgeToRead) {
  EchoAdvisor agent(kavzeledge::desktop_context("urn:zeledge:member:acme"));
  EXPECT_FALSE(agent.has_edge());
  // Code that may run in a desktop context has to ask has_edge() first, because edge() throws
  // there.
  EXPECT_THROW(agent.edge(), zeledge::LookupError);
  EXPECT_EQ(agent.context().member_label, "urn:zeledge:member:acme");
  EXPECT_EQ(agent.context().disclosure_policy, "structure-only");
}

class WithModel : public ::testing::Test {
 protected:
  ModelProfile profile(double timeout_s = 5.0, const std::string& key_file = "") const {
    // The address ends in a slash, yet the request must go to /v1/chat/completions with single
    // slashes. The provenance keeps the address as it was given.
    return ModelProfile{fake.base_url() + "/v1/", "local-model", key_file, timeout_s};
  }
  FakeModelServer fake;
  TempDir dir;
};

TEST_F(WithModel, AWorkingModelPhrasesAndIsNamed) {
  fake.answer_with("Phrased: a and b.");
  std::string key = dir.file("model.key");
  kavzeledge::write_key(key, "sk-never-shown");
  EchoAdvisor agent(kavzeledge::desktop_context(""), profile(5.0, key));
  const Json before = agent.deterministic;
  Json a = agent.ask("q1");
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"answered", "agent", "advisory", "binding", "provenance", "facts",
                                                  "id", "synthesis"}));
  EXPECT_EQ(a["synthesis"], "Phrased: a and b.");
  EXPECT_EQ(a["provenance"].dump(), R"({"base_url":")" + fake.base_url() + R"(/v1/","model_id":"local-model"})");
  EXPECT_EQ(a.dump().find("sk-never"), std::string::npos);
  EXPECT_EQ(agent.deterministic, before);

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  // Exact text, with a space after each comma and colon where dump() writes none, so the request
  // body cannot simply be a dump() of the message.
  EXPECT_EQ(seen[0].body, R"({"model": "local-model", "messages": [{"role": "system", "content": "sys: q1"}, )"
                          R"({"role": "user", "content": "user: q1"}], "max_tokens": 700})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-never-shown");
}

TEST_F(WithModel, EveryFailureLeavesTheDeterministicAnswer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // The cases fail at different points: the status, the JSON, the text and the shape. A reply of
  // one space counts as empty, so blank text is not passed on as a synthesis.
  const Case cases[] = {
      {"500", [&] { fake.reply_raw(500, "{}"); }, "MODEL_CALL_FAILED:http_500"},
      {"garbage", [&] { fake.reply_raw(200, "\x01garbage"); }, "MODEL_CALL_FAILED:not_json"},
      {"blank", [&] { fake.answer_with(" "); }, "MODEL_ANSWER_EMPTY"},
      {"no choices", [&] { fake.reply_raw(200, R"({"choices": []})"); }, "MODEL_ANSWER_SHAPE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EchoAdvisor agent(kavzeledge::desktop_context(""), profile());
    const Json before = agent.deterministic;
    Json a = agent.ask("q");
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"answered", "agent", "advisory", "binding", "provenance", "facts",
                                                    "id", "synthesis_unavailable"}));
    EXPECT_EQ(a["synthesis_unavailable"], c.reason);
    // A model that failed is not named: the provenance is the same as without a profile, and
    // synthesis_unavailable takes the place of synthesis.
    EXPECT_EQ(a["provenance"], kavzeledge::deterministic_provenance());
    EXPECT_EQ(agent.deterministic, before);
  }
}

TEST_F(WithModel, AHangingModelCostsOnlyItsTimeOut) {
  fake.hang();
  EchoAdvisor agent(kavzeledge::desktop_context(""), profile(0.4));
  auto start = std::chrono::steady_clock::now();
  Json a = agent.ask("q");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(a["synthesis_unavailable"], "MODEL_CALL_FAILED:timeout");
  EXPECT_EQ(a["provenance"], kavzeledge::deterministic_provenance());
  EXPECT_EQ(a["facts"], Json::parse(R"(["a", "b"])"));
  // The lower bound sits just under the 0.4 second limit to allow for rounding, and shows that the
  // call did wait. The upper one is the fixture's default limit, so it shows that the profile's
  // own value was used.
  EXPECT_GE(waited, 0.39);
  EXPECT_LT(waited, 5.0);
}

TEST_F(WithModel, AnUnreachableModelOrAPublicKeyFileSendsNothing) {
  std::string key = dir.file("model.key");
  kavzeledge::write_key(key, "sk-public");
  // The first model test sends a key from a file left as write_key() made it, so the wider mode is
  // what causes the refusal here, before any request goes out.
  platform::set_mode(key, 0644);
  EchoAdvisor agent(kavzeledge::desktop_context(""), profile(5.0, key));
  Json a = agent.ask("q");
  EXPECT_EQ(a["synthesis_unavailable"], "API_KEY_FILE_NOT_0600");
  EXPECT_TRUE(a["answered"].get<bool>());
  EXPECT_TRUE(fake.requests().empty());

  agent.set_profile(ModelProfile{"http://127.0.0.1:1/v1", "m", "", 2.0});
  a = agent.ask("q");
  // With position 0, rfind can match only at the very start, so this tests the prefix. The rest of
  // the reason depends on how the connection fails.
  EXPECT_EQ(a["synthesis_unavailable"].get<std::string>().rfind("MODEL_CALL_FAILED:", 0), 0u);
  EXPECT_EQ(a["provenance"], kavzeledge::deterministic_provenance());
  agent.set_profile(std::nullopt);
  // Having no profile is not a failure, so no reason is given.
  EXPECT_FALSE(agent.ask("q").contains("synthesis_unavailable"));
}

// Answers taken while the profile is swapped each use one whole profile:
// the model's provenance with its synthesis, or none at all.
TEST_F(WithModel, ProfileSwapsAreWhole) {
  fake.answer_with("ok");
  EchoAdvisor agent(kavzeledge::desktop_context(""), profile());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int k = 0; !stop.load(); ++k) {
      if (k % 2 == 0) {
        agent.set_profile(std::nullopt);
      } else {
        agent.set_profile(profile());
      }
    }
  });
  int phrased = 0;
  for (int k = 0; k < 60; ++k) {
    Json a = agent.ask("q");
    bool model = a["provenance"].contains("model_id");
    // Both come from the same profile or neither does. A profile read twice during one answer
    // could pair a model's name with no synthesis.
    EXPECT_EQ(model, a.contains("synthesis"));
    EXPECT_FALSE(a.contains("synthesis_unavailable"));
    phrased += model;
  }
  stop = true;
  // The thread must be joined before agent is destroyed, and a std::thread destroyed while
  // joinable ends the program. The loop therefore uses EXPECT, since a failing ASSERT would return
  // before this line.
  swapper.join();
  // Each answer that names the model accounts for exactly one request, so no call was made and
  // then left out of its answer.
  EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(phrased));
}

}  // namespace
