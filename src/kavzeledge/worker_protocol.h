// The edge worker's line protocol: one JSON request per line on standard
// input, one JSON response per line on standard output. A request line of
// more than MAX_REQUEST_CHARS characters is refused unread; every other
// line is parsed and dispatched through the command table to the core; any
// failure becomes the failure envelope through the one error report, and a
// state failure ends the loop after its answer. Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeledge/json.h"

namespace kavzeledge {

class Core;

// Longest request line, in characters, its line break included.
inline constexpr std::int64_t MAX_REQUEST_CHARS = 1048576;

// Fixed texts of the protocol's refusals.
inline constexpr const char* MSG_REQUEST_TOO_LARGE = "request too large";
inline constexpr const char* MSG_UNKNOWN_COMMAND = "unknown command";
inline constexpr const char* MSG_NOT_AN_OBJECT = "request must be a JSON object";
inline constexpr const char* MSG_NOW_NUMBER = "now must be a number";
inline constexpr const char* MSG_NOW_TOO_LARGE = "now is a number too large";
inline constexpr const char* MSG_TOOL_STRING = "tool must be a string";
inline constexpr const char* MSG_EVENT_KEY_STRING = "event_key must be a string";

// {"ok": true, "result": result} and {"ok": false, "error": kind,
// "message": text}: the two response envelopes.
zeledge::Json success_response(zeledge::Json result);
zeledge::Json failure_response(const std::string& kind, std::string message);

// One worker's serving state: the data folder and its open core (none
// after a failed reopen), and whether the loop must end.
struct WorkerSession {
  std::string dir;
  std::unique_ptr<Core> core;
  bool ended = false;

  explicit WorkerSession(std::string dir);
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;
};

// The response line (without its line break) for one request line, or
// nothing for "stop". too_large: the line was over MAX_REQUEST_CHARS and
// its bytes were dropped. Sets session.ended when the loop must end after
// this answer (a state failure, the latch, a failed reopen, "stop").
std::optional<std::string> answer_line(WorkerSession& session, std::string_view line, bool too_large);

// Serves requests from in_fd to out_fd until end of input, "stop", the
// failure latch or a failed write; returns the process status. Opens the
// core first: when that fails, nothing is written and the status is 1.
int serve(const std::string& dir, int in_fd, int out_fd);

// The worker's main: arguments after the role switch, only "--data DIR".
int edge_worker_main(const std::vector<std::string>& args);

}  // namespace kavzeledge
