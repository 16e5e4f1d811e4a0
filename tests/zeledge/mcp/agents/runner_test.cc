// The agent runner against a real MCP wire on loopback: endpoints, answer
// lines, an unknown agent, and a core that never answers.
#include "zeledge/mcp/agents/runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/tcp.h"

namespace zeledge::mcp::agents {
namespace {

// getline yields no extra empty string after the final line feed, so the size of the result is the
// number of lines written.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(parse_json(line));
  }
  return out;
}

TEST(RunnerTest, EndpointsSplitAtTheLastColon) {
  struct Case {
    std::string endpoint;
    std::string host;
    int port;
  };
  // An empty host falls back to loopback, and the brackets around an IPv6 address are removed from
  // the host.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:9137", "127.0.0.1", 9137},
                                         {":9137", "127.0.0.1", 9137},
                                         {"[::1]:9137", "::1", 9137},
                                         {"core.local:1", "core.local", 1}}) {
    EXPECT_EQ(parse_endpoint(c.endpoint), std::make_pair(c.host, c.port)) << c.endpoint;
  }
  // Ports must lie in 1 to 65535 with no trailing text. A bare "::1" has to be refused: split at
  // its last colon it would pass as host ":" and port 1.
  for (const std::string& bad : std::vector<std::string>{"9137", "host:", "host:0", "host:65536", "host:12ab", "::1"}) {
    EXPECT_THROW(parse_endpoint(bad), InvalidValueError) << bad;
  }
}

class RunnerCoreTest : public ::testing::Test {
 protected:
  // Runs before each test, so each has its own edge and server. The server member is declared
  // after the edge and is therefore destroyed before it.
  void SetUp() override {
    demo_ = make_demo_edge();
    server_ = std::make_unique<EdgeTCPServer>(*demo_->edge);
    server_->start();
  }
  std::unique_ptr<DemoEdge> demo_;
  std::unique_ptr<EdgeTCPServer> server_;
};

TEST_F(RunnerCoreTest, ThreeAnswerLinesByDefault) {
  // Agents and questions are left at their defaults. The friction question is not among the three
  // default ones.
  RunnerOptions options;
  options.endpoint = "127.0.0.1:" + std::to_string(server_->port());
  std::ostringstream out, err;
  EXPECT_EQ(run_agents(options, out, err), 0) << err.str();
  // Parsing the whole of out also shows that the connection notice went to err and did not mix
  // with the answer lines.
  std::vector<Json> lines = json_lines(out.str());
  ASSERT_EQ(lines.size(), 3u) << out.str();
  const std::vector<std::string> questions = {"process_shape", "counterparty_profile", "automation_candidates"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["agent"], "structured-source");
    EXPECT_EQ(lines[i]["question"], questions[i]);
    EXPECT_TRUE(lines[i]["answered"].get<bool>());
    auto it = lines[i].begin();
    EXPECT_EQ(it.key(), "agent");
  }
  EXPECT_EQ(lines[0]["answer"]["book_height"], 7);
  // Non-ASCII is escaped on the line.
  for (unsigned char c : out.str()) {
    // The loop variable must be unsigned: where char is signed, a non-ASCII byte would be negative
    // and pass this check.
    EXPECT_LT(c, 0x80);
  }
  // The notice keeps its middle dots as raw UTF-8 bytes; escaping applies to the answer lines
  // only.
  EXPECT_NE(err.str().find("runner: connected to urn:zeledge:member:co01 \xc2\xb7 book 7 \xc2\xb7 1 sealed period(s)"),
            std::string::npos)
      << err.str();
}

TEST_F(RunnerCoreTest, AnUnknownAgentFailsTheRunButNotTheOthers) {
  RunnerOptions options;
  options.endpoint = ":" + std::to_string(server_->port());
  // Blanks around names are trimmed and empty items skipped, so this gives two agents. The
  // question list below is treated in the same way.
  options.agents = " nope , structured-source,, ";
  options.questions = " amounts ,process_shape,";
  std::ostringstream out, err;
  // The status is 1 because one agent could not be started, even though the known agent after it
  // still ran and wrote its answers.
  EXPECT_EQ(run_agents(options, out, err), 1);
  EXPECT_NE(err.str().find("runner: agent 'nope': no agent named 'nope' \xe2\x80\x94 available: ['structured-source']"),
            std::string::npos)
      << err.str();
  std::vector<Json> lines = json_lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  // A refused question still produces its line, with answered set to false.
  EXPECT_EQ(lines[0]["question"], "amounts");
  EXPECT_FALSE(lines[0]["answered"].get<bool>());
  EXPECT_TRUE(lines[1]["answered"].get<bool>());
}

TEST(RunnerWaitTest, ACoreThatNeverComesUpEndsTheRunAfterTheWait) {
  // A port that was free a moment ago: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zeroed, so the port is 0 and the system picks a free one; getsockname then
  // reads it back. The socket never listens, and closing it frees the number.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);

  RunnerOptions options;
  options.endpoint = "127.0.0.1:" + std::to_string(port);
  options.wait_seconds = 1.0;
  std::ostringstream out, err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_agents(options, out, err), 1);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower limit is half the wait, which leaves room for the timing of retries while still
  // ruling out a stop at the first refused connection.
  EXPECT_GE(took, std::chrono::milliseconds(500)) << "it retried rather than giving up at once";
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("runner: the core at 127.0.0.1:" + std::to_string(port) + " did not answer within 1s: "),
            std::string::npos)
      << err.str();
}

TEST(RunnerWaitTest, ABadEndpointIsAUsageError) {
  RunnerOptions options;
  options.endpoint = "no-port";
  std::ostringstream out, err;
  // Status 2 sets a malformed option apart from status 1, which the other tests expect for a run
  // that failed.
  EXPECT_EQ(run_agents(options, out, err), 2);
  EXPECT_NE(err.str().find("--endpoint must be host:port"), std::string::npos);
}

TEST(RunnerWaitTest, ABracketedIpv6EndpointReachesTheCore) {
  std::unique_ptr<DemoEdge> demo = make_demo_edge();
  // Port 0 lets the system choose. A machine without IPv6 loopback makes start throw, and the test
  // is then skipped, not failed.
  EdgeTCPServer server(*demo->edge, "::1", 0);
  try {
    server.start();
  } catch (const MCPConnectionError& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  RunnerOptions options;
  // The brackets are needed, since the address itself contains colons.
  options.endpoint = "[::1]:" + std::to_string(server.port());
  options.questions = "process_shape";
  std::ostringstream out, err;
  EXPECT_EQ(run_agents(options, out, err), 0) << err.str();
  EXPECT_EQ(json_lines(out.str()).size(), 1u);
}

}  // namespace
}  // namespace zeledge::mcp::agents
