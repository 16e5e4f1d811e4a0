// The HTTP client and server helpers against real sockets on 127.0.0.1.
#include "platform/http.h"
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::http::ClientOptions;
using platform::http::HttpError;
using platform::http::Server;
using platform::http::ServerRequest;
using platform::http::ServerResponse;

// mkdtemp overwrites the six X characters in place, so tmpl itself holds the final name
// afterwards. A failure is only recorded, not fatal, and the returned path then names no new
// directory. Removing the directory is up to the caller.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "zeledge-http-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return fs::path(tmpl);
}

// A socket bound to a free loopback port; listening or not.
using testsupport::RawSocket;

// The default of 2000 ms makes a stuck call end as a failed test; tests that provoke a time-out
// pass a shorter value.
ClientOptions quick(int ms = 2000) {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(ms);
  return o;
}

// Runs a GET that is expected to fail and returns the reason carried by the HttpError; text, when
// given, receives its message. Other exception types pass straight through, which is why argument
// errors are tested with EXPECT_THROW instead. If the request succeeds, the failure is recorded
// and kOther comes back, so a comparison with a specific reason fails as well.
HttpError::Reason failure_of(const std::string& url, const ClientOptions& options, std::string* text = nullptr) {
  try {
    platform::http::get(url, {}, options);
  } catch (const HttpError& e) {
    if (text != nullptr) {
      *text = e.what();
    }
    return e.reason();
  }
  ADD_FAILURE() << "no HttpError for " << url;
  return HttpError::Reason::kOther;
}

// Gives each test its own running server. The routes are registered before start() because a
// running server refuses new ones with std::logic_error.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("GET", "/hello", [](const ServerRequest& r) {
      // The fallbacks "?" and "-" make a lost query value or header visible in the body instead of
      // failing inside the handler.
      return ServerResponse::text("hi " + r.query_value("name").value_or("?") + " " +
                                  r.header("x-probe").value_or("-"));
    });
    server.route("POST", "/echo", [](const ServerRequest& r) {
      // Status 201 differs from the usual 200, so the test can tell that the handler's own status
      // arrives. X-Seen-Type sends back the content type the request carried, which the client
      // could not observe otherwise.
      ServerResponse out = ServerResponse::json(r.body, 201);
      out.headers.emplace_back("X-Seen-Type", r.header("Content-Type").value_or(""));
      return out;
    });
    // Group 1 holds the digits alone, so /items/42 is answered with "42".
    server.route("GET", R"(/items/(\d+))",
                 [](const ServerRequest& r) { return ServerResponse::text(r.matches.at(1)); });
    server.route("GET", "/boom",
                 [](const ServerRequest&) -> ServerResponse { throw std::runtime_error("secret detail"); });
    server.route("GET", "/moved", [](const ServerRequest&) {
      ServerResponse out = ServerResponse::text("", 302);
      out.headers.emplace_back("Location", "/hello");
      return out;
    });
    // The size matters to the oversize test, which sets its limits below and exactly at 4096.
    server.route("GET", "/big", [](const ServerRequest&) { return ServerResponse::text(std::string(4096, 'x')); });
    server.start();
  }
  Server server;
};

TEST_F(HttpServerTest, RoutesQueryHeadersAndStatuses) {
  // One request covers two conversions: %20 must reach the handler as a space, and X-Probe must be
  // found under x-probe.
  auto r = platform::http::get(server.base_url() + "/hello?name=a%20b", {{"X-Probe", "p1"}}, quick());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi a b p1");

  auto e = platform::http::post_json(server.base_url() + "/echo", R"({"k": 1})", {}, quick());
  EXPECT_EQ(e.status, 201);
  EXPECT_EQ(e.body, R"({"k": 1})");
  // The first lookup shows the type the client sent, the second the type of the answer. Both spell
  // the name in another case than the server used, so lookup has to ignore case.
  EXPECT_EQ(platform::http::find_header(e.headers, "x-seen-type").value_or(""), "application/json");
  EXPECT_EQ(platform::http::find_header(e.headers, "CONTENT-TYPE").value_or(""), "application/json");

  EXPECT_EQ(platform::http::get(server.base_url() + "/items/42", {}, quick()).body, "42");

  auto missing = platform::http::get(server.base_url() + "/nowhere", {}, quick());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found");
}

TEST_F(HttpServerTest, HandlerExceptionGivesFixedAnswerWithoutItsText) {
  auto r = platform::http::get(server.base_url() + "/boom", {}, quick());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error");
  // The body is already pinned by the comparison above; the loop makes sure that the exception
  // text does not leak through a header value either.
  for (const auto& [k, v] : r.headers) {
    EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  }
}

TEST_F(HttpServerTest, RedirectIsReturnedNotFollowed) {
  auto r = platform::http::get(server.base_url() + "/moved", {}, quick());
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(platform::http::find_header(r.headers, "location").value_or(""), "/hello");
}

