// The HTTP server against raw sockets: what it takes as a body, what it
// refuses and how, the methods it serves, and that slow, silent and idle
// peers never keep a fresh request from its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/raw_client.h"

namespace {

using platform::http::Server;
using platform::http::ServerOptions;
using platform::http::ServerRequest;
using platform::http::ServerResponse;
using testsupport::RawClient;
using namespace std::chrono_literals;

// The largest body taken, in bytes; the cases below send exactly this many and one more.
constexpr std::size_t LIMIT = 65536;

class HttpServerHardTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Can be called again within a test to replace the default server with one that has other
  // options. The body limit and the two handler threads are set here whatever the caller passes,
  // and the port changes, so clients must be made afterwards.
  void start(ServerOptions o) {
    o.max_request_bytes = LIMIT;
    o.threads = 2;
    server = std::make_unique<Server>(o);
    server->route("POST", "/form", [](const ServerRequest& r) {
      return ServerResponse::text("got " + std::to_string(r.body.size()) + " " + r.target);
    });
    server->route("GET", "/.*", [](const ServerRequest& r) { return ServerResponse::text("target " + r.target); });
    port = server->start();
  }

  // One request on a fresh connection and its whole answer.
  std::string exchange(const std::string& request) {
    RawClient c(port);
    EXPECT_TRUE(c.ok());
    c.send(request);
    // A connection that closes without an answer gives a readable text that no expected status
    // line matches.
    return c.http_answer().value_or("(no answer)");
  }

  // A fresh GET answers while whatever the test set up stays connected.
  void fresh_request_is_answered() {
    RawClient c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /fresh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto answer = c.http_answer(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
    EXPECT_NE(answer->find("target /fresh"), std::string::npos);
  }

  std::unique_ptr<Server> server;
  int port = 0;
};

// The caller supplies complete header lines with their line ends; the empty line added here closes
// the head. The escaped %41 in the target shows whether the server passes it on undecoded.
std::string post(const std::string& length_headers, const std::string& body) {
  return "POST /form?x=%41 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         length_headers + "\r\n" + body;
}

TEST_F(HttpServerHardTest, BodiesAreReadOnlyFromOneContentLengthOfDigits) {
  const std::string fixed = "HTTP/1.1 413 Payload Too Large\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer_starts;
    std::string answer_holds;
  };
  // At the limit the body is accepted, and one byte more is refused. Two equal lengths are refused
  // like differing ones would be, so no choice between headers is ever made.
  const std::string form(LIMIT, 'a');
  const std::vector<Case> cases = {
      {"limit", post("Content-Length: 65536\r\n", form), "HTTP/1.1 200 OK\r\n", "got 65536 /form?x=%41"},
      {"absent", post("", ""), "HTTP/1.1 200 OK\r\n", "got 0 "},
      {"zero", post("Content-Length: 0\r\n", ""), "HTTP/1.1 200 OK\r\n", "got 0 "},
      {"over", post("Content-Length: 65537\r\n", form + "a"), fixed, "Request is too large or invalid."},
      {"negative", post("Content-Length: -1\r\n", ""), fixed, "Request is too large or invalid."},
      {"letters", post("Content-Length: abc\r\n", "abc"), fixed, "Request is too large or invalid."},
      {"plus", post("Content-Length: +5\r\n", "aaaaa"), fixed, "Request is too large or invalid."},
      {"two", post("Content-Length: 5\r\nContent-Length: 5\r\n", "aaaaa"), fixed, "Request is too large or invalid."},
      {"chunked", post("Transfer-Encoding: chunked\r\n", "5\r\naaaaa\r\n0\r\n\r\n"), fixed,
       "Request is too large or invalid."},
      {"huge", post("Content-Length: 99999999999999999999999\r\n", ""), fixed, "Request is too large or invalid."},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(c.request);
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << c.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.answer_holds), std::string::npos) << c.name << ": " << answer.substr(0, 200);
    // Bytes of the refused body may still be on their way, and on a connection kept open they
    // would be read as the next request.
    if (c.answer_starts == fixed) {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
    }
  }
}

