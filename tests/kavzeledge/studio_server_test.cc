// The Studio's HTTP shell on a real loopback port, spoken to in raw bytes:
// admission by the session link and cookie, the cross-origin rule, the
// body rule, the route table and the framing of every answer.
#include "kavzeledge/studio_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kavzeledge/build_info.h"
#include "kavzeledge/edge_process.h"
#include "kavzeledge/evidence_page.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_pages.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"
#include "zeledge/errors.h"

namespace {

using kavzeledge::FormFields;
using kavzeledge::StudioServeOptions;
using testing::HasSubstr;
using testing::Not;
using zeledge::Json;
namespace texts = kavzeledge::shell_texts;

// The cookie name in COOKIE embeds the first twelve characters of this token, "tok3nABCDEFG",
// while the cookie value is the whole token. Changing the token's opening therefore means changing
// the literal names in COOKIE and in the tests below.
const std::string TOKEN = "tok3nABCDEFGHijklmnopqrstuvwxyz0123456789";
const std::string COOKIE = "studio_tok3nABCDEFG=" + TOKEN;

// A default Answer has status 0, which no real reply carries, so a failed exchange also fails the
// status checks that follow it.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  // The needle starts with the line break before the name, so "Type" cannot match inside
  // "Content-Type". The status line comes first, so even the first header has such a break in
  // front of it. The name is compared case-sensitively. A missing header gives "<absent>", which
  // keeps it apart from a header with an empty value.
  std::string header(const std::string& name) const {
    std::string needle = "\r\n" + name + ": ";
    std::size_t at = head.find(needle);
    if (at == std::string::npos) {
      return "<absent>";
    }
    at += needle.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Opens a fresh connection for each exchange and blocks until the answer is in, so requests made
// one after another in a test are also handled in that order. A missing answer is recorded as a
// test failure, with at most 80 bytes of the request to identify it, and the test goes on.
Answer talk(int port, const std::string& bytes) {
  testsupport::RawClient client(port);
  EXPECT_TRUE(client.ok());
  EXPECT_TRUE(client.send(bytes));
  auto raw = client.http_answer();
  if (!raw) {
    ADD_FAILURE() << "no answer to " << bytes.substr(0, 80);
    return {};
  }
  Answer a;
  std::size_t end = raw->find("\r\n\r\n");
  // Keeps the line break that ends the last header, because header() looks for one after the
  // value. The remaining two bytes of the blank line are dropped, so the body starts at end + 4.
  a.head = raw->substr(0, end + 2);
  a.body = raw->substr(end + 4);
  // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9.
  a.status = std::stoi(raw->substr(9, 3));
  return a;
}

// The default extra admits the request with the session cookie; passing "" sends it without a
// session. Anything passed in extra must be whole header lines, each with its own line break,
// since the "\r\n" appended after it is the blank line that ends the head.
std::string get_request(const std::string& target, const std::string& extra = "Cookie: " + COOKIE + "\r\n",
                        const std::string& host = "127.0.0.1") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// The length is counted from the body as given, so the caller must pass it already
// percent-encoded. Tests that need a wrong, repeated or absent Content-Length write their bytes by
// hand instead.
std::string post_request(const std::string& target, const std::string& body,
                         const std::string& extra = "Cookie: " + COOKIE + "\r\n",
                         const std::string& host = "127.0.0.1") {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The guided setup as the routes see it, with what it was asked.
class RecordingSetup : public kavzeledge::StudioSetup {
 public:
  // The test keeps its own shared pointer to this object after handing one to the server, which
  // lets it change the behaviour and read the records while the server runs.
  explicit RecordingSetup(std::shared_ptr<kavzeledge::StudioCore> core) : core_(std::move(core)) {}
  std::shared_ptr<kavzeledge::StudioCore> current_core() override { return core_; }
  bool setup_complete() override { return complete; }
  std::string page(const std::string& message) override {
    // The exception text is distinctive so that a test can look for it in the log and make sure it
    // is absent from the answer.
    if (page_throws) {
      throw std::logic_error("secret-detail-of-the-setup");
    }
    return "<!doctype html><html><body><h1>Set up KAV Studio</h1><p class=\"msg\">" + message + "</p></body></html>";
  }
  std::string post(const std::string& route, const FormFields& form) override {
    // The server calls this while the test thread waits in talk(), so the lock guards both the
    // posts list and the failure text against the test's own accessors.
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the failure check, so last_form() also returns the form of a post that was
    // then refused.
    posts.emplace_back(route, form);
    // The two kinds stand for the two ways a setup step can go wrong: a value the user must
    // correct, and a file that cannot be written. They throw unrelated exception types, and
    // SetupRoutes expects the same refusal for both.
    if (failure == "value") {
      throw zeledge::InvalidValueError("Member ID is too long.");
    }
    if (failure == "file") {
      throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "write");
    }
    // Reached only when no failure is set. From here on setup_complete() returns true, which
    // switches "/" from the setup page to the index.
    if (route == "/setup/finish") {
      complete = true;
    }
    return "done: " + route;
  }
  std::string trial_page(const Json& answer) override {
    return "<html><body><h1>Your first task</h1><pre>" + kavzeledge::_e(answer) + "</pre></body></html>";
  }

  void fail_with(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu);
    failure = kind;
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on.
  // With no post yet the form is empty.
  FormFields last_form() {
    std::lock_guard<std::mutex> lock(mu);
    return posts.empty() ? FormFields{} : posts.back().second;
  }

  // These two flags are read in setup_complete() and page() without taking the mutex, so they have
  // to be atomic. The failure text and the posts list are plain objects and rely on the mutex
  // instead.
  std::atomic<bool> complete{false};
  std::atomic<bool> page_throws{false};
  std::string failure;
  std::mutex mu;
  std::vector<std::pair<std::string, FormFields>> posts;

 private:
  std::shared_ptr<kavzeledge::StudioCore> core_;
};

class StudioShell : public testing::Test {
 protected:
  // Both paths lie in the temporary directory, so a profile saved by one test is not seen by the
  // next.
  void SetUp() override {
    kavzeledge::StudioSources sources;
    sources.profile_path = dir_.file("model-profile.json");
    sources.notices_path = dir_.file("steward-notices.jsonl");
    core_ = std::make_shared<kavzeledge::StudioCore>(std::move(sources));
  }

  int start(StudioServeOptions options) {
    // Port 0 makes the system pick a free port, which lets tests run side by side. The chosen
    // number is read back from the server, and any port set by the caller is overwritten.
    options.port = 0;
    // If serve() throws, the assignment does not happen and server_ keeps what it held. On success
    // a server already held is replaced only after the new one is up.
    server_ = kavzeledge::serve(core_, std::move(options));
    return server_->port();
  }
  int start_with_token() {
    StudioServeOptions options;
    options.session_token = TOKEN;
    return start(std::move(options));
  }

  // Members are destroyed in reverse order, so the server goes first, then the core, and the
  // directory holding their files last. Keep the server declared below the other two.
  testsupport::TempDir dir_{"studio-shell"};
  std::shared_ptr<kavzeledge::StudioCore> core_;
  std::unique_ptr<kavzeledge::StudioServer> server_;
};

TEST(StudioShellMechanics, CookieAndTokenRules) {
  EXPECT_EQ(kavzeledge::session_cookie_name(TOKEN), "studio_tok3nABCDEFG");
  EXPECT_EQ(kavzeledge::session_set_cookie("abc"), "studio_abc=abc; HttpOnly; SameSite=Lax; Path=/");
  struct Case {
    // An optional keeps a request with no Cookie header apart from one whose header is empty. Both
    // must give an empty value.
    std::optional<std::string> header;
    std::string value;
  };
  // The rows fix three rules: the first cookie of the name wins ("studio_x=2; studio_x=3" gives
  // "2"), spaces and surrounding quotes are stripped (" = \"4\" " gives "4"), and the name must
  // match whole, so neither "studio_xy" nor "xstudio_x" counts.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"studio_x=1", "1"},
      {"a=b; studio_x=2; studio_x=3", "2"},
      {"  studio_x = \"4\" ", "4"},
      {"studio_xy=5", ""},
      {"garbage; ;=; studio_x", ""},
      {"xstudio_x=6", ""},
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call, so no copy of the header is
    // needed.
    auto view = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(kavzeledge::cookie_value(view, "studio_x"), c.value) << c.header.value_or("<none>");
  }
  EXPECT_TRUE(kavzeledge::token_matches(TOKEN, TOKEN));
  EXPECT_FALSE(kavzeledge::token_matches(TOKEN + "x", TOKEN));
  EXPECT_FALSE(kavzeledge::token_matches(TOKEN.substr(1), TOKEN));
  EXPECT_FALSE(kavzeledge::token_matches("", TOKEN));
  // A token with bytes outside ASCII is refused even against itself, so equality alone does not
  // admit.
  EXPECT_FALSE(kavzeledge::token_matches("t\xc3\xa9", "t\xc3\xa9"));
}

TEST(StudioShellMechanics, FormsKeepBlanksAndTheFirstValue) {
  // One string covers the decoding rules: the second "a" is ignored, "b=" and the bare "c" both
  // give an empty value, "+" becomes a space, "%21" becomes "!", and names are percent-decoded
  // just as values are.
  auto form = kavzeledge::parse_form("a=1&b=&a=2&c&d=x+y%21&%C3%A9=%E2%82%AC");
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, (FormFields{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x y!"}, {"\xc3\xa9", "\xe2\x82\xac"}}));
  // Bytes that do not decode to valid UTF-8 make the whole form invalid, whether they stand in a
  // value, as here, or in a name, as in the next check.
  EXPECT_FALSE(kavzeledge::parse_form("a=%FF"));
  EXPECT_FALSE(kavzeledge::parse_form("%C3=1"));
  EXPECT_FALSE(kavzeledge::parse_form("a=%ED%A0%80"));  // a surrogate
  // An empty body is a valid form without fields, not a parse failure; "/evidence/refresh" and
  // "/setup/try" are posted this way.
  EXPECT_EQ(kavzeledge::parse_form("")->size(), 0u);
}

TEST_F(StudioShell, SessionLinkSetsTheCookieByteExactly) {
  int port = start_with_token();
  // Sent without a cookie, since the link is what hands the cookie out.
  Answer a = talk(port, get_request("/desktop-session?token=" + TOKEN, ""));
  // The whole head is compared, so header order and spelling are fixed too. The redirect to "/"
  // moves the browser off the address that contains the token, and the referrer policy is
  // "no-referrer" here rather than the "same-origin" of ordinary pages.
  EXPECT_EQ(a.head,
            "HTTP/1.1 303 See Other\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 0\r\n"
            "Set-Cookie: studio_tok3nABCDEFG=" +
                TOKEN +
                "; HttpOnly; SameSite=Lax; Path=/\r\n"
                "Location: /\r\n"
                "Referrer-Policy: no-referrer\r\n"
                "Cache-Control: no-store\r\n"
                "Connection: close\r\n");
  EXPECT_EQ(a.body, "");
  // The cookie admits; the same link with the right token twice still
  // takes the first value.
  EXPECT_EQ(talk(port, get_request("/home")).status, 200);
  EXPECT_EQ(talk(port, get_request("/desktop-session?token=" + TOKEN + "&token=x", "")).status, 303);
}

TEST_F(StudioShell, WithoutTheCookieEveryPathIsRefused) {
  int port = start_with_token();
  // The rows mix missing cookies, wrong cookies and wrong link tokens. The token is compared
  // whole: one extra character, the first twenty characters alone, or the right token under
  // another cookie name all fail. The POST rows and the "/mirval" rows show that admission is
  // decided before routing.
  const std::string requests[] = {
      get_request("/", ""),
      get_request("/home", ""),
      get_request("/desktop-session?token=wrong", ""),
      get_request("/desktop-session?token=" + TOKEN + "x", ""),
      get_request("/desktop-session", ""),
      get_request("/desktop-session?token=" + TOKEN, "Cookie: x\r\n", "evil.example") + "",
      get_request("/mirval/company/", ""),
      get_request("/edge", "Cookie: studio_tok3nABCDEFG=wrong\r\n"),
      get_request("/edge", "Cookie: studio_tok3nABCDEFG=" + TOKEN.substr(0, 20) + "\r\n"),
      get_request("/edge", "Cookie: studio_other=" + TOKEN + "\r\n"),
      get_request("/edge", "Cookie: studio_tok3nABCDEFG=" + TOKEN + "\xc3\xa9\r\n"),
      post_request("/model", "base_url=x", ""),
      post_request("/mirval/x", "", ""),
  };
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    Answer a = talk(port, requests[i]);
    // Position 5 is the row with the right link token and a foreign Host. Inserting or removing a
    // row above it means changing this number.
    if (i == 5) {
      // The right token admits whatever the Host: the link works from any
      // name of this machine the desktop opened.
      EXPECT_EQ(a.status, 303);
      continue;
    }
    EXPECT_EQ(a.status, 403) << requests[i];
    // The same text is expected for every refused row, so the answer does not tell a missing
    // session from a wrong one.
    EXPECT_EQ(a.body, texts::NO_SESSION) << requests[i];
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
}

TEST_F(StudioShell, CrossOriginTable) {
  int port = start_with_token();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, std::nullopt, true},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, true},
      {"localhost:" + p, "http://localhost:" + p, true},
      {"[::1]:" + p, "http://[::1]:" + p, true},
      {"LOCALHOST:" + p, "http://127.0.0.1:" + p, true},
      {"127.0.0.1:" + p, "https://evil.example", false},
      {"127.0.0.1:" + p, "http://evil.example:" + p, false},
      {"evil.example:" + p, std::nullopt, false},
      {"evil.example", "http://evil.example", false},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1), false},
      {"127.0.0.1:" + p, "http://127.0.0.1", false},
      {"127.0.0.1", "http://127.0.0.1:80", true},
      {"user@127.0.0.1:" + p, std::nullopt, false},
      {"127.0.0.1:" + p, "http://user@127.0.0.1:" + p, false},
      {"127.0.0.1:http", std::nullopt, false},
      {"127.0.0.1:" + p, "http://127.0.0.1:x", false},
      {"127.0.0.1:" + p, "null", false},
      {"127.0.0.1:" + p, "https://127.0.0.1:" + p, false},
  };
  for (const auto& c : cases) {
    std::string extra = "Cookie: " + COOKIE + "\r\n" + (c.origin ? "Origin: " + *c.origin + "\r\n" : "");
    Answer a = talk(port, post_request("/ask", "agent=none&question=q", extra, c.host));
    std::string label = c.host + " / " + c.origin.value_or("<no origin>");
    if (c.allowed) {
      EXPECT_EQ(a.status, 200) << label;
      // No agent is called "none", so this phrase comes from the ask handler itself and proves
      // that the request got past the origin rule.
      EXPECT_THAT(a.body, HasSubstr("no agent named")) << label;
    } else {
      EXPECT_EQ(a.status, 403) << label;
      EXPECT_EQ(a.body, kavzeledge::stamp(kavzeledge::render_answer(Json{{"refused", "cross-origin POST"}}))) << label;
    }
  }
  // A request without any Host is refused as well.
  Answer none =
      talk(port, "POST /ask HTTP/1.1\r\nConnection: close\r\nCookie: " + COOKIE + "\r\nContent-Length: 0\r\n\r\n");
  // The helpers always write a Host line, so this request is spelled out by hand. Its cookie is
  // valid, which shows that the session alone is not enough for a POST.
  EXPECT_EQ(none.status, 403);
}

