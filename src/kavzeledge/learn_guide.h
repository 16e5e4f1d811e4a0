// LearnGuide ("learn-guide"): the programme taught on the company's own
// edge, four fixed walkthroughs of ordered steps shipped as LEARN_GUIDE_FILE
// of the "kavzeledge" package. It teaches the how; doctrine belongs to the
// kav agent. The curriculum is read and checked once, when the agent is made;
// `ask` is thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "kavzeledge/advisor.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* LEARN_GUIDE_FILE = "learn_guide.json";
inline constexpr const char* LEARN_GUIDE_SCHEMA = "kavzeledge-learn-guide.v1";
inline constexpr const char* LEARN_GUIDE_INVALID = "KAV_LEARN_GUIDE_INVALID";
inline constexpr const char* LEARN_SYSTEM =
    "You teach a company owner their marketplace edge node. Use ONLY the supplied steps; keep their order; be warm "
    "and concrete; no invented features.";

struct LearnTopic {
  std::string topic;
  std::string title;
  std::vector<std::string> steps;
};

// The shipped curriculum, checked: the topics "first-handshake",
// "decision-window", "agents", "vortan" in that order, each with a title and
// its number of steps (7, 4, 5, 5). Throws zeledge::CodedError
// LEARN_GUIDE_INVALID (or the file layer's error when it is not shipped).
std::vector<LearnTopic> load_learn_guide();
std::vector<LearnTopic> learn_guide_from(const zeledge::Json& doc);

class LearnGuide : public KavAdvisor {
 public:
  static constexpr const char* NAME = "learn-guide";
  static constexpr const char* DESCRIPTION =
      "Teaches the program on your own edge: walkthroughs for the first handshake, the decision window, agents and "
      "VORTAN. Advisory only.";

  explicit LearnGuide(AgentContext context, std::optional<ModelProfile> profile = std::nullopt);

  std::string name() const override { return NAME; }
  std::string description() const override { return DESCRIPTION; }
  zeledge::Json capabilities() const override;
  // The question names a topic, with or without "learn:", in any case.
  zeledge::Json ask(const std::string& question, const zeledge::Json& options) override;
  using KavAdvisor::ask;

 private:
  std::vector<LearnTopic> topics_;
};

}  // namespace kavzeledge
