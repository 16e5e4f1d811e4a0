// The one JSON-RPC 2.0 handler behind every MCP wire (standard streams and
// TCP), and the line loop that feeds it: one request per line, one answer
// line per request that carries an id, silence for everything else. Both
// wires share this code, so a refusal reads the same on each. A Handler is
// safe to call from several threads at once (the tool surface takes no lock;
// the book serialises its reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stream.h"
#include "zeledge/edge.h"
#include "zeledge/errors.h"
#include "zeledge/json.h"

namespace zeledge {
namespace mcp {

inline constexpr const char* PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* SERVER_NAME = "zeledge";
inline constexpr const char* SERVER_VERSION = "0.2.0";
// Every failed request answers with this code, whatever the cause.
inline constexpr int RPC_ERROR_CODE = -32601;

inline constexpr const char* DEMO_TOOL = "demo_counterparty_records";
inline constexpr const char* DEMO_TOOL_DESCRIPTION =
    "DEMO ONLY \xe2\x80\x94 the counterparty's records, so edge_review can be called without a second edge. In "
    "real use the other party hands these over; an edge never holds them.";

// Longest request line a wire accepts, in characters, its line break
// included. A longer line is never buffered whole.
inline constexpr std::int64_t MAX_LINE_CHARS = 1048576;

// A method the handler does not serve, or a request it cannot read.
class MethodNotSupportedError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::METHOD_NOT_SUPPORTED; }
};

// One request object in, its "result" out; throws for an unsupported method
// or a malformed request.
using Handler = std::function<Json(const Json& request)>;

// The handler over one edge. The hint, when given, is a JSON array of the
// counterparty's records offered by the demo tool. The edge must outlive
// every copy of the handler.
Handler make_handler(EdgeView& edge, std::shared_ptr<const Json> counterparty_hint = nullptr);

// One input line through the loop's rules: the answer line to write (no line
// feed), or nothing when the line is blank, not JSON, not an object, or a
// notification (no "id", or a null one). A handler failure becomes an error
// answer; this never throws for anything the peer sent.
std::optional<std::string> handle_line(std::string_view line, const Handler& handler);

// Text as UTF-8, every byte that does not belong to a well-formed sequence
// replaced by U+FFFD, so one bad byte costs one character, not the request.
std::string replace_invalid_utf8(std::string_view text);

// Lines of a request stream, capped at MAX_LINE_CHARS characters by default.
using platform::BoundedLineReader;

// Runs the loop until the input ends: each line through handle_line, each
// answer to write_line. An over-long line is skipped whole (after a note to
// diagnostics, when given) and the loop goes on.
void serve_lines(BoundedLineReader& input, const std::function<void(const std::string&)>& write_line,
                 const Handler& handler, const std::function<void(const std::string&)>& diagnostics = {});

}  // namespace mcp
}  // namespace zeledge
