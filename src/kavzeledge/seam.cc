/*
 * Fills the agents' context from two owned texts, with the edge set to null outright, not left
 * unset.
 */
#include "kavzeledge/seam.h"

#include <utility>

namespace kavzeledge {

AgentContext desktop_context(std::string member_label, std::string disclosure_policy) {
  AgentContext context;
  context.edge = nullptr;
  context.member_label = std::move(member_label);
  context.disclosure_policy = std::move(disclosure_policy);
  return context;
}

}  // namespace kavzeledge
