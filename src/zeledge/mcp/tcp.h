// The MCP wire over TCP, between the core process and agent processes: a
// threaded server (one thread per connection, all over one handler and so
// one tool surface) and the minimal client an agent side uses. Request lines
// longer than MAX_LINE_CHARS drop their connection. No connection thread
// outlives its server: shutdown closes every connection and joins them.
// A client is one connection used by one caller at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "zeledge/edge.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"
#include "zeledge/mcp/rpc.h"

namespace zeledge {
namespace mcp {

// Connections served at once; a further one is closed at once.
inline constexpr int MAX_CONNECTIONS = 128;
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

  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  struct Connection;
  void bind_socket();
  void accept_loop();
  void serve_connection(Connection* connection);
  void reap_finished();

  Handler handler_;
  std::string host_;
  int port_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::list<Connection> connections_;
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
  int fd_ = -1;
  std::int64_t next_id_ = 1;
  std::unique_ptr<BoundedLineReader> reader_;
  std::shared_ptr<Json> server_info_;
};

}  // namespace mcp
}  // namespace zeledge
