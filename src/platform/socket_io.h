// Raw TCP client sockets for peers that speak a binary protocol: connecting
// and reading within a deadline, keep-alive tuning, the idle liveness peek
// and the shutdown a watchdog uses to end a blocked read. One owner per
// Socket; shutdown() may be called from another thread while the owner is
// blocked in a read or write.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sock {

using Clock = std::chrono::steady_clock;

// Any failure: refused, reset, timed out, closed by the peer.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Socket {
 public:
  Socket() = default;
  // Connects to host:port (numeric or resolvable) before the deadline.
  static Socket connect(const std::string& host, int port, Clock::time_point deadline);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool is_open() const { return fd_.load() >= 0; }
  int fd() const { return fd_.load(); }
  // The whole buffer, or SocketError.
  void write_all(std::string_view data, Clock::time_point deadline);
  // Exactly n bytes, or SocketError (the peer closed, the deadline passed).
  std::string read_exact(std::size_t n, Clock::time_point deadline);
  // Alive when nothing is readable, or a one-byte peek finds data; readable
  // with nothing (FIN or RST) or any error means dead.
  bool alive() const;
  // Every byte until the peer closes its side, stopping once more than
  // limit bytes have come (the caller sees the longer result and refuses
  // it), or SocketError (reset, the deadline passed).
  std::string read_to_end(std::size_t limit, Clock::time_point deadline);
  // Ends any blocked read or write with a failure; the descriptor stays
  // until close().
  void shutdown();
  // Closes the sending side only: the peer reads the end of the request
  // and can still answer.
  void shutdown_write();
  void close();

  // Keep-alive on, idle 60 s, interval 10 s, 3 probes, and 15000 ms user
  // time-out for unacknowledged data where the platform has them. Answers
  // the names of the options that could not be set.
  std::vector<std::string> tune_keepalive();

 private:
  explicit Socket(int fd) : fd_(fd) {}
  std::atomic<int> fd_{-1};
};

}  // namespace platform::sock
