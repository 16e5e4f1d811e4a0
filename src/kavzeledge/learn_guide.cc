/*
 * Serves fixed lessons from a packaged JSON document and answers a question by exact topic name.
 * The document is loaded and checked in full when the guide is constructed, so a bad one throws
 * there and ask can rely on complete topics. A match goes to synthesize with the lesson as its
 * deterministic part; anything else is refused with the list of valid names.
 */
#include "kavzeledge/learn_guide.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "kavzeledge/operational_curriculum.h"
#include "kavzeledge/words.h"
#include "platform/package_data.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

// The topics in the order the document must list them, each with its exact number of steps. A
// lesson added, moved or resized in the package data needs the same change here.
constexpr std::pair<const char*, std::size_t> TOPICS[] = {
    {"first-handshake", 7}, {"decision-window", 4}, {"agents", 5}, {"vortan", 5}};

[[noreturn]] void invalid(const std::string& detail) {
  throw zeledge::CodedError(LEARN_GUIDE_INVALID, detail);
}

bool is_text(const Json& v) {
  return v.is_string() && !zeledge::strip_space(v.get_ref<const std::string&>()).empty();
}

}  // namespace

std::vector<LearnTopic> learn_guide_from(const Json& doc) {
  // Size 2 with both names present rules out extra members. Each contains stands before its []
  // because operator[] on a const Json requires the key to exist. The topic count checked here
  // keeps the index k in range below.
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("schema_v") || doc["schema_v"] != LEARN_GUIDE_SCHEMA ||
      !doc.contains("topics") || !doc["topics"].is_array() || doc["topics"].size() != std::size(TOPICS)) {
    invalid("the learn guide is not a " + std::string(LEARN_GUIDE_SCHEMA) + " document of four topics");
  }
  std::vector<LearnTopic> out;
  for (std::size_t k = 0; k < std::size(TOPICS); ++k) {
    const Json& t = doc["topics"][k];
    const auto& [topic, steps] = TOPICS[k];
    // The same closed shape per topic: exactly three members, and blank titles or steps are
    // refused. For k = 1 the topic must be "decision-window" with 4 steps.
    if (!t.is_object() || t.size() != 3 || !t.contains("topic") || t["topic"] != topic || !t.contains("title") ||
        !is_text(t["title"]) || !t.contains("steps") || !t["steps"].is_array() || t["steps"].size() != steps ||
        !std::all_of(t["steps"].begin(), t["steps"].end(), is_text)) {
      invalid("learn guide topic " + std::to_string(k) + " should be " + topic + " with " + std::to_string(steps) +
              " steps");
    }
    LearnTopic lesson{topic, t["title"].get<std::string>(), {}};
    for (const Json& s : t["steps"]) {
      lesson.steps.push_back(s.get<std::string>());
    }
    out.push_back(std::move(lesson));
  }
  return out;
}

std::vector<LearnTopic> load_learn_guide() {
  std::string text = platform::read_package_data(PACKAGE_DATA, LEARN_GUIDE_FILE);
  Json doc;
  try {
    doc = zeledge::parse_json(text, zeledge::ParseOptions{.unique_names = true, .overflowing_floats = false});
  } catch (const zeledge::JsonParseError& e) {
    // A parse failure is turned into the same coded error as a wrong shape, so callers handle one
    // kind for bad content.
    invalid(std::string("the learn guide is not JSON: ") + e.what());
  }
  return learn_guide_from(doc);
}

LearnGuide::LearnGuide(AgentContext context, std::optional<ModelProfile> profile)
    : KavAdvisor(std::move(context), std::move(profile)), topics_(load_learn_guide()) {}

Json LearnGuide::capabilities() const {
  Json out = Json::array();
  for (const LearnTopic& t : topics_) {
    out.push_back({{"question", "learn: " + t.topic}, {"returns", t.title}});
  }
  return out;
}

Json LearnGuide::ask(const std::string& question, const Json&) {
  std::string_view text = zeledge::strip_space(question);
  std::string lowered = lower_utf8(text);
  // This view points into lowered, which therefore has to stay alive and unchanged until the
  // search is done.
  std::string_view topic = lowered;
  // The prefix is optional: " Learn: Agents " is trimmed and lowered to "learn: agents", loses 6
  // characters and is trimmed again to "agents"; plain "agents" finds the same lesson.
  if (topic.substr(0, 6) == "learn:") {
    topic.remove_prefix(6);
  }
  topic = zeledge::strip_space(topic);
  for (const LearnTopic& t : topics_) {
    if (t.topic == topic) {
      Json deterministic = Json::object();
      deterministic["topic"] = t.topic;
      deterministic["title"] = t.title;
      deterministic["steps"] = t.steps;
      return synthesize(LEARN_SYSTEM, text_form(deterministic), deterministic);
    }
  }
  std::vector<std::string> names;
  for (const LearnTopic& t : topics_) {
    names.push_back(t.topic);
  }
  // Sorting works on a copy of the names, so topics_ keeps the document's order; the refusal lists
  // agents, decision-window, first-handshake, vortan.
  std::sort(names.begin(), names.end());
  std::string list;
  for (const std::string& n : names) {
    list += (list.empty() ? "" : ", ") + n;
  }
  return _refuse("unknown lesson \xe2\x80\x94 ask one of: " + list);
}

}  // namespace kavzeledge