TEST_F(HttpServerTest, OversizedAnswerIsRefused) {
  ClientOptions o = quick();
  o.max_response_bytes = 1024;
  EXPECT_EQ(failure_of(server.base_url() + "/big", o), HttpError::Reason::kTooLarge);
  // The limit is inclusive: a body of exactly 4096 bytes passes under a limit of 4096.
  o.max_response_bytes = 4096;
  EXPECT_EQ(platform::http::get(server.base_url() + "/big", {}, o).body.size(), 4096u);
}

TEST_F(HttpServerTest, StopIsIdempotentAndClosesThePort) {
  // Taken while the server runs, so the last check does not depend on what base_url() gives after
  // stop().
  std::string url = server.base_url() + "/hello";
  // A second start() and a late route() are both refused while the server is running.
  EXPECT_THROW(server.start(), std::logic_error);
  EXPECT_THROW(server.route("GET", "/late", [](const ServerRequest&) { return ServerResponse::text(""); }),
               std::logic_error);
  server.stop();
  server.stop();
  // kConnect rather than kTimeout shows that the listening socket is gone, not merely unattended.
  EXPECT_EQ(failure_of(url, quick()), HttpError::Reason::kConnect);
}

TEST(HttpServer, ServesRequestsConcurrently) {
  // Each handler waits until all four are inside at once; with fewer worker
  // threads the wait runs out and the answer says so.
  constexpr int kClients = 4;
  // The handlers use these three by reference from server threads. They are declared before the
  // server, so they are destroyed after it. mu guards inside.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  platform::http::ServerOptions o;
  o.threads = kClients;
  Server server(o);
  server.route("GET", "/gather", [&](const ServerRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    // The predicate is checked before sleeping, so the fourth arrival returns at once. inside is
    // never decremented; a handler that wakes late still sees 4 even if the others have already
    // left.
    bool all = cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= kClients; });
    return ServerResponse::text(all ? "together" : "alone");
  });
  server.start();
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The client waits 8 s, longer than the handler's 5 s, so a shortage of workers arrives as
    // "alone". A client time-out would throw out of the thread function and terminate the process.
    // i is captured by value because the loop goes on changing it.
    clients.emplace_back(
        [&, i] { bodies[i] = platform::http::get(server.base_url() + "/gather", {}, quick(8000)).body; });
  }
  for (auto& t : clients) {
    t.join();
  }
  for (const auto& b : bodies) {
    EXPECT_EQ(b, "together");
  }
}

TEST(HttpClient, TimesOutAgainstAServerThatNeverAnswers) {
  RawSocket silent(true);  // the kernel completes the connection; nobody ever reads it
  ClientOptions o = quick(200);
  try {
    platform::http::get("http://127.0.0.1:" + std::to_string(silent.port) + "/", {}, o);
    FAIL() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.reason(), HttpError::Reason::kTimeout);
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest
    // of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("timed out after 200 ms", 0), 0u) << e.what();
  }
}

TEST(HttpClient, RefusedConnectionAndBadRequests) {
  RawSocket closed(false);  // bound but not listening: connections are refused
  EXPECT_EQ(failure_of("http://127.0.0.1:" + std::to_string(closed.port) + "/", quick()), HttpError::Reason::kConnect);
  // Schemes other than HTTP fail as kUrl; a file URL must not turn the client into a reader of
  // local files.
  EXPECT_EQ(failure_of("ftp://127.0.0.1/file", quick()), HttpError::Reason::kUrl);
  EXPECT_EQ(failure_of("file:///etc/passwd", quick()), HttpError::Reason::kUrl);
  // A line break in a header value or name would begin a header of its own on the wire. Both are
  // refused with std::invalid_argument; an attempt to connect would show up as HttpError instead,
  // so the exception type tells the two apart.
  EXPECT_THROW(platform::http::get("http://127.0.0.1:1/", {{"X-A", "v\r\nX-Injected: 1"}}, quick()),
               std::invalid_argument);
  EXPECT_THROW(platform::http::get("http://127.0.0.1:1/", {{"X-A\nB", "v"}}, quick()), std::invalid_argument);
  // Zero would mean "no time-out" to libcurl.
  EXPECT_THROW(platform::http::get("http://127.0.0.1:1/", {}, quick(0)), std::invalid_argument);
}

TEST(HttpClient, SaysWhenNoRequestByteCanHaveLeft) {
  // Returns what the HttpError says about the request. If no error comes, the false result alone
  // would satisfy the EXPECT_FALSE below, so the failure is recorded separately.
  auto unsent = [](const std::string& url, ClientOptions o) {
    try {
      platform::http::request("POST", url, "body", {}, o);
    } catch (const HttpError& e) {
      return e.request_unsent();
    }
    ADD_FAILURE() << "no failure";
    return false;
  };
  RawSocket closed(false);
  EXPECT_TRUE(unsent("http://127.0.0.1:" + std::to_string(closed.port) + "/", quick()));
  // Connected and silent: the request went out, whatever came of it.
  RawSocket silent(true);
  EXPECT_FALSE(unsent("http://127.0.0.1:" + std::to_string(silent.port) + "/", quick(200)));
  // A TLS handshake that never completes: nothing of the request left.
  EXPECT_TRUE(unsent("https://127.0.0.1:" + std::to_string(silent.port) + "/", quick(200)));
}

