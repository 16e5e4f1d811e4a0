/*
 * Starts child processes with piped input and output and looks after them until they are reaped.
 * The constructor resolves the program, forks, and learns over a third pipe whether exec worked.
 * From then on write_all feeds the child, read_line cuts lines out of buffer_, and reap records
 * the end in status_. The running, wait_for and wait methods all rest on reap, and once status_ is
 * set no further waitpid or signal is issued.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Setting fd to -1 makes a second close a no-op; otherwise it could hit an unrelated descriptor
// that had been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Milliseconds left until deadline, for poll(); never negative.
int remaining_ms(Clock::time_point deadline) {
  // The cast drops fractions, so 0.4 ms left counts as 0 and the deadline as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  // A year is 31,536,000,000 ms, more than the int that poll() takes can hold, so one wait is
  // capped at about 12 days.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Time-outs are clamped to [0, one year] so the sum cannot overflow.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const std::chrono::milliseconds year = std::chrono::hours(24 * 365);
  return Clock::now() + std::clamp(timeout, std::chrono::milliseconds(0), year);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Directories usually pass the X_OK test too, so the regular-file test is what keeps them out.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved in the parent: the child after fork only makes async-signal-safe
// calls.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= keeps a trailing empty entry: with "/bin:" the second round starts at 5, equal to the
  // size, and yields an empty dir, which means the current directory.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  throw_errno(ENOENT, "spawn " + name);
}

// Blocks SIGPIPE in the calling thread for one write, and swallows a SIGPIPE
// that the write raised, so a broken pipe is only ever an EPIPE result.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending was not raised by this write, so the destructor must
    // leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      // This must happen before the old mask returns, or the signal would be delivered then. The
      // zero time-out makes the call return at once when no signal is pending, as when SIGPIPE is
      // ignored.
      struct timespec zero {};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void note_epipe() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  // Without a pidfd, wait_for falls back to sleeping between checks.
  return -1;
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::string self_executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    throw_errno(errno, "readlink /proc/self/exe");
  }
  // readlink adds no terminator and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) {
    throw_errno(EINVAL, "spawn: empty argument list");
  }
  std::string program = resolve_program(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // The pointers borrow from argv, which stays alive through the call. The array is built before
    // fork because allocating memory is not async-signal-safe.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int err_fd = -1;
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &err_fd}) {
      close_fd(*fd);
    }
  };
  // The third pipe reports exec failures: its write end is close-on-exec, so a successful exec
  // closes it without a byte being sent.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // errno is saved first because the closes in cleanup may overwrite it.
    int e = errno;
    cleanup();
    throw_errno(e, "spawn " + argv[0] + ": pipe");
  }
  if (options.stderr_mode == StderrMode::discard) {
    err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (options.stderr_mode == StderrMode::file) {
    err_fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (options.stderr_mode != StderrMode::inherit && err_fd < 0) {
    int e = errno;
    cleanup();
    throw_errno(e, "spawn " + argv[0] + ": standard error");
  }
  const char* cwd = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    throw_errno(e, "spawn " + argv[0] + ": fork");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    int fail = 0;
    // A pipe that already sits on 0 or 1 (the parent had them closed) must
    // lose close-on-exec instead of being duplicated onto itself.
    if (in_pipe[0] == 0) {
      ::fcntl(0, F_SETFD, 0);
    }
    if (out_pipe[1] == 1) {
      ::fcntl(1, F_SETFD, 0);
    }
    // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive exec while the
    // original pipe ends close.
    if (::dup2(in_pipe[0], 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || (err_fd >= 0 && ::dup2(err_fd, 2) < 0)) {
      fail = errno;
    }
    if (fail == 0) {
      // An ignored signal and a blocked signal mask both survive exec, so the child would
      // otherwise start with the parent's settings.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGPIPE, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Descriptors another thread opened without close-on-exec must not
      // reach the child either: a stray write end would hide end of input.
      ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      // This runs before execv, so a relative program path containing a slash is resolved against
      // working_dir.
      if (cwd != nullptr && ::chdir(cwd) != 0) {
        fail = errno;
      }
    }
    if (fail == 0) {
      ::execv(program.c_str(), args.data());
      fail = errno;
    }
    ssize_t ignored = ::write(err_pipe[1], &fail, sizeof fail);
    (void)ignored;
    ::_exit(127);
  }

  // The parent must drop its copies of the child's ends: a kept err_pipe[1] would block the read
  // below forever, and a kept out_pipe[1] would hide the end of the child's output.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(err_fd);
  int child_errno = 0;
  ssize_t got;
  do {
    // Blocks until the child has either started the program (0 bytes, end of file) or sent its
    // errno.
    got = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(err_pipe[0]);
  if (got > 0) {
    int raw = 0;
    // The failed child is reaped here because the destructor does not run when the constructor
    // throws.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    throw_errno(child_errno, "spawn " + argv[0]);
  }

  pid_ = pid;
  // The members own these two descriptors from here on. Only the parent's write end becomes
  // non-blocking, so that write_all can keep its deadline; the child's standard input is the other
  // end and still blocks.
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  pidfd_ = open_pidfd(pid);
}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  // The kill comes before wait(), which would otherwise block for as long as the child kept
  // running.
  if (!status_) {
    kill(SIGKILL);
    wait();
  }
  close_fd(pidfd_);
}

bool ChildProcess::write_all(std::string_view data, std::chrono::milliseconds timeout) {
  if (stdin_fd_ < 0) {
    return false;
  }
  // When this method returns false, part of data may already have reached the child, so sending it
  // all again could repeat bytes.
  auto deadline = deadline_after(timeout);
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < data.size()) {
    // Writing comes before any look at the deadline, so even a zero time-out sends what fits in
    // the pipe.
    ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p {
        stdin_fd_, POLLOUT, 0
      };
      int left = remaining_ms(deadline);
      if (left == 0) {
        return false;
      }
      int r = ::poll(&p, 1, left);
      if (r < 0 && errno != EINTR) {
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      guard.note_epipe();
    }
    return false;
  }
  return true;
}

bool ChildProcess::write_line(std::string_view line, std::chrono::milliseconds timeout) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  return write_all(data, timeout);
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

ChildProcess::ReadResult ChildProcess::read_line(std::string& line, std::chrono::milliseconds timeout,
                                                 std::size_t max_bytes) {
  auto deadline = deadline_after(timeout);
  // Marks how much of buffer_ is known to hold no line feed. With "abc" searched and "d\n"
  // arriving, the next search starts at 3 and finds the line feed at 4.
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      // The limit excludes the line feed: with max_bytes 3, "abc\n" passes and "abcd\n" does not.
      // Nothing is removed from buffer_, so calling again with the same limit gives too_long
      // again.
      if (nl > max_bytes) {
        return ReadResult::too_long;
      }
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return ReadResult::line;
    }
    scanned = buffer_.size();
    if (buffer_.size() > max_bytes) {
      return ReadResult::too_long;
    }
    // Reached only when buffer_ holds no whole line, so lines received before the end are all
    // handed out before eof. Later calls return eof with an empty line.
    if (output_ended_ || stdout_fd_ < 0) {
      line = buffer_;
      buffer_.clear();
      return ReadResult::eof;
    }
    struct pollfd p {
      stdout_fd_, POLLIN, 0
    };
    // A zero time-out still polls once and picks up output that is already waiting.
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      output_ended_ = true;
      continue;
    }
    if (r == 0) {
      return ReadResult::timeout;
    }
    char chunk[65536];
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    // Any read error but EINTR is treated like end of file; the next round then returns the
    // unfinished tail.
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      output_ended_ = true;
    }
  }
}

// With options 0 this blocks until the child ends; with WNOHANG waitpid returns 0 for a live child
// and the result is false. The cached status_ matters because a pid can be waited for only once
// and may be reused afterwards.
bool ChildProcess::reap(int options) {
  if (status_) {
    return true;
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(raw);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    // Someone else reaped it; it has ended either way.
    status_ = ExitStatus{};
    return true;
  }
  return false;
}

bool ChildProcess::running() {
  return !reap(WNOHANG);
}

void ChildProcess::kill(int signal) {
  if (!status_ && pid_ > 0) {
    // A zombie not yet reaped still owns its pid, so the signal cannot reach
    // another process.
    ::kill(pid_, signal);
  }
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  auto pause = std::chrono::milliseconds(1);
  // The child is checked before the deadline, so a zero time-out still notices one that has
  // already ended.
  while (!reap(WNOHANG)) {
    int left = remaining_ms(deadline);
    if (left == 0) {
      return std::nullopt;
    }
    // A pidfd becomes readable when the child ends, so poll wakes at once. Without one the sleeps
    // grow 1, 2, 4 and so on up to 32, then stay at 50 ms, cut short by the time left.
    if (pidfd_ >= 0) {
      struct pollfd p {
        pidfd_, POLLIN, 0
      };
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  return status_;
}

ExitStatus ChildProcess::wait() {
  reap(0);
  return *status_;
}

}  // namespace platform
