#include "kavzeledge/worker_protocol.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "kavzeledge/edge_worker.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "zeledge/durable.h"
#include "zeledge/error_report.h"

namespace kavzeledge {
namespace {

using zeledge::Json;

// A request field the command needs; missing is a lookup error naming it.
const Json& needed(const Json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end()) {
    throw zeledge::LookupError(zeledge::quoted(std::string_view(name)));
  }
  return *it;
}

Core& core_of(WorkerSession& s) {
  if (s.core == nullptr) {
    throw WorkerStateError(MSG_CORE_CLOSED);
  }
  return *s.core;
}

// ---- the command table ------------------------------------------------------

Json run_status(WorkerSession& s, const Json&) {
  return core_of(s).status();
}

Json run_book(WorkerSession& s, const Json&) {
  return core_of(s).book();
}

Json run_import(WorkerSession& s, const Json& request) {
  return core_of(s).import_document(needed(request, "request"));
}

// The pilot simulation for now, with the D4 collection under "d4".
Json run_tick(WorkerSession& s, const Json& request) {
  const Json& now = needed(request, "now");
  if (zeledge::is_big_integer(now)) {
    throw zeledge::InvalidValueError(MSG_NOW_TOO_LARGE);
  }
  if (!now.is_number()) {
    throw zeledge::TypeMismatchError(MSG_NOW_NUMBER);
  }
  Json result = core_of(s).simulate(now.get<double>());
  result["d4"] = core_of(s).collect_d4();
  return result;
}

Json run_collect(WorkerSession& s, const Json&) {
  return core_of(s).collect_d4();
}

Json run_export_d4(WorkerSession& s, const Json& request) {
  const Json& key = needed(request, "event_key");
  if (!key.is_string()) {
    throw zeledge::TypeMismatchError(MSG_EVENT_KEY_STRING);
  }
  return core_of(s).export_d4(key.get<std::string>());
}

// The changes replace the configuration file, then the core is closed and
// a new one opened on it. A failed reopen ends the worker after its answer:
// the new configuration is in place and a fresh worker opens it.
Json run_configure(WorkerSession& s, const Json& request) {
  core_of(s).configure(needed(request, "changes"));
  s.core->close();
  s.core.reset();
  try {
    s.core = std::make_unique<Core>(s.dir);
  } catch (...) {
    s.ended = true;
    throw;
  }
  return s.core->status();
}

Json run_read(WorkerSession& s, const Json& request) {
  const Json& tool = needed(request, "tool");
  if (!tool.is_string()) {
    throw zeledge::TypeMismatchError(MSG_TOOL_STRING);
  }
  std::optional<Json> arguments;
  if (request.contains("arguments")) {
    arguments = request["arguments"];
  }
  return core_of(s).read(tool.get<std::string>(), arguments);
}

struct Command {
  const char* name;
  Json (*run)(WorkerSession&, const Json&);
};

constexpr Command COMMANDS[] = {
    {"status", run_status},   {"book", run_book},           {"import", run_import},       {"tick", run_tick},
    {"collect", run_collect}, {"export-d4", run_export_d4}, {"configure", run_configure}, {"read", run_read},
};

const Command* find_command(const Json& request) {
  auto it = request.find("command");
  if (it == request.end() || !it->is_string()) {
    return nullptr;
  }
  const std::string& name = it->get_ref<const std::string&>();
  for (const Command& c : COMMANDS) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

bool is_stop(const Json& request) {
  auto it = request.find("command");
  return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == "stop";
}

std::string response_text(const Json& response) {
  try {
    return zeledge::dumps(response);
  } catch (const std::exception&) {
    return zeledge::dumps(failure_response(zeledge::kinds::RUNTIME, "response could not be written"));
  }
}

}  // namespace

Json success_response(Json result) {
  Json r = Json::object();
  r["ok"] = true;
  r["result"] = std::move(result);
  return r;
}

Json failure_response(const std::string& kind, std::string message) {
  if (!zeledge::is_utf8(message)) {
    message = "unprintable error text";
  }
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = kind;
  r["message"] = std::move(message);
  return r;
}

WorkerSession::WorkerSession(std::string d) : dir(std::move(d)) {}
WorkerSession::~WorkerSession() = default;

std::optional<std::string> answer_line(WorkerSession& session, std::string_view line, bool too_large) {
  Json response;
  try {
    if (too_large) {
      throw zeledge::InvalidValueError(MSG_REQUEST_TOO_LARGE);
    }
    // A request's bytes become journal bodies and configuration: a name
    // given twice would keep one value where a reader of the line sees the
    // other, so it is refused (no writer of ours produces one).
    Json request = zeledge::parse_json(line, zeledge::ParseOptions{.unique_names = true});
    if (!request.is_object()) {
      throw zeledge::TypeMismatchError(MSG_NOT_AN_OBJECT);
    }
    if (is_stop(request)) {
      session.ended = true;
      return std::nullopt;
    }
    const Command* command = find_command(request);
    if (command == nullptr) {
      throw zeledge::InvalidValueError(MSG_UNKNOWN_COMMAND);
    }
    response = success_response(command->run(session, request));
  } catch (...) {
    const zeledge::ErrorReport report = zeledge::error_report(std::current_exception());
    if (report.is_state && session.core != nullptr) {
      session.core->set_failed();
    }
    response = failure_response(report.kind, report.text);
  }
  if (session.core == nullptr || session.core->failed()) {
    session.ended = true;
  }
  return response_text(response);
}

int serve(const std::string& dir, int in_fd, int out_fd) {
  platform::ignore_sigpipe();
  WorkerSession session(dir);
  try {
    session.core = std::make_unique<Core>(dir);
  } catch (const zeledge::StateError& e) {
    if (e.cause().empty()) {
      std::fprintf(stderr, "edge worker: cannot open %s: %s\n", dir.c_str(), e.what());
    } else {
      std::fprintf(stderr, "edge worker: cannot open %s: %s (%s)\n", dir.c_str(), e.what(), e.cause().c_str());
    }
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "edge worker: cannot open %s: %s\n", dir.c_str(), e.what());
    return 1;
  }

  // Characters as the parent counts them (UTF-8 code points), the line
  // break included; an over-long line is dropped as it arrives, so memory
  // stays at one line's cap.
  platform::BoundedLineReader input(platform::fd_reader(in_fd), MAX_REQUEST_CHARS, platform::LineUnit::chars);
  std::string line;
  for (;;) {
    const platform::BoundedLineReader::Result read = input.next(line);
    if (read == platform::BoundedLineReader::Result::eof) {
      break;
    }
    const bool too_large = read == platform::BoundedLineReader::Result::too_long;
    if (too_large) {
      input.skip_line();
    }
    std::optional<std::string> text = answer_line(session, line, too_large);
    if (!text) {
      break;  // "stop": no answer
    }
    text->push_back('\n');
    if (!platform::write_all(out_fd, *text) || session.ended) {
      break;
    }
  }
  if (session.core != nullptr) {
    session.core->close();
  }
  return 0;
}

int edge_worker_main(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--data" || args[1].empty()) {
    std::fputs("usage: kavzeledge-desktop --edge-worker --data DIR\n", stderr);
    return 2;
  }
  return serve(args[1], 0, 1);
}

}  // namespace kavzeledge
