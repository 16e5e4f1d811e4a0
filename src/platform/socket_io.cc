/*
 * Runs non-blocking TCP sockets against absolute deadlines. The transfer loops try the system call
 * first and go to poll only when the kernel says it would block, so the deadline is looked at only
 * while waiting. The descriptor sits in an atomic that holds -1 once closed or moved from; the
 * loops load it again on each pass and fail when it is gone.
 */
#include "platform/socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::sock {

namespace {

// Rounds down to whole milliseconds, so a deadline 0.4 ms away already counts as passed. The cap
// of 1 << 30 keeps a distant deadline within the int that poll takes.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Returns on whatever event poll reports, POLLERR and POLLHUP included; the caller's next system
// call finds out what happened. After EINTR the remaining time is computed afresh, so signals
// cannot stretch the wait.
void wait_for(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    int ms = remaining_ms(deadline);
    if (ms == 0) {
      throw SocketError(std::string(what) + ": timed out");
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {
      throw SocketError(std::string(what) + ": " + std::strerror(errno));
    }
    if (rc == 0) {
      throw SocketError(std::string(what) + ": timed out");
    }
    return;
  }
}

}  // namespace

Socket Socket::connect(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw SocketError("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  // Keeps the reason the latest address failed, for the message when none is left to try.
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // From here the Socket owns fd, so each continue or throw below also closes it.
    Socket s(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect; other errors move on to the
      // next address.
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      // One deadline covers all the addresses, so a time-out ends the whole connect instead of
      // trying the next one. The address list has no owner object and is freed by hand before the
      // rethrow.
      try {
        wait_for(fd, POLLOUT, deadline, "connect");
      } catch (const SocketError& e) {
        ::freeaddrinfo(found);
        throw;
      }
      // Writability only says that the attempt is over; SO_ERROR holds its outcome, 0 meaning
      // connected.
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        last = std::strerror(error);
        continue;
      }
    }
    ::freeaddrinfo(found);
    return s;
  }
  ::freeaddrinfo(found);
  throw SocketError("connect to " + host + ":" + service + " failed: " + last);
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_.exchange(-1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_.exchange(-1);
  }
  return *this;
}

Socket::~Socket() {
  close();
}

void Socket::write_all(std::string_view data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    int fd = fd_.load();
    if (fd < 0) {
      throw SocketError("write: socket closed");
    }
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which is thrown below, instead
    // of a SIGPIPE that would end the process. A short send only advances done.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(fd, POLLOUT, deadline, "write");
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    throw SocketError(std::string("write: ") + (n < 0 ? std::strerror(errno) : "closed"));
  }
}

// Bytes already received are lost to the caller when this throws, so the stream cannot be resumed
// at a known position. With n of 0 it returns an empty string without touching the socket.
std::string Socket::read_exact(std::size_t n, Clock::time_point deadline) {
  std::string out;
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    int fd = fd_.load();
    if (fd < 0) {
      throw SocketError("read: socket closed");
    }
    ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      throw SocketError("read: connection closed by the peer");
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLIN, deadline, "read");
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    throw SocketError(std::string("read: ") + std::strerror(errno));
  }
  return out;
}

std::string Socket::read_to_end(std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buf[65536];
  // The limit is tested between reads, so the result can exceed it by up to one buffer: with a
  // limit of 100000, two full reads give 131072 bytes and end the loop. At exactly the limit it
  // reads on, to learn whether the peer has finished.
  while (out.size() <= limit) {
    int fd = fd_.load();
    if (fd < 0) {
      throw SocketError("read: socket closed");
    }
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      return out;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_for(fd, POLLIN, deadline, "read");
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    throw SocketError(std::string("read: ") + std::strerror(errno));
  }
  return out;
}

bool Socket::alive() const {
  int fd = fd_.load();
  if (fd < 0) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, 0);
  if (rc == 0) {
    return true;
  }
  // POLLHUP is not taken as dead here, since unread data may remain; the peek below decides.
  if (rc < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
    return false;
  }
  char c;
  // MSG_PEEK leaves the byte queued for the next real read.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0;
}

void Socket::shutdown() {
  int fd = fd_.load();
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void Socket::shutdown_write() {
  int fd = fd_.load();
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
  }
}

void Socket::close() {
  // The exchange hands the descriptor to one caller only, so a repeated close cannot hit a number
  // the system has since given to another file.
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
  }
}

std::vector<std::string> Socket::tune_keepalive() {
  std::vector<std::string> failed;
  int fd = fd_.load();
  // A refused option is recorded and the rest are still tried; an option the platform does not
  // define is reported the same way.
  auto set = [&](int level, int name, int value, const char* text) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      failed.emplace_back(text);
    }
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
#ifdef TCP_KEEPIDLE
  set(IPPROTO_TCP, TCP_KEEPIDLE, 60, "TCP_KEEPIDLE");
#else
  failed.emplace_back("TCP_KEEPIDLE");
#endif
#ifdef TCP_KEEPINTVL
  set(IPPROTO_TCP, TCP_KEEPINTVL, 10, "TCP_KEEPINTVL");
#else
  failed.emplace_back("TCP_KEEPINTVL");
#endif
#ifdef TCP_KEEPCNT
  set(IPPROTO_TCP, TCP_KEEPCNT, 3, "TCP_KEEPCNT");
#else
  failed.emplace_back("TCP_KEEPCNT");
#endif
#ifdef TCP_USER_TIMEOUT
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, 15000, "TCP_USER_TIMEOUT");
#else
  failed.emplace_back("TCP_USER_TIMEOUT");
#endif
  return failed;
}

}  // namespace platform::sock
