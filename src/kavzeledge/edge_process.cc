/*
 * Runs the worker child and exchanges one JSON line each way with it per request. The core is
 * call(): it builds the request, replaces a child that is gone, writes and reads under one
 * deadline, checks the reply's shape and hands back its result or throws. A child that fails to
 * answer properly is dropped at once, so nothing it still writes can be read as the answer to a
 * later request. book(), status() and tick() go through call(), and the last two turn its
 * exceptions into ordinary JSON answers.
 */
#include "kavzeledge/edge_process.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/process.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

using Clock = std::chrono::steady_clock;

double unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

// A deadline already passed gives zero, not a negative wait.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A reply is an object whose "ok" is a boolean, with a "result" when it is
// true and a text "message" when it is false. Anything else is no reply.
bool is_reply(const Json& reply) {
  if (!reply.is_object()) {
    return false;
  }
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) {
    return false;
  }
  if (ok->get<bool>()) {
    // Only the key is required, so a "result" of null is still a good reply.
    return reply.contains("result");
  }
  auto message = reply.find("message");
  return message != reply.end() && message->is_string();
}

}  // namespace

// ---- EdgeProcess -----------------------------------------------------------

EdgeProcess::EdgeProcess(std::string path, EdgeProcessOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  // A worker that dies while we write to it must give us EPIPE, not end the
  // desktop process.
  platform::ignore_sigpipe();
  if (options_.command.empty()) {
    options_.command = {platform::self_executable(), "--edge-worker"};
  }
  if (!options_.clock) {
    options_.clock = unix_now;
  }
  start_child();
}

EdgeProcess::EdgeProcess(std::string path, std::vector<std::string> command, std::chrono::milliseconds timeout)
    : EdgeProcess(std::move(path), [&] {
        EdgeProcessOptions options;
        options.command = std::move(command);
        options.timeout = timeout;
        return options;
      }()) {}

EdgeProcess::~EdgeProcess() {
  close();
}

// Works on a copy of the command, so each restart appends "--data" and the path once: {"w"} with
// path "/d" runs "w --data /d".
void EdgeProcess::start_child() {
  std::vector<std::string> argv = options_.command;
  argv.push_back("--data");
  argv.push_back(path_);
  platform::SpawnOptions spawn;
  if (options_.stderr_path.empty()) {
    spawn.stderr_mode = platform::StderrMode::discard;
  } else {
    spawn.stderr_mode = platform::StderrMode::file;
    spawn.stderr_path = options_.stderr_path;
  }
  child_ = std::make_unique<platform::ChildProcess>(argv, spawn);
  first_reply_pending_ = true;
}

// Leaves child_ empty in either case, which is what makes the next call() start a new one.
void EdgeProcess::abandon_child() {
  if (!child_) {
    return;
  }
  child_->kill();
  if (!child_->wait_for(options_.exit_wait)) {
    lingering_.push_back(std::move(child_));
  }
  child_.reset();
}

// With the default exit_wait as grace, a child that ignores both end of input and the kill holds
// the caller for about 10 seconds, 5 for each wait.
void EdgeProcess::end_child(std::chrono::milliseconds grace) {
  if (!child_) {
    return;
  }
  child_->close_stdin();
  if (!child_->wait_for(grace)) {
    abandon_child();
    return;
  }
  child_.reset();
}

// Takes the same lock as call(), so it may wait until a request in progress has ended.
std::optional<platform::ProcessId> EdgeProcess::child_pid() {
  std::lock_guard lock(mutex_);
  if (!child_) {
    return std::nullopt;
  }
  return child_->pid();
}

Json EdgeProcess::call(const std::string& command) {
  return call(command, Json::object());
}

