// FaqAgent ("faq"): the programme participants' fifty common questions,
// answered from one curated base shipped as FAQ_BASE_FILE of the
// "kavzeledge" package. A question is matched by plain word overlap: each
// entry scores 3 for every distinct query word among the words of its
// question and 1 for every one among the words of its answer; the best entry
// answers, ties going to the smaller id, and up to three following entries
// are offered as related. A question the base does not hold gets the nearest
// known questions, never an invented answer. The base is read and checked
// once, when the agent is made; `ask` is thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavzeledge/advisor.h"
#include "kavzeledge/policy.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* FAQ_BASE_FILE = "faq_base.json";
inline constexpr const char* FAQ_BASE_SCHEMA = "kavzeledge-faq-base.v1";
// The base writes the decision window (kavzeledge/policy.h) as the
// placeholder "{DECISION_WINDOW_HOURS}".
inline constexpr const char* FAQ_BASE_INVALID = "KAV_FAQ_BASE_INVALID";

inline constexpr const char* FAQ_CLARIFY =
    "Ask me anything about the program \xe2\x80\x94 for example: 'What is VORTAN?', 'How long do I have to decide on a "
    "deal?', 'What leaves my machine?'";
inline constexpr const char* FAQ_SYSTEM =
    "You answer a company owner's question about their marketplace program. Use ONLY the supplied answer text; keep "
    "every fact; cite the entry id; mention the related questions in one closing sentence.";

const std::set<std::string>& faq_stop_words();

struct FaqEntry {
  std::string id;
  std::string q;
  std::string a;
};

// The shipped base, checked: 50 entries of exactly id, q and a (texts),
// with the ids in their fixed order. Throws zeledge::CodedError
// FAQ_BASE_INVALID (or the file layer's error when it is not shipped).
std::vector<FaqEntry> load_faq_base();
// The same check of a base document already read.
std::vector<FaqEntry> faq_base_from(const zeledge::Json& doc);

// Entries scoring above 0 for question, as (id, score), best first. The
// question loses a leading "faq:" and surrounding white space first.
std::vector<std::pair<std::string, int>> faq_ranking(const std::vector<FaqEntry>& base, const std::string& question);

class FaqAgent : public KavAdvisor {
 public:
  static constexpr const char* NAME = "faq";
  static constexpr const char* DESCRIPTION =
      "The fifty most important questions about the program, answered from the curated base with entry ids. Ask in "
      "your own words.";

  explicit FaqAgent(AgentContext context, std::optional<ModelProfile> profile = std::nullopt);
  FaqAgent(AgentContext context, std::vector<FaqEntry> base, std::optional<ModelProfile> profile = std::nullopt);

  std::string name() const override { return NAME; }
  std::string description() const override { return DESCRIPTION; }
  zeledge::Json capabilities() const override;
  // Options are accepted and unused.
  zeledge::Json ask(const std::string& question, const zeledge::Json& options) override;
  using KavAdvisor::ask;

  const std::vector<FaqEntry>& base() const { return base_; }

 private:
  std::vector<FaqEntry> base_;
};

}  // namespace kavzeledge
