// The standard-stream server as an MCP host sees it: `zeledge mcp` started as
// a child with pipes, fed raw lines, over the demo edge and over book files.
#include "zeledge/mcp/stdio.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <iterator>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run.h"
#include "zeledge/mcp/book_view.h"
#include "zeledge/testbed_network.h"

namespace zeledge::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits on line feeds and parses each piece as JSON. A tail without a line feed fails the test
// and is dropped: "{}\n{}" gives one value and one failure, while empty output gives an empty
// list.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> v;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "every answer ends with a line feed";
    if (nl == std::string::npos) {
      break;
    }
    v.push_back(parse_json(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return v;
}

// Returns a command line, not a path: tests append their arguments after a space. The SIGPIPE test
// calls the binary directly instead, because execl takes its arguments one by one.
std::string mcp_binary() {
  return testsupport::binary("zeledge") + " mcp";
}

// The process id keeps test programs running side by side apart, and the counter does the same for
// several directories within one program.
class TempDir {
 public:
  TempDir() {
    path_ =
        fs::temp_directory_path() / ("zeledge-stdio-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // Process ids are reused, so a directory left by an earlier run could have the same name; it
    // is emptied before use.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(StdioTest, OnlyRequestsWithAnIdAreAnsweredInOrder) {
  // Nine lines go in and four answers come out. The object without fields, the text that is not
  // JSON, the bare number, the blank line and the notification each pass without a reply, and none
  // of them stops the requests that follow.
  const std::string input =
      "{}\n"
      "not json\n"
      "42\n"
      "\n"
      R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})"
      "\n"
      R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 2, "method": "bogus"})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "edge_status"}})";  // no final line
                                                                                                    // feed
  auto r = testsupport::run(mcp_binary() + " --demo", input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> answers = lines_of(r.out);
  ASSERT_EQ(answers.size(), 4u) << r.out;
  EXPECT_EQ(answers[0]["id"], 0);
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-06-18");
  // The demo edge offers one tool more than the five that a book file gets in the read-only test
  // below.
  EXPECT_EQ(answers[1]["result"]["tools"].size(), 6u);
  // An unknown method is answered under "error". A tool that fails is still a "result", with
  // isError set inside it.
  EXPECT_EQ(answers[2]["error"]["code"], -32601);
  EXPECT_EQ(answers[2]["error"]["message"], "MethodNotSupportedError: method not supported: bogus");
  // On the wire a tool's content travels as JSON text inside a text item, so it has to be parsed a
  // second time.
  Json status = parse_json(answers[3]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(status["member_id"], "urn:zeledge:member:co01");
  EXPECT_EQ(status["sealed_periods"], Json::array({"2026-07"}));
  EXPECT_TRUE(status["verifies"].get<bool>());
  // Diagnostics stay off the protocol stream.
  EXPECT_NE(r.err.find("zeledge MCP: serving urn:zeledge:member:co01 \xc2\xb7 7 records \xc2\xb7 1 sealed period(s)"),
            std::string::npos)
      << r.err;
}

TEST(StdioTest, AnOverLongLineIsSkippedAndServingGoesOn) {
  // The padding alone is 1048576 characters, so the line is over the cap with anything around it.
  // It gets no answer at all, and the rest of it must be discarded up to its line feed, or the
  // next request would be lost.
  std::string input = "{\"id\": 1, \"method\": \"ping\", \"pad\": \"" + std::string(1048576, 'x') + "\"}\n" +
                      R"({"id": 2, "method": "ping"})" + "\n";
  auto r = testsupport::run(mcp_binary() + " --demo", input);
  ASSERT_EQ(r.status, 0);
  std::vector<Json> answers = lines_of(r.out);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 2);
  EXPECT_NE(r.err.find("longer than 1048576 characters"), std::string::npos);
}