TEST_F(StudioShell, BodyRule) {
  int port = start_with_token();
  const std::string head = "POST /ask HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + COOKIE + "\r\n";
  // Each row breaks the length rule in one way: one byte above 65536, a minus sign, trailing
  // letters, a plus sign, a repeated header even though both values agree, chunked framing without
  // a length, and a number too large for 64 bits.
  const std::string refused[] = {
      head + "Content-Length: 65537\r\n\r\n" + std::string(65537, 'a'),
      head + "Content-Length: -1\r\n\r\n",
      head + "Content-Length: 12x\r\n\r\n",
      head + "Content-Length: +5\r\n\r\nabcde",
      head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      head + "Content-Length: 99999999999999999999\r\n\r\n",
  };
  for (const auto& r : refused) {
    Answer a = talk(port, r);
    EXPECT_EQ(a.status, 413) << r.substr(0, 160);
    EXPECT_EQ(a.body, texts::REQUEST_INVALID);
    EXPECT_EQ(a.header("Content-Security-Policy"), kavzeledge::studio_csp());
  }
  // The largest body is read whole; a body that is not UTF-8 is refused and
  // the server goes on.
  std::string question = "agent=none&question=" + std::string(65536 - 20, 'q');
  ASSERT_EQ(question.size(), 65536u);
  EXPECT_EQ(talk(port, post_request("/ask", question)).status, 200);
  Answer bad = talk(port, post_request("/ask", "agent=%FF&question=q"));
  // A body that was read but cannot be decoded gives 400, while a body refused for its length or
  // framing gives 413. Both carry the same text.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, texts::REQUEST_INVALID);
  EXPECT_EQ(talk(port, post_request("/ask", "agent=none")).status, 200);
  // Any other method: 501.
  EXPECT_EQ(talk(port, "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + COOKIE + "\r\n\r\n").status, 501);
  // HEAD is not treated as a GET without a body; it is refused like any other unsupported method.
  EXPECT_EQ(talk(port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + COOKIE + "\r\n\r\n").status, 501);
}

TEST_F(StudioShell, EveryAnswerIsFramed) {
  int port = start_with_token();
  const std::string csp = kavzeledge::studio_csp();
  EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
  EXPECT_THAT(csp, HasSubstr("form-action 'self'"));
  EXPECT_THAT(csp, HasSubstr("base-uri 'none'"));
  // The closing semicolon is part of the check: nothing may follow the promo script's source in
  // this directive.
  EXPECT_THAT(csp, HasSubstr("script-src " + kavzeledge::promo_script_csp_source() + ";"));
  EXPECT_THAT(csp, Not(HasSubstr("unsafe-eval")));
  const std::string line = kavzeledge::build_line();
  for (const std::string& target :
       std::vector<std::string>{"/", "/home", "/accounting?txn_id=abc", "/book", "/rail", "/wallet", "/propagation",
                                "/partner-guide", "/no/such/page"}) {
    Answer a = talk(port, get_request(target));
    // Also holds for "/no/such/page", because an unknown GET path shows the index instead of a
    // 404.
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(a.header("Referrer-Policy"), "same-origin") << target;
    EXPECT_EQ(a.header("Content-Security-Policy"), csp) << target;
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << target;
    // The build line is escaped before the comparison, since it is placed in the page as text, and
    // it must be the last thing inside the closing div.
    EXPECT_THAT(a.body, HasSubstr(kavzeledge::_e(line) + "</div></body>")) << target;
    // Every link that opens a new tab gives the new page no handle back.
    for (std::size_t at = a.body.find("target=\"_blank\""); at != std::string::npos;
         at = a.body.find("target=\"_blank\"", at + 1)) {
      EXPECT_EQ(a.body.compare(at, 43, "target=\"_blank\" rel=\"noopener noreferrer\""), 0) << target;
    }
  }
  EXPECT_THAT(talk(port, get_request("/no/such/page")).body, HasSubstr("<title>Zerev Avediz</title>"));
  Answer guide = talk(port, get_request("/partner-guide"));
  EXPECT_THAT(guide.body, HasSubstr("<main>\n<nav aria-label=\"Studio\"><a href=\"/\">Back to Studio</a> · <a "
                                    "href=\"/evidence\">Rail evidence</a></nav>"));
  // Short texts go through the same step, unwrapped.
  Answer company = talk(port, get_request("/mirval"));
  EXPECT_EQ(company.status, 404);
  EXPECT_EQ(company.body, texts::COMPANY_NOT_CONFIGURED);
  EXPECT_EQ(company.header("Content-Security-Policy"), csp);
}

TEST_F(StudioShell, PostRoutesWithoutOptionalComponents) {
  int port = start_with_token();
  const std::string unknown = kavzeledge::stamp(kavzeledge::render_answer(Json{{"why", "unknown action"}}));
  for (const std::string& path :
       std::vector<std::string>{"/nothing", "/setup/model", "/setup/finish", "/setup/try", "/edge/import",
                                "/edge/config", "/hackathon/activate", "/hackathon/dispute"}) {
    // Expecting one identical answer for an invented path and for the routes of absent components
    // means a caller sees no difference between them.
    Answer a = talk(port, post_request(path, "x=1"));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, unknown) << path;
  }
  // "/mirval" is matched on the raw path before the cross-origin rule.
  Answer company = talk(
      port, post_request("/mirval/company/x", "a=1", "Cookie: " + COOKIE + "\r\nOrigin: https://evil.example\r\n"));
  EXPECT_EQ(company.status, 404);
  EXPECT_EQ(company.body, texts::COMPANY_NOT_CONFIGURED);
  // Without a rail evidence object the evidence page is the one for none,
  // and a refresh has nothing to refresh.
  EXPECT_EQ(talk(port, get_request("/evidence")).body, kavzeledge::stamp(kavzeledge::render_evidence(nullptr)));
  // The status is 404 but the body is still the full evidence page, not the "unknown action"
  // answer.
  Answer refresh = talk(port, post_request("/evidence/refresh", ""));
  EXPECT_EQ(refresh.status, 404);
  EXPECT_EQ(refresh.body, kavzeledge::stamp(kavzeledge::render_evidence(nullptr)));
  // The edge, setup and hackathon GETs fall through to the index.
  for (const std::string& path :
       std::vector<std::string>{"/edge", "/edge/d4?event_key=" + std::string(64, 'a'), "/setup", "/hackathon"}) {
    // GET and POST differ here: a POST to an absent component is a 404, while a GET shows the
    // index, even with a well-formed event key of 64 letters.
    Answer a = talk(port, get_request(path));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_THAT(a.body, HasSubstr("<title>Zerev Avediz</title>")) << path;
  }
  Answer ask = talk(port, post_request("/ask", "agent=nobody&question=hi"));
  // An unknown agent is a normal answer with "answered" set to false, not an HTTP error.
  EXPECT_EQ(ask.status, 200);
  EXPECT_EQ(ask.body, kavzeledge::stamp(kavzeledge::render_answer(
                          Json{{"answered", false}, {"why", "no agent named 'nobody'"}, {"agent", "nobody"}})));
  Answer test = talk(port, post_request("/model-test", ""));
  EXPECT_EQ(test.body, kavzeledge::stamp(kavzeledge::render_answer(
                           Json{{"connected", false}, {"reason", kavzeledge::SAVE_A_MODEL_FIRST}})));
}

TEST_F(StudioShell, ModelSaveAndRefusal) {
  int port = start_with_token();
  // This post and the accepted one below differ only in model_id, so the empty model_id causes the
  // refusal. The empty api_key is accepted with this loopback address, although the reason code
  // also mentions a key.
  Answer refused = talk(port, post_request("/model", "base_url=http%3A%2F%2F127.0.0.1%3A9%2Fv1&model_id=&api_key="));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body,
      kavzeledge::stamp(kavzeledge::render_answer(Json{{"saved", false}, {"why", "BASE_URL_MODEL_AND_KEY_REQUIRED"}})));
  // A refused save must leave no profile file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("model-profile.json")));
  Answer saved = talk(port, post_request("/model", "base_url=http%3A%2F%2F127.0.0.1%3A9%2Fv1&model_id=m1&api_key="));
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body,
            kavzeledge::stamp(kavzeledge::render_answer(Json{
                {"saved", true}, {"configured", true}, {"base_url", "http://127.0.0.1:9/v1"}, {"model_id", "m1"}})));
}