TEST_F(HttpServerHardTest, OnlyGetAndPostAreServed) {
  for (const std::string method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"}) {
    std::string answer = exchange(method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << method << ": " << answer;
  }
  // Registering a handler for another method fails at once, instead of leaving a route that could
  // never be reached.
  EXPECT_THROW(server->route("PUT", "/x", [](const ServerRequest&) { return ServerResponse::text(""); }),
               std::logic_error);
  // The handler sees the target as sent, and the path decoded.
  EXPECT_NE(exchange("GET /a%20b?q=1+2 HTTP/1.1\r\nHost: x\r\n\r\n").find("target /a%20b?q=1+2"), std::string::npos);
  // In turn: an unsupported version, two spaces after the method, a header line that starts with a
  // space, and a full address where a path is expected.
  for (const std::string bad : {"GET / HTTP/2.0\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n bad\r\n\r\n",
                                "GET http://x/ HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(exchange(bad).rfind("HTTP/1.1 400 ", 0), 0u) << bad;
  }
}

TEST_F(HttpServerHardTest, ARefusalCanBeAPageOfTheServersOwner) {
  ServerOptions o;
  // The function receives the status and supplies the whole page, including its content type.
  o.refusal = [](int status) { return ServerResponse{status, "<p>refused</p>", "text/html; charset=utf-8", {}}; };
  start(o);
  // The body announced is never sent, so the refusal has to come from the header alone.
  std::string answer = exchange(post("Content-Length: 65537\r\n", ""));
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("<p>refused</p>"), std::string::npos);
}

TEST_F(HttpServerHardTest, TricklingPeersNeverKeepAFreshRequestWaiting) {
  // Each peer is in the middle of its head, as a client sending one byte
  // every two seconds always is; two handler threads serve them all.
  for (int peers : {8, 300}) {
    // Created inside the loop, so the peers of the first round are gone before the second round
    // connects its 300.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < peers; ++i) {
      slow.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(slow.back()->ok());
      ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHo"));
    }
    fresh_request_is_answered();
    // One more byte wakes the server for this peer but still does not complete its head.
    ASSERT_TRUE(slow.back()->send("s"));
    fresh_request_is_answered();
    // They were all still connected while the fresh requests were served.
    for (auto& s : slow) {
      // A wait of zero only looks at the current state of the connection.
      EXPECT_FALSE(s->closed_by_peer(0ms));
    }
  }
}

TEST_F(HttpServerHardTest, SilentAndIdleKeptAliveConnectionsNeverKeepAFreshRequestWaiting) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->ok());
    // Half of the 64 connections get an answer and stay open, while the other half never send a
    // byte. Both kinds far outnumber the two handler threads.
    if (i % 2 == 0) {
      // Answered once, then kept alive and idle.
      ASSERT_TRUE(idle.back()->send("GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(idle.back()->http_answer().has_value());
    }
  }
  fresh_request_is_answered();
  // A kept-alive connection still serves its next request.
  ASSERT_TRUE(idle[0]->send("GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto again = idle[0]->http_answer();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->find("target /second"), std::string::npos);
}

TEST_F(HttpServerHardTest, AtTheConnectionCapTheLongestWaitingPeerMakesRoom) {
  ServerOptions o;
  // The 16 peers below fill the cap exactly, so the fresh request is the seventeenth connection
  // and one of them has to go.
  o.max_connections = 16;
  start(o);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->send("G"));
  }
  fresh_request_is_answered();
  // The first to connect has waited longest, so it is the one closed.
  EXPECT_TRUE(idle.front()->closed_by_peer());
}

TEST_F(HttpServerHardTest, AHeadMustArriveWithinTheDeadlineHoweverItTrickles) {
  ServerOptions o;
  o.read_timeout = 1s;
  start(o);
  RawClient slow(port);
  // The head is 141 bytes long and lacks its closing empty line. At five bytes a second it would
  // take about 28 seconds, well beyond both the deadline of one second and the limit checked at
  // the end.
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(100, 'x');
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  // One byte every 200 ms: each read comes well within any per-read
  // time-out, but the whole head never does.
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    // The result is ignored because the server may close the connection between two bytes; the
    // next line detects that and ends the loop.
    slow.send(head.substr(i, 1));
    closed = slow.closed_by_peer(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace
