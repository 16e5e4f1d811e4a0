// The registry of edge agents: names mapped to agent classes, the
// preconfigured roster plus the company's own, added at run time, listable
// before any of them runs. The preconfigured roster is built on first use,
// so start-up code in any file finds it complete. Registries are not
// thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "zeledge/errors.h"
#include "zeledge/json.h"
#include "zeledge/mcp/agents/roster.h"

namespace zeledge {
namespace mcp {
namespace agents {

inline constexpr const char* ROSTER_NOT_AN_AGENT =
    "an agent is an EdgeAgent subclass \xe2\x80\x94 the seam is a class, not a callable, so its surface is "
    "inspectable before it runs";
inline constexpr const char* ROSTER_NEEDS_NAME =
    "an agent needs its own name \xe2\x80\x94 'agent' is the base class, not an identity";

class RosterError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return "RosterError"; }
};

// An agent class as the registry holds it: its class-level name and
// description, its type (to tell the preconfigured class from a
// replacement) and how to make one on a context.
struct AgentClass {
  std::string name;
  std::string description;
  std::type_index type = typeid(void);
  std::function<std::unique_ptr<EdgeAgent>(const AgentContext&)> make;
};

template <class T>
AgentClass agent_class() {
  static_assert(std::is_base_of_v<EdgeAgent, T>, "an agent class derives from EdgeAgent");
  return AgentClass{T::NAME, T::DESCRIPTION, typeid(T), [](const AgentContext& context) -> std::unique_ptr<EdgeAgent> {
                      return std::make_unique<T>(context);
                    }};
}

// The roster shipped with the edge: "structured-source".
const std::map<std::string, AgentClass>& preconfigured_roster();

class AgentRegistry {
 public:
  AgentRegistry();
  explicit AgentRegistry(std::map<std::string, AgentClass> classes);

  // Refuses a class that makes no agent, a missing or base name, and a taken
  // name unless replace is asked; a replacement is kept on record.
  void add(const AgentClass& cls, bool replace = false);
  // [{"name", "description", "preconfigured"}] in name order.
  Json available() const;
  // A new agent of that class on the context; RosterError for an unknown name.
  std::unique_ptr<EdgeAgent> start(const std::string& name, const AgentContext& context) const;
  std::size_t size() const { return classes_.size(); }
  const std::vector<std::string>& overridden() const { return overridden_; }

 private:
  std::map<std::string, AgentClass> classes_;
  std::vector<std::string> overridden_;
};

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