Json EdgeProcess::call(const std::string& command, const Json& values) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    throw EdgeUnavailableError(EDGE_STOPPED);
  }
  // Checked before the child is touched, so a bad argument costs no worker.
  if (!values.is_null() && !values.is_object()) {
    throw zeledge::TypeMismatchError("edge command values must be an object");
  }
  Json request = Json::object();
  request["command"] = command;
  if (values.is_object()) {
    for (const auto& item : values.items()) {
      // The assignment below would otherwise overwrite the command name set above.
      if (item.key() == "command") {
        throw zeledge::InvalidValueError("edge command values may not name 'command'");
      }
      request[item.key()] = item.value();
    }
  }
  std::string line = zeledge::dumps(request);

  // Only children that have ended are dropped here; the others stay for a later call or for
  // close().
  lingering_.erase(std::remove_if(lingering_.begin(), lingering_.end(), [](auto& c) { return !c->running(); }),
                   lingering_.end());
  // The only restart: a dead worker is replaced when it is next needed.
  if (!child_ || !child_->running()) {
    if (child_) {
      startup_allowed_ = true;  // it ended by itself: its successor may replay
    }
    // Emptied before the spawn, so a failed start leaves no child and the next call tries again.
    child_.reset();
    try {
      start_child();
    } catch (const std::exception&) {
      throw EdgeUnavailableError(EDGE_PROCESS_UNAVAILABLE);
    }
  }

  auto wait = first_reply_pending_ && startup_allowed_ ? options_.startup_timeout : options_.timeout;
  // One deadline covers both directions: if writing takes 4 of 15 seconds, reading gets at most
  // 11.
  auto deadline = Clock::now() + wait;
  if (!child_->write_line(line, left_until(deadline))) {
    abandon_child();
    throw EdgeUnavailableError(EDGE_REPLY_UNAVAILABLE);
  }
  std::string text;
  switch (child_->read_line(text, left_until(deadline))) {
    case platform::ChildProcess::ReadResult::line:
      break;
    case platform::ChildProcess::ReadResult::eof:
      // A child whose output has ended can never answer again.
      startup_allowed_ = true;
      end_child(options_.exit_wait);
      throw EdgeUnavailableError(EDGE_PROCESS_UNAVAILABLE);
    case platform::ChildProcess::ReadResult::timeout:
      // Killed for its silence: its successor gets no start-up allowance.
      startup_allowed_ = false;
      abandon_child();
      throw EdgeUnavailableError(EDGE_REPLY_UNAVAILABLE);
    case platform::ChildProcess::ReadResult::too_long:
      abandon_child();
      throw EdgeUnavailableError(EDGE_REPLY_UNAVAILABLE);
  }
  Json reply;
  try {
    reply = zeledge::parse_json(text);
  } catch (const zeledge::Error&) {
    abandon_child();
    throw EdgeUnavailableError(EDGE_REPLY_UNAVAILABLE);
  }
  if (!is_reply(reply)) {
    abandon_child();
    throw EdgeUnavailableError(EDGE_REPLY_UNAVAILABLE);
  }
  // Cleared by a refusal too, since that also shows the worker has finished starting; the child
  // stays in use.
  first_reply_pending_ = false;
  if (!reply["ok"].get<bool>()) {
    throw EdgeRefusedError(reply["message"].get<std::string>());
  }
  return reply["result"];
}

Json EdgeProcess::book() {
  return call("book");
}

// The lock is recursive because call() takes it again; holding it here keeps last_error_ in step
// with the result. A refusal also ends in the fallback, with the worker's text as its message.
Json EdgeProcess::status() {
  std::lock_guard lock(mutex_);
  std::string message;
  try {
    Json result = call("status");
    if (result.is_object()) {
      result["last_error"] = last_error_;
      return result;
    }
    message = EDGE_REPLY_UNAVAILABLE;
  } catch (const std::exception& e) {
    message = e.what();
  }
  Json fallback = Json::object();
  fallback["available"] = false;
  fallback["message"] = message;
  fallback["rail"] = "NOT_CONFIGURED";
  return fallback;
}

Json EdgeProcess::tick() {
  std::lock_guard lock(mutex_);
  try {
    Json values = Json::object();
    // Read inside the try, so a clock that throws is also recorded as last_error_.
    values["now"] = options_.clock();
    Json result = call("tick", values);
    last_error_.clear();
    return result;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    Json attention = Json::object();
    attention["status"] = "NEEDS_ATTENTION";
    return attention;
  }
}

void EdgeProcess::close() {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
  // Set before the child is ended, so no later call() can start another.
  closed_ = true;
  try {
    end_child(options_.exit_wait);
    // Children that outlived a kill are waited for here, so none is left.
    lingering_.clear();
  } catch (...) {
  }
}

}  // namespace kavzeledge
