// HTTP for every module: an outbound client (libcurl) with time-outs and
// verified TLS, and a small server (cpp-httplib) that binds 127.0.0.1 and runs
// on a background thread. Bodies are never logged or put into error texts.
// The client functions are thread-safe; a Server is started and stopped by its
// owner, its handlers run on the server's worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; the first match, or nothing.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// ---------------------------------------------------------------- client

struct ClientOptions {
  // Whole exchange, connection included; must be positive.
  std::chrono::milliseconds timeout{15000};
  // Connection phase only; zero means the whole time-out.
  std::chrono::milliseconds connect_timeout{0};
  // PEM file of trusted CA certificates; empty means the system's store.
  // The peer certificate and its host name are verified either way.
  std::string ca_file;
  // A longer answer is refused rather than held in memory.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;  // names as sent; find_header for lookup
};

// A request that got no HTTP answer: bad URL, refused or failed connection,
// time-out, TLS failure, oversized answer. The text names the failure, never a
// body.
class HttpError : public std::runtime_error {
 public:
  enum class Reason { kUrl, kConnect, kTimeout, kTls, kTooLarge, kOther };
  HttpError(Reason reason, const std::string& text) : std::runtime_error(text), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// One exchange. Only http and https URLs are allowed; redirects are not
// followed (a 3xx is returned as it is); loopback is never sent through a
// proxy. Any status is a Response; only a missing answer throws HttpError.
// Header names or values holding CR or LF, and a time-out that is not
// positive, throw std::invalid_argument.
Response request(std::string_view method, const std::string& url, std::string_view body, const Headers& headers = {},
                 const ClientOptions& options = {});

Response get(const std::string& url, const Headers& headers = {}, const ClientOptions& options = {});

// JSON helpers: the body is JSON text the caller already wrote; the answer is
// returned as status and text for the caller to read.
Response get_json(const std::string& url, const Headers& headers = {}, const ClientOptions& options = {});
Response post_json(const std::string& url, std::string_view json_body, const Headers& headers = {},
                   const ClientOptions& options = {});

// ---------------------------------------------------------------- server

struct ServerRequest {
  std::string method;
  std::string path;                  // without the query
  std::vector<std::string> matches;  // regex groups of the route; [0] is the whole path
  Headers headers;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, by name
  std::string body;
  std::string remote_addr;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::optional<std::string> query_value(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  Headers headers;

  static ServerResponse json(std::string body, int status = 200) {
    return {status, std::move(body), "application/json", {}};
  }
  static ServerResponse text(std::string body, int status = 200) {
    return {status, std::move(body), "text/plain; charset=utf-8", {}};
  }
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerOptions {
  std::size_t threads = 8;
  std::size_t max_request_bytes = 16 * 1024 * 1024;
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds write_timeout{5};
  // Both set: serve HTTPS with this PEM certificate chain and key.
  std::string tls_cert_file;
  std::string tls_key_file;
};

// A server on one host and port. Routes are added before start. A handler
// that throws gets a fixed 500 "internal error"; nothing of the exception
// reaches the peer. Unknown routes answer 404 "not found".
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // pattern is a regular expression over the whole path. Only before start.
  void route(std::string_view method, const std::string& pattern, Handler handler);

  // Binds host (port 0 picks a free one) and serves on a background thread;
  // returns the bound port once the server accepts. Throws std::runtime_error
  // when the address cannot be bound or the TLS files are unusable.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  // Closes the listening socket and waits for the serving thread. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS), no trailing slash.
  std::string base_url() const;
  // For features beyond route(): the cpp-httplib server itself.
  httplib::Server& native();

 private:
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace platform::http