TEST(StdioTest, ARequestLineAtTheCapIsServed) {
  // 1,048,576 characters with its line feed: exactly the cap.
  std::string head = "{\"id\": 1, \"method\": \"ping\", \"pad\": \"";
  std::string tail = "\"}";
  // Head, padding and tail add up to 1048575 characters, and the line feed makes 1048576. One more
  // would put the line over the cap.
  std::string input = head + std::string(1048575 - head.size() - tail.size(), 'y') + tail + "\n";
  ASSERT_EQ(input.size(), 1048576u);
  auto r = testsupport::run(mcp_binary() + " --demo", input);
  ASSERT_EQ(lines_of(r.out).size(), 1u);
}

TEST(StdioTest, UsageAndUnservableBooks) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty.jsonl";
  // The file is not zero bytes long, but its one line is blank, and blank lines do not count as
  // entries.
  std::ofstream(empty).put('\n');
  const fs::path junk = dir.path() / "junk.jsonl";
  std::ofstream(junk) << "this is no book\n";
  // Status 2 stands for wrong usage, 1 for a book that cannot be served. The message has to appear
  // somewhere in the error output.
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"", 2, "need --demo or --book"},
           {"--book " + empty.string(), 1, "the book is empty \xe2\x80\x94 nothing to serve"},
           {"--book " + (dir.path() / "missing.jsonl").string(), 1, "cannot read the book file"},
           {"--book " + junk.string(), 1, "is not a book entry"},
       }) {
    // A valid request is already waiting on standard input, so the empty output shows that the
    // server refused before answering anything.
    auto r = testsupport::run(mcp_binary() + " " + c.args, R"({"id": 1, "method": "ping"})"
                                                           "\n");
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST(StdioTest, ADamagedBookIsServedBrokenAndNeverWritten) {
  TempDir dir;
  {
    testbed::Network net = testbed::build_network(2, dir.path());
    testbed::run_trade(*net.companies[0], *net.companies[1], "HS-2026-001");
    // Both edges are closed before the file is edited, so no writer holds the book while the test
    // rewrites it.
    net.companies[0]->edge->close();
    net.companies[1]->edge->close();
  }
  const fs::path book = dir.path() / "co01.jsonl";
  std::string text;
  {
    std::ifstream in(book, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // One edited date in a middle line, and a blank line at the end.
  std::size_t at = text.find("2026-07-2");
  ASSERT_NE(at, std::string::npos);
  // The search text has nine characters, so at + 8 is the tens digit of the day, here a 2, and it
  // becomes 1. The length stays the same and the line is still readable JSON, which leaves the
  // mismatch with the recorded hash as the only damage.
  text[at + 8] = text[at + 8] == '1' ? '2' : '1';
  text += "\n";
  std::ofstream(book, std::ios::binary | std::ios::trunc) << text;
  std::string input = R"({"id": 1, "method": "tools/call", "params": {"name": "edge_status"}})"
                      "\n"
                      R"({"id": 2, "method": "tools/call", "params": {"name": "edge_records"}})"
                      "\n";
  auto r = testsupport::run(mcp_binary() + " --book " + book.string(), input);
  // Damage does not keep the book from being served: the child ends with 0, all 7 records are
  // listed, and verifies is what tells the host.
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> answers = lines_of(r.out);
  ASSERT_EQ(answers.size(), 2u);
  Json status = parse_json(answers[0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(status["book_height"], 7);
  EXPECT_EQ(status["verifies"], false);
  EXPECT_EQ(parse_json(answers[1]["result"]["content"][0]["text"].get<std::string>()).size(), 7u);
  std::string after;
  {
    std::ifstream in(book, std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The bytes must be unchanged and no .idx file may appear beside the book, so serving leaves no
  // trace on disk.
  EXPECT_EQ(after, text);
  EXPECT_FALSE(fs::exists(book.string() + ".idx"));
  // edge_status reduces damage to a flag. Opening the book in this process gives access to the
  // text that says what is wrong.
  std::unique_ptr<BookOnlyView> opened = open_book_view(book.string());
  ASSERT_TRUE(opened->book().damage().has_value());
  EXPECT_NE(opened->book().damage()->find("does not re-derive from the record"), std::string::npos);
}

TEST(StdioTest, ABookIsServedReadOnlyWithoutProofs) {
  TempDir dir;
  {
    testbed::Network net = testbed::build_network(2, dir.path());
    testbed::Trade trade = testbed::run_trade(*net.companies[0], *net.companies[1], "HS-2026-001");
    // Sealed on the edge, but the server started on the book file alone must still report no
    // periods.
    net.companies[0]->edge->seal("2026-07");
    net.companies[0]->edge->close();
    net.companies[1]->edge->close();
  }
  const fs::path book = dir.path() / "co01.jsonl";
  ASSERT_TRUE(fs::exists(book));
  std::unique_ptr<BookOnlyView> opened = open_book_view(book.string());
  // The event key is taken from the third entry, so the disclosure below asks for a record that
  // exists and fails for want of a proof.
  std::string event_key = opened->book().entries().at(2).event_key;

  std::string input =
      R"({"id": 1, "method": "tools/call", "params": {"name": "edge_status"}})"
      "\n" +
      std::string(
          R"({"id": 2, "method": "tools/call", "params": {"name": "edge_disclose", "arguments": {"event_key": ")") +
      event_key + "\"}}}\n" + R"({"id": 3, "method": "tools/list"})" + "\n";
  auto r = testsupport::run(mcp_binary() + " --book " + book.string(), input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> answers = lines_of(r.out);
  ASSERT_EQ(answers.size(), 3u);
  Json status = parse_json(answers[0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(status["member_id"], "urn:zeledge:member:co01");
  EXPECT_EQ(status["book_height"], 7);
  EXPECT_EQ(status["sealed_periods"], Json::array());
  EXPECT_TRUE(answers[1]["result"]["isError"].get<bool>());
  // The error text is JSON as well, a quoted string, so it is parsed before it is compared.
  EXPECT_EQ(parse_json(answers[1]["result"]["content"][0]["text"].get<std::string>()),
            std::string("NotFoundError: ") + BOOK_VIEW_NO_PROOF);
  EXPECT_EQ(answers[2]["result"]["tools"].size(), 5u);
  EXPECT_NE(r.err.find("zeledge MCP: serving book of urn:zeledge:member:co01 \xc2\xb7 7 records (read-only, no seals)"),
            std::string::npos)
      << r.err;
}

TEST(StdioTest, AReaderThatGoesAwayDoesNotKillTheServer) {
  // Standard output is a pipe whose read end is closed before anything is
  // written: a write would raise SIGPIPE if the server let it.
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  int in_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must drop the far ends of both pipes. If it kept in_pipe[1], it would hold its own
  // input open and never see the end of it; if it kept out_pipe[0], the output pipe would still
  // have a reader and writing would not fail.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    std::string bin = testsupport::binary("zeledge");
    ::execl(bin.c_str(), bin.c_str(), "mcp", "--demo", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(out_pipe[0]);
  // The requests go out after the last read end of the output pipe is closed, so the answers have
  // nowhere to go. Fifty short lines come to under 2 KB and fit in a pipe's buffer, so the write
  // does not wait for the child.
  std::string requests;
  for (int i = 0; i < 50; ++i) {
    requests += R"({"id": )" + std::to_string(i) + R"(, "method": "ping"})" + "\n";
  }
  // The child may already have stopped reading; our own write must not die.
  platform::ignore_sigpipe();
  (void)!::write(in_pipe[1], requests.data(), requests.size());
  ::close(in_pipe[1]);
  int raw = 0;
  // The write end of the input pipe is already closed, so a child that goes on reading meets the
  // end of its input and this wait can finish.
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  // Dying from a signal and leaving with an error code both count as failures: losing the reader
  // has to be an ordinary end for the server.
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

}  // namespace
}  // namespace zeledge::mcp