TEST_F(StudioShell, SetupRoutes) {
  // Kept as a separate pointer because the options are moved into the server; the test still needs
  // it to read last_form() and to switch failures on.
  auto setup = std::make_shared<RecordingSetup>(core_);
  StudioServeOptions options;
  options.session_token = TOKEN;
  options.setup = setup;
  int port = start(std::move(options));

  // Before "setup_complete" the index shows the setup page; unnamed paths
  // still show the index, with the setup's navigation bar.
  EXPECT_THAT(talk(port, get_request("/")).body, HasSubstr("<h1>Set up KAV Studio</h1>"));
  Answer index = talk(port, get_request("/anything"));
  EXPECT_THAT(index.body, HasSubstr("<nav aria-label=\"Studio setup\" style=\"padding:16px;background:#10201e\"><a "
                                    "href=\"/setup\" style=\"color:#acf1c5\">Studio setup &amp; updates</a> · <a "
                                    "href=\"/partner-guide\" style=\"color:#acf1c5\">Partner guide</a> · <a "
                                    "href=\"/evidence\" style=\"color:#acf1c5\">Rail evidence</a></nav>"));
  // The bar lists only what is configured, and neither a hackathon client nor an edge was given to
  // this server.
  EXPECT_THAT(index.body, Not(HasSubstr("/hackathon")));
  EXPECT_THAT(index.body, Not(HasSubstr("Local edge · ERP imports")));

  Answer saved = talk(port, post_request("/setup/preferences", "automatic_updates=on&automatic_updates=off"));
  EXPECT_EQ(saved.status, 200);
  EXPECT_THAT(saved.body, HasSubstr("<p class=\"msg\">done: /setup/preferences</p>"));
  // The field was posted as "on" and then "off"; the setup receives only the first value.
  EXPECT_EQ(setup->last_form(), (FormFields{{"automatic_updates", "on"}}));

  Answer finish = talk(port, post_request("/setup/finish", ""));
  // Finishing answers with a redirect and an empty body, so the text returned by post() for this
  // route is not shown.
  EXPECT_EQ(finish.status, 303);
  EXPECT_EQ(finish.header("Location"), "/");
  EXPECT_EQ(finish.body, "");
  EXPECT_THAT(talk(port, get_request("/")).body, HasSubstr("<title>Zerev Avediz</title>"));
  // Completing the setup changes only what "/" shows. The setup page stays reachable under its own
  // path.
  EXPECT_THAT(talk(port, get_request("/setup")).body, HasSubstr("<h1>Set up KAV Studio</h1>"));

  for (const std::string& failure : std::vector<std::string>{"value", "file"}) {
    setup->fail_with(failure);
    for (const std::string& path : std::vector<std::string>{"/setup/services", "/setup/finish"}) {
      Answer a = talk(port, post_request(path, "member_id=x"));
      EXPECT_EQ(a.status, 400) << failure << path;
      // The page shows one fixed text for both failures instead of the exception's message. That
      // holds for "/setup/finish" too, which answers with the page here and not with its redirect.
      EXPECT_THAT(a.body, HasSubstr(std::string("<p class=\"msg\">") + texts::SETUP_REFUSED + "</p>"));
    }
  }
  Answer trial = talk(port, post_request("/setup/try", ""));
  // The failure is still set to "file" at this point, so a call to the setup's post() would throw.
  // The success shows that this route builds its page through trial_page() from the core's answer.
  EXPECT_EQ(trial.status, 200);
  EXPECT_THAT(trial.body, HasSubstr("<h1>Your first task</h1>"));
  EXPECT_THAT(trial.body, HasSubstr("no agent named &#x27;learn-guide&#x27;"));
}

