/*
 * Posts one JSON-RPC tool call per invocation and unwraps its answer, which may come as plain JSON
 * or as an event stream. Building the transport settles what needs no network: the time-out, the
 * mode of the token file and whether the URL may carry the token, so these failures surface before
 * any call. The results sit in one shared Endpoint that calls only read. Each call builds its own
 * request and headers, checks the HTTP status, then picks the parser by content type.
 */
#include "kavzeledge/http_mcp.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/file.h"
#include "platform/http.h"
#include "platform/url.h"
#include "zeledge/text.h"

namespace kavzeledge {

namespace {

using zeledge::Json;

struct Endpoint {
  std::string url;
  std::chrono::milliseconds timeout;
  std::string token;  // empty: no Authorization header
};

std::string read_token(const std::string& path) {
  // The mask 0077 keeps only the group and other bits: mode 0600 leaves 0 and passes, 0640 leaves
  // 0040 and is refused. The test comes before the read, so a refused file is never opened here
  // for its content.
  if ((platform::file_mode(path) & 0077) != 0) {
    throw ServiceConnectionError(FOUNDRY_TOKEN_FILE_NOT_0600, FOUNDRY_TOKEN_FILE_NOT_0600);
  }
  std::string text = platform::read_file(path);
  zeledge::check_utf8(text);
  // Trimming drops a final newline, which would otherwise end up inside the Authorization header.
  // A file of nothing but white space gives an empty token, and then no header is sent.
  return std::string(zeledge::strip_space(text));
}

// Only https keeps a bearer token from the wire; on this machine plain http
// never leaves it.
bool token_may_travel(const std::string& url) {
  auto parsed = platform::url::parse_url(url);
  // A URL that does not parse, or names no host part, counts as unfit to carry the token.
  if (!parsed || !parsed->authority) {
    return false;
  }
  return parsed->scheme == "https" ||
         (parsed->scheme == "http" && platform::url::is_loopback_host(parsed->authority->host));
}

std::chrono::milliseconds timeout_of(double seconds) {
  // Any comparison with NaN is false, so the negated form refuses NaN along with zero and
  // negatives; infinity passes it and is caught by isfinite.
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw std::invalid_argument("MCP time-out must be a positive number of seconds");
  }
  // Rounding up keeps a tiny time-out from turning into 0 ms: 0.0004 s is 0.4 ms and becomes 1,
  // while 15.0 s becomes 15000.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

bool is_event_stream(const platform::http::Response& response) {
  auto type = platform::http::find_header(response.headers, "Content-Type");
  if (!type) {
    return false;
  }
  // Parameters are cut off first, so "Text/Event-Stream; charset=utf-8" still matches after
  // trimming and lowering. Without a semicolon find gives npos and substr keeps the whole value.
  std::string media = type->substr(0, type->find(';'));
  media = std::string(zeledge::strip_space(media));
  for (char& c : media) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return media == "text/event-stream";
}

bool is_reply_to_call(const Json& message) {
  if (!message.is_object()) {
    return false;
  }
  auto id = message.find("id");
  // The id must be the integer 1 that call_tool sends; a string "1" or a float 1.0 does not match.
  if (id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() != 1) {
    return false;
  }
  return message.contains("result") || message.contains("error");
}

Json call_tool(const Endpoint& endpoint, const std::string& tool, const Json& arguments) {
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = "tools/call";
  request["params"] = Json::object();
  request["params"]["name"] = tool;
  request["params"]["arguments"] = arguments;

  platform::http::Headers headers = {{"Content-Type", "application/json"},
                                     {"Accept", "application/json, text/event-stream"}};
  if (!endpoint.token.empty()) {
    headers.emplace_back("Authorization", "Bearer " + endpoint.token);
  }
  platform::http::ClientOptions options;
  options.timeout = endpoint.timeout;
  auto response = platform::http::request("POST", endpoint.url, zeledge::dumps(request), headers, options);
  // The status is tested before the body is parsed, so an HTML error page is reported by its
  // status and not as a JSON parse error.
  if (response.status < 200 || response.status > 299) {
    throw ServiceConnectionError(MCP_HTTP_STATUS,
                                 "MCP service answered " + tool + " with HTTP " + std::to_string(response.status));
  }

  Json reply = is_event_stream(response) ? event_stream_reply(response.body) : zeledge::parse_json(response.body);
  if (!reply.is_object()) {
    throw zeledge::InvalidValueError("MCP reply to " + tool + " is not a JSON object");
  }
  // The error member is looked at first, so a reply that carries both error and result throws.
  if (auto error = reply.find("error"); error != reply.end()) {
    throw ServiceConnectionError(FOUNDRY_REFUSED, "foundry refused " + tool + ": " + zeledge::dumps(*error));
  }
  if (auto result = reply.find("result"); result != reply.end()) {
    return *result;
  }
  // A plain JSON object with neither member gives an empty object, not an exception, so a caller
  // must cope with a result that has no "content".
  return Json::object();
}

// One event of a stream: its type and its data lines joined.
struct Event {
  std::string type;
  std::string data;
  // Set even by an empty data line, so that the next data line is still joined with a newline;
  // testing data for emptiness would lose that line break.
  bool has_data = false;
};

void take_field(Event& event, std::string_view line) {
  if (line.empty() || line.front() == ':') {
    return;  // a comment
  }
  // "data: {}" splits into field "data" and value "{}", with just one leading space dropped. A
  // line without a colon is all field name with an empty value. Fields other than "data" and
  // "event" have no effect.
  std::size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') {
    value.remove_prefix(1);
  }
  if (field == "data") {
    if (event.has_data) {
      event.data.push_back('\n');
    }
    event.data.append(value);
    event.has_data = true;
  } else if (field == "event") {
    event.type = std::string(value);
  }
}

std::optional<Json> reply_in(const Event& event) {
  // An event without a type counts as "message", the default of the event stream format.
  if (!event.has_data || (!event.type.empty() && event.type != "message")) {
    return std::nullopt;
  }
  Json message;
  try {
    message = zeledge::parse_json(event.data);
  } catch (const zeledge::JsonParseError&) {
    // Data that is not JSON skips this event only; a later one may still hold the reply.
    return std::nullopt;
  }
  if (!is_reply_to_call(message)) {
    return std::nullopt;
  }
  return message;
}

}  // namespace

