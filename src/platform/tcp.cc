/*
 * Frames byte streams into lines for both ends of a connection. On the server side each connection
 * gets a session that cuts lines from the loop's input buffer and hands back the handler call as
 * work for the loop. Binding comes first; starting or running then passes the listening descriptor
 * to the loop. The client resolves and connects in its constructor, then sends and reads on one
 * blocking descriptor whose expired waits surface as a read result.
 */
#include "platform/tcp.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "platform/connection_loop.h"
#include "platform/process.h"

namespace platform::tcp {
namespace {

// An agent that talks in quick turns sends its next line within
// microseconds of an answer: the answering thread waits this long for it.
constexpr std::chrono::microseconds HOLD_AFTER_ANSWER{2000};

// Removes the brackets of an IPv6 literal, because getaddrinfo takes "::1" and not "[::1]"; other
// hosts pass unchanged.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Lines of one connection: each complete line goes to the handler; the next
// one is framed only after its answer is sent.
class LineSession : public net::Session {
 public:
  LineSession(const LineHandler* handler, std::int64_t cap, LineUnit unit) : handler_(handler), splitter_(cap, unit) {}

  net::Step on_input(const std::string& in, std::size_t& pos) override {
    std::string line;
    switch (splitter_.scan(in, pos, line)) {
      case LineSplitter::Scan::need_more:
        return {};
      case LineSplitter::Scan::too_long:
        // Its sender is not speaking this protocol; skipping a megabyte of
        // it helps nobody.
        return net::Step::closing();
      case LineSplitter::Scan::line:
        return work(std::move(line), false);
    }
    return {};
  }

  net::Step on_end(const std::string& in, std::size_t& pos) override {
    if (pos >= in.size()) {
      return net::Step::closing();
    }
    // An unterminated last piece is still a line.
    std::string line(in, pos);
    pos = in.size();
    return work(std::move(line), true);
  }

 private:
  net::Step work(std::string line, bool last) {
    net::Step step;
    step.kind = net::Step::Kind::work;
    step.close_after = last;
    // The job keeps the handler pointer and owns the line, so it needs neither the session nor the
    // input buffer while it runs.
    step.work = [handler = handler_, line = std::move(line)]() -> std::string {
      auto answer = (*handler)(line);
      if (!answer) {
        // Silence is an empty string; an empty answer still becomes a lone line feed, so the two
        // stay distinct.
        return {};
      }
      answer->push_back('\n');
      return std::move(*answer);
    };
    return step;
  }

  const LineHandler* handler_;
  LineSplitter splitter_;
};

}  // namespace

// make_loop reads options_ and takes the address of handler_, so both must be declared before
// loop_. The reverse order of destruction also keeps the handler alive until the loop is gone.
LineServer::LineServer(LineServerOptions options, LineHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)), loop_(make_loop()) {}

LineServer::~LineServer() {
  stop();
  // Still set only when bind() ran but nothing served; otherwise the loop has taken the
  // descriptor.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

void LineServer::bind() {
  if (listen_fd_ >= 0 || serving_) {
    return;
  }
  platform::ignore_sigpipe();
  try {
    net::Listener l = net::listen_on(options_.host, options_.port, 128);
    listen_fd_ = l.fd;
    // With port 0 the system picks one; storing it makes port() report the real number.
    options_.port = l.port;
  } catch (const std::runtime_error& e) {
    throw TcpError(e.what());
  }
}

std::unique_ptr<net::ConnectionLoop> LineServer::make_loop() {
  net::LoopOptions loop;
  loop.workers = options_.threads;
  loop.max_connections = options_.max_connections;
  loop.request_deadline = options_.line_deadline;
  loop.write_deadline = options_.write_deadline;
  loop.hold_after_answer = HOLD_AFTER_ANSWER;
  loop.thread_name = options_.thread_name;
  const LineHandler* handler = &handler_;
  std::int64_t cap = options_.max_line;
  LineUnit unit = options_.unit;
  loop.make_session = [handler, cap, unit](const std::string&) {
    return std::make_unique<LineSession>(handler, cap, unit);
  };
  return std::make_unique<net::ConnectionLoop>(std::move(loop));
}

void LineServer::start() {
  bind();
  // serving_ is never cleared, so a second start() or run(), even after stop(), does nothing.
  if (serving_) {
    return;
  }
  serving_ = true;
  int fd = listen_fd_;
  listen_fd_ = -1;  // the loop owns it now
  loop_->start(fd);
}

void LineServer::run() {
  bind();
  if (serving_) {
    return;
  }
  serving_ = true;
  int fd = listen_fd_;
  // Cleared before the blocking run, so the destructor cannot close a descriptor the loop owns.
  listen_fd_ = -1;
  loop_->run(fd);
}

void LineServer::stop() {
  loop_->stop();
}

// ---------------------------------------------------------------- client

LineClient::LineClient(const std::string& host, int port, std::chrono::milliseconds timeout, std::int64_t max_line,
                       LineUnit unit) {
  platform::ignore_sigpipe();
  const std::string where = host + ":" + std::to_string(port);
  // At least 1 ms: a zero SO_RCVTIMEO means wait forever, and so does a negative poll timeout.
  const int timeout_ms = static_cast<int>(std::max<long long>(1, timeout.count()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(bare_host(host).c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    throw TcpError("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    // Non-blocking only for the connect, so that poll can bound the wait.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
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
          // Writable does not mean connected: SO_ERROR replaces EINPROGRESS in err with 0 on
          // success or with the real cause.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      last = std::strerror(err);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // These timeouts apply to blocking calls, hence the flag cleared above. 1500 ms becomes 1 s
    // and 500000 us.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Short lines go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) {
    throw TcpError("cannot connect to " + where + ": " + last);
  }
  // The reader keeps its own copy of the number, so read_line must check fd_ first: after close()
  // the system may give that number to another file.
  const int fd = fd_;
  reader_ = std::make_unique<BoundedLineReader>(
      [fd](char* buf, std::size_t n) -> long {
        for (;;) {
          ssize_t got = ::recv(fd, buf, n, 0);
          if (got < 0 && errno == EINTR) {
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Thrown, not returned: a piece already read must not pass for a line.
            throw TcpError("timed out");
          }
          return static_cast<long>(got);
        }
      },
      max_line, unit);
}

LineClient::~LineClient() {
  close();
}

void LineClient::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool LineClient::send_line(std::string_view line) {
  if (fd_ < 0) {
    return false;
  }
  std::string data(line);
  data.push_back('\n');
  return write_all(fd_, data);
}

LineClient::Read LineClient::read_line(std::string& line) {
  if (fd_ < 0) {
    return Read::eof;
  }
  BoundedLineReader::Result r;
  try {
    r = reader_->next(line);
  } catch (const TcpError&) {
    // The receive callback throws TcpError for an expired wait; here it becomes a result, so a
    // silent peer raises no exception in the caller.
    return Read::timeout;
  }
  switch (r) {
    case BoundedLineReader::Result::line:
      return Read::line;
    case BoundedLineReader::Result::too_long:
      return Read::too_long;
    case BoundedLineReader::Result::eof:
      return Read::eof;
  }
  return Read::eof;
}

}  // namespace platform::tcp
