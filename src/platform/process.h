// Child processes with piped standard streams. A ChildProcess owns one child
// for its whole life: the write end of its standard input, the read end of
// its standard output, and the duty to reap it, so no zombie outlives the
// object. Writes and reads take deadlines, so a stopped or silent child can
// never block its parent for longer than the caller allows.
// One ChildProcess is used by one thread at a time; separate objects are
// independent (every descriptor is close-on-exec, so a second child never
// holds a first child's pipe open).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A process id as the OS numbers processes.
using ProcessId = pid_t;

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of
// ending the whole process. Process-wide and idempotent. Children started
// here get the default disposition back.
void ignore_sigpipe();

// Absolute path of the running executable.
std::string self_executable();

enum class StderrMode {
  inherit,  // the parent's standard error
  discard,  // /dev/null
  file,     // appended to SpawnOptions::stderr_path (created with mode 0600)
};

struct SpawnOptions {
  StderrMode stderr_mode = StderrMode::inherit;
  std::string stderr_path;
  std::string working_dir;  // empty: the parent's
};

// How a child ended: exited with a code, or was ended by a signal.
struct ExitStatus {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when ended by a signal
};

class ChildProcess {
 public:
  // Starts argv[0] with argv (no shell: arguments are passed as they are).
  // A name without a slash is looked up in PATH. Throws std::system_error
  // when the pipes cannot be made or the program cannot be executed
  // (for example ENOENT), with no child left behind.
  explicit ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  // Closes the pipes, kills a child that is still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessId pid() const { return pid_; }

  // Writes all of data to the child's standard input within timeout.
  // False when the input is closed (the child has gone: EPIPE), the time-out
  // passes with the pipe still full, or any other write error. Never raises
  // SIGPIPE, whatever the process's disposition.
  bool write_all(std::string_view data, std::chrono::milliseconds timeout);
  // line followed by "\n".
  bool write_line(std::string_view line, std::chrono::milliseconds timeout);
  // End of input for the child. Idempotent.
  void close_stdin();

  enum class ReadResult {
    line,      // a whole line; `line` holds it without its "\n"
    timeout,   // no whole line within the time-out; what came stays buffered
    eof,       // the child's output ended; an unterminated tail is left in `line`
    too_long,  // more than max_bytes without a line break
  };
  ReadResult read_line(std::string& line, std::chrono::milliseconds timeout, std::size_t max_bytes = 64 * 1024 * 1024);

  // True while the child has not ended; reaps it once it has.
  bool running();
  // Sends signal (by default the kill no child can catch) to a child not
  // yet reaped; a no-op afterwards.
  void kill(int signal = SIGKILL);
  // Waits up to timeout for the child to end and reaps it.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Waits as long as it takes.
  ExitStatus wait();
  // Set once the child has been reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  bool reap(int options);

  ProcessId pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int pidfd_ = -1;  // -1 where the kernel has none; waits then poll waitpid
  std::string buffer_;
  bool output_ended_ = false;
  std::optional<ExitStatus> status_;
};

}  // namespace platform
