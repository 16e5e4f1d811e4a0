/*
 * Connects to a core, starts each named agent on one shared remote view, asks it every question in
 * turn and writes each result as a JSON line. Endpoint parsing and connecting come first and end
 * the run on failure. After that, an agent that can't start is skipped and affects the exit code,
 * while a failed question is reported just in its own line.
 */
#include "zeledge/mcp/agents/runner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <ostream>
#include <thread>
#include <vector>

#include "zeledge/mcp/tcp.h"
#include "zeledge/text.h"

namespace zeledge {
namespace mcp {
namespace agents {
namespace {

std::string trim(const std::string& s) {
  return std::string(strip_space(s));
}

// Splits at commas, trims each piece and drops empty ones: "a, ,b" gives "a" and "b", and an empty
// list gives no names.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string name = trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) {
      out.push_back(std::move(name));
    }
    if (comma == std::string::npos) {
      return out;
    }
    start = comma + 1;
  }
}

}  // namespace

std::pair<std::string, int> parse_endpoint(const std::string& endpoint) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:9137"
  // splits into "[::1]" and "9137", and the brackets then come off.
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) {
    throw InvalidValueError("--endpoint must be host:port, got " + quoted(std::string_view(endpoint)));
  }
  std::string host = endpoint.substr(0, colon);
  std::string port_text = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // "::1:9137" could be read more than one way; an IPv6 host is bracketed.
    throw InvalidValueError("--endpoint with an IPv6 host is written [host]:port, got " +
                            quoted(std::string_view(endpoint)));
  }
  // Reached by ":9137" and also by "[]:9137", whose brackets have just been removed.
  if (host.empty()) {
    host = "127.0.0.1";
  }
  int port = 0;
  // Digits alone rule out signs and spaces, and five of them at most keep std::stoi within int:
  // "99999" converts and then fails the range check, while "00080" passes as 80.
  bool digits =
      !port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    port = std::stoi(port_text);
  }
  if (!digits || port < 1 || port > 65535) {
    throw InvalidValueError("--endpoint must be host:port, got " + quoted(std::string_view(endpoint)));
  }
  return {host, port};
}

// At least one attempt is made, even for a zero or negative wait. With a wait of 1 second and
// instant refusals, attempts come at about 0 and 0.5 seconds; the second failure leaves less than
// a full pause, so the loop ends.
std::unique_ptr<MCPClient> connect_with_retry(const std::string& host, int port, double wait_seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, wait_seconds)));
  std::string last;
  for (;;) {
    // Taken anew for each attempt and clamped to 0.1 to 10 seconds: 30 left gives a timeout of 10,
    // and a spent wait still gives 0.1.
    double left = std::chrono::duration<double>(deadline - clock::now()).count();
    try {
      // Never wait on one attempt beyond the whole wait.
      return std::make_unique<MCPClient>(host, port, std::clamp(left, 0.1, 10.0));
    } catch (const MCPConnectionError& e) {
      last = e.what();
    }
    // Gives up before a pause that would run past the deadline.
    if (clock::now() + std::chrono::milliseconds(500) > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  throw MCPConnectionError("the core at " + host + ":" + std::to_string(port) + " did not answer within " +
                           std::to_string(std::llround(wait_seconds)) + "s: " + last);
}

int run_agents(const RunnerOptions& options, std::ostream& out, std::ostream& err, const AgentRegistry& registry) {
  std::pair<std::string, int> endpoint;
  try {
    endpoint = parse_endpoint(options.endpoint);
  } catch (const Error& e) {
    err << "runner: " << e.what() << "\n";
    return 2;
  }
  std::unique_ptr<MCPClient> client;
  // Declared after the client because the view holds a reference to it; locals are destroyed in
  // reverse order, so the view goes first.
  std::shared_ptr<RemoteEdgeView> view;
  try {
    client = connect_with_retry(endpoint.first, endpoint.second, options.wait_seconds);
    view = std::make_shared<RemoteEdgeView>(*client);
  } catch (const Error& e) {
    err << "runner: " << e.what() << "\n";
    return 1;
  }
  // These values were cached when the view was built, so printing them makes no further call.
  err << "runner: connected to " << view->member_id() << " \xc2\xb7 book " << view->book_height() << " \xc2\xb7 "
      << view->sealed_periods().size() << " sealed period(s)" << std::endl;

  bool failed = false;
  const std::vector<std::string> questions = split_names(options.questions);
  for (const auto& name : split_names(options.agents)) {
    // Each agent gets a registry of its own, so one cannot change the next.
    AgentRegistry fresh = registry;
    std::unique_ptr<EdgeAgent> agent;
    try {
      AgentContext context;
      // The agents share this view, so edge_status is read once for the whole run.
      context.edge = view;
      agent = fresh.start(name, context);
    } catch (const Error& e) {
      err << "runner: agent " << quoted(std::string_view(name)) << ": " << e.what() << std::endl;
      failed = true;
      continue;
    }
    for (const auto& question : questions) {
      Json line = Json::object();
      line["agent"] = name;
      line["question"] = question;
      try {
        Json answer = agent->ask(question);
        // The answer's keys are laid over the line and win where they clash, so an agent that
        // reports its own name replaces the requested one. A refusal has no question key, so the
        // one set above stays.
        for (auto& [key, value] : answer.items()) {
          line[key] = value;
        }
      } catch (const Error& e) {
        // An agent that fails on one question still answers the next; the
        // failure is its answer here.
        line["answered"] = false;
        line["why"] = std::string(e.kind()) + ": " + e.what();
      }
      // Flushed per line, so a reader on a pipe gets each answer as soon as it is made.
      out << dumps(line) << std::endl;
    }
  }
  client->close();
  // Failed questions don't count here; just agents that could not start do.
  return failed ? 1 : 0;
}

}  // namespace agents
}  // namespace mcp
}  // namespace zeledge
