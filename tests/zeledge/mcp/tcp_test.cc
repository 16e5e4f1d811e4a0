// The MCP wire over real loopback TCP: the server in this process over a
// testbed edge, the client, raw sockets for what a client never sends, and
// many connections at once.
#include "zeledge/mcp/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/server.h"

namespace zeledge::mcp {
namespace {

// A raw client socket for lines the MCPClient would never write.
class RawSocket {
 public:
  // A constructor can't return the outcome of connect(), so it is kept in ok_, and tests assert
  // ok() before they send anything.
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(const std::string& data) {
    // True only if one send() call took every byte. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE would end the whole test process.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until a line feed, the end of input or 10 seconds.
  std::optional<std::string> line() {
    for (;;) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        // Bytes after the line feed stay for the next call. If one read brings "a\nb\n", the first
        // call returns "a" and the second returns "b" without touching the socket.
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait, so it starts afresh whenever some bytes arrive without
      // completing a line.
      if (::poll(&p, 1, 10000) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed its end (end of input or a reset).
  bool closed_by_peer() {
    // A recv() of 0 is an orderly end and -1 a reset; both count as closed. Waiting in vain gives
    // false, and so does a byte of data, which is consumed. Lines already in buf_ are not looked
    // at.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      return false;
    }
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

class TcpTest : public ::testing::Test {
 protected:
  // One demo edge serves all the tests of this suite, while SetUp gives each test its own server
  // on top of it. The raw pointer owns the edge until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { demo_ = make_demo_edge().release(); }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the tests have to ask server_->port() for the
    // real one after start().
    server_ = std::make_unique<EdgeTCPServer>(*demo_->edge, "127.0.0.1", 0, demo_->counterparty_records);
    server_->start();
  }
  // This also runs after the test that has already shut the server down itself, so shutdown() must
  // bear a second call.
  void TearDown() override { server_->shutdown(); }
  static DemoEdge* demo_;
  std::unique_ptr<EdgeTCPServer> server_;
};
DemoEdge* TcpTest::demo_ = nullptr;

TEST_F(TcpTest, ClientListsCallsAndReadsToolErrors) {
  ASSERT_GT(server_->port(), 0);
  EXPECT_EQ(server_->host(), "127.0.0.1");
  MCPClient client("127.0.0.1", server_->port());
  EXPECT_EQ(client.server_info(), Json::parse(R"({"name": "zeledge", "version": "0.2.0"})"));
  Json tools = client.list_tools();
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0]["name"], "edge_status");
  EXPECT_EQ(tools[5]["name"], "demo_counterparty_records");

  auto [status, status_error] = client.call("edge_status");
  EXPECT_FALSE(status_error);
  // The expected value comes from a server object called directly, without a socket, so the trip
  // over the wire must leave the content unchanged.
  EXPECT_EQ(status, EdgeMCPServer(*demo_->edge).call("edge_status")["content"]);

  auto [hint, hint_error] = client.call("demo_counterparty_records");
  EXPECT_FALSE(hint_error);
  EXPECT_EQ(hint, *demo_->counterparty_records);

  auto [refusal, refused] = client.call("edge_seal");
  EXPECT_TRUE(refused);
  EXPECT_EQ(refusal, "unknown tool: edge_seal");

  // This line proves that the call throws. The try block below only compares the message and would
  // pass silently if nothing were thrown.
  EXPECT_THROW(client.request("resources/list"), MCPRpcError);
  try {
    client.request("resources/list");
  } catch (const MCPRpcError& e) {
    EXPECT_STREQ(e.what(), "MethodNotSupportedError: method not supported: resources/list");
  }
  // An error answer leaves the connection usable.
  EXPECT_FALSE(client.call("edge_relations").second);
}

TEST_F(TcpTest, TwentyConnectionsAtOnceEachGetTheirOwnAnswers) {
  const Json expected = EdgeMCPServer(*demo_->edge).call("edge_status")["content"];
  std::atomic<int> good{0};
  // Each thread writes only to its own slot and the vector is never resized, so no lock is needed.
  // Slots are read after the joins.
  std::vector<std::string> failures(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // captures are references to locals that outlive the threads, thanks to the joins below.
    threads.emplace_back([&, i] {
      try {
        MCPClient client("127.0.0.1", server_->port());
        for (int k = 0; k < 5; ++k) {
          auto [content, is_error] = client.call("edge_status");
          if (is_error || content != expected) {
            failures[static_cast<std::size_t>(i)] = dumps(content);
            return;
          }
        }
        // Reached only when all five answers matched, so a final count of 20 stands for 100
        // correct answers.
        ++good;
      } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the process, so its text is
        // stored and reported from the main thread.
        failures[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), 20);
  for (const auto& f : failures) {
    EXPECT_EQ(f, "");
  }
}

TEST_F(TcpTest, RawLinesFollowTheSilenceRules) {
  RawSocket s(server_->port());
  ASSERT_TRUE(s.ok());
  // Silence for all of these; then the ping proves the loop went on.
  ASSERT_TRUE(
      s.send("{}\nnot json\n7\n{\"method\": \"notifications/initialized\"}\n\r\n"
             "{\"id\": 0, \"method\": \"ping\", \"bad\": \"\xff\xfe\"}\r\n"));
  // Replies come in order, so an answer to any earlier line would be read here in place of the
  // ping's. The ping also shows that id 0 counts as a real id, that bytes which are not valid
  // UTF-8 do not stop the answer, and that a line may end in a carriage return and line feed.
  auto line = s.line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"jsonrpc": "2.0", "id": 0, "result": {}})");
  ASSERT_TRUE(s.send("{\"id\": \"x\", \"method\": \"nope\"}\n"));
  line = s.line();
  ASSERT_TRUE(line);
  // -32601 is the JSON-RPC code for an unknown method.
  EXPECT_EQ(parse_json(*line)["error"]["code"], -32601);
}

TEST_F(TcpTest, AnOverLongLineDropsTheConnectionOnly) {
  RawSocket s(server_->port());
  ASSERT_TRUE(s.ok());
  // That is 1024 * 1024 + 1 bytes with no line feed, so the server has to give up before it ever
  // sees the end of the line.
  std::string big(1048577, 'x');
  // The result is not checked, since the server may close while bytes are still being sent and the
  // send may then fall short.
  s.send(big);
  EXPECT_TRUE(s.closed_by_peer());
  // The server itself goes on.
  MCPClient client("127.0.0.1", server_->port());
  EXPECT_FALSE(client.call("edge_status").second);
}

TEST_F(TcpTest, ShutdownClosesOpenConnectionsAndTheClientSaysSo) {
  MCPClient client("127.0.0.1", server_->port());
  // A completed call shows the connection is being served before the shutdown, so the later
  // failure comes from the shutdown.
  ASSERT_FALSE(client.call("edge_status").second);
  RawSocket idle(server_->port());
  ASSERT_TRUE(idle.ok());
  server_->shutdown();
  EXPECT_TRUE(idle.closed_by_peer());
  try {
    client.call("edge_status");
    FAIL() << "a call on a closed wire must fail";
  } catch (const MCPConnectionError& e) {
    EXPECT_STREQ(e.what(), CORE_CLOSED);
  }
  // New connections must fail too, not only those that were open.
  EXPECT_THROW(MCPClient("127.0.0.1", server_->port(), 1.0), MCPConnectionError);
}

TEST_F(TcpTest, SilentConnectionsNeverLockAnAgentOut) {
  // As many silent peers as the wire holds, and more: each new one makes
  // room by closing the one that waited longest, never a working agent.
  std::vector<std::unique_ptr<RawSocket>> silent;
  for (int i = 0; i < MAX_CONNECTIONS + 8; ++i) {
    silent.push_back(std::make_unique<RawSocket>(server_->port()));
    ASSERT_TRUE(silent.back()->ok());
  }
  MCPClient client("127.0.0.1", server_->port(), 5.0);
  EXPECT_FALSE(client.call("edge_status").second);
  // Another arrival at a full server forces one more closing, at a moment when the first client is
  // connected but quiet.
  MCPClient second("127.0.0.1", server_->port(), 5.0);
  EXPECT_FALSE(second.call("edge_status").second);
  // The first agent, idle meanwhile, was not the one closed.
  EXPECT_FALSE(client.call("edge_relations").second);
  // The first socket opened has waited longest, so it must be among those closed.
  EXPECT_TRUE(silent.front()->closed_by_peer());
}

TEST(TcpClientTest, APeerThatNeverAnswersTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The bind left the port at zero, so the number the system chose is read back into the same
  // structure, in network byte order.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The backlog accepts the connection; nobody ever reads or answers.
  try {
    // The constructor itself waits for the server's first answer, so the timeout surfaces here and
    // no call is needed.
    MCPClient client("127.0.0.1", ntohs(a.sin_port), 0.3);
    FAIL() << "initialisation must time out";
  } catch (const MCPConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer in time"), std::string::npos) << e.what();
  }
  ::close(fd);
}

TEST(TcpServerTest, ServesIpv6LoopbackAndRefusesABadAddress) {
  DemoEdge* demo = make_demo_edge().release();
  // Declared before both servers, the owner is destroyed after them, so the edge they were given
  // outlives them.
  std::unique_ptr<DemoEdge> owner(demo);
  EdgeTCPServer v6(*demo->edge, "::1", 0);
  try {
    v6.start();
  } catch (const MCPConnectionError& e) {
    // Skipping leaves the test at once, so the bad address below is not tried on such a machine
    // either.
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // The client takes the IPv6 address in brackets, while the server above takes it bare.
  MCPClient client("[::1]", v6.port());
  EXPECT_EQ(client.call("edge_status").first["member_id"], "urn:zeledge:member:co01");
  v6.shutdown();

  // 300 is above 255, the highest value of an IPv4 part. Construction accepts the text, and
  // start() is what refuses it.
  EdgeTCPServer bad(*demo->edge, "203.0.113.300", 0);
  EXPECT_THROW(bad.start(), MCPConnectionError);
}

}  // namespace
}  // namespace zeledge::mcp
