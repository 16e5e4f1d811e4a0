// A rail gate speaking the stand-in protocol of the rail runtime on
// 127.0.0.1, one connection at a time on its own thread. Its behaviour per
// frame is the test's: admit, refuse with a status, drop the connection
// after reading the frame, or stall the handshake.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/crypto.h"

namespace testsupport {

class FakeGate {
 public:
  // stall_handshake is looked at once per connection, after the hello; the other modes are looked
  // at again for each frame, so a test can switch them mid-session.
  enum class Mode { admit, refuse, drop_after_frame, stall_handshake };

  // Port 0 lets the kernel choose a free port, which getsockname reads back. Listening starts
  // before the thread does, so a client may connect as soon as the constructor returns.
  FakeGate() : seed_(platform::random_bytes(32)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a blocked accept4 so that join can return; the descriptor is closed only
  // after the thread has stopped using it. An open but silent session can hold the join until its
  // read times out.
  ~FakeGate() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::string public_key() const { return platform::Ed25519::public_key(seed_); }
  std::atomic<Mode> mode{Mode::admit};
  // Set this before sending the frame to be refused, as the server thread reads it without a lock.
  // Its length must fit in one byte.
  std::string refusal = "REJECTED_STRUCTURAL";
  std::atomic<int> frames{0};
  std::atomic<int> sessions{0};

 private:
  // Fills out with exactly n bytes, or returns false on end of stream, an error or five seconds of
  // silence. The wait restarts with every piece received.
  static bool read_n(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        return false;
      }
      ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
      if (got <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  // Big-endian in n bytes: be(7, 8) is seven zero bytes and then 7. Higher bits that do not fit
  // are dropped.
  static std::string be(std::uint64_t v, int n) {
    std::string o(static_cast<std::size_t>(n), '\0');
    for (int i = n - 1; i >= 0; --i) {
      o[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
    return o;
  }
  void serve() {
    // Lives outside the accept loop, so admission numbers keep rising across connections.
    std::uint64_t admission = 0;
    while (!stop_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      ++sessions;
      std::string hello;
      if (read_n(fd, hello, 52) && hello.substr(0, 4) == "ZGH1") {
        if (mode == Mode::stall_handshake) {
          std::string rest;
          read_n(fd, rest, 1);  // waits until the client gives up
          ::close(fd);
          continue;
        }
        std::string nonce = hello.substr(36, 16);
        std::string fields = be(7, 8) + be(static_cast<std::uint64_t>(sessions.load()), 8) + be(3, 4) + be(1, 2) +
                             platform::random_bytes(32);
        // The signature also covers the nonce from bytes 36 to 51 of the hello, which ties the
        // answer to this handshake. Sent are 54 bytes of fields and the 64-byte signature.
        std::string sig = platform::Ed25519::sign(seed_, "ZGH1" + nonce + fields);
        std::string out = fields + sig;
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::string len;
        while (read_n(fd, len, 4)) {
          std::size_t n = (static_cast<unsigned char>(len[0]) << 24) | (static_cast<unsigned char>(len[1]) << 16) |
                          (static_cast<unsigned char>(len[2]) << 8) | static_cast<unsigned char>(len[3]);
          std::string frame;
          if (!read_n(fd, frame, n)) {
            break;
          }
          // Counted before the mode is examined, so dropped and refused frames are included.
          ++frames;
          if (mode == Mode::drop_after_frame) {
            break;
          }
          std::string status = mode == Mode::refuse ? refusal : "DURABLY_ADMITTED";
          std::uint64_t frame_seq = 0;
          for (int i = 24; i < 32; ++i) {
            frame_seq = (frame_seq << 8) | static_cast<unsigned char>(frame[static_cast<std::size_t>(i)]);
          }
          // One length byte, the status, the frame's own number from bytes 24 to 31, the admission
          // number, and 32 bytes echoed from offset 50. DURABLY_ADMITTED has 16 letters, so that
          // reply is 1+16+8+8+32 = 65 bytes.
          std::string r = std::string(1, static_cast<char>(status.size())) + status + be(frame_seq, 8) +
                          be(++admission, 8) + frame.substr(50, 32);
          ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }

  std::string seed_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
