// Fuzzes the reading of an MCP reply sent as an event stream: anything a
// service sends either yields a JSON-RPC message with id 1 that carries a
// result or an error, or is refused as an invalid value; nothing else
// escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kavzeledge/http_mcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    zeledge::Json reply = kavzeledge::event_stream_reply(body);
    if (!reply.is_object() || reply.at("id") != 1 || (!reply.contains("result") && !reply.contains("error"))) {
      std::abort();
    }
  } catch (const zeledge::InvalidValueError&) {
  }
  return 0;
}
