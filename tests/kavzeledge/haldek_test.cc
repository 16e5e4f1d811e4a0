/*
 * Runs the decisions fetcher against a small HTTP gate inside the test process and checks what it
 * sends, what it returns and which code a refusal carries. A fetcher is built from a gate address
 * and an optional credential file; a bad address is refused while building, a bad file or a
 * failing gate at the call. The gate keeps the Authorization header of the requests it gets, so an
 * empty list shows that nothing was sent. The parsing of answers is checked without a server.
 */
#include "kavzeledge/haldek.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kavzeledge/private_store.h"
#include "platform/file.h"
#include "platform/http.h"
#include "support/temp_dir.h"

namespace {

using kavzeledge::DecisionRow;
using kavzeledge::HaldekError;
using testsupport::TempDir;
using zeledge::Json;

// Turns a refusal into its code, and a normal return into "no refusal", so both outcomes compare
// as strings. Another exception type is not caught and fails the test.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const HaldekError& e) {
    return e.code();
  }
  return "no refusal";
}

// A gate on 127.0.0.1 that answers a set body and remembers what it was sent.
struct FakeGate {
  platform::http::Server server;
  // Taken by the handler and by answer(), so a request never sees the status of one answer with
  // the body of another.
  std::mutex mutex;
  std::vector<std::string> authorizations;  // "" when absent
  std::string body = R"({"scenarios":[{"name":"rent","decision":"ALLOW","amount":"12.00"}]})";
  int status = 200;

  FakeGate() {
    server.route("GET", "/gate/v1/decisions", [this](const platform::http::ServerRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      // An absent header is stored as "", so a request without a credential still adds an entry.
      authorizations.push_back(r.header("Authorization").value_or(""));
      return platform::http::ServerResponse::json(body, status);
    });
    server.start();
  }
  // The address ends in a slash while the route is /gate/v1/decisions, so a fetcher that joined
  // with a second slash would miss the route.
  std::string url() const { return server.base_url() + "/gate/"; }
  void answer(int new_status, std::string new_body) {
    std::lock_guard<std::mutex> lock(mutex);
    status = new_status;
    body = std::move(new_body);
  }
};

TEST(Haldek, NormalizeGuessesNothing) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<DecisionRow> rows;
  };
  // A row stays if name and decision are both non-empty strings; the other two fields fall back to
  // "". In the fifth case only "c" survives out of seven items.
  const std::vector<Case> cases = {
      {"not an object", R"([{"name":"a","decision":"b"}])", {}},
      {"scenarios not a list", R"({"scenarios":{"name":"a","decision":"b"}})", {}},
      {"no scenarios", R"({})", {}},
      {"full row",
       R"({"scenarios":[{"name":"a","decision":"ALLOW","amount":"1.00","counterparty_status":"OK","x":1}]})",
       {{"a", "ALLOW", "1.00", "OK"}}},
      {"rows without decision or with a numeric name are dropped",
       R"({"scenarios":[{"name":"a"},{"name":7,"decision":"D"},{"name":"","decision":"D"},{"name":"b","decision":""},
           "text",null,{"name":"c","decision":"DENY"}]})",
       {{"c", "DENY", "", ""}}},
      {"a numeric amount becomes empty",
       R"({"scenarios":[{"name":"a","decision":"D","amount":12.5,"counterparty_status":null}]})",
       {{"a", "D", "", ""}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kavzeledge::normalize_decisions(zeledge::parse_json(c.answer)), c.rows) << c.name;
  }
}

