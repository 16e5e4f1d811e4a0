// The one connection loop behind the HTTP server and the TCP line server.
// A single thread owns every socket: it accepts, reads what each peer sends
// until the protocol's session frames a complete request, and writes the
// answers, all without blocking; only complete requests go to a small pool
// of worker threads. So a peer that trickles bytes, or sits idle between
// requests, costs a descriptor and a buffer, never a thread, and a fresh
// request is read at once however many such peers are connected.
// Every connection has a deadline: a request must be complete within
// request_deadline of the accept or of the previous answer, and an answer
// must be taken within write_deadline. At max_connections the connection
// that has waited longest for its request is closed to admit the new one;
// connections with work in flight are never closed for that.
// start/stop come from one owner thread; sessions run on the loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::net {

// What a session wants done with the input it has seen so far.
struct Step {
  enum class Kind { more, work, reply, close };
  Kind kind = Kind::more;
  // work: runs on a worker thread; what it returns is sent. Throwing closes
  // the connection.
  std::function<std::string()> work;
  // reply: sent at once by the loop.
  std::string reply;
  // After the answer or reply is sent, close instead of reading on.
  bool close_after = false;

  static Step closing() {
    Step s;
    s.kind = Kind::close;
    return s;
  }
};

// One connection's protocol: frames requests out of its input. Called by one
// thread at a time: the loop thread, or the worker that holds the connection
// for its next request right after an answer (see hold_after_answer).
class Session {
 public:
  virtual ~Session() = default;
  // The unread input is in[pos...]; advance pos past what is consumed.
  virtual Step on_input(const std::string& in, std::size_t& pos) = 0;
  // The peer ended its input with in[pos...] still unread (maybe empty).
  virtual Step on_end(const std::string& /*in*/, std::size_t& /*pos*/) { return Step::closing(); }
};

// The bytes of one connection, plain or over TLS; non-blocking.
class Transport {
 public:
  enum class Io { done, want_read, want_write, closed, failed };
  virtual ~Transport() = default;
  // Until the transport is ready for data (a TLS handshake); plain: done.
  virtual Io handshake() { return Io::done; }
  virtual Io read(char* buf, std::size_t size, std::size_t& got) = 0;
  virtual Io write(const char* data, std::size_t size, std::size_t& put) = 0;
  // Bytes the transport already holds for reading (decrypted TLS records).
  virtual std::size_t pending() const { return 0; }
};

struct LoopOptions {
  std::size_t workers = 8;
  std::size_t max_connections = 512;
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds write_deadline{10000};
  // After a worker has sent a whole answer, it keeps reading the same
  // connection for this long and serves the next request itself, sparing a
  // client that talks in quick turns two thread hand-offs per request. Only
  // while no request waits for a worker and another worker is idle, so a
  // quiet peer holds a thread for at most this long and never delays work.
  // 0: every connection goes back to the loop at once.
  std::chrono::microseconds hold_after_answer{0};
  std::string thread_name;  // of the loop thread; at most 15 characters
  // A session per accepted connection, given the peer's numeric address.
  std::function<std::unique_ptr<Session>(const std::string& remote_addr)> make_session;
  // The transport over an accepted, non-blocking socket; unset: plain.
  std::function<std::unique_ptr<Transport>(int fd)> make_transport;
};

// A listening socket on host (a numeric address or a name; "[::1]" is
// "::1") and port (0: any free port), address reuse allowed, close-on-exec.
struct Listener {
  int fd = -1;
  int port = 0;
};
// Throws std::runtime_error naming host and port when it cannot be had.
Listener listen_on(const std::string& host, int port, int backlog = 512);

class ConnectionLoop {
 public:
  explicit ConnectionLoop(LoopOptions options);
  ~ConnectionLoop();  // stops
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves the listening socket (which the loop then owns) on a background
  // thread.
  void start(int listen_fd);
  // Serves on the calling thread until stop() is called from another one.
  void run(int listen_fd);
  // Stops accepting, closes every connection and the listening socket, and
  // waits for the loop and the workers (work in flight finishes first).
  // Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform::net