TEST_F(StudioShell, AFailingHandlerGetsAFixed500AndOneLine) {
  auto setup = std::make_shared<RecordingSetup>(core_);
  setup->page_throws = true;
  StudioServeOptions options;
  options.session_token = TOKEN;
  options.setup = setup;
  int port = start(std::move(options));
  // Capturing starts once the server is up, so output from starting it does not count. Both
  // answers are awaited before the captured text is read.
  testing::internal::CaptureStderr();
  Answer a = talk(port, get_request("/setup?token=zzz"));
  Answer b = talk(port, get_request("/home"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, texts::INTERNAL_ERROR);
  EXPECT_THAT(a.body, Not(HasSubstr("secret")));
  // The request after the failure is served normally, so the exception ended only its own request.
  EXPECT_EQ(b.status, 200);
  // The log line has the detail that the browser is not given. The path appears without
  // "?token=zzz", so a token in the query does not reach the log.
  EXPECT_EQ(err, "studio: GET /setup failed: RuntimeError: secret-detail-of-the-setup\n");
}

TEST_F(StudioShell, CommandLineModeNeedsALoopbackHostAndLogsAccess) {
  int port = start(StudioServeOptions{});
  testing::internal::CaptureStderr();
  // Without a session token there is no cookie to ask for; the local Host name alone admits the
  // request.
  Answer ok = talk(port, get_request("/home?x=1", ""));
  Answer foreign = talk(port, get_request("/home", "", "studio.evil.example"));
  Answer foreign_post = talk(port, post_request("/ask", "", "", "evil.example:" + std::to_string(port)));
  Answer none = talk(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok.status, 200);
  for (const Answer& a : {foreign, foreign_post, none}) {
    EXPECT_EQ(a.status, 403);
    // The foreign POST gets this text and not the cross-origin answer, so the Host check comes
    // first in this mode.
    EXPECT_EQ(a.body, texts::NOT_LOCAL_HOST);
  }
  // One line is expected per request, in the order sent and also for refused ones. Unlike the
  // failure line, the access line includes the query. The last two lines are matched only loosely.
  EXPECT_THAT(err, testing::MatchesRegex("127\\.0\\.0\\.1 - - \\[[^]]+\\] \"GET /home\\?x=1 HTTP/1\\.1\" 200 [0-9]+\n"
                                         "127\\.0\\.0\\.1 - - \\[[^]]+\\] \"GET /home HTTP/1\\.1\" 403 [0-9]+\n"
                                         ".*\n.*\n"));
}

TEST_F(StudioShell, NothingIsLoggedInSessionMode) {
  int port = start_with_token();
  testing::internal::CaptureStderr();
  // The request line of this link contains the token, which an access log would write out.
  talk(port, get_request("/desktop-session?token=" + TOKEN, ""));
  talk(port, get_request("/home"));
  talk(port, get_request("/home", ""));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StudioShell, CompanyClientNeedsALoopbackSession) {
  // Counts the factory calls, so that the test can tell a refusal made before the company client
  // is created from one made after it.
  int made = 0;
  auto company = [&made]() -> std::shared_ptr<kavzeledge::CompanyBridge> {
    ++made;
    return nullptr;
  };
  for (bool container : {false, true}) {
    StudioServeOptions options;
    options.company = company;
    options.container = container;
    // The first round has no token and no container; the second has a token but runs as a
    // container. Both must be refused, so a token does not make up for container mode.
    options.session_token = container ? std::optional<std::string>(TOKEN) : std::nullopt;
    try {
      start(std::move(options));
      ADD_FAILURE() << "served a company client without a loopback session";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), texts::COMPANY_NEEDS_SESSION);
    }
  }
  EXPECT_EQ(made, 0);

  class Bridge : public kavzeledge::CompanyBridge {
   public:
    // Echoes what it receives, so the test can see whether the shell altered anything. Status 202
    // is used nowhere else in these tests, which marks the answer as the bridge's own.
    platform::http::ServerResponse handle(const platform::http::ServerRequest& r) override {
      return platform::http::ServerResponse::text("bridge " + r.method + " " + r.target + " " + r.body, 202);
    }
  };
  StudioServeOptions options;
  options.session_token = TOKEN;
  options.company = [] { return std::make_shared<Bridge>(); };
  int port = start(std::move(options));
  Answer a = talk(port, post_request("/mirval/company/save?x=1", "a=%FF",
                                     "Cookie: " + COOKIE + "\r\nOrigin: https://other.example\r\n"));
  EXPECT_EQ(a.status, 202);
  // The foreign origin would be refused on "/ask", and "a=%FF" would fail as a form. Both reach
  // the bridge, with the query intact and the body undecoded, so the bridge has to apply its own
  // rules to them.
  EXPECT_EQ(a.body, "bridge POST /mirval/company/save?x=1 a=%FF");
  EXPECT_THAT(talk(port, get_request("/")).body, HasSubstr("/mirval/company/"));
  // The session check still stands in front of the bridge.
  EXPECT_EQ(talk(port, get_request("/mirval/x", "")).status, 403);
}

