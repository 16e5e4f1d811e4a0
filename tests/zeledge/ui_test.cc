// The local edge page: what it renders from the tool surface, how it escapes,
// the review form's paths, the Host check, and the real HTTP server with its
// body cap and request log.
#include "zeledge/ui_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/raw_client.h"
#include "zeledge/mcp/book_view.h"
#include "zeledge/mcp/demo_edge.h"
#include "zeledge/testbed_network.h"

namespace zeledge::ui {
namespace {

namespace fs = std::filesystem;
using platform::http::ServerRequest;

// Compares raw bytes: entities are not decoded, and characters outside ASCII have to be given as
// their UTF-8 bytes.
bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

// One demo edge serves the whole suite. The tests only read from it, and a test that added records
// would upset the exact counts (seven records, one relation) that others expect.
class UiTest : public ::testing::Test {
 protected:
  // The static raw pointer takes over ownership from the unique_ptr, and TearDownTestSuite gives
  // it back by deleting it.
  static void SetUpTestSuite() { demo_ = mcp::make_demo_edge().release(); }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  // Builds a request for calling the handler directly, with no socket. The default Host is a local
  // one, so a test meets the Host check only when it passes another value.
  static ServerRequest request(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& host = "127.0.0.1:8377") {
    ServerRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.headers.emplace_back("Host", host);
    return r;
  }
  static std::string form(const std::string& relation_ref, const std::string& records) {
    // Encodes each byte outside letters, digits, '-', '_' and '.', so an '&' or '=' inside the
    // JSON cannot split the form field. A space becomes %20, not '+', which triples its size.
    auto enc = [](const std::string& s) {
      std::string out;
      // std::isalnum is defined only for unsigned char values and EOF. A plain char could be
      // negative for UTF-8 bytes.
      for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
          out.push_back(static_cast<char>(c));
        } else {
          // Room for a percent sign, two hex digits and the terminating zero: '[' is 0x5B and
          // becomes "%5B".
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          out += buf;
        }
      }
      return out;
    };
    return "relation_ref=" + enc(relation_ref) + "&counterparty_records=" + enc(records);
  }
  static std::string relation_ref() {
    // Asks the tool surface for the reference instead of fixing it in the test. It takes the first
    // row, which is enough because the demo edge has one relation.
    return mcp::EdgeMCPServer(*demo_->edge).call("edge_relations")["content"][0]["relation_ref"].get<std::string>();
  }
  static mcp::DemoEdge* demo_;
};
mcp::DemoEdge* UiTest::demo_ = nullptr;

TEST_F(UiTest, ThePageShowsWhatTheToolSurfaceShows) {
  mcp::EdgeMCPServer tools(*demo_->edge);
  PageState state;
  // The state only borrows this pointer, so the demo edge must outlive every render that uses it.
  state.demo_records = demo_->counterparty_records.get();
  std::string page = render_page(tools, state);
  EXPECT_TRUE(has(page, "<title>ZELedgeX \xe2\x80\x94 urn:zeledge:member:co01</title>"));
  EXPECT_TRUE(has(page, "<b>7</b><span>records in the book</span>"));
  EXPECT_TRUE(has(page, "<b>1</b><span>relations</span>"));
  EXPECT_TRUE(has(page, "sealed periods \xc2\xb7 2026-07"));
  EXPECT_TRUE(has(page, "chain verifies"));
  EXPECT_FALSE(has(page, "CHAIN BROKEN"));
  const std::string ref = relation_ref();
  // The table shortens the reference to 16 characters for reading, while the form option below
  // carries it in full, since that value is posted back to find the relation.
  EXPECT_TRUE(has(page, "<code>" + ref.substr(0, 16) + "\xe2\x80\xa6</code>"));
  EXPECT_TRUE(has(page, "<td>urn:zeledge:member:co02</td>"));
  EXPECT_TRUE(has(page, "<option value=\"" + ref + "\">HS-2026-001 \xc2\xb7 urn:zeledge:member:co02</option>"));
  EXPECT_TRUE(has(page, "<span class=\"pill\">own_doc_ref</span>"));
  EXPECT_TRUE(has(page, "demo mode: the counterparty's records are pre-filled below"));
  // The withheld figures never reach the page; only the pre-filled records
  // (the other side's, handed over for the demo) carry any.
  ASSERT_TRUE(has(dumps(demo_->edge->records()), "12500.00"));
  // Rendered without the page state on purpose: the pre-filled records would bring amounts of
  // their own onto the page.
  EXPECT_FALSE(has(render_page(tools), "12500.00"));
  EXPECT_FALSE(has(page, "<script"));
  // With no device key in the state the page has no device line. Once a 64-character key is set
  // below, its first 16 characters are shown.
  EXPECT_FALSE(has(page, "device "));
  EXPECT_TRUE(has(page, "documents never leave \xc2\xb7 volume never leaves \xc2\xb7 only agreement does"));

  state.device_public_hex = std::string(64, 'a');
  EXPECT_TRUE(has(render_page(tools, state), "device aaaaaaaaaaaaaaaa\xe2\x80\xa6 (public half)"));
}

