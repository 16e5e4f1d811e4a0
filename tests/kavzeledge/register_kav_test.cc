// The register-KAV client: the rows it reads from tool results, a real MCP
// peer (the official SDK over Streamable HTTP, in its JSON and event-stream
// modes) standing in for the register, and a raw fake for the replies the
// SDK never sends.
#include "kavzeledge/register_kav.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/http_mcp.h"
#include "kavzeledge/steward.h"
#include "support/fake_service.h"
#include "support/register_kav_peer.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using testsupport::TempDir;
using zeledge::Json;

const std::string ME = "urn:zeledge:member:acme";

// Each text becomes its own content item. The texts are JSON documents held as strings, as in a
// real tool result, so the client has to parse them a second time.
Json text_result(const std::vector<std::string>& texts) {
  Json content = Json::array();
  for (const std::string& t : texts) {
    content.push_back({{"type", "text"}, {"text", t}});
  }
  return {{"content", content}};
}

// A transport that answers every call with result and records the calls.
Transport answering(Json result, std::vector<std::pair<std::string, Json>>* calls = nullptr) {
  // The result is copied into the closure, but calls remains a pointer: the vector has to outlive
  // the client that owns this transport.
  return [result, calls](const std::string& tool, const Json& arguments) {
    if (calls != nullptr) {
      calls->emplace_back(tool, arguments);
    }
    return result;
  };
}

std::vector<std::string> ids_of(const std::vector<PendingIntent>& intents) {
  std::vector<std::string> ids;
  for (const PendingIntent& i : intents) {
    ids.push_back(i.intent_id);
  }
  return ids;
}

// A file that cannot be opened counts as 0 lines, and a last line without a newline still counts.
std::size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
  }
  return n;
}

// The empty member id is refused in the constructor, before any tool call could be made in its
// name.
TEST(RegisterKavClient, NeedsAMember) {
  try {
    RegisterKavClient(answering(Json::object()), "");
    ADD_FAILURE() << "no member";
  } catch (const RegisterKavError& e) {
    EXPECT_EQ(e.code(), MEMBER_ID_REQUIRED);
    EXPECT_STREQ(e.kind(), "RegisterKavError");
  }
}

TEST(RegisterKavClient, ReadsIntentRowsFromTheTextItems) {
  struct Case {
    const char* name;
    Json result;
    std::vector<std::string> ids;
  };
  const std::string row_a = R"({"intent_id": "a", "offer_ref": "o-a", "counterparty": "beta"})";
  // Rows are gathered across the text items in order, from either a bare list or an object's
  // "intents" list. Anything of another shape is skipped without an exception and without spoiling
  // its neighbours. A row counts only with a non-empty text intent_id: of the six entries under
  // "rows that are not intents", just "d" remains.
  const Case cases[] = {
      {"a list", text_result({"[" + row_a + "]"}), {"a"}},
      {"an object with intents", text_result({R"({"intents": [)" + row_a + "]}"}), {"a"}},
      {"several items in order",
       text_result({R"([{"intent_id": "b"}])", "not json", R"({"intents": [{"intent_id": "c"}]})"}),
       {"b", "c"}},
      {"an object without intents", text_result({R"({"rows": [{"intent_id": "a"}]})"}), {}},
      {"intents not a list", text_result({R"({"intents": {"intent_id": "a"}})"}), {}},
      {"rows that are not intents",
       text_result({R"([{"intent_id": ""}, {"intent_id": 5}, "a", [1], {"offer_ref": "o"}, {"intent_id": "d"}])"}),
       {"d"}},
      {"items of other types",
       Json::parse(R"({"content": [{"type": "image", "text": "[{\"intent_id\": \"x\"}]"},
                   {"type": "text", "text": 5}, {"type": "text", "text": "[{\"intent_id\": \"y\"}]"}, "text"]})"),
       {"y"}},
      {"no content", Json::object(), {}},
      {"content not a list", Json::parse(R"({"content": "[]"})"), {}},
      {"not an object", Json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(RegisterKavClient(answering(c.result), ME).pending_intents()), c.ids);
  }
}