TEST_F(StudioShell, HackathonRowsWithoutTheOwnerScreen) {
  testsupport::TempDir hack("studio-hackathon");
  StudioServeOptions options;
  options.session_token = TOKEN;
  options.hackathon = kavzeledge::HackathonClient::open(hack.path());
  int port = start(std::move(options));
  for (const std::string& path : std::vector<std::string>{"/hackathon/dispute", "/hackathon/hand-in",
                                                          "/hackathon/refuse", "/hackathon/decision"}) {
    Answer a = talk(port, post_request(path, "case_id=c&revision=x"));
    // Even without a screen these four actions are run, and the client's error code is shown in
    // the plain answer page. Activation, checked below, is a 404 in this state.
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, kavzeledge::stamp(kavzeledge::render_answer(
                          Json{{"why", "Could not complete this action: CHAMBER_NOT_CONFIGURED"}})));
  }
  EXPECT_EQ(talk(port, post_request("/hackathon/activate", "code=x")).status, 404);
  EXPECT_THAT(talk(port, get_request("/hackathon")).body, HasSubstr("<title>Zerev Avediz</title>"));

  // With a screen the action table runs on the client.
  server_.reset();
  StudioServeOptions screened;
  screened.session_token = TOKEN;
  screened.hackathon = kavzeledge::HackathonClient::open(hack.path());
  // The stub shows only the message, in a marked paragraph, so the rows below can check its exact
  // text.
  screened.hackathon_screen = [](kavzeledge::HackathonClient&, const std::string& message) {
    return "<html><body><p id=\"m\">" + kavzeledge::_e(message) + "</p></body></html>";
  };
  port = start(std::move(screened));
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // With a screen an unknown action is answered with 400 and a code on the page, not with the
  // general 404. "/hackathon/create" is recognised but needs an activation first.
  const Case cases[] = {
      {"/hackathon/dispute", 400, "Could not complete this action: CHAMBER_NOT_CONFIGURED"},
      {"/hackathon/whatever", 400, "Could not complete this action: UNKNOWN_ACTION"},
      {"/hackathon/create", 400, "Could not complete this action: ACTIVATION_REQUIRED"},
  };
  for (const auto& c : cases) {
    Answer a = talk(port, post_request(c.path, "description=d"));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_THAT(a.body, HasSubstr("<p id=\"m\">" + c.message + "</p>")) << c.path;
  }
  Answer index = talk(port, get_request("/"));
  EXPECT_THAT(index.body, Not(HasSubstr("Live hackathon handshake")));  // only with a setup object
}

