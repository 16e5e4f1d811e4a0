// The TCP line server and client on loopback: lines in order, silence, the
// line cap, and the deadline for a line however slowly it trickles.
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/raw_client.h"

namespace platform::tcp {
namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;

LineServerOptions quick(std::chrono::milliseconds deadline = 10s) {
  LineServerOptions o;
  o.max_line = 16;
  o.unit = LineUnit::bytes;
  o.line_deadline = deadline;
  return o;
}

std::optional<std::string> echo(const std::string& line) {
  if (line == "quiet") {
    return std::nullopt;
  }
  return "<" + line + ">";
}

TEST(LineServerTest, AnswersLinesInOrderAndCapsThem) {
  LineServer server(quick(), echo);
  server.start();
  LineClient client("127.0.0.1", server.port(), 5s, 1024);
  ASSERT_TRUE(client.send_line("a"));
  ASSERT_TRUE(client.send_line("quiet"));
  ASSERT_TRUE(client.send_line("b"));
  std::string line;
  ASSERT_EQ(client.read_line(line), LineClient::Read::line);
  EXPECT_EQ(line, "<a>");
  ASSERT_EQ(client.read_line(line), LineClient::Read::line);
  EXPECT_EQ(line, "<b>");

  // Fifteen bytes and the line feed fit; sixteen do not, and the sender
  // is dropped.
  ASSERT_TRUE(client.send_line(std::string(15, 'x')));
  ASSERT_EQ(client.read_line(line), LineClient::Read::line);
  ASSERT_TRUE(client.send_line(std::string(16, 'x')));
  EXPECT_EQ(client.read_line(line), LineClient::Read::eof);
  server.stop();
  EXPECT_THROW(LineClient("127.0.0.1", server.port(), 1s, 1024), TcpError);
}

// The thread that answered reads on for the next line: lines sent together
// right after an answer, and a line whose first piece it read and whose rest
// comes later, are all answered once and in order.
TEST(LineServerTest, LinesRightAfterAnAnswerPipelinedOrInPieces) {
  LineServer server(quick(), echo);
  server.start();
  RawClient client(server.port());
  ASSERT_TRUE(client.send("a\n"));
  EXPECT_EQ(client.line(), "<a>");
  ASSERT_TRUE(client.send("b\nquiet\nc\nd\n"));
  for (const char* answer : {"<b>", "<c>", "<d>"}) {
    EXPECT_EQ(client.line(), answer);
  }
  ASSERT_TRUE(client.send("pi"));
  EXPECT_EQ(client.line(100ms), std::nullopt) << "half a line is not answered";
  ASSERT_TRUE(client.send("ece\n"));
  EXPECT_EQ(client.line(), "<piece>");
  ASSERT_TRUE(client.send(std::string(16, 'x') + "\n"));
  EXPECT_TRUE(client.closed_by_peer()) << "an over-long line still drops its sender";
}

TEST(LineServerTest, ALineMustArriveWithinTheDeadlineHoweverItTrickles) {
  LineServer server(quick(1000ms), echo);
  server.start();
  RawClient slow(server.port());
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 15 && !closed; ++i) {
    slow.send("x");
    closed = slow.closed_by_peer(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // The server goes on.
  LineClient client("127.0.0.1", server.port(), 5s, 1024);
  ASSERT_TRUE(client.send_line("after"));
  std::string line;
  ASSERT_EQ(client.read_line(line), LineClient::Read::line);
  EXPECT_EQ(line, "<after>");
}

TEST(LineClientTest, APeerThatNeverAnswersTimesOutAndAnUnknownHostIsSaid) {
  LineServer server(quick(), [](const std::string&) { return std::nullopt; });
  server.start();
  LineClient client("127.0.0.1", server.port(), 200ms, 1024);
  ASSERT_TRUE(client.send_line("anything"));
  std::string line;
  EXPECT_EQ(client.read_line(line), LineClient::Read::timeout);
  try {
    LineClient("no-such-host.invalid", 1, 1s, 16);
    FAIL() << "resolved an invalid name";
  } catch (const TcpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot resolve no-such-host.invalid: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace platform::tcp
