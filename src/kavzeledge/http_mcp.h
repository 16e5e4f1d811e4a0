// The one client of the read-only services outside this system that speak
// MCP over HTTP (the knowledge service behind the canon, the register's read
// surface). A Transport sends exactly one JSON-RPC "tools/call" per call,
// with id 1, no initialisation and no session: it keeps nothing between
// calls but its URL, time-out and token. A transport is thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace kavzeledge {

// A tool name and an arguments object in, the MCP tool result out: an
// object whose "content" lists items of "type" and, for "text", "text".
using Transport = std::function<zeledge::Json(const std::string& tool, const zeledge::Json& arguments)>;

// Codes of the transport's connection errors.
inline constexpr const char* FOUNDRY_TOKEN_FILE_NOT_0600 = "FOUNDRY_TOKEN_FILE_NOT_0600";
// A bearer token is sent only over https or to a loopback host.
inline constexpr const char* FOUNDRY_TOKEN_REQUIRES_TLS = "FOUNDRY_TOKEN_REQUIRES_TLS";
inline constexpr const char* FOUNDRY_REFUSED = "FOUNDRY_REFUSED";
inline constexpr const char* MCP_HTTP_STATUS = "MCP_HTTP_STATUS";

// The service could not be used: a token file it cannot trust, an answer
// with a status other than 2xx, or a JSON-RPC error member. Failures with
// no HTTP answer at all pass as platform::http::HttpError; an answer that
// is not JSON as zeledge::JsonParseError.
class ServiceConnectionError : public zeledge::Error {
 public:
  ServiceConnectionError(std::string code, const std::string& text) : zeledge::Error(text), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }
  const char* kind() const noexcept override { return zeledge::kinds::CONNECTION; }

 private:
  std::string code_;
};

struct HttpMcpOptions {
  double timeout_s = 15.0;
  // The company's own credential for the service; empty sends none. Read
  // once here, trimmed; its content never reaches a text of this module.
  std::string token_file;
};

// Builds the live transport on url. A token file that grants anything to
// group or others throws FOUNDRY_TOKEN_FILE_NOT_0600; a missing or
// unreadable one throws std::system_error; a token for a URL that is
// neither https nor on a loopback host throws FOUNDRY_TOKEN_REQUIRES_TLS.
Transport http_mcp_transport(const std::string& url, const HttpMcpOptions& options = {});

// The JSON-RPC reply in an answer sent as an event stream: events are split
// on blank lines (CRLF, LF or CR line ends), the "data" lines of one event
// are joined with "\n", and the reply is the first message with id 1 that
// carries "result" or "error"; notifications and other messages are
// ignored. Throws zeledge::InvalidValueError when there is no such message.
zeledge::Json event_stream_reply(std::string_view body);

}  // namespace kavzeledge
