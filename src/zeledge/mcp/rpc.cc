/*
 * Turns one line of JSON into at most one line of answer. handle_line repairs the bytes, parses,
 * drops whatever carries no id, and calls the Handler, whose throw becomes an error answer;
 * serve_lines repeats this until the input ends. make_handler wraps an RpcHandler, which picks the
 * method and passes tool calls to its EdgeMCPServer. A tool that fails is still a successful
 * result with isError set; an RPC error means the request itself was not served.
 */
#include "zeledge/mcp/rpc.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <utility>

#include "zeledge/error_report.h"
#include "zeledge/mcp/server.h"

namespace zeledge {
namespace mcp {
namespace {

Json demo_tool() {
  Json t = Json::object();
  t["name"] = DEMO_TOOL;
  t["description"] = DEMO_TOOL_DESCRIPTION;
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  t["inputSchema"] = std::move(schema);
  return t;
}

// The text item every tool answer travels in: the content as indented JSON,
// ASCII only, so a host reads it back with any JSON reader.
Json text_result(const Json& content, bool is_error) {
  DumpOptions options;
  options.ensure_ascii = true;
  options.indent = 2;
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = dumps(content, options);
  Json out = Json::object();
  out["content"] = Json::array({std::move(item)});
  out["isError"] = is_error;
  return out;
}

// Gives the error message something printable for a method that is not a string: 5 reads as
// "method not supported: 5".
std::string method_text(const Json& method) {
  if (method.is_string()) {
    return method.get<std::string>();
  }
  return dumps(method);
}

class RpcHandler {
 public:
  RpcHandler(EdgeView& edge, std::shared_ptr<const Json> hint) : server_(edge), hint_(std::move(hint)) {}

  Json operator()(const Json& request) const {
    if (!request.is_object()) {
      throw MethodNotSupportedError("a request must be a JSON object");
    }
    auto m = request.find("method");
    if (m == request.end()) {
      throw MethodNotSupportedError("method not supported: None");
    }
    const std::string method = method_text(*m);
    const Json* params = nullptr;
    auto p = request.find("params");
    if (p != request.end() && !p->is_null()) {
      if (!p->is_object()) {
        throw TypeMismatchError(std::string("params must be an object, got ") + type_name(*p));
      }
      params = &*p;
    }
    if (m->is_string()) {
      if (method == "initialize") {
        return initialize(params);
      }
      if (method == "ping") {
        return Json::object();
      }
      if (method == "tools/list") {
        Json tools = server_.tool_manifest();
        // The hint switches the demo tool on in both places, here and in call, so it is listed
        // exactly when it can be called.
        if (hint_) {
          tools.push_back(demo_tool());
        }
        Json out = Json::object();
        out["tools"] = std::move(tools);
        return out;
      }
      if (method == "tools/call") {
        return call(params);
      }
    }
    throw MethodNotSupportedError("method not supported: " + method);
  }

 private:
  Json initialize(const Json* params) const {
    Json version = PROTOCOL_VERSION;
    if (params) {
      auto v = params->find("protocolVersion");
      // Echo what the host speaks; the surface is the same in every version.
      if (v != params->end() && !v->is_null()) {
        version = *v;
      }
    }
    Json out = Json::object();
    out["protocolVersion"] = std::move(version);
    out["capabilities"] = Json{{"tools", Json::object()}};
    out["serverInfo"] = Json{{"name", SERVER_NAME}, {"version", SERVER_VERSION}};
    return out;
  }

  Json call(const Json* params) const {
    if (!params || !params->contains("name")) {
      throw LookupError("'name'");
    }
    const Json& name = (*params)["name"];
    if (!name.is_string()) {
      throw TypeMismatchError(std::string("name must be a string, got ") + type_name(name));
    }
    Json arguments = Json::object();
    auto a = params->find("arguments");
    if (a != params->end() && !a->is_null()) {
      // Copied without a type check: a list given to a server tool comes back as a tool failure
      // rather than an RPC error.
      arguments = *a;
    }
    const std::string& tool = name.get_ref<const std::string&>();
    // Tested before the server, whose own manifest does not hold this tool and would call it
    // unknown. Its arguments are ignored.
    if (hint_ && tool == DEMO_TOOL) {
      return text_result(*hint_, false);
    }
    Json result = server_.call(tool, arguments);
    return text_result(result["content"], result["isError"].get<bool>());
  }

