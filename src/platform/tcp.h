// TCP for line protocols: a server that answers one line with one line
// (over the one connection loop, so silent or slow peers never crowd out a
// working client), and the client an agent side uses. A connection that
// completes no line within the line deadline (from the accept or from its
// previous answer) is closed, and so is one whose line grows beyond the
// cap. The server's start and stop come from its owner; a client is used by
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/stream.h"

namespace platform::net {
class ConnectionLoop;
}

namespace platform::tcp {

// Could not resolve, bind, connect, or the peer left or stayed silent.
class TcpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LineServerOptions {
  std::string host = "127.0.0.1";   // numeric or a name; "[::1]" is "::1"
  int port = 0;                     // 0: any free port
  std::int64_t max_line = 1048576;  // line break included
  LineUnit unit = LineUnit::chars;
  std::chrono::milliseconds line_deadline{std::chrono::seconds(60)};
  std::chrono::milliseconds write_deadline{std::chrono::seconds(10)};
  std::size_t max_connections = 128;
  std::size_t threads = 8;  // lines handled at once, over all connections
  std::string thread_name;  // of the serving thread
};

// One line in (without its line feed), the answer out (a line feed is
// added), or nothing for silence. Runs on a worker thread, several at once;
// throwing closes that connection only. The lines of one connection are
// handled one after the other, in order.
using LineHandler = std::function<std::optional<std::string>(const std::string& line)>;

class LineServer {
 public:
  LineServer(LineServerOptions options, LineHandler handler);
  ~LineServer();  // stops
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Binds (address reuse allowed) unless bound; port() is then the bound
  // one. Throws TcpError.
  void bind();
  // Serves on a background thread.
  void start();
  // Serves on the calling thread until stop() from another thread.
  void run();
  // Stops accepting, closes every connection, waits for the threads.
  // Idempotent.
  void stop();

  const std::string& host() const { return options_.host; }
  int port() const { return options_.port; }

 private:
  std::unique_ptr<net::ConnectionLoop> make_loop();
  LineServerOptions options_;
  LineHandler handler_;
  int listen_fd_ = -1;
  bool serving_ = false;
  std::unique_ptr<net::ConnectionLoop> loop_;
};

class LineClient {
 public:
  // Connects within timeout; reads and writes then wait at most timeout
  // each. Throws TcpError "cannot resolve HOST: ..." or "cannot connect to
  // HOST:PORT: ...".
  LineClient(const std::string& host, int port, std::chrono::milliseconds timeout, std::int64_t max_line,
             LineUnit unit = LineUnit::chars);
  ~LineClient();  // closes
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Sends line and a line feed; false when the peer has gone.
  bool send_line(std::string_view line);
  enum class Read { line, eof, too_long, timeout };
  Read read_line(std::string& line);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::unique_ptr<BoundedLineReader> reader_;
};

}  // namespace platform::tcp
