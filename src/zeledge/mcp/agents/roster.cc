/*
 * Gives agents one read interface over two sources, and builds the answer objects they return. The
 * local view asks its edge at each call, while the remote view keeps the status it read at
 * construction and goes back to the client just for records. A failed or misshapen remote reply
 * becomes an MCPConnectionError, so agents need not know the wire.
 */
#include "zeledge/mcp/agents/roster.h"

#include <nlohmann/json.hpp>

#include "zeledge/mcp/tcp.h"

namespace zeledge {
namespace mcp {
namespace agents {
namespace {

// A string is returned bare, so an error message shows it without JSON quotes; other content is
// dumped.
std::string result_text(const Json& content) {
  return content.is_string() ? content.get<std::string>() : dumps(content);
}

}  // namespace

std::string LocalAgentEdge::member_id() {
  return edge_.member_id();
}

std::int64_t LocalAgentEdge::book_height() {
  return edge_.book().height();
}

std::vector<std::string> LocalAgentEdge::sealed_periods() {
  std::vector<std::string> out;
  for (const auto& s : edge_.sealed()) {
    out.push_back(s.period);
  }
  return out;
}

std::vector<Json> LocalAgentEdge::records(const std::optional<std::string>& relation_ref) {
  return edge_.records(relation_ref);
}

RemoteEdgeView::RemoteEdgeView(MCPClient& client) : client_(client) {
  auto [status, is_error] = client_.call("edge_status");
  if (is_error || !status.is_object()) {
    throw MCPConnectionError("the core refused edge_status: " + result_text(status));
  }
  // A missing key or a value of the wrong type, such as a number among the periods, throws here
  // and is turned into a connection error, so no half-filled view comes into being.
  try {
    member_id_ = status.at("member_id").get<std::string>();
    height_ = status.at("book_height").get<std::int64_t>();
    for (const auto& p : status.at("sealed_periods")) {
      sealed_.push_back(p.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    throw MCPConnectionError("the core's edge_status is not a status object");
  }
}

std::vector<Json> RemoteEdgeView::records(const std::optional<std::string>& relation_ref) {
  Json arguments = Json::object();
  // Without a relation the argument is left out rather than sent as null.
  if (relation_ref) {
    arguments["relation_ref"] = *relation_ref;
  }
  auto [content, is_error] = client_.call("edge_records", arguments);
  if (is_error || !content.is_array()) {
    throw MCPConnectionError("the core refused edge_records: " + result_text(content));
  }
  return std::vector<Json>(content.begin(), content.end());
}

AgentEdge& EdgeAgent::edge() const {
  if (!context_.edge) {
    throw LookupError("this agent was given no edge");
  }
  return *context_.edge;
}

// Forwards an empty object to the virtual overload, so subclasses implement just that one.
Json EdgeAgent::ask(const std::string& question) {
  return ask(question, Json::object());
}

// Carries no question, unlike answer; the runner's line supplies it.
Json EdgeAgent::refusal(const std::string& why) const {
  Json out = Json::object();
  out["answered"] = false;
  out["why"] = why;
  out["agent"] = name();
  return out;
}

Json EdgeAgent::answer(const std::string& question, Json value) const {
  Json out = Json::object();
  out["answered"] = true;
  out["agent"] = name();
  out["question"] = question;
  out["answer"] = std::move(value);
  return out;
}

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
