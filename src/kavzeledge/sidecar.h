// The desktop sidecar: the role the desktop executable takes when a desktop
// shell (its parent) starts it on a data directory. It prepares the data
// directory, starts the edge worker child, assembles the runtime and the
// guided setup, serves the Studio on 127.0.0.1 behind a session token, runs
// the background loops and speaks JSON lines with its parent: three events
// out on standard output, "stop" and update answers in on standard input.
// Its life is the parent's: "stop" or the end of standard input ends it.
// The helpers below are pure or touch only the named files; the host
// itself runs once per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/json.h"

namespace kavzeledge {

inline constexpr const char* SIDECAR_USAGE = "usage: kavzeledge-desktop --data DIR";
inline constexpr const char* MEMBER_UNENROLLED = "local-unenrolled";
inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr const char* COMPANY_BOUNDARY_FILE = "mirval-client.json";
inline constexpr const char* EDGE_FOLDER = "edge";

// Waits of the loops between passes.
inline constexpr std::chrono::seconds EDGE_TICK_PERIOD{15};
// How long the shutdown steps may take before the process ends anyway: a
// pass in flight or a request behind the setup lock never holds a stop.
inline constexpr std::chrono::milliseconds SHUTDOWN_BUDGET{700};

// The command line: exactly "--data DIR" with a non-empty DIR; nothing for
// anything else.
std::optional<std::string> parse_sidecar_args(const std::vector<std::string>& args);

// Whether the company-boundary file is there: any entry, a symbolic link
// whose target is missing included. Throws std::system_error when the entry
// cannot be inspected.
bool company_boundary_file_present(const std::string& data_dir);

// The first configuration of a data directory: the example configuration for
// its absolute, resolved path, re-indented by two, with member_id
// "local-unenrolled" and an empty zoderid_web_url, one final newline.
std::string first_config_text(const std::string& resolved_dir);

// Creates data_dir (and its parents) when missing, forces it to mode 0700,
// and creates config.json from first_config_text exclusively, mode 0600: an
// existing config.json, whatever it holds, is left exactly as it is, and a
// crash never leaves a torn one. Returns the path of config.json. Throws
// std::system_error (filesystem failures).
std::string prepare_data_dir(const std::string& data_dir);

// 32 random bytes as unpadded URL-safe Base64: 43 characters.
std::string session_token();

// One standard-output event: the standard writer (", " and ": "), non-ASCII
// escaped, and a line feed.
std::string event_line(const zeledge::Json& event);

// What one line from the parent asks for: "stop" (after stripping blanks),
// a message for the guided setup (a JSON object, stored in message), or
// nothing (skipped).
enum class ParentLine { stop, message, skip };
ParentLine read_parent_line(std::string_view line, zeledge::Json& message);

// A one-shot flag that wakes every waiter. Thread-safe.
class StopEvent {
 public:
  void set();
  bool is_set() const;
  // Waits up to seconds (clamped to [0, one year]); true once set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// Runs pass until stop is set: the first pass at once, then a wait of what
// the pass returned, cut short by the stop. A pass that throws is reported
// through report (its kind and text) and the loop waits failure_wait.
void run_loop(const StopEvent& stop, const std::function<double()>& pass, double failure_wait,
              const std::function<void(const std::string&)>& report);

// The desktop sidecar's main: arguments after the role switch. Returns 2 for
// a usage error and 1 for a failed start (the reason on standard error,
// nothing on standard output, the worker child closed). Once the ready line
// is out it never returns: after "stop" or the end of standard input it runs
// the shutdown steps within SHUTDOWN_BUDGET and ends the process with 0
// without unwinding, so no loop thread can race a destructor.
int sidecar_main(const std::vector<std::string>& args);

}  // namespace kavzeledge
