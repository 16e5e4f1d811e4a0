// The company bridge behind a small HTTP server, driven with curl, over the
// company client, the fake gateway and the fenced signer child.
#include "kavzeledge/mirval_studio.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/guarded_file.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/mirval_world.h"

namespace {

using kavzeledge::MirvalBridge;
using testsupport::MirvalWorld;

struct CurlAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names match without regard to case. When a name occurs more than once the last value wins, and
  // an absent header gives an empty string, so a caller can't tell it from an empty one.
  std::string header(const std::string& name) const {
    std::string out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) {
        out = v;
      }
    }
    return out;
  }
  // Matches the start of a name, so one call can rule out a whole family such as
  // "Access-Control-".
  bool has(const std::string& prefix) const {
    for (const auto& [k, v] : headers) {
      if (strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) == 0) {
        return true;
      }
    }
    return false;
  }
  // Throws when the body is not JSON, which ends the calling test with a failure.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One curl run: the exchange as curl saw it.
CurlAnswer curl(const std::vector<std::string>& args) {
  // With -i curl prints the response headers ahead of the body, which the parsing below relies on.
  // --path-as-is sends dot segments unaltered, and --max-time bounds a bridge that never answers.
  std::vector<std::string> argv{"curl", "-s", "-i", "--path-as-is", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ChildProcess child(argv);
  child.close_stdin();
  std::string out;
  for (;;) {
    std::string line;
    auto r = child.read_line(line, std::chrono::seconds(60));
    if (r == platform::ChildProcess::ReadResult::line) {
      out += line + "\n";
      continue;
    }
    // A result other than a full line ends the loop. The rest is added without a newline, so a
    // body that doesn't end in one keeps its exact size for the Content-Length check.
    out += line;
    break;
  }
  child.wait();
  CurlAnswer a;
  std::size_t head_end = out.find("\r\n\r\n");
  EXPECT_NE(head_end, std::string::npos) << out;
  std::string head = out.substr(0, head_end);
  a.body = out.substr(head_end + 4);
  std::size_t eol = head.find("\r\n");
  // In "HTTP/1.1 200 OK" the version and its space take nine characters, so the three digits start
  // at offset 9.
  a.status = std::stoi(head.substr(9, 3));
  // Here eol is the line break before the next header. The head was cut at the blank line, so the
  // last header has no break after it: next is then npos and the header runs to the end of the
  // text.
  while (eol != std::string::npos) {
    std::size_t next = head.find("\r\n", eol + 2);
    std::string h = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    std::size_t colon = h.find(':');
    // Skips the colon and the one space that follows it.
    a.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
    eol = next;
  }
  return a;
}

class BridgeWorld {
 public:
  BridgeWorld()
      : client_(std::make_shared<kavzeledge::MirvalClient>(world_.config(), world_.options())), bridge_(client_) {
    for (const char* method : {"GET", "POST"}) {
      // The pattern takes every target that starts with /mirval, line breaks included, so unknown
      // paths are also answered by the bridge and not by the server's own fallback.
      server_.route(method, "/mirval[\\s\\S]*",
                    [this](const platform::http::ServerRequest& r) { return bridge_.handle(r); });
    }
    server_.start();
    // The port is asked for once the server has started. The bridge must know it before the first
    // request, because the Host and Origin values sent by the tests carry it.
    bridge_.set_studio_port(server_.port());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(const std::string& target) const { return "http://" + host() + target; }
  // The positions in this list matter, since tests edit it by index: 2 and 3 are the Origin
  // header, 5 the content type, 6 and 7 the CSRF header. A new argument in front would make them
  // alter the wrong one.
  std::vector<std::string> post(const std::string& path, const std::string& csrf, const std::string& body = "{}") {
    return {"-X",
            "POST",
            "-H",
            "Origin: http://" + host(),
            "-H",
            "Content-Type: application/json",
            "-H",
            "X-MIRVAL-CSRF: " + csrf,
            "--data-binary",
            body,
            url("/mirval/api/company/" + path)};
  }
  // Each call fetches the mode again, so it returns the token in force at that moment and not a
  // remembered one.
  std::string csrf() { return curl({url("/mirval/api/company/mode")}).json().at("csrf_token"); }

  // Declaration order counts. The client is built from the world and the bridge from the client,
  // and the server, declared last, is destroyed first, so its handler can't outlive the bridge it
  // calls.
  MirvalWorld world_;
  std::shared_ptr<kavzeledge::MirvalClient> client_;
  MirvalBridge bridge_;
  platform::http::Server server_;
};

// Holds for refusals as well as for good answers. Content-Length is compared with the bytes
// received, so a cut or padded body shows up here.
void expect_company_headers(const CurlAnswer& a) {
  EXPECT_EQ(a.header("Content-Security-Policy"), kavzeledge::COMPANY_CSP);
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_FALSE(a.has("Access-Control-"));
}

// One session runs through the whole test: assets, refused posts while signed out, connect,
// logout. Later steps depend on the state and tokens the earlier ones left.
TEST(MirvalBridge, AnswersTheCompanyPageAndItsCallsByItsOwnRules) {
  BridgeWorld w;
  std::vector<CurlAnswer> answers;
  // Each answer is also kept, because the bearer to search them for is only known after the
  // logout. Without an error argument the body is left to the caller.
  auto expect = [&](const std::vector<std::string>& args, int status, const std::string& type,
                    const std::string& error = "") {
    CurlAnswer a = curl(args);
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.header("Content-Type"), type);
    if (!error.empty()) {
      EXPECT_EQ(a.json(), (nlohmann::json{{"error", error}}));
    }
    expect_company_headers(a);
    answers.push_back(a);
    return a;
  };
  const std::string json_type = "application/json; charset=utf-8";
  {
    SCOPED_TRACE("assets");
    EXPECT_NE(expect({w.url("/mirval/company/")}, 200, "text/html; charset=utf-8").body.find("/mirval/company.js"),
              std::string::npos);
    expect({w.url("/mirval/company.js")}, 200, "text/javascript; charset=utf-8");
    expect({w.url("/mirval/company.css")}, 200, "text/css; charset=utf-8");
    // Even a harmless query makes the asset path unknown: the target has to match exactly.
    expect({w.url("/mirval/company.js?v=1")}, 404, json_type, "MIRVAL_EDGE_ROUTE");
    expect({w.url("/mirval/elsewhere")}, 404, json_type, "MIRVAL_EDGE_ROUTE");
    expect({"-H", "Host: localhost:" + std::to_string(w.server_.port()), w.url("/mirval/company/")}, 403, json_type,
           "MIRVAL_STUDIO_HOST");
  }
  nlohmann::json mode = expect({w.url("/mirval/api/company/mode")}, 200, json_type).json();
  EXPECT_EQ(mode.at("authentication"), "EDGE_WALLET");
  EXPECT_EQ(mode.at("member_id"), testsupport::MIRVAL_MEMBER);
  EXPECT_EQ(mode.at("upstream_audience"), w.world_.gateway().base_url());
  const std::string before = mode.at("csrf_token");
  EXPECT_EQ(before.size(), 43u);

  {
    SCOPED_TRACE("refused posts");
    std::vector<std::string> no_csrf = w.post("connect", before);
    // Takes out the "-H" along with its value. Left behind, it would swallow the next argument as
    // a header.
    no_csrf.erase(no_csrf.begin() + 6, no_csrf.begin() + 8);
    expect(no_csrf, 403, json_type, "MIRVAL_STUDIO_CSRF");
    std::vector<std::string> two = w.post("connect", before);
    // Both copies carry the valid token, so the refusal comes from the repetition and not from a
    // wrong value.
    two.insert(two.begin(), {"-H", "X-MIRVAL-CSRF: " + before});
    expect(two, 403, json_type, "MIRVAL_STUDIO_CSRF");
    std::vector<std::string> charset = w.post("connect", before);
    // The charset parameter is enough for a refusal; the accepted posts send the bare media type.
    charset[5] = "Content-Type: application/json; charset=utf-8";
    expect(charset, 400, json_type, "MIRVAL_STUDIO_JSON");
    std::vector<std::string> no_origin = w.post("connect", before);
    no_origin.erase(no_origin.begin() + 2, no_origin.begin() + 4);
    expect(no_origin, 403, json_type, "MIRVAL_STUDIO_ORIGIN");
    expect(w.post("connect", before, ""), 413, json_type, "MIRVAL_STUDIO_BODY");
    // A repeated key is refused as invalid even though both values agree, while the unknown key of
    // the next case gets a different code and status.
    expect(w.post("connect", before, "{\"a\":1,\"a\":1}"), 403, json_type, "MIRVAL_EDGE_INVALID");
    expect(w.post("connect", before, "{\"a\":1}"), 400, json_type, "MIRVAL_EDGE_REQUEST");
    expect(w.post("connect", "x" + before.substr(1)), 403, json_type, "MIRVAL_STUDIO_CSRF");
    expect({w.url("/mirval/api/company/overview")}, 401, json_type, "MIRVAL_EDGE_CONNECT_REQUIRED");
  }

  // The same token still connects, so none of the refusals above used it up or replaced it.
  nlohmann::json connected = expect(w.post("connect", before), 200, json_type).json();
  EXPECT_EQ(connected.at("session").at("member_id"), testsupport::MIRVAL_MEMBER);
  const std::string after = connected.at("csrf_token");
  EXPECT_NE(after, before);
  // The token is the current one, so only the open session is in the way. The overview that
  // follows shows the refused attempt left that session as it was.
  expect(w.post("connect", after), 409, json_type, "MIRVAL_STUDIO_LOGOUT_REQUIRED");
  nlohmann::json overview = expect({w.url("/mirval/api/company/overview")}, 200, json_type).json();
  EXPECT_EQ(overview.at("session"), connected.at("session"));
  // The token of before the connect opens nothing but the logout.
  expect(w.post("notifications/receive", before), 403, json_type, "MIRVAL_STUDIO_CSRF");
  EXPECT_EQ(expect(w.post("notifications/receive", after), 200, json_type).json(),
            (nlohmann::json{{"accepted", true}}));

  EXPECT_EQ(expect(w.post("logout", after), 200, json_type).json(), (nlohmann::json{{"status", "SIGNED_OUT"}}));
  nlohmann::json log = w.world_.log();
  // Asserted, not expected, because the next line reads element 0.
  ASSERT_EQ(log.at("logouts").size(), 1u);
  const std::string bearer = log.at("logouts")[0];
  // Both older tokens are spent.
  expect(w.post("logout", after), 403, json_type, "MIRVAL_STUDIO_CSRF");
  expect(w.post("logout", before), 403, json_type, "MIRVAL_STUDIO_CSRF");
  // The bearer that the gateway saw at logout must not appear in any body the page received,
  // refusals included.
  for (const CurlAnswer& a : answers) {
    EXPECT_EQ(a.body.find(bearer), std::string::npos);
  }
}

TEST(MirvalBridge, AConnectWhoseAnswerWasLostLogsOutWithThePreConnectToken) {
  BridgeWorld w;
  const std::string before = w.csrf();
  // The page never got the connect answer (and so not the new token): the
  // token it used still logs that connection out, once.
  EXPECT_EQ(curl(w.post("connect", before)).status, 200);
  EXPECT_EQ(curl(w.post("logout", before)).json(), (nlohmann::json{{"status", "SIGNED_OUT"}}));
  // The gateway has seen the logout, so the session ended upstream and not just in the bridge. The
  // repeat below is refused because the token works for this once.
  EXPECT_EQ(w.world_.log().at("logouts").size(), 1u);
  EXPECT_EQ(curl(w.post("logout", before)).status, 403);
  EXPECT_EQ(w.client_->status().at("connected"), false);
}

TEST(MirvalBridge, AnAnswerThatCouldNotBeDeliveredResetsTheSession) {
  BridgeWorld w;
  // Calls handle() without the server, since the test has to play the part of the failed delivery.
  // The headers curl would add must then be given by hand; Content-Length is 2 for "{}".
  auto request = [&](const std::string& path, const std::string& csrf) {
    platform::http::ServerRequest r;
    r.method = "POST";
    r.target = "/mirval/api/company/" + path;
    r.body = "{}";
    r.headers = {{"Host", w.host()},
                 {"Origin", "http://" + w.host()},
                 {"Content-Type", "application/json"},
                 {"Content-Length", "2"},
                 {"X-MIRVAL-CSRF", csrf}};
    return r;
  };
  std::string generation;
  platform::http::ServerResponse r = w.bridge_.handle(request("connect", w.csrf()), &generation);
  ASSERT_EQ(r.status, 200);
  // The generation that handle() filled in names the answer that was lost. As nothing has happened
  // since, the bridge drops the connection and logs it out at the gateway.
  w.bridge_.answer_lost(generation);
  EXPECT_EQ(w.client_->status().at("connected"), false);
  EXPECT_EQ(w.world_.log().at("logouts").size(), 1u);
  const std::string fresh = w.csrf();
  EXPECT_NE(fresh, generation);
  // A loss reported after another request rotated the token changes nothing.
  r = w.bridge_.handle(request("connect", fresh), &generation);
  ASSERT_EQ(r.status, 200);
  // Connecting changed the token, so the logout has to use the one from the answer.
  const std::string rotated = nlohmann::json::parse(r.body).at("csrf_token");
  w.bridge_.handle(request("logout", rotated));
  // Copied now, because the next handle() call overwrites generation with that of the third
  // connect.
  std::string stale = generation;
  r = w.bridge_.handle(request("connect", w.csrf()), &generation);
  ASSERT_EQ(r.status, 200);
  // The stale value belongs to the second connect, which was already logged out. Acting on it
  // would end the third session, whose answer did arrive.
  w.bridge_.answer_lost(stale);
  EXPECT_EQ(w.client_->status().at("connected"), true);
}

TEST(MirvalBridge, RefusesToBuildWithoutCurrentCompanyAssets) {
  testsupport::TempDir dir("assets");
  // Gives "none" when loading succeeds. Other exception types pass through and fail the test.
  auto code_of = [&] {
    try {
      kavzeledge::load_company_assets(dir.path());
    } catch (const kavzeledge::MirvalClientError& e) {
      return e.code();
    }
    return std::string("none");
  };
  platform::write_atomic(dir.file("company.html"), "<html></html>");
  // The stylesheet stays empty to the end and the last load still succeeds, so it has to exist but
  // may have no content. What the first check misses is the script.
  platform::write_atomic(dir.file("company.css"), "");
  EXPECT_EQ(code_of(), "MIRVAL_COMPANY_ASSETS_REQUIRED");
  // This script calls the API without the /mirval prefix, which marks it as too old.
  platform::write_atomic(dir.file("company.js"), "fetch('/api/company/mode')");
  EXPECT_EQ(code_of(), "MIRVAL_COMPANY_ASSETS_TOO_OLD");
  platform::write_atomic(dir.file("company.js"), "const PAGE = '/mirval/company/';");
  EXPECT_EQ(code_of(), "none");
  // The shipped page passes.
  EXPECT_NE(kavzeledge::load_company_assets().js.find(kavzeledge::COMPANY_SCRIPT_PATH_TEXT), std::string::npos);
}

// The bridge over the fake gateway for the browser test: prints
// {"url": the server's base URL}, serves until standard input closes, then
// prints {"logouts": how many the gateway saw}.
int serve_company() {
  BridgeWorld w;
  std::printf("%s\n", nlohmann::json{{"url", "http://" + w.host()}}.dump().c_str());
  // Output to a pipe is buffered, so without the flush the waiting browser test might never see
  // the URL.
  std::fflush(stdout);
  // Blocks while the server answers on its own threads; the closing of standard input is the
  // signal to stop.
  platform::read_stdin(1 << 20);
  std::printf("%s\n", nlohmann::json{{"logouts", w.world_.log().at("logouts").size()}}.dump().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the test framework starts, and only as the first argument.
  if (argc >= 2 && std::string(argv[1]) == "--serve-company") {
    return serve_company();
  }
  return testsupport::mirval_test_main(argc, argv);
}
