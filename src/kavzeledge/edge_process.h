// The desktop's one client of the edge worker child (the local edge page
// over it is edge_page.h). EdgeProcess owns the worker child: it sends one JSON command line, waits
// for one JSON reply line, and replaces a dead child at the next call. Every
// failure reaches callers as EdgeRefusedError (the worker said no) or
// EdgeUnavailableError (no usable answer), never as a raw system error.
// All EdgeProcess operations are thread-safe: one lock covers a whole
// request and its reply, so replies can never be matched to the wrong call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* EDGE_STOPPED = "edge stopped";
inline constexpr const char* EDGE_PROCESS_UNAVAILABLE = "edge process unavailable; retained state will be reopened";
inline constexpr const char* EDGE_REPLY_UNAVAILABLE =
    "edge reply unavailable; retry retains the original import identity";

// The worker answered "ok": false; the text is the worker's message.
class EdgeRefusedError : public zeledge::InvalidValueError {
 public:
  using zeledge::InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return zeledge::kinds::EDGE_REFUSED; }
};

// No usable answer: the client is closed, the child's output ended, or the
// reply was late, unwritable or not a reply (the child has been killed).
class EdgeUnavailableError : public zeledge::Error {
 public:
  using zeledge::Error::Error;
  const char* kind() const noexcept override { return zeledge::kinds::EDGE_UNAVAILABLE; }
};

struct EdgeProcessOptions {
  // Program and arguments that start the worker; "--data" and the worker
  // directory are appended. Empty: this executable with "--edge-worker".
  std::vector<std::string> command;
  // How long one call waits for its reply.
  std::chrono::milliseconds timeout{15000};
  // The first reply of a new child may take this long instead: the worker
  // replays its journal before it reads its first request, and killing it
  // mid-replay would only start the same replay again. Only the first child
  // and one whose predecessor ended by itself get it; a child that replaces
  // one killed for its silence gets the ordinary time-out, so a hung worker
  // costs each caller one time-out, not the allowance.
  std::chrono::milliseconds startup_timeout{120000};
  // How long a child may take to end after end of input or a kill.
  std::chrono::milliseconds exit_wait{5000};
  // Unix time in seconds, sent with "tick". Default: the system clock.
  std::function<double()> clock;
  // Worker diagnostics are appended here; empty discards them.
  std::string stderr_path;
};

class EdgeProcess {
 public:
  // Starts the first child at once; a spawn failure throws std::system_error.
  explicit EdgeProcess(std::string path, EdgeProcessOptions options = {});
  EdgeProcess(std::string path, std::vector<std::string> command,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  ~EdgeProcess();  // close()
  EdgeProcess(const EdgeProcess&) = delete;
  EdgeProcess& operator=(const EdgeProcess&) = delete;

  // Sends {"command": command, ...values} and returns the reply's "result".
  // values is an object (or null for none) and may not name "command".
  zeledge::Json call(const std::string& command);
  zeledge::Json call(const std::string& command, const zeledge::Json& values);

  zeledge::Json book();
  // The worker's status plus "last_error"; never fails: without a worker it
  // is {"available": false, "message": ..., "rail": "NOT_CONFIGURED"}.
  zeledge::Json status();
  // The worker's tick for the current time; never fails: a failure is kept
  // as last_error and answered with {"status": "NEEDS_ATTENTION"}.
  zeledge::Json tick();
  // Ends the child (end of input, then a kill after exit_wait) and reaps it.
  // Every later call fails with "edge stopped". Idempotent, never fails.
  void close();

  const std::string& path() const { return path_; }
  // Process id of the current child, if one is running; for diagnostics.
  // Nothing (never 0 or -1, which kill() would take for a group or for
  // every process) between a dead child and the next call.
  std::optional<platform::ProcessId> child_pid();

 private:
  void start_child();
  void abandon_child();
  void end_child(std::chrono::milliseconds grace);

  std::string path_;
  EdgeProcessOptions options_;
  std::recursive_mutex mutex_;
  std::unique_ptr<platform::ChildProcess> child_;
  // Killed children that had not ended within exit_wait; reaped later.
  std::vector<std::unique_ptr<platform::ChildProcess>> lingering_;
  bool first_reply_pending_ = false;
  // Whether the next new child may take startup_timeout for its first reply.
  bool startup_allowed_ = true;
  bool closed_ = false;
  std::string last_error_;
};

}  // namespace kavzeledge
