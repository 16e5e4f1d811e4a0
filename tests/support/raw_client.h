// A raw TCP client of a loopback port, for bytes a well-behaved client
// never sends: partial heads, trickled bytes, odd lengths, silence.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return ok_; }
  bool send(const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One HTTP answer: its head, and as many body bytes as its Content-Length
  // says; nothing when the peer closes or the wait runs out first.
  std::optional<std::string> http_answer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::size_t cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) {
          length = std::stoul(buf_.substr(cl + 16));
        }
        if (buf_.size() >= end + 4 + length) {
          std::string answer = buf_.substr(0, end + 4 + length);
          buf_.erase(0, end + 4 + length);
          return answer;
        }
      }
      if (!read_more(deadline)) {
        return std::nullopt;
      }
    }
  }

  // One line without its line feed; nothing when the peer closes or the
  // wait runs out first.
  std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::size_t end = buf_.find('\n');
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        return line;
      }
      if (!read_more(deadline)) {
        return std::nullopt;
      }
    }
  }

  // True when the peer closed its end (end of input or a reset) within the
  // wait; bytes that arrive before are dropped.
  bool closed_by_peer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left_ms(deadline)) <= 0) {
        return false;
      }
      char chunk[4096];
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) {
        return true;
      }
    }
  }

 private:
  static int left_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool read_more(std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0) {
      return false;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace testsupport
