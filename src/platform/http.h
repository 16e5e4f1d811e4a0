// HTTP for every module: an outbound client (libcurl) with time-outs and
// verified TLS, and a small server of our own that binds 127.0.0.1 and runs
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

namespace platform::net {
class ConnectionLoop;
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
  // A host name or address to open the TCP connection to, at the URL's
  // port, instead of resolving the URL's host; TLS still verifies, and the
  // Host header still names, the URL's host. Empty: resolve the URL's host.
  // A value holding "/" or ":" throws std::invalid_argument.
  std::string connect_to;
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
  HttpError(Reason reason, const std::string& text, bool request_unsent = false)
      : std::runtime_error(text), reason_(reason), request_unsent_(request_unsent) {}
  Reason reason() const noexcept { return reason_; }
  // True only when the failure is known to have come before any byte of
  // the request was sent (name resolution, TCP connect, TLS handshake): the
  // peer cannot have seen the request. False means it may have.
  bool request_unsent() const noexcept { return request_unsent_; }

 private:
  Reason reason_;
  bool request_unsent_ = false;
};

// One exchange. Only http and https URLs are allowed; redirects are not
// followed (a 3xx is returned as it is); loopback is never sent through a
// proxy. Any status is a Response; only a missing answer throws HttpError.
// Header names or values holding CR or LF, and a time-out that is not
// positive, throw std::invalid_argument.
Response request(std::string_view method, const std::string& url, std::string_view body, const Headers& headers = {},
                 const ClientOptions& options = {});

Response get(const std::string& url, const Headers& headers = {}, const ClientOptions& options = {});

// One connection kept alive across requests (reused while the server keeps
// it open; libcurl reconnects when it was closed). Same rules as request().
// One thread at a time.
class KeptClient {
 public:
  explicit KeptClient(ClientOptions options = {});
  ~KeptClient();
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;
  Response request(std::string_view method, const std::string& url, std::string_view body, const Headers& headers = {});
  // Drops the connection; the next request opens a new one.
  void close();

 private:
  struct Handle;
  ClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

// JSON helpers: the body is JSON text the caller already wrote; the answer is
// returned as status and text for the caller to read.
Response get_json(const std::string& url, const Headers& headers = {}, const ClientOptions& options = {});
Response post_json(const std::string& url, std::string_view json_body, const Headers& headers = {},
                   const ClientOptions& options = {});

// ---------------------------------------------------------------- server

struct ServerRequest {
  std::string method;                // "GET" or "POST"; the server answers every other method 501
  std::string target;                // the request target exactly as sent: path and query, undecoded
  std::string path;                  // the target's path, percent-decoded, without the query
  std::string version;               // "HTTP/1.1" or "HTTP/1.0"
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

// The fixed text of a body the server refuses (413).
inline constexpr const char* REFUSED_BODY_TEXT = "Request is too large or invalid.";

struct ServerOptions {
  // Handlers running at once; complete requests beyond wait for one.
  std::size_t threads = 8;
  // Largest body. A request body is read only from exactly one
  // Content-Length of ASCII digits up to this; no Content-Length is an empty
  // body; Transfer-Encoding, a second Content-Length or any other value gets
  // the fixed 413 and the connection is closed.
  std::size_t max_request_bytes = 16 * 1024 * 1024;
  // A request's head and body must have arrived within this of the accept
  // (or of the previous answer on a kept-alive connection), however slowly
  // they trickle; else the connection is closed. Idle kept-alive
  // connections are closed after it too.
  std::chrono::seconds read_timeout{5};
  // An answer not taken by the peer within this closes the connection.
  std::chrono::seconds write_timeout{5};
  // Connections held at once; at the cap the one waiting longest for its
  // request is closed to admit a new one.
  std::size_t max_connections = 512;
  // Both set: serve HTTPS with this PEM certificate chain and key.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Called once per answered request, on a server thread, after the answer
  // is made (also for the server's own refusals once a request line was
  // read). Must be thread-safe.
  std::function<void(const ServerRequest&, const ServerResponse&)> logger;
  // The answer to a request the server refuses by itself: 400 (unreadable
  // head), 413 (body), 431 (head too large), 501 (method). The default is a
  // short text, REFUSED_BODY_TEXT for 413.
  std::function<ServerResponse(int status)> refusal;
};

// An HTTP/1.1 server on one host and port, for browsers and for programs:
// one thread owns every connection (see platform/connection_loop.h), so slow
// or idle peers never hold a handler thread and a fresh request is answered
// whatever they do. Routes are added before start. A handler that throws
// gets a fixed 500 "internal error"; nothing of the exception reaches the
// peer. Unknown routes answer 404 "not found". HEAD, PUT and every method
// other than GET and POST answer 501.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // method is "GET" or "POST"; pattern is a regular expression over the
  // whole decoded path. Only before start.
  void route(std::string_view method, const std::string& pattern, Handler handler);

  // Binds host (port 0 picks a free one) and serves on a background thread;
  // returns the bound port. Throws std::runtime_error when the address
  // cannot be bound.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  // Closes the listening socket and every connection, and waits for the
  // handlers running. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS), no trailing slash.
  std::string base_url() const;

  struct Routes;
  struct Tls;

 private:
  ServerOptions options_;
  std::shared_ptr<Routes> routes_;
  std::shared_ptr<Tls> tls_;
  std::unique_ptr<net::ConnectionLoop> loop_;
  std::string host_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace platform::http