TEST_F(StudioShell, EdgeRoutesOverTheRealWorker) {
  kavzeledge::EdgeProcessOptions edge_options;
  // Starts the built desktop program as a child process, so this test needs that binary to exist
  // in the build directory.
  edge_options.command = {std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker"};
  edge_options.startup_timeout = std::chrono::seconds(60);
  StudioServeOptions options;
  options.session_token = TOKEN;
  options.edge = std::make_shared<kavzeledge::EdgeProcess>(dir_.file("edge"), edge_options);
  int port = start(std::move(options));

  Answer index = talk(port, get_request("/"));
  EXPECT_THAT(index.body, HasSubstr("<nav aria-label=\"Local edge\" style=\"padding:16px\"><a href=\"/edge\">Local "
                                    "edge · ERP imports</a></nav>"));
  Answer page = talk(port, get_request("/edge"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Local edge</title>"));
  EXPECT_EQ(page.header("Content-Security-Policy"), kavzeledge::studio_csp());

  // "many" is not a number, so the configuration is refused; the next post differs only in the
  // limit, 7, and is saved.
  Answer word = talk(port, post_request("/edge/config", "system=DUZI-ZOVOZO&simulation_daily_limit=many"));
  EXPECT_EQ(word.status, 400);
  EXPECT_THAT(word.body, HasSubstr(kavzeledge::CONFIGURATION_REFUSED));
  Answer saved = talk(port, post_request("/edge/config", "system=DUZI-ZOVOZO&simulation_daily_limit=7"));
  EXPECT_EQ(saved.status, 200);
  EXPECT_THAT(saved.body, HasSubstr(kavzeledge::PROFILE_SAVED));
  Answer empty = talk(port, post_request("/edge/import", ""));
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(empty.body, HasSubstr(kavzeledge::IMPORT_REFUSED));

  // Only an event key (64 lower-case hex) reaches the worker.
  for (const std::string& query : std::vector<std::string>{"event_key=" + std::string(64, 'A'), "event_key=abc",
                                                           "event_key=" + std::string(65, 'a'),
                                                           "event_key=" + std::string(64, 'a') + "&event_key=b"}) {
    // The rows are upper-case letters, too few characters, one too many, and a valid key followed
    // by a second one. The last row departs from the form rule of taking the first value: a
    // repeated key is refused even though its first value is well formed.
    Answer a = talk(port, get_request("/edge/d4?" + query));
    EXPECT_EQ(a.status, 404) << query;
    EXPECT_EQ(a.body, kavzeledge::D4_NOT_AVAILABLE) << query;
  }
}

}  // namespace
