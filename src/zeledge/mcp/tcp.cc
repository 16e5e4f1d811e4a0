#include "zeledge/mcp/tcp.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/process.h"

namespace zeledge {
namespace mcp {
namespace {

// Sends all of data; false once the peer has gone. MSG_NOSIGNAL: a vanished
// reader is an error code here, never a signal that ends the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A host as getaddrinfo wants it: "[::1]" is "::1".
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) {
      freeaddrinfo(list);
    }
  }
};

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

struct EdgeTCPServer::Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

EdgeTCPServer::EdgeTCPServer(EdgeView& edge, std::string host, int port, std::shared_ptr<const Json> counterparty_hint)
    : handler_(make_handler(edge, std::move(counterparty_hint))), host_(std::move(host)), port_(port) {}

EdgeTCPServer::~EdgeTCPServer() {
  shutdown();
}

void EdgeTCPServer::bind_socket() {
  if (listen_fd_ >= 0) {
    return;
  }
  platform::ignore_sigpipe();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  AddrInfo found;
  std::string service = std::to_string(port_);
  int rc = getaddrinfo(bare_host(host_).c_str(), service.c_str(), &hints, &found.list);
  if (rc != 0) {
    throw MCPConnectionError("cannot resolve " + host_ + ": " + gai_strerror(rc));
  }
  int last = 0;
  for (addrinfo* a = found.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      listen_fd_ = fd;
      break;
    }
    last = errno;
    ::close(fd);
  }
  if (listen_fd_ < 0) {
    throw MCPConnectionError("cannot listen on " + host_ + ":" + service + ": " + errno_text(last));
  }
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw MCPConnectionError("cannot make the server's wake pipe: " + errno_text(err));
  }
}

EdgeTCPServer& EdgeTCPServer::start() {
  bind_socket();
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "zeledge-mcp-tcp");
      accept_loop();
    });
  }
  return *this;
}

void EdgeTCPServer::serve_forever() {
  bind_socket();
  accept_loop();
}

void EdgeTCPServer::reap_finished() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void EdgeTCPServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    reap_finished();
    if (n < 0 && errno != EINTR) {
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN)) {
      return;
    }
    if (!(fds[0].revents & POLLIN)) {
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (static_cast<int>(connections_.size()) >= MAX_CONNECTIONS || stopping_.load()) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] { serve_connection(&c); });
  }
}

void EdgeTCPServer::serve_connection(Connection* connection) {
  const int fd = connection->fd;
  try {
    BoundedLineReader input([fd](char* buf, std::size_t n) -> long {
      for (;;) {
        ssize_t got = ::recv(fd, buf, n, 0);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        return static_cast<long>(got);
      }
    });
    std::string line;
    for (;;) {
      auto r = input.next(line);
      // An over-long line drops the connection: its sender is not speaking
      // this protocol, and skipping a megabyte of it helps nobody.
      if (r != BoundedLineReader::Result::line) {
        break;
      }
      if (auto answer = handle_line(line, handler_)) {
        answer->push_back('\n');
        if (!send_all(fd, *answer)) {
          break;
        }
      }
    }
  } catch (...) {
    // Out of memory or a thread failure: this connection ends, the server
    // and the other connections go on.
  }
  ::shutdown(fd, SHUT_RDWR);
  connection->done.store(true);
}

void EdgeTCPServer::shutdown() {
  stopping_.store(true);
  if (wake_fds_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_fds_[1], &b, 1);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : connections_) {
      ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // The connection threads take no server lock, so joining under it is safe.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : connections_) {
    c.thread.join();
    ::close(c.fd);
  }
  connections_.clear();
  for (int* fd : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

// ---------------------------------------------------------------- client

MCPClient::MCPClient(const std::string& host, int port, double timeout_seconds) {
  platform::ignore_sigpipe();
  const std::string where = host + ":" + std::to_string(port);
  if (!(timeout_seconds > 0)) {
    throw InvalidValueError("the time-out must be positive");
  }
  const int timeout_ms = static_cast<int>(std::ceil(timeout_seconds * 1000));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddrInfo found;
  int rc = getaddrinfo(bare_host(host).c_str(), std::to_string(port).c_str(), &hints, &found.list);
  if (rc != 0) {
    throw MCPConnectionError("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* a = found.list; a && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
          n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      last = errno_text(err);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  if (fd_ < 0) {
    throw MCPConnectionError("cannot connect to " + where + ": " + last);
  }
  const int fd = fd_;
  // Answers can be large (every record of a book); the cap only stops a
  // peer that never ends its line.
  reader_ = std::make_unique<BoundedLineReader>(
      [fd, where](char* buf, std::size_t n) -> long {
        for (;;) {
          ssize_t got = ::recv(fd, buf, n, 0);
          if (got < 0 && errno == EINTR) {
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            throw MCPConnectionError("the core at " + where + " did not answer in time");
          }
          return static_cast<long>(got);
        }
      },
      std::int64_t{1} << 28);
  try {
    Json params = Json::object();
    params["protocolVersion"] = PROTOCOL_VERSION;
    params["capabilities"] = Json::object();
    params["clientInfo"] = Json{{"name", "zeledge-agents"}, {"version", SERVER_VERSION}};
    Json result = request("initialize", &params);
    auto info = result.is_object() ? result.find("serverInfo") : result.end();
    server_info_ = std::make_shared<Json>(info != result.end() && info->is_object() ? *info : Json::object());
  } catch (...) {
    close();
    throw;
  }
}

MCPClient::~MCPClient() {
  close();
}

void MCPClient::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Json MCPClient::request(const std::string& method, const Json* params) {
  if (fd_ < 0) {
    throw MCPConnectionError(CORE_CLOSED);
  }
  const std::int64_t id = next_id_++;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  if (params) {
    message["params"] = *params;
  }
  std::string line = dumps(message);
  line.push_back('\n');
  if (!send_all(fd_, line)) {
    close();
    throw MCPConnectionError(CORE_CLOSED);
  }
  std::string answer_line;
  BoundedLineReader::Result r;
  try {
    r = reader_->next(answer_line);
  } catch (...) {
    close();
    throw;
  }
  if (r != BoundedLineReader::Result::line) {
    close();
    throw MCPConnectionError(r == BoundedLineReader::Result::eof ? CORE_CLOSED : "the core's answer is too long");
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
  try {
    const Json& text = result.at("content").at(0).at("text");
    return {parse_json(text.get<std::string>()), is_error};
  } catch (const std::exception&) {
    throw MCPRpcError("the core's tool answer holds no JSON text item");
  }
}

}  // namespace mcp
}  // namespace zeledge