// The deadline is computed as 24 hours after created_at, in UTC, and the register's own "deadline"
// field is not used. 09:30 at +02:00 is 07:30Z, so the first row is due at 07:30Z on the next day.
TEST(RegisterKavClient, TakesFieldsAsTextAndTheDeadlineFromTheCreation) {
  std::vector<std::pair<std::string, Json>> calls;
  RegisterKavClient client(answering(text_result({R"([{"intent_id": "a", "offer_ref": "o-a", "counterparty": "beta",
                                  "created_at": "2026-03-01T09:30:00+02:00", "deadline": "ignored", "state": "x"},
                                 {"intent_id": "b", "offer_ref": 12, "created_at": "whenever"}])"}),
                                     &calls),
                           ME);
  auto intents = client.pending_intents();
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0].offer_ref, "o-a");
  EXPECT_EQ(intents[0].counterparty, "beta");
  EXPECT_EQ(intents[0].deadline, "2026-03-02T07:30:00Z");
  // A number is turned into text, an absent field becomes an empty string, and an unreadable
  // created_at leaves the deadline empty. None of these drops the row.
  EXPECT_EQ(intents[1].offer_ref, "12");
  EXPECT_EQ(intents[1].counterparty, "");
  EXPECT_EQ(intents[1].deadline, "");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "my_pending_intents");
  EXPECT_EQ(calls[0].second, Json({{"member_id", ME}}));
}

TEST(RegisterKavClient, ReadsThePulse) {
  struct Case {
    Json result;
    Json pulse;
  };
  // The pulse is the first text item that parses to an object. In the first case "[1]" is a list
  // and "nope" is not JSON, so round 7 is taken and round 8 is not looked at. Without such an item
  // the answer is an empty object.
  const Case cases[] = {
      {text_result({"[1]", "nope", R"({"round": 7})", R"({"round": 8})"}), Json::parse(R"({"round": 7})")},
      {text_result({"[1]"}), Json::object()},
      {Json::object(), Json::object()},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, Json>> calls;
    EXPECT_EQ(RegisterKavClient(answering(c.result, &calls), ME).program_pulse(), c.pulse);
    EXPECT_EQ(calls.at(0).first, "program_pulse");
    EXPECT_EQ(calls.at(0).second, Json::object());
  }
}

TEST(RegisterKavClient, AToolMarkedAsErrorIsARefusal) {
  // The refused result carries a perfectly readable intent row, so a client that ignored "isError"
  // would return it as data. The last check sets the flag to false and gets that very row.
  Json refused = text_result({R"([{"intent_id": "a"}])"});
  refused["isError"] = true;
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one braced list.
  for (auto call : {+[](const RegisterKavClient& c) { c.pending_intents(); },
                    +[](const RegisterKavClient& c) { c.program_pulse(); }}) {
    try {
      call(RegisterKavClient(answering(refused), ME));
      ADD_FAILURE() << "taken as data";
    } catch (const RegisterKavError& e) {
      EXPECT_EQ(e.code(), REGISTER_KAV_TOOL_REFUSED);
    }
  }
  refused["isError"] = false;
  EXPECT_EQ(RegisterKavClient(answering(refused), ME).pending_intents().size(), 1u);
}

// Replies the SDK does not send on its own: a JSON-RPC error member and a
// tool result marked "isError", each in both reply modes.
TEST(RegisterKavClient, ReportsTheRawFakesRefusals) {
  testsupport::FakeService raw;
  RegisterKavClient client(http_mcp_transport(raw.url("/mcp")), ME);
  const char* error_reply = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"register closed"}})";
  const char* is_error_reply =
      R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"content":[{"type":"text","text":"member unknown"}]}})";
  for (const char* type : {"application/json", "text/event-stream"}) {
    SCOPED_TRACE(type);
    // Wraps the same reply for the mode under test. In an event stream the JSON sits on a data
    // line, and the empty line after it ends the event.
    auto body = [type](const char* reply) {
      return std::string(type) == "application/json" ? std::string(reply)
                                                     : std::string("event: message\ndata: ") + reply + "\n\n";
    };
    raw.answer(200, body(error_reply), type);
    try {
      client.pending_intents();
      ADD_FAILURE() << "error member taken";
    } catch (const ServiceConnectionError& e) {
      // An error member is reported by the transport, so it arrives as ServiceConnectionError with
      // the tool's name and the error object written out again, now with a space after each colon
      // and comma.
      EXPECT_EQ(std::string(e.what()),
                R"(foundry refused my_pending_intents: {"code": -32000, "message": "register closed"})");
    }
    // Here the JSON-RPC exchange itself succeeds and the tool reports the failure, so the
    // exception is the client's RegisterKavError. Callers have to expect both types.
    raw.answer(200, body(is_error_reply), type);
    try {
      client.pending_intents();
      ADD_FAILURE() << "isError taken";
    } catch (const RegisterKavError& e) {
      EXPECT_EQ(e.code(), REGISTER_KAV_TOOL_REFUSED);
    }
  }
}

