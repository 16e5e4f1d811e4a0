// The MCP-over-HTTP transport against a raw fake service on 127.0.0.1: what
// each call sends, how replies (JSON and event streams) are read, and the
// token file's rules.
#include "kavzeledge/http_mcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "platform/http.h"
#include "support/fake_service.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using testsupport::FakeService;
using zeledge::Json;

// Writes the same file name in the directory each time, so a second call replaces the token of the
// first. The mode is set with chmod rather than at creation, which keeps the process umask from
// changing the bits under test.
std::string write_token(const testsupport::TempDir& dir, const std::string& text, mode_t mode) {
  std::string path = dir.file("token");
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode changes.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// Turns the outcome of a call into a string that one EXPECT_EQ can compare. Only
// ServiceConnectionError is caught; another exception leaves the helper and fails the calling
// test, so a wrong error type can't pass for a code.
template <typename F>
std::string connection_code(F&& f) {
  try {
    f();
  } catch (const ServiceConnectionError& e) {
    EXPECT_STREQ(e.kind(), "ConnectionError");
    return e.code();
  }
  return "no error";
}

// The id stays 1 across three calls on one transport, so it is a constant and not a counter. The
// header checks against std::nullopt mean the header is absent, not merely empty.
TEST(HttpMcpTransport, EveryCallIsOneToolsCallWithIdOneAndNoSession) {
  FakeService service;
  service.answer(200, R"({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", "text": "[]"}]}})");
  Transport transport = http_mcp_transport(service.url("/mcp"));
  for (int i = 0; i < 3; ++i) {
    Json result = transport("my_pending_intents", Json{{"member_id", "m-" + std::to_string(i)}});
    EXPECT_EQ(result, Json::parse(R"({"content": [{"type": "text", "text": "[]"}]})"));
  }
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/mcp");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[i].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(seen[i].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[i].header("Mcp-Session-Id"), std::nullopt);
    // Both sides are parsed first, so key order and spacing don't matter. The raw string is cut
    // inside the member_id value to insert the index: for i = 2 the expected argument is "m-2".
    EXPECT_EQ(Json::parse(seen[i].body),
              Json::parse(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name":
                 "my_pending_intents", "arguments": {"member_id": "m-)" +
                          std::to_string(i) + R"("}}})"));
  }
}

TEST(HttpMcpTransport, ReadsTheReplyOfEachShape) {
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    const char* body;
    const char* result;  // nullptr: the call fails
    const char* code;    // of the ServiceConnectionError, or "" for an invalid value
    const char* text;    // the error's text, when it is fixed
  };
  // The rows fix an order of checks. Status comes first: the 500 row carries a well-formed result
  // and still fails. Content type then picks the reader, so event-stream text labelled
  // application/json is invalid. An error member is written out again in the message, which is why
  // {"code":-32601} comes back with a blank after the colon.
  const Case cases[] = {
      {"result", 200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", R"({"content":[]})",
       "", ""},
      {"no result is an empty map", 200, "application/json", R"({"jsonrpc":"2.0","id":1})", "{}", "", ""},
      {"the tool's refusal is a result", 200, "application/json",
       R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"content":[{"type":"text","text":"no"}]}})",
       R"({"isError":true,"content":[{"type":"text","text":"no"}]})", "", ""},
      {"error member", 200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})", nullptr,
       FOUNDRY_REFUSED, R"(foundry refused probe: {"code": -32601})"},
      {"event stream", 200, "text/event-stream; charset=utf-8",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":1}}\n\n", R"({"ok":1})", "", ""},
      {"event stream error", 200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":\"gone\"}\n\n",
       nullptr, FOUNDRY_REFUSED, R"(foundry refused probe: "gone")"},
      {"not JSON", 200, "application/json", "<html>", nullptr, "", ""},
      {"an event stream sent as JSON", 200, "application/json", "data: {}\n\n", nullptr, "", ""},
      {"not an object", 200, "application/json", "[1]", nullptr, "", ""},
      {"server error", 500, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})", nullptr, MCP_HTTP_STATUS,
       "MCP service answered probe with HTTP 500"},
      {"not found", 404, "text/plain", "no", nullptr, MCP_HTTP_STATUS, "MCP service answered probe with HTTP 404"},
      {"redirect", 302, "text/plain", "", nullptr, MCP_HTTP_STATUS, "MCP service answered probe with HTTP 302"},
  };
  // One service and one transport serve all rows, so the table also shows that a failed call
  // leaves nothing behind that spoils the next one.
  FakeService service;
  Transport transport = http_mcp_transport(service.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer(c.status, c.body, c.content_type);
    if (c.result != nullptr) {
      EXPECT_EQ(transport("probe", Json::object()), Json::parse(c.result));
      continue;
    }
    try {
      transport("probe", Json::object());
      // ADD_FAILURE records the failure and goes on, so the remaining rows still run; FAIL would
      // leave the test here.
      ADD_FAILURE() << "no failure";
    } catch (const ServiceConnectionError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const zeledge::InvalidValueError& e) {
      // An invalid value is right only for rows with an empty code. A row that names a code, such
      // as FOUNDRY_REFUSED, fails here if the reply was judged malformed instead.
      EXPECT_STREQ(c.code, "") << e.what();
    }
  }
}