  EdgeMCPServer server_;
  std::shared_ptr<const Json> hint_;
};

// The result is a view into s, so the caller's buffer must outlive it. For " {} \r\n", b is 1 and
// e is 2, giving the two characters "{}".
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return {};
  }
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms; a stray continuation byte
  // also ends in the final else.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) {
      // Below A0 the same character would fit in two bytes, so the form is overlong; 90 after F0
      // does the same for three.
      lo = 0xA0;
    } else if (c == 0xED) {
      hi = 0x9F;  // no surrogates
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) {
      lo = 0x90;
    } else if (c == 0xF4) {
      // Caps the value at U+10FFFF, the end of Unicode.
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  if (b(i + 1) < lo || b(i + 1) > hi) {
    return 0;
  }
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) {
      return 0;
    }
  }
  return n;
}

}  // namespace

Handler make_handler(EdgeView& edge, std::shared_ptr<const Json> counterparty_hint) {
  // Copies of the returned Handler share this one RpcHandler instead of copying the server and the
  // hint.
  auto h = std::make_shared<RpcHandler>(edge, std::move(counterparty_hint));
  return [h](const Json& request) { return (*h)(request); };
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = utf8_sequence(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Steps one byte, not a whole sequence, so a good character after the damage survives: E2 82
      // 41 becomes two U+FFFD and then A.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> handle_line(std::string_view line, const Handler& handler) {
  std::string_view text = trim(line);
  if (text.empty()) {
    return std::nullopt;
  }
  Json request;
  try {
    request = parse_json(replace_invalid_utf8(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!request.is_object()) {
    return std::nullopt;
  }
  auto id = request.find("id");
  // Only an id makes a request: a notification is answered by silence. Any
  // other id, 0 and "" included, is a real one.
  if (id == request.end() || id->is_null()) {
    return std::nullopt;
  }
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = *id;
  try {
    try {
      // The right side is evaluated first under C++17, so a handler that throws leaves no result
      // key and the answer never carries both result and error.
      answer["result"] = handler(request);
    } catch (...) {
      answer["error"] =
          Json{{"code", RPC_ERROR_CODE}, {"message", kind_and_text(error_report(std::current_exception()))}};
    }
    // Serialising stays inside the outer try, because it can fail as well and the peer still needs
    // an answer with its id.
    return dumps(answer);
  } catch (const std::exception&) {
    // Even the error answer could not be written (out of memory): a fixed one.
    return std::string("{\"jsonrpc\": \"2.0\", \"id\": ") + dumps(*id) +
           ", \"error\": {\"code\": -32601, \"message\": \"RuntimeError: internal error\"}}";
  }
}

void serve_lines(BoundedLineReader& input, const std::function<void(const std::string&)>& write_line,
                 const Handler& handler, const std::function<void(const std::string&)>& diagnostics) {
  std::string line;
  for (;;) {
    switch (input.next(line)) {
      case BoundedLineReader::Result::eof:
        return;
      case BoundedLineReader::Result::too_long:
        if (diagnostics) {
          diagnostics("request line longer than " + std::to_string(MAX_LINE_CHARS) + " characters skipped");
        }
        // A long line gets no answer, since its id is not known; a false from skip_line ends the
        // loop.
        if (!input.skip_line()) {
          return;
        }
        break;
      case BoundedLineReader::Result::line:
        if (auto answer = handle_line(line, handler)) {
          write_line(*answer);
        }
        break;
    }
  }
}

}  // namespace mcp
}  // namespace zeledge
