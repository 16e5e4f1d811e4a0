// The one seam of every agent: the desktop's agents are the edge agents'
// kind (zeledge/mcp/agents/roster.h), with a name, a description, their
// capabilities and `ask`, and no operation that records, seals, sends, signs
// or votes. The desktop runtime gives its agents a context without an edge:
// KAV-layer agents read nothing from the book, and one that tried would get a
// LookupError, never a null read. Pure and thread-safe.
#pragma once

#include <string>

#include "zeledge/mcp/agents/roster.h"

namespace kavzeledge {

using AgentContext = zeledge::mcp::agents::AgentContext;
using EdgeAgent = zeledge::mcp::agents::EdgeAgent;

inline constexpr const char* DEFAULT_DISCLOSURE_POLICY = "structure-only";

// An agent that carries a catalogue of modules (the harness) implements this
// beside EdgeAgent, so the Studio can list its modules without knowing its
// class: a list of module objects, in display order.
class ModuleCatalogue {
 public:
  virtual ~ModuleCatalogue() = default;
  virtual zeledge::Json modules() const = 0;
};

// The context the desktop runtime builds: no edge, labelled with the member.
AgentContext desktop_context(std::string member_label, std::string disclosure_policy = DEFAULT_DISCLOSURE_POLICY);

}  // namespace kavzeledge
