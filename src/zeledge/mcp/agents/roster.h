// Edge agents: read-only answerers over one edge. An agent gets an
// AgentContext (a read view of one edge and two labels) and nothing else: no
// ERP connection, document store, credential or write handle, so what it
// says describes the edge and never becomes a fact in it. The registry of
// agent classes is mcp/agents/registry.h. Agents are used by one caller at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zeledge/edge.h"
#include "zeledge/json.h"

namespace zeledge {
namespace mcp {

class MCPClient;

namespace agents {

// What an agent may read of an edge: its member, height, sealed periods and
// records. Over a local edge the records are as stored; over the MCP wire
// they are the withheld listings.
class AgentEdge {
 public:
  virtual ~AgentEdge() = default;
  virtual std::string member_id() = 0;
  virtual std::int64_t book_height() = 0;
  virtual std::vector<std::string> sealed_periods() = 0;
  virtual std::vector<Json> records(const std::optional<std::string>& relation_ref = std::nullopt) = 0;
};

// An edge or book-only view in this process. The view must outlive it.
class LocalAgentEdge : public AgentEdge {
 public:
  explicit LocalAgentEdge(EdgeView& edge) : edge_(edge) {}
  std::string member_id() override;
  std::int64_t book_height() override;
  std::vector<std::string> sealed_periods() override;
  std::vector<Json> records(const std::optional<std::string>& relation_ref = std::nullopt) override;

 private:
  EdgeView& edge_;
};

// An edge behind the MCP wire. Member, height and sealed periods are read
// once, at construction, from "edge_status"; records come from
// "edge_records" at each call. A refusal of the core is an
// MCPConnectionError naming the tool. The client must outlive the view.
class RemoteEdgeView : public AgentEdge {
 public:
  explicit RemoteEdgeView(MCPClient& client);
  std::string member_id() override { return member_id_; }
  std::int64_t book_height() override { return height_; }
  std::vector<std::string> sealed_periods() override { return sealed_; }
  std::vector<Json> records(const std::optional<std::string>& relation_ref = std::nullopt) override;

 private:
  MCPClient& client_;
  std::string member_id_;
  std::int64_t height_ = 0;
  std::vector<std::string> sealed_;
};

struct AgentContext {
  std::shared_ptr<AgentEdge> edge;
  std::string member_label;
  std::string disclosure_policy = "structure-only";
};

class EdgeAgent {
 public:
  static constexpr const char* NAME = "agent";
  static constexpr const char* DESCRIPTION = "";

  explicit EdgeAgent(AgentContext context) : context_(std::move(context)) {}
  virtual ~EdgeAgent() = default;
  EdgeAgent(const EdgeAgent&) = delete;
  EdgeAgent& operator=(const EdgeAgent&) = delete;

  virtual std::string name() const { return NAME; }
  virtual std::string description() const { return DESCRIPTION; }
  const AgentContext& context() const { return context_; }
  // Whether the context holds an edge; the desktop gives its agents none.
  bool has_edge() const { return context_.edge != nullptr; }
  // The context's edge; a LookupError when the context holds none, so an
  // agent built without an edge can never read through a null one.
  AgentEdge& edge() const;

  // [{"question", "returns"}, ...]: what this agent answers, in plain words.
  virtual Json capabilities() const = 0;
  // One answer object; a question it does not answer gets a refusal.
  // arguments: an object of named arguments for the question.
  virtual Json ask(const std::string& question, const Json& arguments) = 0;
  Json ask(const std::string& question);

 protected:
  // {"answered": false, "why", "agent"}.
  Json refusal(const std::string& why) const;
  // {"answered": true, "agent", "question", "answer"}.
  Json answer(const std::string& question, Json value) const;

 private:
  AgentContext context_;
};

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
