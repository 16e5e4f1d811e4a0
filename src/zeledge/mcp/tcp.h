// The MCP framing over TCP, between the core process and agent processes:
// the platform's line server with one handler (and so one tool surface) for
// every connection, and the minimal client an agent side uses. Request lines
// longer than MAX_LINE_CHARS drop their connection; so does a connection
// that completes no line within LINE_DEADLINE_SECONDS. At MAX_CONNECTIONS
// the connection waiting longest for a line is closed to admit a new one, so
// idle peers never lock a working agent out. Shutdown closes every
// connection and waits for its threads. A client is one connection used by
// one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/tcp.h"

#include "zeledge/edge.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"
#include "zeledge/mcp/rpc.h"

namespace zeledge {
namespace mcp {

// Connections held at once; a further one closes the connection that has
// waited longest for its next line.
inline constexpr int MAX_CONNECTIONS = 128;
// A connection that sends no complete line for this long is closed.
inline constexpr int LINE_DEADLINE_SECONDS = 60;
inline constexpr const char* CORE_CLOSED = "the core closed the MCP connection";

// The peer could not be reached, went away, or did not answer in time.
class MCPConnectionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return kinds::CONNECTION; }
};

// The peer answered a request with an error.
class MCPRpcError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return kinds::RPC; }
};

class EdgeTCPServer {
 public:
  // The edge must outlive the server. host is a numeric address or a name;
  // port 0 picks a free one.
  EdgeTCPServer(EdgeView& edge, std::string host = "127.0.0.1", int port = 0,
                std::shared_ptr<const Json> counterparty_hint = nullptr);
  ~EdgeTCPServer();  // shuts down
  EdgeTCPServer(const EdgeTCPServer&) = delete;
  EdgeTCPServer& operator=(const EdgeTCPServer&) = delete;

  // Binds (address reuse allowed) and serves on a background thread named
  // "zeledge-mcp-tcp"; host() and port() are then the bound ones. Throws
  // MCPConnectionError when the address cannot be bound.
  EdgeTCPServer& start();
  // Binds when needed and serves on the calling thread until shutdown.
  void serve_forever();
  // Stops accepting, closes every connection, joins every thread, closes the
  // socket. Idempotent.
  void shutdown();

  const std::string& host() const { return server_.host(); }
  int port() const { return server_.port(); }

 private:
  void bind_socket();

  Handler handler_;
  platform::tcp::LineServer server_;
};

class MCPClient {
 public:
  // Connects within timeout_seconds and initialises at once. Throws
  // MCPConnectionError when the core cannot be reached or does not answer,
  // MCPRpcError when it refuses the initialisation.
  MCPClient(const std::string& host, int port, double timeout_seconds = 10.0);
  ~MCPClient();  // closes
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // The core's "serverInfo" (an empty object when it sent none).
  const Json& server_info() const { return *server_info_; }
  // One request and its "result". Ids count up from 1.
  Json request(const std::string& method, const Json* params = nullptr);
  // The manifest the core serves.
  Json list_tools();
  // A tool's content (parsed back from its text) and its error flag.
  std::pair<Json, bool> call(const std::string& name);
  std::pair<Json, bool> call(const std::string& name, const Json& arguments);
  void close();

 private:
  std::string where_;
  std::unique_ptr<platform::tcp::LineClient> line_;
  std::int64_t next_id_ = 1;
  std::shared_ptr<Json> server_info_;
};

}  // namespace mcp
}  // namespace zeledge
