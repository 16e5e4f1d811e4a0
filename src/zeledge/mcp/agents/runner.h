// The agent runner: a process of its own that reaches an edge only through
// the core's MCP wire, so what the tool surface withholds is out of its
// agents' reach whatever their code attempts. It waits for the core to come
// up, runs the named agents on the named questions and prints one JSON line
// per answer on standard output; diagnostics go to standard error.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

#include "zeledge/mcp/agents/registry.h"

namespace zeledge {
namespace mcp {

class MCPClient;

namespace agents {

struct RunnerOptions {
  std::string endpoint;  // host:port; an empty host is 127.0.0.1, "[::1]:port" works
  std::string agents = "structured-source";
  std::string questions = "process_shape,counterparty_profile,automation_candidates";
  double wait_seconds = 30.0;
};

// Splits at the last ":"; brackets around an IPv6 host are removed. Throws
// InvalidValueError for a missing or bad port.
std::pair<std::string, int> parse_endpoint(const std::string& endpoint);

// Connects, retrying every 0.5 seconds on connection failures until the wait
// is spent (monotonic clock); then MCPConnectionError "the core at H:P did
// not answer within Ns: <last failure>".
std::unique_ptr<MCPClient> connect_with_retry(const std::string& host, int port, double wait_seconds);

// 0 when every agent started, 1 when one did not or the core could not be
// reached, 2 for a bad endpoint.
int run_agents(const RunnerOptions& options, std::ostream& out, std::ostream& err,
               const AgentRegistry& registry = AgentRegistry());

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