TEST_F(UiTest, EveryValueIsEscaped) {
  mcp::EdgeMCPServer tools(*demo_->edge);
  // The record tries to close the textarea that holds the pre-filled JSON, which would turn the
  // rest of it into live markup.
  Json hostile = Json::array({Json{{"note", "</textarea><script>alert(1)</script>"}}});
  PageState state;
  state.demo_records = &hostile;
  state.review_error = "<img src=x onerror=alert(2)> & 'quoted' \"double\"";
  // The key is shortened as well as escaped, so markup near its start is what would reach the
  // page.
  state.device_public_hex = "<b>0123456789abcdef";
  std::string page = render_page(tools, state);
  EXPECT_FALSE(has(page, "<script>"));
  EXPECT_FALSE(has(page, "</textarea><script"));
  EXPECT_FALSE(has(page, "<img"));
  // The page uses <b> for its own counters, so the check includes the digits that follow in the
  // hostile key.
  EXPECT_FALSE(has(page, "<b>0123"));
  EXPECT_TRUE(has(page, "&lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(has(page, "&lt;img src=x onerror=alert(2)&gt; &amp; &#x27;quoted&#x27; &quot;double&quot;"));
  // Covers the five characters that matter in HTML text and quoted attributes, ampersand included,
  // so existing entities cannot be passed through as markup.
  EXPECT_EQ(html_escape("a<b>&\"'c"), "a&lt;b&gt;&amp;&quot;&#x27;c");
}

TEST_F(UiTest, AnEmptyEdgeAndABrokenChainAreSaidPlainly) {
  const fs::path dir = fs::temp_directory_path() / ("zeledge-ui-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    // Writes a valid book to disk, then drops the network at the end of the scope so that the file
    // is complete before it is opened again and edited.
    testbed::Network net = testbed::build_network(2, dir);
    testbed::run_trade(*net.companies[0], *net.companies[1], "HS-2026-001");
  }
  const fs::path book_path = dir / "co01.jsonl";
  {
    // A spooled book re-reads its file on every verification, so an edit
    // made after opening is what the page must catch.
    auto book = std::make_unique<Book>("urn:zeledge:member:co01", book_path.string(), BookOptions{/*spooled=*/true});
    mcp::BookOnlyView view(std::move(book));
    std::string text;
    {
      std::ifstream in(book_path);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    std::size_t at = text.find("2026-07-2");
    ASSERT_NE(at, std::string::npos);
    // Offset 8 is the tens digit of the day, so a date such as 2026-07-20 becomes 2026-07-10. The
    // length stays the same and the line is still valid JSON, which leaves the hash chain as the
    // thing that notices.
    text[at + 8] = text[at + 8] == '1' ? '2' : '1';  // one digit of one date in the middle
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the page reads it.
    std::ofstream(book_path, std::ios::trunc) << text;
    mcp::EdgeMCPServer tools(view);
    std::string page = render_page(tools);
    EXPECT_TRUE(has(page, "CHAIN BROKEN"));
    // A broken chain is reported next to the content, not in place of it: the seven records and
    // their types are still listed.
    EXPECT_TRUE(has(page, "<b>7</b><span>records in the book</span>"));
    EXPECT_TRUE(has(page, "<td>PURCHASE_ORDER</td>"));
  }
  fs::remove_all(dir);

  // An edge with no records at all.
  auto net = testbed::build_network(1);
  // This network has one company and no trade, so its book has neither records nor relations.
  mcp::EdgeMCPServer tools(*net.companies[0]->edge);
  std::string empty = render_page(tools);
  EXPECT_TRUE(has(empty, "no relations yet"));
  EXPECT_TRUE(has(empty, "the book is empty"));
  // The dash stands where the sealed periods would be listed.
  EXPECT_TRUE(has(empty, "sealed periods \xc2\xb7 \xe2\x80\x94"));
  EXPECT_FALSE(has(empty, "demo mode"));
}

TEST_F(UiTest, PathsAndTheReviewForm) {
  mcp::EdgeMCPServer tools(*demo_->edge);
  PageHandler handler(tools, demo_->counterparty_records);
  struct Case {
    std::string method, path;
    int status;
  };
  // Method and path are matched together: /review exists only for POST and / only for GET, and the
  // wrong pairing is a 404 like an unknown path.
  for (const auto& c : std::vector<Case>{{"GET", "/", 200},
                                         {"GET", "/index.html", 200},
                                         {"GET", "/favicon.ico", 404},
                                         {"GET", "/review", 404},
                                         {"POST", "/", 404},
                                         {"POST", "/other", 404}}) {
    auto r = handler.handle(request(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    if (c.status == 404) {
      EXPECT_EQ(r.body, "<h1>404</h1>\n");
    }
  }

  const std::string ref = relation_ref();
  auto shortfall = handler.handle(request("POST", "/review", form(ref, dumps(*demo_->counterparty_records))));
  // A disagreement is a normal result of the review, so the answer is still 200.
  EXPECT_EQ(shortfall.status, 200);
  EXPECT_TRUE(has(shortfall.body, " disagreement(s)</b>"));
  EXPECT_TRUE(has(shortfall.body, "SHORTFALL"));

  auto not_json = handler.handle(request("POST", "/review", form(ref, "[{oops")));
  // Only the fixed opening is compared, because the parser's own message follows it.
  EXPECT_TRUE(has(not_json.body, "<p class=\"bad\">that is not JSON: "));

  // No records: every own event is unilateral or absent, none agrees.
  auto empty = handler.handle(request("POST", "/review", form(ref, "  \n ")));
  // Blank input is taken as no records, not as bad JSON.
  EXPECT_TRUE(has(empty.body, "UNILATERAL") || has(empty.body, "ABSENT"));
  EXPECT_FALSE(has(empty.body, "the whole relation AGREES"));

  auto unknown = handler.handle(request("POST", "/review", form("nope", "[]")));
  // The quotes around the reference arrive as &#x27; because error text is escaped like any other
  // value.
  EXPECT_TRUE(has(unknown.body, "NotFoundError: no records under relation &#x27;nope&#x27; on this edge"));

  // A field that was not sent reads as an empty string, so an empty body ends in the same error as
  // an unknown relation, with nothing between the quotes.
  auto missing = handler.handle(request("POST", "/review", ""));
  EXPECT_TRUE(has(missing.body, "NotFoundError: no records under relation &#x27;&#x27; on this edge"));
}

TEST(FormTest, DecodesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The result is a list, not a map, so the second "a" is kept in its place. A name without '='
  // gets an empty value and "=v" gets an empty name. '+' becomes a space and %21 becomes '!',
  // while the malformed %zz and the cut-off %4 stay as they are.
  EXPECT_EQ(decode_form("a=1&b=x+y%21&a=2&flag&=v&bad=%zz%4"),
            (Pairs{{"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"flag", ""}, {"", "v"}, {"bad", "%zz%4"}}));
  EXPECT_EQ(decode_form(""), Pairs{});
}

TEST(HostTest, OnlyLocalNamesAreServed) {
  struct Case {
    std::string host;
    bool local;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.0.0.1:8377", true},
                                         {"127.1.2.3:80", true},
                                         {"localhost", true},
                                         {"LOCALHOST:8377", true},
                                         {"[::1]:8377", true},
                                         {"[::1]", true},
                                         {"", false},
                                         {"evil.example", false},
                                         {"localhost.evil.example:8377", false},
                                         {"127.0.0.1.evil.example", false},
                                         {"128.0.0.1", false},
                                         {"127.0.0.256", false},
                                         {"localhost:80:80", false},
                                         {"[::1]x", false},
                                         {"0.0.0.0:8377", false}}) {
    EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
  }
  // Extra names are accepted beside the local ones. The IPv6 entry is listed without brackets,
  // although the header carries them. The match is exact, so the neighbouring address is still
  // refused.
  EXPECT_TRUE(is_local_host("192.0.2.7:8377", {"192.0.2.7"}));
  EXPECT_TRUE(is_local_host("[2001:db8::1]:8377", {"2001:db8::1"}));
  EXPECT_FALSE(is_local_host("192.0.2.8:8377", {"192.0.2.7"}));
}

TEST_F(UiTest, TheServerRefusesForeignHostsAndOversizedBodiesAndLogsEachRequest) {
  mcp::EdgeMCPServer tools(*demo_->edge);
  std::ostringstream log;
  // The server writes to the log by reference, so the log is declared first and outlives it.
  PageServer server(std::make_shared<PageHandler>(tools, demo_->counterparty_records), log);
  // Port 0 lets the system choose a free port, and start returns the one it got.
  int port = server.start("127.0.0.1", 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto page = platform::http::get(base + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(platform::http::find_header(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(platform::http::find_header(page.headers, "Content-Length"), std::to_string(page.body.size()));

  // Connects to the loopback address but names another host, as a browser does after DNS
  // rebinding. The port is correct, so the name alone causes the 403, and the refusal must not
  // reveal the member id.
  auto foreign = platform::http::get(base + "/", {{"Host", "rebound.example:" + std::to_string(port)}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(has(foreign.body, "urn:zeledge"));

  // The raw field alone is as long as the limit, and each space is encoded as three bytes, so the
  // body is more than three times what is allowed.
  std::string big = form(relation_ref(), std::string(MAX_REVIEW_BODY, ' '));
  auto too_big =
      platform::http::request("POST", base + "/review", big, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(too_big.status, 413);

  std::string fits = form(relation_ref(), dumps(*demo_->counterparty_records));
  auto ok =
      platform::http::request("POST", base + "/review", fits, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(has(ok.body, "SHORTFALL"));
  // The server is stopped before the log is read, so no request is still adding lines to the
  // stream.
  server.stop();
  const std::string lines = log.str();
  EXPECT_TRUE(has(lines, "ui: 127.0.0.1 \"GET / HTTP/1.1\" 200 ")) << lines;
  // Refused requests are logged as well, with the status they were given.
  EXPECT_TRUE(has(lines, "ui: 127.0.0.1 \"GET / HTTP/1.1\" 403 ")) << lines;
  EXPECT_TRUE(has(lines, "\"POST /review HTTP/1.1\" 200 ")) << lines;
}

TEST_F(UiTest, AReviewPostWithoutLengthIsAnEmptyFormAndLargePastesFitUpToTheStatedLimit) {
  mcp::EdgeMCPServer tools(*demo_->edge);
  std::ostringstream log;
  PageServer server(std::make_shared<PageHandler>(tools, demo_->counterparty_records), log);
  int port = server.start("127.0.0.1", 0);

  // A raw socket is used so that the request goes out exactly as written, with no Content-Length
  // added by a client.
  testsupport::RawClient bare(port);
  ASSERT_TRUE(bare.send("POST /review HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = bare.http_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 ", 0), 0u) << answer->substr(0, 200);
  EXPECT_TRUE(has(*answer, "no records under relation &#x27;&#x27; on this edge"));

  // Pasted records of some 40 kB, far above a small form limit.
  Json many = *demo_->counterparty_records;
  // Repeats the first record until the JSON reaches 40000 bytes. Percent-encoding makes the posted
  // body larger still, yet it must stay within the limit.
  while (dumps(many).size() < 40000) {
    many.push_back(many[0]);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const platform::http::Headers form_type = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto large = platform::http::request("POST", base + "/review", form(relation_ref(), dumps(many)), form_type);
  EXPECT_EQ(large.status, 200);
  EXPECT_TRUE(has(large.body, "disagreement(s)"));

  testsupport::RawClient over(port);
  // Declares one byte more than the limit and sends no body at all, so the 413 has to be decided
  // from the header alone.
  ASSERT_TRUE(over.send("POST /review HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(MAX_REVIEW_BODY + 1) + "\r\n\r\n"));
  auto refused = over.http_answer();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("HTTP/1.1 413 ", 0), 0u) << refused->substr(0, 200);
  EXPECT_TRUE(has(*refused, "Content-Type: text/html; charset=utf-8"));
  EXPECT_TRUE(has(*refused, TOO_LARGE_PAGE));
}

TEST_F(UiTest, AForeignOriginCannotPostAndNoAnswerCanBeFramed) {
  mcp::EdgeMCPServer tools(*demo_->edge);
  // The last argument adds edge.internal to the accepted host names, which one of the cases below
  // depends on.
  PageHandler handler(tools, demo_->counterparty_records, std::nullopt, {"edge.internal"});
  const std::string body = form(relation_ref(), "[]");
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8377", std::nullopt, 200},
                                         {"127.0.0.1:8377", "http://127.0.0.1:8377", 200},
                                         {"localhost:8377", "http://127.0.0.1:8377", 200},
                                         {"edge.internal:8377", "http://edge.internal:8377", 200},
                                         {"127.0.0.1:8377", "http://evil.example", 403},
                                         {"127.0.0.1:8377", "http://localhost@evil.example:8377", 403},
                                         {"127.0.0.1:8377", "http://127.0.0.1:9999", 403},
                                         {"127.0.0.1:8377", "null", 403}}) {
    ServerRequest r = request("POST", "/review", body, c.host);
    if (c.origin) {
      r.headers.emplace_back("Origin", *c.origin);
    }
    auto answer = handler.handle(r);
    EXPECT_EQ(answer.status, c.status) << c.host << " " << c.origin.value_or("-");
    if (c.status == 403) {
      EXPECT_EQ(answer.body, CROSS_ORIGIN_PAGE);
    }
  }

  std::ostringstream log;
  PageServer server(std::make_shared<PageHandler>(tools), log);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.start("127.0.0.1", 0));
  // Gathers a page, an unknown path, a foreign host, a foreign origin and a PUT, because the
  // framing headers must also be on answers that never reach the normal page.
  for (const auto& answer : {platform::http::get(base + "/"), platform::http::get(base + "/favicon.ico"),
                             platform::http::get(base + "/", {{"Host", "evil.example"}}),
                             platform::http::request("POST", base + "/review", "", {{"Origin", "http://evil.example"}}),
                             platform::http::request("PUT", base + "/", "")}) {
    EXPECT_EQ(platform::http::find_header(answer.headers, "Content-Security-Policy"), "frame-ancestors 'none'")
        << answer.status;
    // X-Frame-Options repeats the ban for browsers that do not know the frame-ancestors directive.
    EXPECT_EQ(platform::http::find_header(answer.headers, "X-Frame-Options"), "DENY") << answer.status;
  }
}

}  // namespace
}  // namespace zeledge::ui
