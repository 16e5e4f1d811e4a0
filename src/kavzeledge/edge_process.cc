#include "kavzeledge/edge_process.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/process.h"
#include "zeledge/text.h"

namespace kavzeledge {

using zeledge::Json;

namespace {

using Clock = std::chrono::steady_clock;

double unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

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

void EdgeProcess::abandon_child() {
  if (!child_) {
    return;
  }
  child_->kill(SIGKILL);
  if (!child_->wait_for(options_.exit_wait)) {
    lingering_.push_back(std::move(child_));
  }
  child_.reset();
}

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

std::optional<pid_t> EdgeProcess::child_pid() {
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
  if (!values.is_null() && !values.is_object()) {
    throw zeledge::TypeMismatchError("edge command values must be an object");
  }
  Json request = Json::object();
  request["command"] = command;
  if (values.is_object()) {
    for (const auto& item : values.items()) {
      if (item.key() == "command") {
        throw zeledge::InvalidValueError("edge command values may not name 'command'");
      }
      request[item.key()] = item.value();
    }
  }
  std::string line = zeledge::dumps(request);

  lingering_.erase(std::remove_if(lingering_.begin(), lingering_.end(), [](auto& c) { return !c->running(); }),
                   lingering_.end());
  // The only restart: a dead worker is replaced when it is next needed.
  if (!child_ || !child_->running()) {
    child_.reset();
    try {
      start_child();
    } catch (const std::exception&) {
      throw EdgeUnavailableError(EDGE_PROCESS_UNAVAILABLE);
    }
  }

  auto wait = first_reply_pending_ ? options_.startup_timeout : options_.timeout;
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
      end_child(options_.exit_wait);
      throw EdgeUnavailableError(EDGE_PROCESS_UNAVAILABLE);
    case platform::ChildProcess::ReadResult::timeout:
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
  first_reply_pending_ = false;
  if (!reply["ok"].get<bool>()) {
    throw EdgeRefusedError(reply["message"].get<std::string>());
  }
  return reply["result"];
}

Json EdgeProcess::book() {
  return call("book");
}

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
  closed_ = true;
  try {
    end_child(options_.exit_wait);
    // Children that outlived a kill are waited for here, so none is left.
    lingering_.clear();
  } catch (...) {
  }
}

// ---- local edge page -------------------------------------------------------

namespace {

// The text of a status value: strings as they are, other values as JSON.
std::string text_of(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return zeledge::dumps(value);
}

std::string field_text(const Json& status, const char* key, const std::string& fallback) {
  if (status.is_object()) {
    auto it = status.find(key);
    if (it != status.end()) {
      return text_of(*it);
    }
  }
  return fallback;
}

std::string non_empty_text(const Json& status, const char* key, const std::string& fallback) {
  if (status.is_object()) {
    auto it = status.find(key);
    if (it != status.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return fallback;
}

bool is_true(const Json& status, const char* key) {
  if (!status.is_object()) {
    return false;
  }
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

bool equals_text(const Json& status, const char* key, const char* text) {
  if (!status.is_object()) {
    return false;
  }
  auto it = status.find(key);
  return it != status.end() && it->is_string() && it->get<std::string>() == text;
}

std::string indented(const Json& value) {
  zeledge::DumpOptions options;
  options.indent = 2;
  return zeledge::dumps(value, options);
}

const char* transfer_text(const Json& status) {
  if (equals_text(status, "transfer_state", "SESSION_REVIEW_REQUIRED")) {
    return "Connection authorization needs review. Original submissions and saved evidence are retained.";
  }
  if (equals_text(status, "transfer_state", "TRANSPORT_UNAVAILABLE")) {
    return "Connection unavailable. Original submissions and saved evidence are retained.";
  }
  if (equals_text(status, "transfer_state", "RATE_LIMITED")) {
    return "The receiver is busy. Original submissions are retained for retry.";
  }
  return "";
}

}  // namespace

std::string render_edge_page(const Json& status, const std::string& message) {
  const Json empty_list = Json::array();
  const Json* sources = &empty_list;
  const Json* counterparties = &empty_list;
  if (status.is_object()) {
    if (auto it = status.find("sources"); it != status.end() && it->is_array()) {
      sources = &*it;
    }
    if (auto it = status.find("counterparties"); it != status.end() && it->is_array()) {
      counterparties = &*it;
    }
  }
  const bool simulation = is_true(status, "simulation");

  std::string h;
  h += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>Local edge</title></head>\n"
       "<body style=\"font:16px system-ui,sans-serif;max-width:850px;margin:40px auto;padding:0 16px\">\n"
       "<h1>Local edge</h1>\n"
       "<p><a href=\"/\">Studio</a> · <a href=\"/book\">Business book</a></p>\n";
  h += "<p>" + html_escape(message) + "</p>\n";
  h += "<p>" + html_escape(field_text(status, "records", "0")) + " records · " +
       html_escape(field_text(status, "snapshots", "0")) + " local seals</p>\n";
  h += std::string("<p>") + (simulation ? "Simulation profile running." : "Simulation profile stopped.") +
       (equals_text(status, "rail", "ISOLATED_TEST") ? " Isolated DLT test connection; not production enrollment."
                                                     : " DLT connection is not configured.") +
       "</p>\n";
  h += std::string("<p>") + transfer_text(status) + "</p>\n";

  h += "<form method=\"post\" action=\"/edge/config\">\n"
       "<p><label>Default source <select name=\"system\">";
  for (const auto& source : *sources) {
    std::string name = text_of(source);
    bool selected = status.is_object() && status.contains("system") && status["system"] == source;
    h += "<option value=\"" + html_escape(name) + "\"" + (selected ? " selected" : "") + ">" + html_escape(name) +
         "</option>";
  }
  h += "</select></label></p>\n";
  std::string lines;
  for (const auto& party : *counterparties) {
    if (!lines.empty()) {
      lines += "\n";
    }
    lines += text_of(party);
  }
  h += "<p><label>Local counterparties (one member reference per line)<br>"
       "<textarea name=\"counterparties\" rows=\"4\" cols=\"60\">\n" +
       html_escape(lines) + "</textarea></label></p>\n";
  h += std::string("<p><label><input type=\"checkbox\" name=\"simulation\"") + (simulation ? " checked" : "") +
       "> Run synthetic local activity</label></p>\n";
  h += "<p><label>Synthetic jobs per UTC day (maximum 100) "
       "<input type=\"number\" name=\"simulation_daily_limit\" min=\"1\" max=\"100\" value=\"" +
       html_escape(field_text(status, "simulation_daily_limit", "100")) + "\"></label></p>\n";
  h += "<p>This local simulation cap survives restart. It does not impose a limit on imported ERP documents or "
       "prove receiver capacity.</p>\n"
       "<p>Local source configuration does not enroll a Vudarir member.</p>\n"
       "<p><button type=\"submit\">Save profile</button></p>\n</form>\n";

  h += "<h2>Import an ERP document</h2>\n"
       "<p>Use SAP S/4HANA, Oracle, Dynamics or your configured source. The record stays on this computer. "
       "A local seal is not a DLT confirmation.</p>\n";
  Json example = Json::object();
  example["id"] = "your-stable-import-id";
  example["system"] = non_empty_text(status, "system", "SAP-S4HANA");
  example["contract_no"] = "your-contract";
  example["counterparty_id"] = non_empty_text(status, "simulation_peer", "");
  example["role"] = "BUYER";
  example["period"] = "your-handshake";
  example["document"] = Json::object();
  h += "<details><summary>Connector import format</summary><pre>" + html_escape(indented(example)) +
       "</pre></details>\n";
  h += "<form method=\"post\" action=\"/edge/import\">\n"
       "<p><textarea name=\"document\" required aria-label=\"ERP import JSON\" rows=\"12\" cols=\"80\">"
       "</textarea></p>\n"
       "<p><button type=\"submit\">Import and seal locally</button></p>\n</form>\n";
  h += "<details><summary>Runtime details</summary><pre>" + html_escape(indented(status)) + "</pre></details>\n";
  h += "</body></html>\n";
  return h;
}

namespace {

EdgeAnswer page_answer(EdgeProcess& edge, int code, const std::string& message) {
  EdgeAnswer answer;
  answer.status = code;
  answer.body = render_edge_page(edge.status(), message);
  return answer;
}

std::string form_value(const FormFields& form, const char* key, const std::string& fallback = "") {
  auto it = form.find(key);
  return it == form.end() ? fallback : it->second;
}

std::string trim(std::string_view text) {
  return std::string(zeledge::strip_space(text));
}

// A whole number as a person types it: blanks around, an optional sign,
// decimal digits. Nothing else, and nothing beyond 64 bits.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::string t = trim(text);
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (error != std::errc() || end != v.data() + v.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Lines of a text area (LF, CRLF or CR), each trimmed, empty ones dropped.
std::vector<std::string> form_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      std::string line = trim(std::string_view(text).substr(start, i - start));
      if (!line.empty()) {
        out.push_back(line);
      }
      if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  return out;
}

std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The one event key of a query read strictly: every field is name=value with
// sound escapes, blank values count as absent, and the key must appear once.
std::optional<std::string> single_event_key(std::string_view query) {
  std::vector<std::string> keys;
  if (query.empty()) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) {
      end = query.size();
    }
    std::string_view field = query.substr(start, end - start);
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      return std::nullopt;
    }
    auto name = platform::web::url_decode_strict(field.substr(0, eq));
    auto value = platform::web::url_decode_strict(field.substr(eq + 1));
    if (!name || !value) {
      return std::nullopt;
    }
    if (*name == "event_key" && !value->empty()) {
      keys.push_back(*value);
    }
    start = end + 1;
  }
  if (keys.size() != 1 || !zeledge::is_utf8(keys[0]) || code_points(keys[0]) > MAX_EVENT_KEY_CHARS) {
    return std::nullopt;
  }
  return keys[0];
}

EdgeAnswer short_text(int code, const std::string& text) {
  EdgeAnswer answer;
  answer.status = code;
  answer.body = text;
  return answer;
}

}  // namespace

EdgeAnswer edge_page(EdgeProcess& edge) {
  return page_answer(edge, 200, "");
}

EdgeAnswer edge_config_post(EdgeProcess& edge, const FormFields& form) {
  auto limit = whole_number(form_value(form, "simulation_daily_limit", "100"));
  if (!limit) {
    return page_answer(edge, 400, CONFIGURATION_REFUSED);
  }
  Json changes = Json::object();
  changes["system"] = form_value(form, "system");
  changes["counterparties"] = form_lines(form_value(form, "counterparties"));
  changes["simulation"] = form_value(form, "simulation") == "on";
  changes["simulation_daily_limit"] = *limit;
  try {
    Json values = Json::object();
    values["changes"] = changes;
    edge.call("configure", values);
  } catch (const EdgeRefusedError&) {
    return page_answer(edge, 400, CONFIGURATION_REFUSED);
  } catch (const EdgeUnavailableError&) {
    return page_answer(edge, 400, CONFIGURATION_REFUSED);
  }
  return page_answer(edge, 200, PROFILE_SAVED);
}

EdgeAnswer edge_import_post(EdgeProcess& edge, const FormFields& form) {
  Json request;
  try {
    request = zeledge::parse_json(form_value(form, "document"));
  } catch (const zeledge::Error&) {
    return page_answer(edge, 400, IMPORT_REFUSED);
  }
  Json result;
  try {
    Json values = Json::object();
    values["request"] = request;
    result = edge.call("import", values);
  } catch (const EdgeRefusedError&) {
    return page_answer(edge, 400, IMPORT_REFUSED);
  } catch (const EdgeUnavailableError&) {
    return page_answer(edge, 400, IMPORT_REFUSED);
  }
  return page_answer(edge, 200, "Saved. " + field_text(result, "status", ""));
}

EdgeAnswer edge_d4_get(EdgeProcess& edge, std::string_view raw_query) {
  auto key = single_event_key(raw_query);
  if (!key) {
    return short_text(404, D4_NOT_AVAILABLE);
  }
  Json result;
  try {
    Json values = Json::object();
    values["event_key"] = *key;
    result = edge.call("export-d4", values);
  } catch (const EdgeRefusedError&) {
    return short_text(404, D4_NOT_AVAILABLE);
  } catch (const EdgeUnavailableError&) {
    return short_text(404, D4_NOT_AVAILABLE);
  }
  EdgeAnswer answer;
  answer.status = 200;
  answer.body = indented(result);
  answer.content_type = "application/json";
  answer.headers = {{"Content-Disposition", "attachment; filename=\"own-d4-test.json\""},
                    {"Cache-Control", "no-store"}};
  answer.html = false;
  return answer;
}

}  // namespace kavzeledge
