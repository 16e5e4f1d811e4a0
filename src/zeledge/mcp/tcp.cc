/*
 * Carries MCP lines over TCP for both ends. The server passes each line it receives to one handler
 * shared by its connections. The client connects and initialises in its constructor, and its later
 * calls go through request, which sends one line and blocks until one line comes back. A failed
 * send or read, an unreadable answer or a wrong id closes the client's connection for good, while
 * an error reported by the peer leaves it open.
 */
#include "zeledge/mcp/tcp.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace zeledge {
namespace mcp {
namespace {

platform::tcp::LineServerOptions wire_options(std::string host, int port) {
  platform::tcp::LineServerOptions o;
  o.host = std::move(host);
  o.port = port;
  o.max_line = MAX_LINE_CHARS;
  o.unit = platform::LineUnit::chars;
  o.line_deadline = std::chrono::seconds(LINE_DEADLINE_SECONDS);
  o.max_connections = MAX_CONNECTIONS;
  o.thread_name = "zeledge-mcp-tcp";
  return o;
}

}  // namespace

// The callback captures this and reads handler_, so handler_ must be declared before server_: it
// is then built first and destroyed last. The capture also ties the server to its address, which
// the deleted copy operations protect.
EdgeTCPServer::EdgeTCPServer(EdgeView& edge, std::string host, int port, std::shared_ptr<const Json> counterparty_hint)
    : handler_(make_handler(edge, std::move(counterparty_hint))),
      server_(wire_options(std::move(host), port),
              [this](const std::string& line) { return handle_line(line, handler_); }) {}

EdgeTCPServer::~EdgeTCPServer() {
  shutdown();
}

void EdgeTCPServer::bind_socket() {
  try {
    server_.bind();
  } catch (const platform::tcp::TcpError& e) {
    // Platform errors are rethrown as the module's own type, so callers of start and serve_forever
    // need not know the platform's.
    throw MCPConnectionError(e.what());
  }
}

EdgeTCPServer& EdgeTCPServer::start() {
  bind_socket();
  server_.start();
  return *this;
}

void EdgeTCPServer::serve_forever() {
  bind_socket();
  server_.run();
}

void EdgeTCPServer::shutdown() {
  server_.stop();
}

// ---------------------------------------------------------------- client

MCPClient::MCPClient(const std::string& host, int port, double timeout_seconds)
    : where_(host + ":" + std::to_string(port)) {
  // Written as a negation so that NaN, which compares false with everything, is refused along with
  // zero and negative values.
  if (!(timeout_seconds > 0)) {
    throw InvalidValueError("the time-out must be positive");
  }
  // Rounding up keeps a tiny positive time-out from becoming zero: 0.0004 seconds is 0.4 ms and
  // becomes 1 ms.
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout_seconds * 1000)));
  try {
    // Answers can be large (every record of a book); the cap only stops a
    // peer that never ends its line.
    line_ = std::make_unique<platform::tcp::LineClient>(host, port, timeout, std::int64_t{1} << 28);
  } catch (const platform::tcp::TcpError& e) {
    throw MCPConnectionError(e.what());
  }
  try {
    Json params = Json::object();
    params["protocolVersion"] = PROTOCOL_VERSION;
    params["capabilities"] = Json::object();
    params["clientInfo"] = Json{{"name", "zeledge-agents"}, {"version", SERVER_VERSION}};
    Json result = request("initialize", &params);
    auto info = result.is_object() ? result.find("serverInfo") : result.end();
    // Set even when the member is absent or not an object, because server_info() dereferences the
    // pointer unchecked.
    server_info_ = std::make_shared<Json>(info != result.end() && info->is_object() ? *info : Json::object());
  } catch (...) {
    // The destructor does not run when a constructor throws, so the connection is closed here
    // before the error goes on.
    close();
    throw;
  }
}

MCPClient::~MCPClient() {
  close();
}

void MCPClient::close() {
  if (line_) {
    line_->close();
  }
}

Json MCPClient::request(const std::string& method, const Json* params) {
  if (!line_ || !line_->is_open()) {
    throw MCPConnectionError(CORE_CLOSED);
  }
  // The constructor's "initialize" takes id 1, so the first request made by a caller carries 2. An
  // id is used up even if sending fails.
  const std::int64_t id = next_id_++;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  if (params) {
    message["params"] = *params;
  }
  if (!line_->send_line(dumps(message))) {
    close();
    throw MCPConnectionError(CORE_CLOSED);
  }
  std::string answer_line;
  using Read = platform::tcp::LineClient::Read;
  Read r = line_->read_line(answer_line);
  if (r != Read::line) {
    // After a time-out the late answer could still arrive and be taken for the answer to the next
    // request, so the connection is not reused.
    close();
    throw MCPConnectionError(r == Read::eof       ? std::string(CORE_CLOSED)
                             : r == Read::timeout ? "the core at " + where_ + " did not answer in time"
                                                  : std::string("the core's answer is too long"));
  }
  Json answer;
  try {
    answer = parse_json(answer_line);
  } catch (const std::exception&) {
    close();
    throw MCPConnectionError("the core answered with a line that is not JSON");
  }
  if (!answer.is_object() || !answer.contains("id") || answer["id"] != Json(id)) {
    // Answers come in order; any other id means the wire is out of step.
    close();
    throw MCPConnectionError("the core answered out of step with its requests");
  }
  auto error = answer.find("error");
  // A null "error" counts as none. A real one throws without closing, since the answer matched its
  // request and the next one can follow.
  if (error != answer.end() && !error->is_null()) {
    auto text = error->is_object() ? error->find("message") : error->end();
    throw MCPRpcError(text != error->end() && text->is_string() ? text->get<std::string>() : "rpc error");
  }
  auto result = answer.find("result");
  return result != answer.end() ? *result : Json();
}

Json MCPClient::list_tools() {
  Json empty = Json::object();
  Json result = request("tools/list", &empty);
  return result.is_object() && result.contains("tools") ? result["tools"] : Json::array();
}

std::pair<Json, bool> MCPClient::call(const std::string& name) {
  return call(name, Json::object());
}

std::pair<Json, bool> MCPClient::call(const std::string& name, const Json& arguments) {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = arguments.is_null() ? Json::object() : arguments;
  Json result = request("tools/call", &params);
  bool is_error = result.is_object() && result.value("isError", false);
  // The tool's value travels as JSON text inside the first content item, so it is parsed a second
  // time here. A missing key, an empty list or unparsable text all end in the same MCPRpcError. A
  // refusal by the tool does not throw: it comes back as the value with the flag set.
  try {
    const Json& text = result.at("content").at(0).at("text");
    return {parse_json(text.get<std::string>()), is_error};
  } catch (const std::exception&) {
    throw MCPRpcError("the core's tool answer holds no JSON text item");
  }
}

}  // namespace mcp
}  // namespace zeledge
