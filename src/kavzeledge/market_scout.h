// MarketScout ("market-scout"): recommends counterparties from the public
// booth surface by plain word overlap between my text (what follows the
// question's first ":", or else my own booth's field) and each other booth's
// field. Every recommendation carries its booth reference and the exact
// matching text; a booth that shares no word is never recommended, and my
// own booth never is. Ranking: more matched terms first, then participant
// id; a model may explain the shortlist, never reorder it. The booth source
// is called once per question; `ask` is thread-safe when the source is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "kavzeledge/advisor.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr int SCOUT_TOP_N = 5;
inline constexpr const char* SCOUT_CLARIFY =
    "What would you like me to find? Say one of: 'search suppliers: <what you need>', 'search buyers: <what you "
    "offer>', 'search competitors: <what you offer>'. If your booth already says what you need or offer, the short "
    "form is enough \xe2\x80\x94 e.g. just 'search suppliers'.";
inline constexpr const char* SCOUT_NO_MATCH =
    "No booth matches that \xe2\x80\x94 nothing is recommended without evidence. Try different words, or tell me more "
    "precisely what you are after.";
inline constexpr const char* SCOUT_UNAVAILABLE = "booth surface unavailable: ";
inline constexpr const char* SCOUT_SYSTEM =
    "You explain a marketplace shortlist to a company owner. Use ONLY the supplied recommendations and their evidence "
    "text; never invent a counterparty, never reorder the list. Two sentences per recommendation, plain language.";

const std::set<std::string>& scout_stop_words();

// The list of booths, each {"participant_id", "offer", "need"}; throws on
// any failure to get it.
using BoothFetch = std::function<zeledge::Json()>;

class MarketScout : public KavAdvisor {
 public:
  static constexpr const char* NAME = "market-scout";
  static constexpr const char* DESCRIPTION =
      "Recommends counterparties from the public booth surface. Every recommendation cites the booth and the exact "
      "matching text; no source, no recommendation. Advisory only \xe2\x80\x94 discovery, never a deal.";

  MarketScout(AgentContext context, BoothFetch fetch_booths, std::string my_participant_id,
              std::optional<ModelProfile> profile = std::nullopt, int top_n = SCOUT_TOP_N);

  std::string name() const override { return NAME; }
  std::string description() const override { return DESCRIPTION; }
  zeledge::Json capabilities() const override;
  zeledge::Json ask(const std::string& question, const zeledge::Json& options) override;
  using KavAdvisor::ask;

  const std::string& my_participant_id() const { return my_participant_id_; }
  int top_n() const { return top_n_; }

 private:
  BoothFetch fetch_booths_;
  std::string my_participant_id_;
  int top_n_;
};

}  // namespace kavzeledge
