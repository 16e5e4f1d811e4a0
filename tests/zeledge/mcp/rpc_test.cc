// The JSON-RPC handler and line loop over a real testbed edge: silence rules,
// errors, ids, the text item of tool answers, and the bounded line reader.
#include "zeledge/mcp/rpc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/server.h"

namespace zeledge::mcp {
namespace {

class RpcTest : public ::testing::Test {
 protected:
  // The edge is built once for the suite and shared by its tests, so a test that changed it would
  // affect the others. release hands ownership to the raw static pointer, which the teardown below
  // must delete.
  static void SetUpTestSuite() { demo_ = make_demo_edge().release(); }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  // An ASSERT cannot be used in a function that returns a value. Silence is therefore recorded as
  // a failure and a null value returned, which avoids reading an empty optional.
  static Json answer(const Handler& h, const std::string& line) {
    auto out = handle_line(line, h);
    EXPECT_TRUE(out.has_value()) << line;
    return out ? parse_json(*out) : Json();
  }
  static DemoEdge* demo_;
};
DemoEdge* RpcTest::demo_ = nullptr;

TEST_F(RpcTest, LinesThatAreNotRequestsGetSilence) {
  Handler h = make_handler(*demo_->edge);
  // An answer needs a JSON object with an id that is not null. The list covers blank lines, text
  // that does not parse, valid JSON of other types, an object without an id, a notification, a
  // null id and an object cut short.
  for (const std::string& line :
       std::vector<std::string>{"", "   ", "{}", "not json", "42", "[1, 2]", "\"text\"", "null",
                                R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
                                R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", "{\"id\": 1"}) {
    EXPECT_FALSE(handle_line(line, h).has_value()) << line;
  }
}

TEST_F(RpcTest, EveryIdIsAnsweredAsGivenZeroIncluded) {
  Handler h = make_handler(*demo_->edge);
  // Zero and the empty string are here because a test for a "truthy" id would drop them; only an
  // absent or null id means silence.
  for (const Json& id : {Json(0), Json(7), Json("abc"), Json("")}) {
    Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}};
    Json a = answer(h, dumps(request));
    EXPECT_EQ(a["id"], id);
    EXPECT_EQ(a["jsonrpc"], "2.0");
    EXPECT_EQ(a["result"], Json::object());
  }
  // The answer line is compact with ", " and ": " and plain ASCII.
  auto line = handle_line(R"(  {"jsonrpc":"2.0","id":0,"method":"ping"}  )", h);
  ASSERT_TRUE(line);
  // Comparing text pins the order of the members and the spacing. The blanks around the request
  // are accepted.
  EXPECT_EQ(*line, R"({"jsonrpc": "2.0", "id": 0, "result": {}})");
}

TEST_F(RpcTest, InitializeEchoesTheVersionAsked) {
  Handler h = make_handler(*demo_->edge);
  struct Case {
    std::string params;
    Json version;
  };
  // The params text is spliced into the request, so the first case has no params member at all and
  // the second an empty one; both get the default version. A version that is asked for comes back
  // unchecked, as the 2099 case shows.
  for (const auto& c : std::vector<Case>{{"", "2025-06-18"},
                                         {R"(, "params": {})", "2025-06-18"},
                                         {R"(, "params": {"protocolVersion": "2024-11-05"})", "2024-11-05"},
                                         {R"(, "params": {"protocolVersion": "2099-01-01"})", "2099-01-01"}}) {
    // The literal leaves its object open; params brings its own leading comma and the closing
    // brace is added last.
    Json a = answer(h, R"({"jsonrpc": "2.0", "id": 1, "method": "initialize")" + c.params + "}");
    EXPECT_EQ(a["result"]["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(a["result"]["capabilities"], Json::parse(R"({"tools": {}})"));
    EXPECT_EQ(a["result"]["serverInfo"], Json::parse(R"({"name": "zeledge", "version": "0.2.0"})"));
  }
}

TEST_F(RpcTest, FailuresAnswerWithTheOneErrorCodeAndTheLoopGoesOn) {
  Handler h = make_handler(*demo_->edge);
  struct Case {
    std::string line;
    std::string message;
  };
  // A method that is a number or absent is reported like an unknown one, with absent shown as
  // None. The last two reach tools/call and fail on its params: a missing name, and a list where
  // an object belongs. The requests carry no jsonrpc member and are answered all the same.
  for (const auto& c : std::vector<Case>{
           {R"({"id": 1, "method": "resources/list"})",
            "MethodNotSupportedError: method not supported: resources/list"},
           {R"({"id": 2, "method": 5})", "MethodNotSupportedError: method not supported: 5"},
           {R"({"id": 3})", "MethodNotSupportedError: method not supported: None"},
           {R"({"id": 4, "method": "tools/call", "params": {}})", "KeyError: 'name'"},
           {R"({"id": 5, "method": "tools/call", "params": []})", "TypeError: params must be an object, got list"},
       }) {
    Json a = answer(h, c.line);
    ASSERT_TRUE(a.contains("error")) << c.line;
    EXPECT_FALSE(a.contains("result"));
    // The code is the same for each failure, also for bad params, so a client can tell the causes
    // apart only by the message.
    EXPECT_EQ(a["error"]["code"], -32601);
    EXPECT_EQ(a["error"]["message"], c.message);
  }
}

TEST_F(RpcTest, ToolsListHasTheDemoToolOnlyWithAHint) {
  Handler plain = make_handler(*demo_->edge);
  // Passing the counterparty's records is what makes the extra tool appear; the handler above is
  // built without them.
  Handler hinted = make_handler(*demo_->edge, demo_->counterparty_records);
  const std::string list = R"({"id": 1, "method": "tools/list"})";
  Json tools = answer(plain, list)["result"]["tools"];
  ASSERT_EQ(tools.size(), 5u);
  // The handler must pass on the server's own manifest unchanged when there is no hint.
  EXPECT_EQ(tools, EdgeMCPServer(*demo_->edge).tool_manifest());
  Json six = answer(hinted, list)["result"]["tools"];
  ASSERT_EQ(six.size(), 6u);
  // The extra tool comes last, so the five regular ones keep their positions.
  EXPECT_EQ(six[5]["name"], DEMO_TOOL);
  EXPECT_EQ(six[5]["inputSchema"], Json::parse(R"({"type": "object", "properties": {}})"));

  const std::string call = R"({"id": 2, "method": "tools/call", "params": {"name": "demo_counterparty_records"}})";
  Json refused = answer(plain, call)["result"];
  // An unknown tool name is a normal result with isError set, not a JSON-RPC error. A missing
  // name, in the test before, is an error.
  EXPECT_TRUE(refused["isError"].get<bool>());
  // The text item is itself JSON, so even a plain message arrives as a quoted string and must be
  // parsed before it is compared.
  EXPECT_EQ(parse_json(refused["content"][0]["text"].get<std::string>()), "unknown tool: demo_counterparty_records");
  Json given = answer(hinted, call)["result"];
  EXPECT_FALSE(given["isError"].get<bool>());
  EXPECT_EQ(parse_json(given["content"][0]["text"].get<std::string>()), *demo_->counterparty_records);
}

TEST_F(RpcTest, ToolAnswersTravelAsOneIndentedAsciiTextItem) {
  Handler h = make_handler(*demo_->edge);
  EdgeMCPServer direct(*demo_->edge);
  // Null arguments must act like none: the answer is compared below with a direct call that passes
  // no arguments.
  Json a = answer(h, R"({"id": 1, "method": "tools/call", "params": {"name": "edge_status", "arguments": null}})");
  const Json& content = a["result"]["content"];
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["type"], "text");
  const std::string text = content[0]["text"].get<std::string>();
  EXPECT_EQ(parse_json(text), direct.call("edge_status")["content"]);
  // The parsed comparison above ignores layout, so the two-space indentation is checked on the raw
  // text.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_FALSE(a["result"]["isError"].get<bool>());

  // Records carry an em dash nowhere, but the review text does: it must
  // arrive escaped, and the tool error as a JSON string.
  Json review = answer(h, R"({"id": 2, "method": "tools/call", "params": {"name": "edge_review", "arguments":
      {"relation_ref": "nope", "counterparty_records": []}}})");
  EXPECT_TRUE(review["result"]["isError"].get<bool>());
  const std::string error_text = review["result"]["content"][0]["text"].get<std::string>();
  EXPECT_EQ(parse_json(error_text), "NotFoundError: no records under relation 'nope' on this edge");
  EXPECT_EQ(error_text.front(), '"');