Json event_stream_reply(std::string_view body) {
  Event event;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find_first_of("\r\n", at);
    bool last = end == std::string_view::npos;
    std::string_view line = body.substr(at, last ? std::string_view::npos : end - at);
    // An empty piece at the very end of the body is not a blank line: it goes to take_field, which
    // ignores it, and the event is then judged after the loop.
    if (line.empty() && !last) {
      if (auto reply = reply_in(event)) {
        return *reply;
      }
      // Starting afresh keeps the type and data of a skipped event out of the next one.
      event = Event{};
    } else {
      take_field(event, line);
    }
    if (last) {
      break;
    }
    // CRLF is one line end: in "a\r\nb" end is 1 and at becomes 3. Stepping by 1 would make the
    // '\n' look like a blank line and close the event too early.
    at = end + ((body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1);
  }
  // A stream whose last event lacks its blank line still ends that event.
  if (auto reply = reply_in(event)) {
    return *reply;
  }
  throw zeledge::InvalidValueError("event stream holds no reply to request 1");
}

Transport http_mcp_transport(const std::string& url, const HttpMcpOptions& options) {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->url = url;
  endpoint->timeout = timeout_of(options.timeout_s);
  if (!options.token_file.empty()) {
    endpoint->token = read_token(options.token_file);
    // Without a token the URL is not restricted, so plain http to another host is accepted then.
    if (!endpoint->token.empty() && !token_may_travel(url)) {
      throw ServiceConnectionError(FOUNDRY_TOKEN_REQUIRES_TLS, FOUNDRY_TOKEN_REQUIRES_TLS);
    }
  }
  return [endpoint](const std::string& tool, const Json& arguments) { return call_tool(*endpoint, tool, arguments); };
}

}  // namespace kavzeledge
