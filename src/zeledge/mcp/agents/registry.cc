/*
 * Keeps a name-ordered map of agent classes that can be listed or extended before an agent is
 * built. A registry starts with its own copy of the preconfigured roster or with a given map, so
 * adding to one leaves the roster and other registries alone. Lookup then goes by map key, and the
 * found entry's factory builds the agent.
 */
#include "zeledge/mcp/agents/registry.h"

#include <nlohmann/json.hpp>

#include "zeledge/mcp/agents/structured_source.h"

namespace zeledge {
namespace mcp {
namespace agents {

const std::map<std::string, AgentClass>& preconfigured_roster() {
  static const std::map<std::string, AgentClass> roster = [] {
    std::map<std::string, AgentClass> classes;
    AgentClass structured = agent_class<StructuredSourceAgent>();
    // The pair builds its key before its value, so the name is copied before the class is moved
    // from.
    classes.emplace(structured.name, std::move(structured));
    return classes;
  }();
  return roster;
}

AgentRegistry::AgentRegistry() : classes_(preconfigured_roster()) {}

// The map is taken as given, without add's checks; start looks entries up by key, not by their
// name field.
AgentRegistry::AgentRegistry(std::map<std::string, AgentClass> classes) : classes_(std::move(classes)) {}

// Every check comes before the first change, so a refused class leaves the registry as it was.
void AgentRegistry::add(const AgentClass& cls, bool replace) {
  if (!cls.make) {
    throw RosterError(ROSTER_NOT_AN_AGENT);
  }
  if (cls.name.empty() || cls.name == EdgeAgent::NAME) {
    throw RosterError(ROSTER_NEEDS_NAME);
  }
  if (classes_.count(cls.name)) {
    if (!replace) {
      throw RosterError("agent name " + quoted(std::string_view(cls.name)) +
                        " is taken; pass replace=True to override it deliberately \xe2\x80\x94 a silent replacement "
                        "is how an audit loses track of what ran");
    }
    // Appended per replacement: replacing one name twice lists it twice.
    overridden_.push_back(cls.name);
  }
  classes_.insert_or_assign(cls.name, cls);
}

Json AgentRegistry::available() const {
  const std::map<std::string, AgentClass>& shipped = preconfigured_roster();
  Json out = Json::array();
  for (const auto& [name, cls] : classes_) {
    auto it = shipped.find(name);
    Json entry = Json::object();
    entry["name"] = name;
    entry["description"] = cls.description;
    // Comparing types as well as names makes a replacement under a shipped name report false.
    entry["preconfigured"] = it != shipped.end() && it->second.type == cls.type;
    out.push_back(std::move(entry));
  }
  return out;
}

std::unique_ptr<EdgeAgent> AgentRegistry::start(const std::string& name, const AgentContext& context) const {
  auto it = classes_.find(name);
  if (it == classes_.end()) {
    std::vector<std::string> names;
    for (const auto& [n, cls] : classes_) {
      names.push_back(n);
    }
    throw RosterError("no agent named " + quoted(std::string_view(name)) +
                      " \xe2\x80\x94 available: " + quoted_list(names));
  }
  return it->second.make(context);
}

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