// The parameter is the reply mode handed to the peer, so one test body covers both ways of
// answering.
class RegisterKavPeerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RegisterKavPeerTest, PendingIntentsBecomeOneNoticeEachOnceAcrossRestarts) {
  TempDir dir;
  testsupport::RegisterKavPeer peer(GetParam(), dir.file("register.json"));
  ASSERT_FALSE(peer.url().empty());
  std::string state = dir.file("steward-state.jsonl");
  std::string notices = dir.file("steward-notices.jsonl");
  // The register's holdings, keyed by member. The row under the other member must not show up in
  // the results, which shows that the member_id argument takes effect.
  Json held = {{ME,
                {{{"intent_id", "i-1"},
                  {"offer_ref", "o-1"},
                  {"counterparty", "urn:zeledge:member:beta"},
                  {"created_at", "2026-03-01T09:30:00Z"}},
                 {{"intent_id", "i-2"}, {"offer_ref", "o-2"}, {"created_at", "2026-03-01T10:00:00+01:00"}}}},
               {"urn:zeledge:member:beta", {{{"intent_id", "not-mine"}}}}};
  peer.hold(held);

  {
    RegisterKavClient client(http_mcp_transport(peer.url()), ME);
    auto intents = client.pending_intents();
    ASSERT_EQ(ids_of(intents), (std::vector<std::string>{"i-1", "i-2"}));
    EXPECT_EQ(intents[0].deadline, "2026-03-02T09:30:00Z");
    // 10:00 at +01:00 is 09:00Z, and one day later gives this deadline.
    EXPECT_EQ(intents[1].deadline, "2026-03-02T09:00:00Z");
    EXPECT_EQ(intents[0].counterparty, "urn:zeledge:member:beta");

    Steward steward(state, {file_sink(notices)});
    EXPECT_EQ(steward.notify_pending(intents).size(), 2u);
    // The register still returns both intents; it is the steward that recognises them and raises
    // nothing.
    EXPECT_TRUE(steward.notify_pending(client.pending_intents()).empty());
    EXPECT_EQ(client.program_pulse(), Json::parse(R"({"round": 7, "open_booths": 3})"));
  }

  // A restart: a new client and steward on the same state file; the
  // register now also holds a third intent.
  held[ME].push_back({{"intent_id", "i-3"}, {"offer_ref", "o-3"}, {"created_at", "2026-03-03"}});
  peer.hold(held);
  RegisterKavClient client(http_mcp_transport(peer.url()), ME);
  Steward restarted(state, {file_sink(notices)});
  auto raised = restarted.notify_pending(client.pending_intents());
  // All three intents come back from the register, but the two already recorded in the state file
  // are passed over, although this steward object has not seen them itself.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].intent_id, "i-3");
  // A bare date is read as midnight UTC, so 2026-03-03 is due at the start of 2026-03-04.
  EXPECT_EQ(raised[0].deadline, "2026-03-04T00:00:00Z");
  // Two notices before the restart and one after it. Both files are appended to, so the restart
  // keeps the earlier lines.
  EXPECT_EQ(lines_in(notices), 3u);
  EXPECT_EQ(lines_in(state), 3u);

  // Every request was one tools/call with id 1, no session, no credentials.
  auto requests = peer.requests();
  // Three pending-intent calls, two before the restart and one after, plus one pulse. The list is
  // fetched before the unknown tool is called below, so that call is not in it.
  ASSERT_EQ(requests.size(), 4u);
  for (const nlohmann::json& r : requests) {
    Json body = Json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["id"], 1);
    EXPECT_EQ(body["method"], "tools/call");
    EXPECT_FALSE(r["headers"].contains("authorization"));
    EXPECT_FALSE(r["headers"].contains("mcp-session-id"));
    EXPECT_EQ(r["headers"]["accept"], "application/json, text/event-stream");
  }

  // A tool the peer does not have: the SDK answers with "isError".
  Transport transport = http_mcp_transport(peer.url());
  Json unknown = transport("no_such_tool", Json::object());
  // The bare transport hands a result marked "isError" back as data; turning it into an exception
  // is the job of RegisterKavClient.
  EXPECT_EQ(unknown["isError"], true);
}

INSTANTIATE_TEST_SUITE_P(BothReplyModes, RegisterKavPeerTest, ::testing::Values("json", "sse"));

}  // namespace
}  // namespace kavzeledge
