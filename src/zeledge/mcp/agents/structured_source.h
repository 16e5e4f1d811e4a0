// The structured-information agent: the company's own agent that answers how
// the company trades (record kinds, counterparties, cadence, recurring
// disagreement classes) from the edge's records alone, so an outside
// consultant can plan automation without a document, a figure or a
// connection. Questions touching figures, documents, the other side's book
// or credentials are refused before anything is read.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "zeledge/mcp/agents/roster.h"

namespace zeledge {
namespace mcp {
namespace agents {

// Refused topics and their reasons, examined in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> REFUSED_TOPICS = {{
    {"amounts", "amounts are disclosed as bands by design; a figure is not ours to give"},
    {"documents", "documents never leave the company \xe2\x80\x94 the edge seals roots, not content"},
    {"counterparty_books",
     "this agent answers for its own edge only; the other side's book is the other side's to disclose"},
    {"credentials", "no agent on this seam holds or forwards a credential"},
}};

class StructuredSourceAgent : public EdgeAgent {
 public:
  static constexpr const char* NAME = "structured-source";
  static constexpr const char* DESCRIPTION =
      "Answers how THIS company actually trades \xe2\x80\x94 counterparties, cadence, record kinds, recurring "
      "disagreement classes \xe2\x80\x94 so a consultant can propose automation without seeing a single document.";

  using EdgeAgent::ask;
  using EdgeAgent::EdgeAgent;
  std::string name() const override { return NAME; }
  std::string description() const override { return DESCRIPTION; }
  Json capabilities() const override;
  // "friction" takes "reports": a list of review results (objects with a
  // "disagreements" list of {"status", ...}). Any other argument, or one
  // for another question, is a TypeMismatchError.
  Json ask(const std::string& question, const Json& arguments) override;

 private:
  Json process_shape();
  Json counterparty_profile();
  Json friction(const Json* reports);
  Json automation_candidates();
};

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