TEST(HttpMcpTransport, FindsTheReplyInAnEventStream) {
  struct Case {
    const char* name;
    const char* body;
    const char* reply;  // nullptr: no reply found
  };
  // A reply is a message whose id is the number 1 and which has a result or an error but no
  // method. A blank line ends an event: {"id":1, followed by a blank line is parsed alone, fails
  // and is skipped, so the next event supplies 7. Without the blank line, two data lines are
  // joined and parsed as one text.
  const Case cases[] = {
      {"one event", "event: message\ndata: {\"id\":1,\"result\":{}}\n\n", R"({"id":1,"result":{}})"},
      {"CRLF line ends", "event: message\r\ndata: {\"id\":1,\"result\":{\"a\":2}}\r\n\r\n",
       R"({"id":1,"result":{"a":2}})"},
      {"CR line ends", "data: {\"id\":1,\"result\":3}\r\r", R"({"id":1,"result":3})"},
      {"data lines joined with a line feed", "data: {\"id\":1,\ndata: \"result\":\"x\"}\n\n",
       R"({"id":1,"result":"x"})"},
      {"notifications and comments first",
       ": keep-alive\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "data: {\"id\":1,\"result\":\"late\"}\n\n",
       R"({"id":1,"result":"late"})"},
      {"a request of the server is not the reply",
       "data: {\"id\":1,\"method\":\"sampling/createMessage\"}\n\ndata: {\"id\":1,\"error\":{}}\n\n",
       R"({"id":1,"error":{}})"},
      {"another id is not the reply", "data: {\"id\":2,\"result\":1}\n\ndata: {\"id\":1,\"result\":2}\n\n",
       R"({"id":1,"result":2})"},
      {"a text id is not the reply", "data: {\"id\":\"1\",\"result\":1}\n\n", nullptr},
      {"no blank line after the last event", "data: {\"id\":1,\"result\":5}", R"({"id":1,"result":5})"},
      {"an event of another type", "event: endpoint\ndata: {\"id\":1,\"result\":1}\n\n", nullptr},
      {"data without a blank after the colon", "data:{\"id\":1,\"result\":6}\n\n", R"({"id":1,"result":6})"},
      {"unparsable data is skipped", "data: {\"id\":1,\n\ndata: {\"id\":1,\"result\":7}\n\n", R"({"id":1,"result":7})"},
      {"empty stream", "", nullptr},
      {"only notifications", "data: {\"method\":\"x\"}\n\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply != nullptr) {
      EXPECT_EQ(event_stream_reply(c.body), Json::parse(c.reply));
    } else {
      // A stream without a reply is an invalid value, not an empty result, so a caller can't
      // mistake it for a tool that returned nothing.
      EXPECT_THROW(event_stream_reply(c.body), zeledge::InvalidValueError);
    }
  }
}

TEST(HttpMcpTransport, SendsTheTokenFileTrimmedOnlyWhenItIsPrivate) {
  testsupport::TempDir dir;
  FakeService service;
  service.answer(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // Each mode gives group or others at least one bit. 0610 and 0601 grant execute alone and are
  // still refused, so the rule is stricter than "not readable by others". The trace prints the
  // mode in decimal: 0640 shows as 416.
  for (mode_t mode : {0640, 0604, 0660, 0644, 0610, 0601}) {
    SCOPED_TRACE(mode);
    std::string path = write_token(dir, "secret\n", mode);
    EXPECT_EQ(connection_code([&] { http_mcp_transport(service.url(), {15.0, path}); }), FOUNDRY_TOKEN_FILE_NOT_0600);
  }
  // The refusal comes when the transport is built, before a request could carry the token.
  EXPECT_TRUE(service.requests().empty());

  // These modes leave group and others with nothing; the owner's bits are free, so 0400 and 0700
  // pass as well as 0600.
  for (mode_t mode : {0600, 0400, 0700}) {
    std::string path = write_token(dir, "  s3cr3t-token\n", mode);
    Transport transport = http_mcp_transport(service.url(), {15.0, path});
    // The file is read once: a later change is not seen.
    ::chmod(path.c_str(), 0600);
    // The owner needs write permission here, which 0400 lacks. Without the chmod above, the stream
    // could fail to open in silence, the old token would stay in the file, and the check below
    // would prove nothing.
    std::ofstream(path) << "changed";
    transport("probe", Json::object());
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer s3cr3t-token");
  }

  // A missing file surfaces as the system's own error and not as a ServiceConnectionError, so
  // connection_code would not catch it.
  EXPECT_THROW(http_mcp_transport(service.url(), {15.0, dir.file("missing")}), std::system_error);
}

TEST(HttpMcpTransport, ATokenTravelsOnlyOverTlsOrToThisMachine) {
  testsupport::TempDir dir;
  std::string path = write_token(dir, "secret", 0600);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://foundry.example/mcp", true},
      {"http://127.0.0.1:9/mcp", true},
      {"http://localhost:9/mcp", true},
      {"http://[::1]:9/mcp", true},
      {"http://foundry.example/mcp", false},
      {"http://localhost.example/mcp", false},
      {"http://localhost@foundry.example/mcp", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Only construction is tested. No call is made, so nothing has to listen at these addresses.
    std::string code = connection_code([&] { http_mcp_transport(c.url, {15.0, path}); });
    EXPECT_EQ(code, c.allowed ? "no error" : FOUNDRY_TOKEN_REQUIRES_TLS);
  }
  // Without a token any address is the caller's to choose.
  EXPECT_EQ(connection_code([] { http_mcp_transport("http://foundry.example/mcp"); }), "no error");
}

TEST(HttpMcpTransport, NetworkFailuresPassAsTheyOccur) {
  testsupport::RawSocket silent(true);
  // Built outside the try block, because construction must succeed even though the peer won't
  // answer. The short time-out keeps the wait brief.
  Transport slow = http_mcp_transport("http://127.0.0.1:" + std::to_string(silent.port) + "/mcp", {0.3, ""});
  try {
    slow("probe", Json::object());
    ADD_FAILURE() << "no time-out";
  } catch (const platform::http::HttpError& e) {
    // Transport failures keep their own type, HttpError, and its reason; they are not rewrapped as
    // ServiceConnectionError.
    EXPECT_EQ(e.reason(), platform::http::HttpError::Reason::kTimeout);
  }
  testsupport::RawSocket closed(false);
  Transport refused = http_mcp_transport("http://127.0.0.1:" + std::to_string(closed.port) + "/mcp");
  EXPECT_THROW(refused("probe", Json::object()), platform::http::HttpError);
  // A time-out of zero is rejected at construction, so it can't come to mean "wait for ever" or
  // "fail at once" in a later call.
  EXPECT_THROW(http_mcp_transport("http://127.0.0.1:1/", {0.0, ""}), std::invalid_argument);
}

}  // namespace
}  // namespace kavzeledge