  Json relations = direct.call("edge_relations")["content"];
  // The relation is taken from the edge's own list, so the review finds records and succeeds,
  // unlike the "nope" call above.
  Json args = {{"relation_ref", relations[0]["relation_ref"]}, {"counterparty_records", *demo_->counterparty_records}};
  Json request = {{"id", 3}, {"method", "tools/call"}, {"params", {{"name", "edge_review"}, {"arguments", args}}}};
  std::string line = *handle_line(dumps(request), h);
  // The check runs on the raw line because parsing would turn the escapes back into characters.
  for (unsigned char c : line) {
    EXPECT_LT(c, 0x80);
  }
  // Two parses are needed: one for the answer line, and one for the JSON text carried inside its
  // content item.
  Json shown = parse_json(parse_json(line)["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(shown, direct.call("edge_review", args)["content"]);
  EXPECT_EQ(shown["disagreements"][0]["status"], "SHORTFALL");
}

TEST_F(RpcTest, BadBytesAreReplacedNotFatal) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string R = "\xef\xbf\xbd";
  // The number of replacements matters. A lone lead byte gives one. In the surrogate case ED
  // cannot be followed by A0, so each of the three bytes is replaced by itself. C0 can begin no
  // valid sequence, so C0 AF gives two. Valid two-byte and four-byte characters pass through
  // unchanged.
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"caf\xc3\xa9", "caf\xc3\xa9"},
                                         {"a\xffz", "a" + R + "z"},
                                         {"\xc3", R},
                                         {"\xed\xa0\x80", R + R + R},  // a surrogate is not UTF-8
                                         {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
                                         {"\xc0\xaf", R + R}}) {
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out);
  }
  Handler h = make_handler(*demo_->edge);
  // The bad byte sits inside a string. Left as it is, the line would not parse as JSON and the
  // request would go unanswered.
  Json a = answer(h, "{\"id\": 9, \"method\": \"ping\", \"note\": \"\xff\"}");
  EXPECT_EQ(a["id"], 9);
}