TEST(HttpClient, ConnectsToAnotherHostUnderTheUrlsName) {
  Server server;
  server.route("GET", "/who",
               [](const ServerRequest& r) { return ServerResponse::text(r.header("Host").value_or("")); });
  server.start();
  ClientOptions o = quick();
  // Changes only where the connection goes. The Host header still has the URL's name and port, as
  // the body check below shows.
  o.connect_to = "127.0.0.1";
  // The .invalid domain is reserved and does not resolve, so an answer can only come by way of
  // connect_to.
  const std::string url = "http://edge.invalid:" + std::to_string(server.port()) + "/who";
  auto r = platform::http::get(url, {}, o);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "edge.invalid:" + std::to_string(server.port()));
  // Without the override the name cannot be resolved, and that counts as kConnect too.
  EXPECT_EQ(failure_of(url, quick()), HttpError::Reason::kConnect);
  // connect_to takes a host alone; one with a port is refused before any transfer.
  o.connect_to = "127.0.0.1:80";
  EXPECT_THROW(platform::http::get(url, {}, o), std::invalid_argument);
}

// Certificates made here with the openssl command line: a test CA, and two
// server certificates it signed, one for 127.0.0.1 and one for another name.
class HttpTlsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one set of keys and certificates and must
  // not modify them.
  static void SetUpTestSuite() {
    dir = new fs::path(make_temp_dir());
    std::string d = dir->string();
    // ASSERT_EQ returns from the lambda only: a failed command marks the suite as failed, but the
    // commands after it still run. Their output is discarded, so the message shows the command
    // itself.
    auto run = [](const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; };
    // With -nodes the keys are written unencrypted, so that the server can load them without a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d + "/ca.crt -subj /CN=zeledge-test-ca -days 2" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    for (std::string name : {"good", "other"}) {
      // The client compares the host in the URL with this entry. The tests connect by address, so
      // the good certificate needs an IP entry; the DNS entry of the other one cannot match
      // 127.0.0.1.
      std::string san = name == "good" ? "IP:127.0.0.1" : "DNS:other.example";
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // openssl reads it.
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
      run("openssl req" + ec + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" + name);
      run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.crt -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".crt -extfile " + d + "/" + name + ".ext");
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir);
    delete dir;
  }

  // Returns a server that is already listening, with the certificate and key of the given base
  // name, "good" or "other".
  static std::unique_ptr<Server> tls_server(const std::string& name) {
    platform::http::ServerOptions o;
    o.tls_cert_file = (*dir / (name + ".crt")).string();
    o.tls_key_file = (*dir / (name + ".key")).string();
    auto s = std::make_unique<Server>(o);
    s->route("GET", "/ping", [](const ServerRequest&) { return ServerResponse::text("pong"); });
    s->start();
    return s;
  }

  static fs::path* dir;
};
fs::path* HttpTlsTest::dir = nullptr;

TEST_F(HttpTlsTest, UnknownCaIsRefusedAndOwnTrustFileIsHonoured) {
  auto server = tls_server("good");
  std::string url = server->base_url() + "/ping";
  // Guards the tests below: with a certificate configured, base_url() must give https, or nothing
  // here would exercise TLS.
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);

  // The test CA is in no system store.
  std::string text;
  EXPECT_EQ(failure_of(url, quick(), &text), HttpError::Reason::kTls);
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;

  ClientOptions trusted = quick();
  trusted.ca_file = (*dir / "ca.crt").string();
  auto r = platform::http::get(url, {}, trusted);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
}

TEST_F(HttpTlsTest, CertificateForAnotherHostIsRefusedEvenFromATrustedCa) {
  auto server = tls_server("other");
  ClientOptions trusted = quick();
  // The CA is trusted here, so the chain is valid and only the host name check is left to refuse
  // the connection.
  trusted.ca_file = (*dir / "ca.crt").string();
  std::string text;
  EXPECT_EQ(failure_of(server->base_url() + "/ping", trusted, &text), HttpError::Reason::kTls);
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
}

TEST_F(HttpTlsTest, UnusableCertificateFilesFailAtConstruction) {
  platform::http::ServerOptions o;
  o.tls_cert_file = (*dir / "missing.crt").string();
  // The key exists and only the certificate is missing. The error has to come from the
  // constructor, before any route or start().
  o.tls_key_file = (*dir / "good.key").string();
  EXPECT_THROW(Server{o}, std::runtime_error);
}

}  // namespace
