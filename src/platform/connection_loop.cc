/*
 * Serves many non-blocking sockets from one poll loop, with a pool of worker threads for the work
 * that sessions ask for. The loop thread accepts, reads and passes the bytes to the connection's
 * Session, whose Step says to wait, reply, close or run work. Work goes through tasks to a worker,
 * which writes what it can of the answer, may read on for the next request, and reports back
 * through done and the wake pipe. mu guards both queues, while the conns map belongs to the thread
 * in run(). On stopping, the workers are joined before the connections they point to are freed.
 */
#include "platform/connection_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

// How long a closed connection still reads what its peer sends, so the
// peer sees our last answer rather than a reset.
constexpr std::chrono::milliseconds LINGER{1000};

// The transport used when options.make_transport is empty. It does not own fd_; the loop closes
// the descriptor.
class PlainTransport : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  Io read(char* buf, std::size_t size, std::size_t& got) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Io::done;
      }
      if (n == 0) {
        return Io::closed;
      }
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK ? Io::want_read : Io::failed;
    }
  }
  Io write(const char* data, std::size_t size, std::size_t& put) override {
    for (;;) {
      // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends the
      // process by default. The send may be partial, so callers go on from put.
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        put = static_cast<std::size_t>(n);
        return Io::done;
      }
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK ? Io::want_write : Io::failed;
    }
  }

 private:
  int fd_;
};

// getaddrinfo() takes an IPv6 literal without its brackets: "[::1]" has 5 characters, and the 3
// from index 1 are "::1".
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Gives an empty string when the address cannot be formatted; the session is then made with that.
std::string numeric_address(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    return {};
  }
  return host;
}

// A connection goes from handshake to reading, then to writing either directly or through working,
// and back to reading. An answer with close_after leads to lingering and then to a close. While
// working, the loop neither polls the connection nor applies its deadline.
enum class Phase { handshake, reading, working, writing, lingering };

struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<Session> session;
  Phase phase = Phase::handshake;
  // Received bytes. Those before pos have been consumed by the session and are erased before the
  // next read.
  std::string in;
  std::size_t pos = 0;
  bool fresh = false;  // input arrived since the session last looked
  std::string out;
  std::size_t out_pos = 0;
  bool close_after = false;
  bool io_wants_write = false;  // the transport needs the other direction
  bool io_wants_read = false;
  Clock::time_point since;  // waiting for its request since
  // Passing it closes the connection, except while working. Partial input does not move it, so a
  // request that trickles in must still be complete in time.
  Clock::time_point deadline;
};

}  // namespace

struct ConnectionLoop::State {
  explicit State(LoopOptions o) : options(std::move(o)) {}
  LoopOptions options;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};

  // Guards tasks, done, idle_workers and workers_stop while workers run.
  std::mutex mu;
  std::condition_variable work_cv;
  struct Task {
    std::uint64_t id;
    std::function<std::string()> work;
    Conn* conn;  // untouched by the loop while the work is in flight
  };
  struct Done {
    std::uint64_t id = 0;
    // Missing when the work or the reading after it threw, or when the session asked to close; the
    // loop then closes the connection.
    std::optional<std::string> answer;
    std::size_t sent = 0;  // bytes of it the worker already wrote
    // The whole answer went out at answered_at and the worker read on for
    // the next request (its input and framing are in the connection).
    bool held = false;
    Clock::time_point answered_at;
    std::optional<Step> next;  // a step the session took while held, for the loop
  };
  std::deque<Task> tasks;
  std::vector<Done> done;
  std::size_t idle_workers = 0;
  bool workers_stop = false;
  std::vector<std::thread> workers;

  std::mutex run_mu;
  std::condition_variable run_cv;
  bool running = false;

  // Elements of an unordered_map stay in place when it grows, so Task::conn remains valid while
  // other connections come and go.
  std::unordered_map<std::uint64_t, Conn> conns;
  // Ids count up and are not given out again, unlike descriptors, so a stale id cannot reach a
  // newer connection.
  std::uint64_t next_id = 1;

  void wake_up() {
    // A full pipe refuses the byte, but the bytes already in it make poll() return just the same.
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  }

  void worker() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu);
        // Counts the workers waiting here, not those inside serve(); holding_pays() relies on
        // that.
        ++idle_workers;
        work_cv.wait(lock, [&] { return workers_stop || !tasks.empty(); });
        --idle_workers;
        // Tested before the queue, so tasks still waiting at a stop are not run.
        if (workers_stop) {
          return;
        }
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      Done d = serve(task);
      {
        std::lock_guard<std::mutex> lock(mu);
        done.push_back(std::move(d));
      }
      // Must follow the push: woken earlier, the loop could drain the pipe, find done empty and go
      // back to sleep.
      wake_up();
    }
  }

  // Runs the task's work and sends what the socket takes of the answer; then,
  // while holding is worth it, reads on and serves the next requests too.
  Done serve(Task& task) {
    Conn& c = *task.conn;
    std::function<std::string()> work = std::move(task.work);
    Done d;
    d.id = task.id;
    for (;;) {
      std::string answer;
      std::size_t sent = 0;
      try {
        answer = work();
        // Most answers fit the socket's buffer: sent from here, they reach
        // the peer without waiting for the loop; the loop sends the rest.
        while (sent < answer.size()) {
          std::size_t put = 0;
          // Blocking and failure are treated alike: the rest goes to the loop, whose own write
          // finds out which it was.
          if (c.transport->write(answer.data() + sent, answer.size() - sent, put) != Transport::Io::done) {
            break;
          }
          sent += put;
        }
      } catch (...) {
        return d;  // no answer: the connection closes, the others go on
      }
      // Holding needs a positive hold time, a connection that stays open and an answer that is
      // fully sent. With 60000 of 100000 bytes written, the loop gets the answer with sent =
      // 60000.
      if (options.hold_after_answer.count() <= 0 || c.close_after || sent < answer.size()) {
        d.answer = std::move(answer);
        d.sent = sent;
        return d;
      }
      d.answered_at = Clock::now();
      std::optional<Step> next;
      try {
        next = read_on(c, d.answered_at);
      } catch (...) {
        return d;
      }
      // The session framed another request, so this worker runs it without a trip through the
      // loop. close_after is taken over for the check that follows the next answer.
      if (next && next->kind == Step::Kind::work) {
        work = std::move(next->work);
        c.close_after = next->close_after;
        continue;
      }
      if (next && next->kind == Step::Kind::close) {
        return d;
      }
      // finish_work() takes a missing answer for a close, so a held result carries an empty one.
      // Work and close were dealt with above, which leaves next empty or a reply.
      d.held = true;
      d.answer.emplace();
      d.next = std::move(next);
      return d;
    }
  }

  // Holding pays while no task waits and another worker is free to take the next one. With a
  // single worker, idle_workers is 0 while it serves, so it never holds.
  bool holding_pays() {
    std::lock_guard<std::mutex> lock(mu);
    return tasks.empty() && idle_workers > 0 && !workers_stop;
  }

  // Reads the connection for up to hold_after_answer from its answer, until
  // its session takes a step other than waiting for more; nothing when the
  // time is up, holding stops paying, or the socket needs the loop (end of
  // input, an error, a transport that wants to write).
  std::optional<Step> read_on(Conn& c, Clock::time_point from) {
    const Clock::time_point until = from + options.hold_after_answer;
    char chunk[65536];
    bool unseen = c.in.size() > c.pos;  // pipelined input not framed yet
    for (;;) {
      // Checked before every request, pipelined ones too, so a busy peer
      // takes its turn behind work that waits.
      if (stopping.load() || !holding_pays()) {
        return std::nullopt;
      }
      if (unseen) {
        unseen = false;
        Step step = c.session->on_input(c.in, c.pos);
        if (step.kind != Step::Kind::more) {
          return step;
        }
      }
      if (c.pos > 0) {
        c.in.erase(0, c.pos);
        c.pos = 0;
      }
      std::size_t got = 0;
      auto r = c.transport->read(chunk, sizeof chunk, got);
      if (r == Transport::Io::done) {
        c.in.append(chunk, got);
        unseen = true;
        continue;
      }
      if (r != Transport::Io::want_read) {
        return std::nullopt;
      }
      // The hold time is looked at only once the socket has run dry; input that is already there
      // is read first.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd p{c.fd, POLLIN, 0};
      // tv_nsec must stay below 1000000000. The cap of 999999 microseconds gives 999999000, so one
      // wait stays under a second.
      const timespec wait{0, static_cast<long>(std::min<long long>(left.count(), 999999)) * 1000};
      int n = ::ppoll(&p, 1, &wait, nullptr);
      if (n == 0 || (n < 0 && errno != EINTR)) {
        return std::nullopt;
      }
    }
  }

  // Destroys the Conn, so references to it are dead afterwards. An unknown id is ignored.
  void close_conn(std::uint64_t id) {
    auto it = conns.find(id);
    if (it != conns.end()) {
      ::close(it->second.fd);
      conns.erase(it);
    }
  }

  // Sends nothing more, reads and drops what the peer still sends for a
  // moment, then closes.
  void linger(Conn& c, Clock::time_point now) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::lingering;
    c.deadline = now + LINGER;
  }

  // Sets fresh from leftover bytes, so a request that arrived behind the previous one is framed at
  // once. The socket may never turn readable again for it.
  void await_request(Conn& c, Clock::time_point now) {
    c.phase = Phase::reading;
    c.since = now;
    c.deadline = now + options.request_deadline;
    c.fresh = c.in.size() > c.pos;
  }

  void send(Conn& c, std::string bytes, bool close_after, Clock::time_point now) {
    c.out = std::move(bytes);
    c.out_pos = 0;
    c.close_after = close_after;
    c.phase = Phase::writing;
    c.deadline = now + options.write_deadline;
  }

  // false when the connection was closed.
  bool apply(Conn& c, Step step, Clock::time_point now) {
    switch (step.kind) {
      case Step::Kind::more:
        return true;
      case Step::Kind::work: {
        // Both fields are set before the task is queued, since a worker may take it at once and
        // reads close_after once it has answered.
        c.phase = Phase::working;
        c.close_after = step.close_after;
        {
          std::lock_guard<std::mutex> lock(mu);
          tasks.push_back({c.id, std::move(step.work), &c});
        }
        work_cv.notify_one();
        return true;
      }
      case Step::Kind::reply:
        send(c, std::move(step.reply), step.close_after, now);
        return true;
      case Step::Kind::close:
        close_conn(c.id);
        return false;
    }
    return true;
  }

  // Moves one connection as far as its socket allows without waiting.
  void drive(Conn& c, Clock::time_point now) {
    char chunk[65536];
    for (;;) {
      switch (c.phase) {
        case Phase::handshake: {
          auto r = c.transport->handshake();
          if (r == Transport::Io::done) {
            // since and deadline are not renewed here, so the handshake and the first request
            // share the time that began at accept.
            c.phase = Phase::reading;
            c.io_wants_write = false;
            continue;
          }
          if (r == Transport::Io::want_read || r == Transport::Io::want_write) {
            c.io_wants_write = r == Transport::Io::want_write;
            return;
          }
          close_conn(c.id);
          return;
        }
        case Phase::reading: {
          if (c.fresh) {
            c.fresh = false;
            if (!apply(c, c.session->on_input(c.in, c.pos), now)) {
              return;
            }
            // A step other than more has changed the phase, which is run at once. With more, the
            // connection stays in reading and tries the socket again.
            if (c.phase != Phase::reading) {
              continue;
            }
          }
          if (c.pos > 0) {
            c.in.erase(0, c.pos);
            c.pos = 0;
          }
          std::size_t got = 0;
          auto r = c.transport->read(chunk, sizeof chunk, got);
          if (r == Transport::Io::done) {
            c.in.append(chunk, got);
            c.fresh = true;
            c.io_wants_write = false;
            continue;
          }
          if (r == Transport::Io::want_read || r == Transport::Io::want_write) {
            c.io_wants_write = r == Transport::Io::want_write;
            return;
          }
          if (r == Transport::Io::closed) {
            if (!apply(c, c.session->on_end(c.in, c.pos), now)) {
              return;
            }
            // Still reading means the session wants more input, which cannot come after the peer's
            // end.
            if (c.phase == Phase::reading) {
              close_conn(c.id);
              return;
            }
            // An answer to the last piece is still to be sent; nothing more
            // will be read after it.
            c.close_after = true;
            continue;
          }
          close_conn(c.id);
          return;
        }
        case Phase::working:
          return;
        case Phase::writing: {
          // Also true from the start when the worker has already sent the whole answer and left
          // only the closing to the loop.
          if (c.out_pos == c.out.size()) {
            c.out.clear();
            c.out_pos = 0;
            if (c.close_after) {
              linger(c, now);
              continue;
            }
            await_request(c, now);
            continue;
          }
          std::size_t put = 0;
          auto r = c.transport->write(c.out.data() + c.out_pos, c.out.size() - c.out_pos, put);
          if (r == Transport::Io::done) {
            c.out_pos += put;
            c.io_wants_read = false;
            continue;
          }
          if (r == Transport::Io::want_read || r == Transport::Io::want_write) {
            c.io_wants_read = r == Transport::Io::want_read;
            return;
          }
          close_conn(c.id);
          return;
        }
        case Phase::lingering: {
          for (;;) {
            // Reads the socket directly, past the transport, because the bytes are thrown away
            // undecoded.
            ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
              continue;
            }
            if (n < 0 && errno == EINTR) {
              continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
              return;
            }
            close_conn(c.id);
            return;
          }
        }
      }
    }
  }

  // Closes the connection that has waited longest for its request; false
  // when every connection has work in flight or an answer going out.
  bool evict_one() {
    Conn* oldest = nullptr;
    for (auto& [id, c] : conns) {
      // The other phases are left out: a worker holds a pointer to a working connection, and
      // closing a writing one would cut its answer short.
      bool waiting = c.phase == Phase::handshake || c.phase == Phase::reading || c.phase == Phase::lingering;
      // Same instant (one accept batch): the earlier accept is older.
      if (waiting &&
          (oldest == nullptr || c.since < oldest->since || (c.since == oldest->since && c.id < oldest->id))) {
        oldest = &c;
      }
    }
    if (oldest == nullptr) {
      return false;
    }
    close_conn(oldest->id);
    return true;
  }

  void accept_all(int listen_fd, Clock::time_point now) {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      // An accepted socket does not inherit O_NONBLOCK on Linux, so the flag is given here; a
      // blocking socket would stall the loop for all connections.
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;  // EAGAIN, or out of descriptors until a connection closes
      }
      // A limit of 0 counts as 1. At the limit the longest-waiting connection makes room, and the
      // newcomer is closed only if none can be evicted.
      if (conns.size() >= std::max<std::size_t>(1, options.max_connections) && !evict_one()) {
        ::close(fd);
        continue;
      }
      // Turns off Nagle's algorithm, so a small last piece of an answer does not wait for the
      // peer's acknowledgement.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      try {
        Conn c;
        c.id = next_id++;
        c.fd = fd;
        c.transport = options.make_transport ? options.make_transport(fd) : std::make_unique<PlainTransport>(fd);
        c.session = options.make_session(numeric_address(addr, len));
        c.phase = Phase::handshake;
        c.since = now;
        c.deadline = now + options.request_deadline;
        auto [it, added] = conns.emplace(c.id, std::move(c));
        drive(it->second, now);
      } catch (...) {
        ::close(fd);
      }
    }
  }

  void finish_work(Clock::time_point now) {
    std::vector<Done> finished;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Swapping keeps the lock short, so workers can hand in results while these are handled.
      finished.swap(done);
    }
    for (auto& d : finished) {
      auto it = conns.find(d.id);
      if (it == conns.end()) {
        continue;
      }
      if (!d.answer) {
        close_conn(d.id);
        continue;
      }
      Conn& c = it->second;
      if (d.held) {
        // Answered and read on by the worker: the next request's deadline
        // runs from that answer; input left unframed is framed here.
        c.phase = Phase::reading;
        c.since = d.answered_at;
        c.deadline = d.answered_at + options.request_deadline;
        c.fresh = c.in.size() > c.pos;
        if (d.next && !apply(c, std::move(*d.next), now)) {
          continue;
        }
        drive(c, now);
        continue;
      }
      // send() sets out_pos to 0, so d.sent has to be put in after it. drive() then writes just
      // the remainder.
      send(c, std::move(*d.answer), c.close_after, now);
      c.out_pos = d.sent;
      drive(c, now);
    }
  }

  // One round builds the poll set and waits, then handles finished work, socket events, buffered
  // input, new connections and expired deadlines, in that order.
  void run(int listen_fd) {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (!stopping.load()) {
      fds.clear();
      ids.clear();
      // The listener and the wake pipe take slots 0 and 1, so ids[i] belongs to fds[i + 2].
      // Working connections get no slot.
      fds.push_back({listen_fd, POLLIN, 0});
      fds.push_back({wake[0], POLLIN, 0});
      Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      bool ready = false;
      for (auto& [id, c] : conns) {
        short events = 0;
        switch (c.phase) {
          case Phase::handshake:
          case Phase::reading:
            events = c.io_wants_write ? POLLOUT : POLLIN;
            // Bytes a transport has already taken from the socket do not make poll() report it.
            // ready turns the wait into 0, and these connections are driven further down.
            ready = ready || (c.phase == Phase::reading && c.transport->pending() > 0);
            break;
          case Phase::writing:
            events = c.io_wants_read ? POLLIN : POLLOUT;
            break;
          case Phase::lingering:
            events = POLLIN;
            break;
          case Phase::working:
            break;
        }
        if (c.phase != Phase::working) {
          next = std::min(next, c.deadline);
        }
        if (events != 0) {
          fds.push_back({c.fd, events, 0});
          ids.push_back(id);
        }
      }
      // The cast rounds down, so 1 is added: 2.7 ms left gives 2 + 1 = 3. Without it the loop
      // would wake early and spin until the deadline passed.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int n = ::poll(fds.data(), fds.size(), ready ? 0 : static_cast<int>(std::max<long long>(0, wait)));
      if (n < 0 && errno != EINTR) {
        break;
      }
      now = Clock::now();
      if (fds[1].revents & POLLIN) {
        char buf[256];
        // Leftover bytes would make the next poll() return at once. The pipe is non-blocking, so
        // read() fails when it is empty and ends this loop.
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      if (stopping.load()) {
        break;
      }
      finish_work(now);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (fds[i + 2].revents != 0) {
          auto it = conns.find(ids[i]);
          if (it != conns.end()) {
            drive(it->second, now);
          }
        }
      }
      if (ready) {
        for (auto& id : std::vector<std::uint64_t>(ids)) {
          // Looked up again because the pass above may have closed the connection or moved it to
          // another phase.
          auto it = conns.find(id);
          if (it != conns.end() && it->second.phase == Phase::reading && it->second.transport->pending() > 0) {
            drive(it->second, now);
          }
        }
      }
      if (fds[0].revents & POLLIN) {
        accept_all(listen_fd, now);
      }
      // Collected first, since closing erases from the map being walked.
      std::vector<std::uint64_t> expired;
      for (auto& [id, c] : conns) {
        if (c.phase != Phase::working && c.deadline <= now) {
          expired.push_back(id);
        }
      }
      for (auto id : expired) {
        close_conn(id);
      }
    }
  }
};

// Keeps the first resolved address that binds and listens. If none does, the exception reports the
// last failure. The caller gets the descriptor, to be passed to run() or start().
Listener listen_on(const std::string& host, int port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(bare_host(host).c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  Listener out;
  int last = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
      // With port 0 the system chooses the port, so the real one is read back from the socket.
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      out.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      out.fd = fd;
      break;
    }
    // Saved before close(), which may overwrite errno.
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (out.fd < 0) {
    throw std::runtime_error("cannot listen on " + host + ":" + service + ": " + std::strerror(last));
  }
  return out;
}

ConnectionLoop::ConnectionLoop(LoopOptions options) : state_(std::make_shared<State>(std::move(options))) {
  if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot make the loop's wake pipe: ") + std::strerror(errno));
  }
}

// The pipe goes last, because the loop and its workers use it until run() has ended.
ConnectionLoop::~ConnectionLoop() {
  stop();
  for (int fd : state_->wake) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// Blocks until the loop ends and closes listen_fd on the way out, though not when it throws
// because a loop already runs. stopping is not cleared anywhere, so after stop() another run
// serves nothing.
void ConnectionLoop::run(int listen_fd) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.run_mu);
    if (s.running) {
      throw std::logic_error("the connection loop already runs");
    }
    s.running = true;
  }
  if (!s.options.thread_name.empty()) {
    // Linux allows thread names of 16 bytes with the terminating null and refuses longer ones,
    // hence the cut to 15.
    pthread_setname_np(pthread_self(), s.options.thread_name.substr(0, 15).c_str());
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.workers_stop = false;
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s.options.workers); ++i) {
    s.workers.emplace_back([&s] { s.worker(); });
  }
  try {
    s.run(listen_fd);
  } catch (...) {
    // Out of memory in the loop itself: stop serving rather than end the
    // process; the owner's stop() still cleans up.
  }
  {
    // The flag changes under mu so that a worker between testing it and falling asleep cannot miss
    // the notification.
    std::lock_guard<std::mutex> lock(s.mu);
    s.workers_stop = true;
    s.tasks.clear();
  }
  s.work_cv.notify_all();
  // Workers hold pointers into conns, so they must be gone before it is cleared. Work in progress
  // runs to its end, so a long task delays the stop.
  for (auto& t : s.workers) {
    t.join();
  }
  s.workers.clear();
  for (auto& [id, c] : s.conns) {
    ::close(c.fd);
  }
  s.conns.clear();
  s.done.clear();
  ::close(listen_fd);
  {
    std::lock_guard<std::mutex> lock(s.run_mu);
    s.running = false;
  }
  s.run_cv.notify_all();
}

void ConnectionLoop::start(int listen_fd) {
  if (thread_.joinable()) {
    throw std::logic_error("the connection loop already runs");
  }
  {
    std::lock_guard<std::mutex> lock(state_->run_mu);
    // thread_ shows only a loop made by start(); this catches one that a caller entered through
    // run().
    if (state_->running) {
      throw std::logic_error("the connection loop already runs");
    }
  }
  thread_ = std::thread([this, listen_fd] { run(listen_fd); });
}

void ConnectionLoop::stop() {
  State& s = *state_;
  // Set before the wake-up, so that the woken loop sees it and leaves.
  s.stopping.store(true);
  s.wake_up();
  if (thread_.joinable()) {
    thread_.join();
  }
  // A loop run on another thread ends by itself; wait for it.
  std::unique_lock<std::mutex> lock(s.run_mu);
  s.run_cv.wait(lock, [&] { return !s.running; });
}

}  // namespace platform::net