// A reader over a fixed text handed out in small pieces, as a socket would.
BoundedLineReader reader_over(std::shared_ptr<std::string> text, std::size_t piece, std::int64_t cap) {
  // The position is shared because the lambda lives on in the reader after this function returns;
  // a reference to a local would dangle. The text is held by shared pointer for the same reason.
  auto at = std::make_shared<std::size_t>(0);
  return BoundedLineReader(
      [text, at, piece](char* buf, std::size_t n) -> long {
        // Limited by the buffer, the piece size and what is left. Once the text is used up this is
        // 0, which the reader takes as the end of input.
        std::size_t k = std::min({n, piece, text->size() - *at});
        text->copy(buf, k, *at);
        *at += k;
        return static_cast<long>(k);
      },
      cap);
}

TEST(BoundedLineReaderTest, SplitsLinesAcrossPiecesAndCapsThem) {
  // With pieces of one and three bytes, lines are put together from several reads; with 65536 the
  // whole text arrives at once, so the reader must keep what follows the first line for later
  // calls.
  for (std::size_t piece : {1u, 3u, 65536u}) {
    // Covers an empty line, a line of 20 characters against the cap of 10, and a last line without
    // a line feed, which still counts as a line.
    auto text = std::make_shared<std::string>("ab\n\ncdef\n" + std::string(20, 'x') + "\nlast");
    BoundedLineReader r = reader_over(text, piece, 10);
    std::string line;
    using R = BoundedLineReader::Result;
    ASSERT_EQ(r.next(line), R::line);
    EXPECT_EQ(line, "ab");
    ASSERT_EQ(r.next(line), R::line);
    EXPECT_EQ(line, "");
    ASSERT_EQ(r.next(line), R::line);
    EXPECT_EQ(line, "cdef");
    ASSERT_EQ(r.next(line), R::too_long) << piece;
    // After too_long the rest of the line is still to be passed over. skip_line does that, so that
    // the next call starts at "last" and not among the remaining x characters.
    ASSERT_TRUE(r.skip_line());
    ASSERT_EQ(r.next(line), R::line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(r.next(line), R::eof);
  }
}

TEST(BoundedLineReaderTest, TheCapCountsCharactersAndTheLineBreak) {
  using R = BoundedLineReader::Result;
  struct Case {
    std::string text;
    R result;
  };
  // Cap 4: three characters and the line feed fit, four do not.
  for (const auto& c : std::vector<Case>{{"abc\n", R::line},
                                         {"abcd\n", R::too_long},
                                         {"\xc3\xa9\xc3\xa9\xc3\xa9\n", R::line},  // 3 characters, 6 bytes
                                         {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n", R::too_long},
                                         {std::string(17, '\x80') + "\n", R::too_long}}) {  // bytes are capped too
    // The last case holds continuation bytes alone, which a count of lead bytes would see as no
    // characters at all. Its 17 bytes are one more than four characters of four bytes each, the
    // longest form in UTF-8.
    auto text = std::make_shared<std::string>(c.text);
    BoundedLineReader r = reader_over(text, 2, 4);
    std::string line;
    EXPECT_EQ(r.next(line), c.result) << c.text;
  }
}

TEST(ServeLinesTest, AnOverLongLineIsSkippedAndTheNextOneAnswered) {
  // The first request is valid but 77 characters long with its leading blanks, over the cap of 40.
  // The second has 27 and fits.
  auto text = std::make_shared<std::string>(std::string(50, ' ') + R"({"id": 1, "method": "ping"})" + "\n" +
                                            R"({"id": 2, "method": "ping"})" + "\n");
  BoundedLineReader r = reader_over(text, 7, 40);
  std::vector<std::string> out;
  std::vector<std::string> notes;
  // The handler ignores the request and returns an empty result, so the id checked below must have
  // been added by the line loop.
  Handler h = [](const Json&) { return Json::object(); };
  serve_lines(
      r, [&](const std::string& l) { out.push_back(l); }, h, [&](const std::string& n) { notes.push_back(n); });
  // The long line gets no answer, not even an error: its id was not read, so there is nothing to
  // reply to.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_json(out[0])["id"], 2);
  // The skipped line is reported once through the separate note callback, which keeps it out of
  // the answer stream.
  EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
}  // namespace zeledge::mcp
