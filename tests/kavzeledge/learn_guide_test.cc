/*
 * Checks a guide that answers a question with a fixed lesson looked up by topic, with no model
 * involved. Each question goes through ask and comes back as one JSON object, either the lesson or
 * a refusal that lists the topics. The last test skips ask and feeds altered copies of the shipped
 * curriculum to the loader.
 */
#include "kavzeledge/learn_guide.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/file.h"

namespace {

using kavzeledge::LearnGuide;
using zeledge::Json;

TEST(LearnGuide, TeachesEachTopicInAnyCase) {
  LearnGuide guide(kavzeledge::desktop_context("urn:zeledge:member:acme"));
  struct Case {
    const char* question;
    const char* topic;
    const char* title;
    std::size_t steps;
  };
  // The prefix is optional: a bare "vortan" finds its lesson. Case and surrounding spaces are
  // dropped before the lookup, and the answer carries the lower-case topic.
  const Case cases[] = {
      {"learn: first-handshake", "first-handshake", "Your first verified handshake", 7},
      {"learn: DECISION-WINDOW", "decision-window", "The 24-hour decision window", 4},
      {"  LEARN:   agents  ", "agents", "Your agents, your model", 5},
      {"vortan", "vortan", "VORTAN \xe2\x80\x94 the event balance", 5},
  };
  for (const Case& c : cases) {
    Json a = guide.ask(c.question);
    ASSERT_TRUE(a["answered"].get<bool>()) << c.question;
    EXPECT_EQ(a["agent"], "learn-guide");
    EXPECT_EQ(a["provenance"], kavzeledge::deterministic_provenance());
    EXPECT_EQ(a["topic"], c.topic);
    EXPECT_EQ(a["title"], c.title);
    EXPECT_EQ(a["steps"].size(), c.steps);
  }
  Json window = guide.ask("learn: decision-window");
  EXPECT_EQ(window["steps"][1], "You have 24 hours for a deal to count toward your standing.");
  EXPECT_EQ(window["steps"][2],
            "The register never expires an intent \xe2\x80\x94 signing later still makes a valid handshake; it just no "
            "longer scores.");
}

TEST(LearnGuide, AnUnknownTopicIsRefusedWithTheSortedList) {
  LearnGuide guide(kavzeledge::desktop_context(""));
  // "learn first-handshake" names a real topic but lacks the colon, so it is refused like an empty
  // question. Comparing the dump also fixes the key order.
  for (const char* q : {"learn: window", "", "learn:", "learn first-handshake"}) {
    EXPECT_EQ(guide.ask(q).dump(), R"({"answered":false,"why":"unknown lesson — ask one of: agents, decision-window, )"
                                   R"(first-handshake, vortan","agent":"learn-guide"})")
        << q;
  }
}

TEST(LearnGuide, CapabilitiesOnePerTopic) {
  LearnGuide guide(kavzeledge::desktop_context(""));
  Json caps = guide.capabilities();
  ASSERT_EQ(caps.size(), 4u);
  // Capabilities keep their own order, with first-handshake at the front, unlike the alphabetical
  // list in a refusal.
  EXPECT_EQ(caps[0].dump(), R"({"question":"learn: first-handshake","returns":"Your first verified handshake"})");
  EXPECT_EQ(caps[3]["question"], "learn: vortan");
  EXPECT_EQ(guide.name(), "learn-guide");
}

TEST(LearnGuide, ACurriculumOutOfShapeIsRefused) {
  Json good =
      zeledge::parse_json(platform::read_file(std::string(ZELEDGE_SOURCE_DIR) + "/share/kavzeledge/learn_guide.json"));
  EXPECT_EQ(kavzeledge::learn_guide_from(good).size(), 4u);
  const std::function<void(Json&)> changes[] = {
      [](Json& d) { d["topics"][1]["steps"].erase(0); },
      [](Json& d) { std::swap(d["topics"][0], d["topics"][1]); },
      [](Json& d) { d["topics"][2]["title"] = ""; },
      [](Json& d) { d["topics"][2]["steps"][0] = 1; },
      [](Json& d) { d["extra"] = true; },
  };
  // Each change works on a fresh copy, so every refusal comes from that one change.
  for (const auto& change : changes) {
    Json doc = good;
    change(doc);
    EXPECT_THROW(kavzeledge::learn_guide_from(doc), zeledge::CodedError);
  }
}

}  // namespace