TEST(Haldek, TokenIsReadAfreshAndSentAsBearer) {
  FakeGate gate;
  TempDir tmp;
  std::string token_file = tmp.file("haldek.token");
  kavzeledge::write_key(token_file, "first-token");
  auto fetch = kavzeledge::decisions_fetch(gate.url(), token_file);
  std::vector<DecisionRow> rows = fetch();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (DecisionRow{"rent", "ALLOW", "12.00", ""}));
  // The same fetcher is called again after this write, so it must reread the file, and trim the
  // blanks and the newline.
  kavzeledge::write_key(token_file, "  second-token \n");
  fetch();
  EXPECT_EQ(gate.authorizations, (std::vector<std::string>{"Bearer first-token", "Bearer second-token"}));

  // Without a credential file no Authorization is sent.
  kavzeledge::decisions_fetch(gate.url())();
  EXPECT_EQ(gate.authorizations.back(), "");
}

TEST(Haldek, TokenFileRefusalsSendNothing) {
  FakeGate gate;
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"mode 0640",
       [](const std::string& p) {
         kavzeledge::write_key(p, "tok");
         platform::set_mode(p, 0640);
       },
       "HALDEK_TOKEN_FILE_NOT_0600"},
      {"missing", [](const std::string&) {}, "HALDEK_TOKEN_UNREADABLE"},
      {"a folder", [](const std::string& p) { platform::make_dirs(p, 0700); }, "HALDEK_TOKEN_UNREADABLE"},
      {"blank", [](const std::string& p) { kavzeledge::write_key(p, " \t "); }, "HALDEK_TOKEN_EMPTY"},
      {"not UTF-8", [](const std::string& p) { platform::write_atomic(p, "\xff\xfe\n", 0600); },
       "HALDEK_TOKEN_UNPROTECTED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh path per case keeps the "missing" case from finding a file left by another.
    std::string path = tmp.file("token-" + std::to_string(++n));
    c.make(path);
    // Building stands outside code_of, so it must succeed even with a bad file; the refusal
    // belongs to the call.
    auto fetch = kavzeledge::decisions_fetch(gate.url(), path);
    EXPECT_EQ(code_of(fetch), c.code) << c.name;
    EXPECT_EQ(code_of(fetch), c.code) << c.name << " (every call)";
  }
  EXPECT_TRUE(gate.authorizations.empty());
}

TEST(Haldek, GateFailuresCarryTheirCodes) {
  FakeGate gate;
  auto fetch = kavzeledge::decisions_fetch(gate.url());
  gate.answer(503, "{}");
  EXPECT_EQ(code_of(fetch), "HALDEK_REFUSED");
  gate.answer(200, "<html>");
  EXPECT_EQ(code_of(fetch), "HALDEK_ANSWER_INVALID");
  // Valid JSON that is not an object gives no rows and no error, unlike "<html>", which does not
  // parse.
  gate.answer(200, "[1,2]");
  EXPECT_TRUE(fetch().empty());

  int port;
  {
    platform::http::Server closed;
    // Takes a port that was just in use; the server is gone at the end of the block, before the
    // fetch.
    port = closed.start();
  }
  EXPECT_EQ(code_of(kavzeledge::decisions_fetch("http://127.0.0.1:" + std::to_string(port))), "HALDEK_UNREACHABLE");
}

TEST(Haldek, TokenTravelsOnlyOverTlsOrToThisMachine) {
  TempDir tmp;
  std::string token_file = tmp.file("t");
  kavzeledge::write_key(token_file, "tok");
  EXPECT_EQ(code_of([&] { kavzeledge::decisions_fetch("http://gate.example", token_file); }),
            "HALDEK_URL_REQUIRES_TLS");
  EXPECT_EQ(code_of([&] { kavzeledge::decisions_fetch("gate.example", std::nullopt); }), "HALDEK_URL_INVALID");
  // The returned fetchers are not called, so these lines test the checks made at building. Plain
  // http is refused here because a credential goes with it; without one the same address is
  // accepted.
  EXPECT_EQ(code_of([&] { kavzeledge::decisions_fetch("https://gate.example/", token_file); }), "no refusal");
  EXPECT_EQ(code_of([&] { kavzeledge::decisions_fetch("http://gate.example", std::nullopt); }), "no refusal");
}

}  // namespace
