/*
 * Tests the client that runs the edge worker as a child process, and the local page and form
 * handlers built on it. Most tests start a shell script in place of the worker: they write a plan
 * of replies and directives into a temporary directory, make calls, then read back the request
 * lines and process ids recorded there. Once the plan is used up, the script echoes each request
 * as its result, which lets a test see what was sent. The page tests render fixed status objects
 * without any process. The last group repeats the main paths, such as kill, time-out, refusal and
 * close, against the built worker program and its stored book.
 */
#include "kavzeledge/edge_process.h"
#include "kavzeledge/edge_page.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zeledge/json.h"
#include "zeledge/testbed.h"

namespace {

// Signals one child only. A pid of 0 or -1 would reach the whole process
// group or every process on the machine, so it is refused.
int signal_child(pid_t pid, int sig) {
  if (pid <= 0) {
    ADD_FAILURE() << "no child to signal (pid " << pid << ")";
    // The callers assert that the result is 0, so this value also ends the calling test before it
    // waits for a signal that was not sent.
    return -1;
  }
  return ::kill(pid, sig);
}

using kavzeledge::EdgeProcess;
using kavzeledge::EdgeProcessOptions;
using kavzeledge::EdgeRefusedError;
using kavzeledge::EdgeUnavailableError;
using zeledge::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string FAKE_WORKER = std::string(ZELEDGE_SOURCE_DIR) + "/tests/kavzeledge/fake_worker.sh";

// A file that does not exist yet gives an empty list, so a test may ask for requests before the
// first one is written.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Ended means reaped (gone) or at least a zombie; a stopped process is not.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return true;
  }
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // search runs from the end. In "42 (sh) Z 1" the last parenthesis is at index 6 and the state
  // letter two further on, at 8.
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
}

bool process_gone(pid_t pid) {
  // A zombie still has its /proc entry, so this becomes true only after the child has been reaped,
  // which is stricter than process_ended.
  return !fs::exists("/proc/" + std::to_string(pid));
}

// Polls up to 1000 times with 10 ms between tries, about ten seconds in all. The assertion
// evaluates the condition once more; when it fails it leaves this helper only, and the calling
// test carries on.
void wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(condition());
}

bool no_children_left() {
  errno = 0;
  // With WNOHANG, waitpid gives 0 while a child is still running and the pid of a zombie that it
  // then reaps; both count as a child left over. ECHILD is the answer when there is none. This
  // looks at every child of the test process, not just the one under test.
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Returns the text of the expected exception type. Any other type passes through and fails the
// test, so a check on the message is also a check on the type. The fallback text matches none of
// the expected messages.
template <typename Error>
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no failure>";
}

class EdgeProcessFake : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/edge-process-test-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, which is why the template is a
    // writable local and not a string literal.
    dir_ = ::mkdtemp(tmpl);
  }
  // Runs after the test body, when the EdgeProcess declared there has been destroyed and its child
  // has ended.
  void TearDown() override { fs::remove_all(dir_); }

  EdgeProcessOptions options(std::chrono::milliseconds timeout = 5s) {
    EdgeProcessOptions o;
    o.command = {"/bin/sh", FAKE_WORKER};
    o.timeout = timeout;
    // The start-up allowance equals the ordinary time-out here, so a test that is about the
    // difference between them has to set it.
    o.startup_timeout = timeout;
    o.exit_wait = 2s;
    return o;
  }
  // Replaces the whole plan. A plain line is sent as the reply to one request and a line beginning
  // with @ is an instruction to the script; lines are used up in order, also across restarted
  // workers.
  void plan(const std::vector<std::string>& lines) {
    std::ofstream out(dir_ + "/plan");
    for (const auto& l : lines) {
      out << l << "\n";
    }
  }
  std::vector<std::string> requests() { return read_lines(dir_ + "/requests"); }
  // One entry for each worker started, oldest first, so the size is the number of starts and the
  // last entry is the newest child.
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    for (const auto& l : read_lines(dir_ + "/pids")) {
      out.push_back(std::stoi(l));
    }
    return out;
  }

  std::string dir_;
};

TEST_F(EdgeProcessFake, SendsOneCommandLinePerCallAndReturnsTheResult) {
  EdgeProcess edge(dir_, options());
  Json request = {{"id", "imp-1"}, {"note", "\xc5\xbe<"}, {"document", Json::object()}};
  Json result = edge.call("import", Json{{"request", request}});
  // The fake echoes the request line back as its result.
  EXPECT_EQ(result, (Json{{"command", "import"}, {"request", request}}));
  EXPECT_EQ(edge.call("book"), (Json{{"command", "book"}}));
  EXPECT_EQ(edge.call("status", nullptr), (Json{{"command", "status"}}));
  // The values may not carry their own command, since that would clash with the first argument,
  // and they must be an object or null.
  EXPECT_THROW(edge.call("import", Json{{"command", "other"}}), zeledge::InvalidValueError);
  EXPECT_THROW(edge.call("import", Json::array()), zeledge::TypeMismatchError);

  auto sent = requests();
  // Five calls but three lines: the two refused ones failed before anything was written to the
  // worker.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            "{\"command\": \"import\", \"request\": {\"id\": \"imp-1\", \"note\": \"\\u017e<\", \"document\": {}}}");
  EXPECT_EQ(sent[1], "{\"command\": \"book\"}");
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(EdgeProcessFake, RefusalCarriesTheWorkersMessageAndKeepsTheChild) {
  plan({R"({"ok": false, "error": "ValueError", "message": "invalid import fields"})"});
  EdgeProcess edge(dir_, options());
  // The constructor has already started the child, so there is a pid before the first call.
  pid_t first = edge.child_pid().value();
  EXPECT_EQ(failure_of<EdgeRefusedError>([&] { edge.call("import", Json{{"request", 1}}); }), "invalid import fields");
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
  // A refusal is a valid reply and not a broken connection, so the same process must go on to
  // serve the next call.
  EXPECT_EQ(edge.child_pid(), first);
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(EdgeProcessFake, ClientIgnoresSigpipe) {
  EdgeProcess edge(dir_, options());
  // Passing no new action makes sigaction report the current one without changing it. With the
  // default action, a write to a worker that has died would end the whole client process.
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(EdgeProcessFake, KilledChildIsReplacedAtTheNextCall) {
  EdgeProcess edge(dir_, options());
  edge.call("status");
  pid_t first = edge.child_pid().value();
  ASSERT_EQ(signal_child(first, SIGKILL), 0);
  // Waits for the death, not for the reaping: the child may stay a zombie until the client makes
  // its next call. Calling before the signal has taken effect would test a different case.
  wait_until([&] { return process_ended(first); });
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
  EXPECT_NE(edge.child_pid(), first);
  EXPECT_TRUE(process_gone(first)) << "the dead child was reaped";
  EXPECT_EQ(pids().size(), 2u);
}

TEST_F(EdgeProcessFake, AnythingButAReplyKillsTheChildAndTheNextCallStartsAFreshOne) {
  // Each line breaks one condition for a reply: it must be a JSON object, "ok" must be a real
  // boolean and not 1 or "yes", success needs a result, and refusal needs a text message. The last
  // entry sends nothing and runs into the time-out.
  const std::vector<std::string> bad = {
      "not json",
      "[1, 2]",
      "null",
      R"({"result": 1})",
      R"({"ok": "yes", "result": 1})",
      R"({"ok": 1, "result": 1})",
      R"({"ok": true})",
      R"({"ok": false})",
      R"({"ok": false, "message": 3})",
      "@hang",
  };
  plan(bad);
  // Only the hanging entry waits the full two seconds; the malformed ones fail as soon as their
  // line is read.
  EdgeProcess edge(dir_, options(2s));
  for (const auto& reply : bad) {
    EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_REPLY_UNAVAILABLE)
        << reply;
    // The replacement is not started at the moment of failure but by the next call, so no child
    // exists in between.
    EXPECT_FALSE(edge.child_pid().has_value()) << reply << ": the child is dropped";
  }
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
  auto started = pids();
  // Ten bad replies use up ten children, the first of them started by the constructor, and the
  // final good call starts the eleventh.
  ASSERT_EQ(started.size(), bad.size() + 1);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_TRUE(process_gone(started[i])) << bad[i] << ": the child is killed and reaped";
  }
  EXPECT_EQ(edge.child_pid(), started.back());
}

TEST_F(EdgeProcessFake, StoppedChildIsKilledAfterTheTimeout) {
  EdgeProcess edge(dir_, options(300ms));
  edge.call("status");
  pid_t first = edge.child_pid().value();
  // A stopped process keeps its pipes open, so neither an end of file nor a write error reveals
  // it; the time-out has to. SIGKILL works on a stopped process as well.
  ASSERT_EQ(signal_child(first, SIGSTOP), 0);
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_REPLY_UNAVAILABLE);
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
  EXPECT_NE(edge.child_pid(), first);
}

TEST_F(EdgeProcessFake, WorkerThatEndsWithoutAnsweringIsUnavailableUntilRestarted) {
  // The first child takes "@exit" when it reads its request. The second takes "@start exit 3" as
  // it starts, and the third finds the plan empty and echoes, which makes three starts. A child
  // that ended by itself gives a different message from one killed for its silence.
  plan({"@exit", "@start exit 3"});
  EdgeProcess edge(dir_, options());
  // Ends on reading the request.
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_PROCESS_UNAVAILABLE);
  // Cannot open at all: ends before reading anything.
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_PROCESS_UNAVAILABLE);
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
  EXPECT_EQ(pids().size(), 3u);
}

TEST_F(EdgeProcessFake, WorkerThatStopsAfterItsAnswerIsRestartedByTheNextCall) {
  plan({R"(@last {"ok": false, "error": "StateError", "message": "journal failed"})"});
  EdgeProcess edge(dir_, options());
  pid_t first = edge.child_pid().value();
  // The answer was written before the worker ended, so the caller must get the refusal and not a
  // report of a lost process.
  EXPECT_EQ(failure_of<EdgeRefusedError>([&] { edge.call("import", Json{{"request", 1}}); }), "journal failed");
  wait_until([&] { return process_ended(first); });
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
  EXPECT_NE(edge.child_pid(), first);
}

TEST_F(EdgeProcessFake, FirstReplyOfANewChildGetsTheStartUpAllowanceOnly) {
  // The two-second start is longer than the ordinary one-second time-out, so the first call can
  // succeed only through the allowance.
  plan({"@start sleep 2", R"({"ok": true, "result": "opened"})", "@hang"});
  auto o = options(1s);
  o.startup_timeout = 60s;
  EdgeProcess edge(dir_, o);
  // A slow start (journal replay) is waited for, not killed.
  EXPECT_EQ(edge.call("status"), "opened");
  pid_t first = edge.child_pid().value();
  // Later replies get the ordinary time-out, far below the allowance.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_REPLY_UNAVAILABLE);
  // The bound lies between the one-second time-out and the 60-second allowance, so it tells which
  // of the two was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
}

// A hung worker costs each caller the ordinary time-out: the child that
// replaces one killed for its silence gets no start-up allowance, while a
// child whose predecessor ended by itself still does.
TEST_F(EdgeProcessFake, ReplacementAfterATimeOutKillGetsTheOrdinaryTimeOut) {
  // Use of the plan: the first child answers, then hangs and is killed. The second hangs on its
  // first request, the third exits by itself, and the fourth sleeps a second before it answers.
  plan({R"({"ok": true, "result": "opened"})", "@hang", "@hang", "@exit", "@start sleep 1",
        R"({"ok": true, "result": "replayed"})"});
  auto o = options(1s);
  o.startup_timeout = 60s;
  EdgeProcess edge(dir_, o);
  EXPECT_EQ(edge.call("status"), "opened");
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_REPLY_UNAVAILABLE);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_REPLY_UNAVAILABLE);
  // With the 60-second allowance this second hang would take a minute; with the ordinary time-out
  // it takes about one second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // This child answers nothing and ends by itself; the next one starts
  // slowly (a replay) and is waited for.
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_PROCESS_UNAVAILABLE);
  // The sleep alone uses up the ordinary one-second time-out, so this reply depends on the
  // allowance being granted again.
  EXPECT_EQ(edge.call("status"), "replayed");
}

TEST_F(EdgeProcessFake, WriteToAChildThatClosedItsInputIsUnavailable) {
  // The shell first swaps its input for /dev/null and then becomes the sleep under the same pid,
  // so the process stays alive while its end of the pipe is closed.
  plan({"@start exec 0</dev/null; exec sleep 3600"});
  // The long time-out separates the two outcomes: a failure within the 30 seconds checked below
  // cannot come from waiting for a reply.
  auto o = options(60s);
  EdgeProcess edge(dir_, o);
  pid_t first = edge.child_pid().value();
  // Once the child reads /dev/null, nobody holds the pipe's read end.
  wait_until([&] {
    // The error code overload keeps a link that cannot be read from throwing; it compares as
    // unequal and the polling goes on.
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(first) + "/fd/0", ec) == "/dev/null";
  });
  // The write fails at once with EPIPE; the reply time-out is never reached.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_REPLY_UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(edge.call("status"), (Json{{"command", "status"}}));
}

TEST_F(EdgeProcessFake, SpawnFailures) {
  auto o = options();
  o.command = {dir_ + "/missing-program"};
  // At construction there is no earlier state to fall back on, so the failed start reaches the
  // caller as a system error.
  EXPECT_THROW(EdgeProcess(dir_, o), std::system_error);

  // A program that disappears later: the call that needs a new child is
  // unavailable instead of throwing a system error.
  std::string shell_copy = dir_ + "/sh-copy";
  // The test needs a program it can delete, so it runs a private copy of the shell and leaves the
  // system's own alone.
  fs::copy_file("/bin/sh", shell_copy);
  fs::permissions(shell_copy, fs::perms::owner_all);
  o.command = {shell_copy, FAKE_WORKER};
  EdgeProcess edge(dir_, o);
  edge.call("status");
  // Removing the file does not disturb the running process, which keeps its open image. Only the
  // next start fails, and that is why the child is killed afterwards.
  fs::remove(shell_copy);
  pid_t child = edge.child_pid().value();
  ASSERT_EQ(signal_child(child, SIGKILL), 0);
  wait_until([&] { return process_ended(child); });
  EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_PROCESS_UNAVAILABLE);
}

TEST_F(EdgeProcessFake, CloseEndsTheChildAndEveryLaterCallIsStopped) {
  // The three cases cover a child that leaves when its input ends, one that ignores that and
  // sleeps on, and one that is stopped and cannot react at all. In each of them the child must be
  // gone and reaped once close returns.
  struct Case {
    std::string name;
    std::vector<std::string> plan;
    bool stop_child;
  };
  const std::vector<Case> cases = {
      {"ends at end of input", {}, false},
      {"ignores end of input", {"@eof exec sleep 3600"}, false},
      {"stopped", {}, true},
  };
  for (const auto& c : cases) {
    // Removes the position kept from the previous case, so that the new plan is read from its
    // first line.
    fs::remove(dir_ + "/plan.pos");
    plan(c.plan);
    auto o = options();
    // A child that ignores the end of its input makes close wait this long before it uses force,
    // so a short value keeps the test quick.
    o.exit_wait = 300ms;
    EdgeProcess edge(dir_, o);
    edge.call("status");
    pid_t child = edge.child_pid().value();
    if (c.stop_child) {
      ASSERT_EQ(signal_child(child, SIGSTOP), 0);
    }
    edge.close();
    EXPECT_TRUE(process_gone(child)) << c.name;
    EXPECT_TRUE(no_children_left()) << c.name;
    // After close a call must fail with its own message and must not start a new child, unlike a
    // call made after a crash.
    EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("status"); }), kavzeledge::EDGE_STOPPED) << c.name;
    EXPECT_EQ(edge.status(), (Json{{"available", false}, {"message", "edge stopped"}, {"rail", "NOT_CONFIGURED"}}))
        << c.name;
    EXPECT_EQ(edge.tick(), (Json{{"status", "NEEDS_ATTENTION"}}));
    // A repeated close must be accepted; the destructor follows it here as well.
    edge.close();
  }
}

TEST_F(EdgeProcessFake, DestructorLeavesNoChild) {
  // Declared outside the block so that the pid can still be checked after the destructor has run.
  pid_t child;
  {
    EdgeProcess edge(dir_, options());
    child = edge.child_pid().value();
  }
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(no_children_left());
}

TEST_F(EdgeProcessFake, TickKeepsTheLastErrorUntilASuccessfulTick) {
  // In order of use: a refused tick, a status, a successful tick, a second status, and a worker
  // that exits on the third status request.
  plan({
      R"({"ok": false, "error": "StateError", "message": "tick failed"})",
      R"({"ok": true, "result": {"records": 2}})",
      R"({"ok": true, "result": {"status": "DISABLED", "d4": {"status": "NOT_CONFIGURED"}}})",
      R"({"ok": true, "result": {"records": 2}})",
      "@exit",
  });
  auto o = options();
  // The fraction .25 has an exact binary form, so the request line checked below can be compared
  // as text.
  o.clock = [] { return 1700000000.25; };
  EdgeProcess edge(dir_, o);
  // A refused tick does not throw: it is reported as a status value, and its message is kept for
  // later status calls.
  EXPECT_EQ(edge.tick(), (Json{{"status", "NEEDS_ATTENTION"}}));
  // The worker's reply holds just the record count; the client adds last_error from its own
  // memory.
  EXPECT_EQ(edge.status(), (Json{{"records", 2}, {"last_error", "tick failed"}}));
  EXPECT_EQ(edge.tick(), (Json{{"status", "DISABLED"}, {"d4", {{"status", "NOT_CONFIGURED"}}}}));
  // The second tick counts as successful although its status is "DISABLED", because the reply
  // itself was ok. That clears the stored error.
  EXPECT_EQ(edge.status(), (Json{{"records", 2}, {"last_error", ""}}));
  EXPECT_EQ(requests()[0], "{\"command\": \"tick\", \"now\": 1700000000.25}");
  // Without a worker the status is the fallback, never a failure.
  EXPECT_EQ(
      edge.status(),
      (Json{{"available", false}, {"message", kavzeledge::EDGE_PROCESS_UNAVAILABLE}, {"rail", "NOT_CONFIGURED"}}));
}

TEST_F(EdgeProcessFake, TickSendsTheSystemClockByDefault) {
  EdgeProcess edge(dir_, options());
  double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The fake worker returns the whole request, which makes the time sent with it readable here. It
  // must lie between the two clock readings, give or take a millisecond.
  Json echoed = edge.tick();
  double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(echoed["now"].is_number_float()) << echoed;
  EXPECT_GE(echoed["now"].get<double>(), before - 0.001);
  EXPECT_LE(echoed["now"].get<double>(), after + 0.001);
}

TEST_F(EdgeProcessFake, ConcurrentCallersEachGetTheirOwnReply) {
  // Declared before the threads, and they are joined before it goes out of scope, so no thread
  // outlives the object it calls.
  EdgeProcess edge(dir_, options());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Gives each call its own number, for example 3024 for thread 3 at step 24, so a reply
        // handed to the wrong caller shows up as a mismatch.
        int n = t * 1000 + i;
        Json result = edge.call("status", Json{{"n", n}});
        if (result["n"] != n) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  // Four threads with 25 calls each. Request lines that were mixed together or lost would change
  // this count.
  EXPECT_EQ(requests().size(), 100u);
}

// ---- local edge page -------------------------------------------------------

Json full_status() {
  // The values differ from what the page shows when a member is absent, for example 7 instead of
  // 100 for the limit, so a page that ignored the status would be noticed.
  return Json{{"schema", "studio-edge.v1"},
              {"member_id", "urn:zeledge:member:local-0123456789abcdef"},
              {"system", "ORACLE-FUSION"},
              {"simulation", true},
              {"enrolled", false},
              {"simulation_daily_limit", 7},
              {"transfer_state", "RATE_LIMITED"},
              {"rail", "ISOLATED_TEST"},
              {"records", 12},
              {"snapshots", 5},
              {"imports", 3},
              {"counterparties", {"urn:zeledge:member:acme", "urn:zeledge:member:beta"}},
              {"simulation_peer", "urn:zeledge:member:sim-00aa"},
              {"sources", {"SAP-S4HANA", "ORACLE-FUSION", "MS-DYNAMICS-365-FO", "DUZI-ZOVOZO"}},
              {"last_error", ""}};
}

bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

TEST(EdgePage, ShowsTheWorkersStatus) {
  std::string html = kavzeledge::render_edge_page(full_status(), "Profile saved.");
  // JSON is shown on the page as escaped text, so the quotes in the expected parts are written as
  // &quot;.
  for (const std::string& part : {
           std::string("<title>Local edge</title>"),
           std::string("<h1>Local edge</h1>"),
           std::string("<a href=\"/\">Studio</a> · <a href=\"/book\">Business book</a>"),
           std::string("<p>Profile saved.</p>"),
           std::string("12 records · 5 local seals"),
           std::string("Simulation profile running. Isolated DLT test connection; not production enrollment."),
           std::string("The receiver is busy. Original submissions are retained for retry."),
           std::string("<form method=\"post\" action=\"/edge/config\">"),
           std::string("<option value=\"ORACLE-FUSION\" selected>ORACLE-FUSION</option>"),
           std::string("<option value=\"SAP-S4HANA\">SAP-S4HANA</option>"),
           std::string("urn:zeledge:member:acme\nurn:zeledge:member:beta</textarea>"),
           std::string("name=\"simulation\" checked"),
           std::string("value=\"7\""),
           std::string("Save profile"),
           std::string("Import an ERP document"),
           std::string("&quot;system&quot;: &quot;ORACLE-FUSION&quot;"),
           std::string("&quot;counterparty_id&quot;: &quot;urn:zeledge:member:sim-00aa&quot;"),
           std::string("&quot;document&quot;: {}"),
           std::string("<form method=\"post\" action=\"/edge/import\">"),
           std::string("aria-label=\"ERP import JSON\""),
           std::string("Import and seal locally"),
           std::string("Runtime details"),
           std::string("&quot;member_id&quot;: &quot;urn:zeledge:member:local-0123456789abcdef&quot;"),
       }) {
    EXPECT_TRUE(has(html, part)) << part;
  }
  // The example request's keys are in their documented order.
  EXPECT_LT(html.find("&quot;id&quot;"), html.find("&quot;system&quot;: &quot;ORACLE"));
  EXPECT_LT(html.find("&quot;role&quot;: &quot;BUYER&quot;"), html.find("&quot;period&quot;"));
}

TEST(EdgePage, TransferAndSimulationTexts) {
  struct Case {
    Json changes;
    std::string expected;
  };
  // In the last case "simulation" is the text "yes": the page shows the profile as running for a
  // true boolean and not for just any value that is present.
  const std::vector<Case> cases = {
      {{{"transfer_state", "SESSION_REVIEW_REQUIRED"}},
       "Connection authorization needs review. Original submissions and saved evidence are retained."},
      {{{"transfer_state", "TRANSPORT_UNAVAILABLE"}},
       "Connection unavailable. Original submissions and saved evidence are retained."},
      {{{"simulation", false}, {"rail", "NOT_CONFIGURED"}},
       "Simulation profile stopped. DLT connection is not configured."},
      {{{"simulation", "yes"}}, "Simulation profile stopped."},
  };
  for (const auto& c : cases) {
    Json status = full_status();
    for (const auto& item : c.changes.items()) {
      status[item.key()] = item.value();
    }
    EXPECT_TRUE(has(kavzeledge::render_edge_page(status), c.expected)) << c.expected;
  }
  Json quiet = full_status();
  quiet["transfer_state"] = "CONNECTED_TEST";
  std::string html = kavzeledge::render_edge_page(quiet);
  // The word "retained" occurs in all the transfer warnings tested in this file, so its absence
  // means that none of them was printed.
  EXPECT_FALSE(has(html, "retained"));
}

TEST(EdgePage, EscapesEveryValue) {
  // Contains all five characters that must be escaped: both angle brackets, both kinds of quote
  // and the ampersand.
  const std::string evil = "<script>alert(\"x\")</script>'&";
  Json status = full_status();
  status["system"] = evil;
  status["sources"] = {evil, "\"><img src=x>"};
  status["counterparties"] = {"</textarea><b>party</b>"};
  // Members that are normally numbers get text here, because the page must not rely on their type
  // when it decides what to escape.
  status["records"] = evil;
  status["snapshots"] = "<i>5</i>";
  // The limit is written into an attribute, where a bare double quote would end the value and
  // start a new attribute.
  status["simulation_daily_limit"] = "\" onfocus=\"x";
  status["simulation_peer"] = evil;
  status["member_id"] = evil;
  std::string html = kavzeledge::render_edge_page(status, "<u>message</u>");
  // The page's own markup must contain none of these strings either. Adding, say, a <b> element to
  // the template makes this test fail although the escaping still works.
  for (const std::string& raw :
       {std::string("<script"), std::string("<img"), std::string("<b>"), std::string("</textarea><b>"),
        std::string("<i>"), std::string("<u>"), std::string("\" onfocus"), std::string("'&")}) {
    EXPECT_FALSE(has(html, raw)) << raw;
  }
  EXPECT_TRUE(has(html, "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#x27;&amp;"));
  EXPECT_TRUE(has(html, "&lt;u&gt;message&lt;/u&gt;"));
  // Each input character is escaped once: "<" becomes "&lt;", and the ampersand of that result
  // must not be escaped again into "&amp;lt;".
  EXPECT_EQ(kavzeledge::html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#x27;");
}

TEST(EdgePage, FallbackStatusStillRenders) {
  // This is the object that status() returns after close. It lacks nearly every member the page
  // uses, so the checks below pin the substitutes: zero counts, a limit of 100, SAP-S4HANA in the
  // example request and no source options.
  Json fallback = {{"available", false}, {"message", "edge stopped"}, {"rail", "NOT_CONFIGURED"}};
  std::string html = kavzeledge::render_edge_page(fallback);
  EXPECT_FALSE(has(html, "<option"));
  EXPECT_TRUE(has(html, "0 records · 0 local seals"));
  EXPECT_TRUE(has(html, "Simulation profile stopped. DLT connection is not configured."));
  EXPECT_TRUE(has(html, "&quot;message&quot;: &quot;edge stopped&quot;"));
  EXPECT_TRUE(has(html, "value=\"100\""));
  EXPECT_TRUE(has(html, "&quot;system&quot;: &quot;SAP-S4HANA&quot;"));
  EXPECT_TRUE(has(html, "&quot;counterparty_id&quot;: &quot;&quot;"));
}

// ---- local edge routes -----------------------------------------------------

TEST_F(EdgeProcessFake, ConfigFormBecomesOneConfigure) {
  EdgeProcess edge(dir_, options());
  // The text area is split into lines, spaces and carriage returns are trimmed and blank lines
  // dropped, which leaves two members. The limit " 42 " is trimmed too and must arrive as a
  // number.
  auto answer =
      kavzeledge::edge_config_post(edge, {{"system", "SAP-S4HANA"},
                                          {"counterparties", "  urn:zeledge:member:a \r\n\r\nurn:zeledge:member:b\n"},
                                          {"simulation", "on"},
                                          {"simulation_daily_limit", " 42 "}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(has(answer.body, "<p>Profile saved.</p>"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);  // configure, then the status for the page
  EXPECT_EQ(zeledge::parse_json(sent[0]), (Json{{"command", "configure"},
                                                {"changes",
                                                 {{"system", "SAP-S4HANA"},
                                                  {"counterparties", {"urn:zeledge:member:a", "urn:zeledge:member:b"}},
                                                  {"simulation", true},
                                                  {"simulation_daily_limit", 42}}}}));
  EXPECT_EQ(zeledge::parse_json(sent[1]), (Json{{"command", "status"}}));

  // Absent fields: empty system, no counterparties, simulation off, 100.
  kavzeledge::edge_config_post(edge, {{"simulation", "yes"}});
  EXPECT_EQ(
      zeledge::parse_json(requests()[2])["changes"],
      (Json{
          {"system", ""}, {"counterparties", Json::array()}, {"simulation", false}, {"simulation_daily_limit", 100}}));
}

TEST_F(EdgeProcessFake, ConfigFormRefusals) {
  EdgeProcess edge(dir_, options());
  // The limit must be plain digits that fit an integer, so a fraction, an exponent and an
  // overflowing number are refused. An empty field is refused as well, unlike an absent one, which
  // means 100.
  for (std::string limit : {"ten", "", "4.5", "1e2", "99999999999999999999999"}) {
    auto answer = kavzeledge::edge_config_post(edge, {{"simulation_daily_limit", limit}});
    EXPECT_EQ(answer.status, 400) << limit;
    EXPECT_TRUE(has(answer.body, kavzeledge::CONFIGURATION_REFUSED)) << limit;
  }
  // The refusal page still asks the worker for its status, so the request list is not empty; it
  // must just hold no configure command.
  for (const auto& line : requests()) {
    EXPECT_EQ(zeledge::parse_json(line)["command"], "status") << "nothing was configured";
  }
  // Written while the worker is already running. The single line answers the configure command,
  // and the status request for the page is echoed again.
  plan({R"({"ok": false, "error": "ValueError", "message": "invalid profile"})"});
  auto refused = kavzeledge::edge_config_post(edge, {{"simulation_daily_limit", "5"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(has(refused.body, kavzeledge::CONFIGURATION_REFUSED));
}

TEST_F(EdgeProcessFake, ImportFormSendsTheDocumentAsTheRequest) {
  // The middle entry is for the status request that the first form makes to draw its page. Without
  // it the refusal would be used up there and the second import would be accepted.
  plan({R"({"ok": true, "result": {"status": "LOCAL_SEALED", "duplicate": false}})", "@echo",
        R"({"ok": false, "error": "ValueError", "message": "invalid import fields"})"});
  EdgeProcess edge(dir_, options());
  auto saved = kavzeledge::edge_import_post(edge, {{"document", R"({"id": "x-1", "role": "BUYER"})"}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_TRUE(has(saved.body, "<p>Saved. LOCAL_SEALED</p>"));
  EXPECT_EQ(zeledge::parse_json(requests()[0]),
            (Json{{"command", "import"}, {"request", {{"id", "x-1"}, {"role", "BUYER"}}}}));

  auto refused = kavzeledge::edge_import_post(edge, {{"document", "{}"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(has(refused.body, kavzeledge::IMPORT_REFUSED));

  std::size_t before = requests().size();
  // A missing document, broken JSON and an object that names "role" twice. The last must be
  // refused, since otherwise one of the two roles would be picked silently.
  for (const kavzeledge::FormFields& form :
       {kavzeledge::FormFields{}, kavzeledge::FormFields{{"document", "{not"}},
        kavzeledge::FormFields{{"document", R"({"id": "x-2", "role": "BUYER", "role": "SELLER"})"}}}) {
    auto answer = kavzeledge::edge_import_post(edge, form);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(has(answer.body, kavzeledge::IMPORT_REFUSED));
  }
  // Looks just at the lines added since the count was taken, because the earlier ones do contain
  // import commands.
  for (std::size_t i = before; i < requests().size(); ++i) {
    EXPECT_EQ(zeledge::parse_json(requests()[i])["command"], "status") << "nothing was imported";
  }
}

TEST_F(EdgeProcessFake, D4DownloadReadsItsQueryStrictly) {
  EdgeProcess edge(dir_, options());
  const std::string k512(512, 'a');
  struct Case {
    std::string query;
    int status;
    std::string sent_key;  // what reached the worker, for 200s
  };
  // A key may have up to 512 characters, and 513 is refused. Escapes must be complete and decode
  // to valid UTF-8, and each part needs an equals sign. A second key is refused, but an empty one
  // is dropped, so "event_key=a&event_key=" still means "a".
  const std::vector<Case> cases = {
      {"event_key=abc", 200, "abc"},
      {"event_key=" + k512, 200, k512},
      {"event_key=%C3%A9+x", 200, "\xc3\xa9 x"},
      {"other=1&event_key=k", 200, "k"},
      {"event_key=" + k512 + "a", 404, ""},
      {"event_key=a&event_key=b", 404, ""},
      {"event_key=a&event_key=", 200, "a"},
      {"", 404, ""},
      {"event_key=", 404, ""},
      {"event_key", 404, ""},
      {"event_key=a&junk", 404, ""},
      {"event_key=%zz", 404, ""},
      {"event_key=%4", 404, ""},
      {"event_key=%FF", 404, ""},
      {"eventkey=a", 404, ""},
  };
  for (const auto& c : cases) {
    std::size_t before = requests().size();
    auto answer = kavzeledge::edge_d4_get(edge, c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_FALSE(answer.html);
      EXPECT_EQ(answer.content_type, "application/json");
      Json body = zeledge::parse_json(answer.body);
      // The fake echoes the command as its result, so the downloaded body shows the decoded key as
      // the worker received it.
      EXPECT_EQ(body, (Json{{"command", "export-d4"}, {"event_key", c.sent_key}})) << c.query;
      EXPECT_EQ(answer.body.substr(0, 4), "{\n  ") << "two-space indentation";
      EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Disposition", "attachment; filename=\"own-d4-test.json\""},
                                    {"Cache-Control", "no-store"}}));
    } else {
      EXPECT_EQ(answer.body, kavzeledge::D4_NOT_AVAILABLE) << c.query;
      // Unlike a refused form, which still asks for the status, a bad query is answered without
      // any request to the worker.
      EXPECT_EQ(requests().size(), before) << c.query << ": the worker was not asked";
    }
  }
}

TEST_F(EdgeProcessFake, D4DownloadRefusedByTheWorkerIsNotAvailable) {
  plan({R"({"ok": false, "error": "ValueError", "message": "D4 not configured"})"});
  EdgeProcess edge(dir_, options());
  auto answer = kavzeledge::edge_d4_get(edge, "event_key=abc");
  // The worker's own message is not passed on: the answer looks the same as for a malformed query.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, kavzeledge::D4_NOT_AVAILABLE);
  EXPECT_TRUE(answer.html);
}

// ---- the real worker --------------------------------------------------------

class EdgeProcessReal : public EdgeProcessFake {
 protected:
  EdgeProcessOptions real_options(std::chrono::milliseconds timeout = 30s) {
    EdgeProcessOptions o;
    o.command = {std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker"};
    o.timeout = timeout;
    // Stays at 60 seconds when a test shortens the ordinary time-out, so that opening the book is
    // not cut off by it.
    o.startup_timeout = 60s;
    return o;
  }
  // A separate directory below the test's own one. It is removed with it, so each test starts with
  // an empty book.
  std::string edge_dir() const { return dir_ + "/edge"; }

  // A contract of the default source with the worker's synthetic peer.
  static Json contract(const std::string& id, const std::string& number, const Json& status) {
    zeledge::testbed::NativeFacts f;
    f.company_code = "ACME";
    f.document_no = number;
    f.doc_date = "2026-07-20";
    f.amount = "100.00";
    f.currency = "EUR";
    Json request = Json::object();
    request["id"] = id;
    request["role"] = "BUYER";
    request["period"] = "2026-07";
    request["system"] = "DUZI-ZOVOZO";
    request["document"] = zeledge::testbed::native_document("DUZI-ZOVOZO", "CONTRACT", f);
    request["contract_no"] = number;
    // The status must come from a worker that answered: the fallback status has no
    // simulation_peer, and reading an absent member of a constant object is not allowed.
    request["counterparty_id"] = status["simulation_peer"];
    return request;
  }
  static Json import_values(const Json& request) { return Json{{"request", request}}; }
};

TEST_F(EdgeProcessReal, KilledWorkerIsRespawnedAndReopensItsBook) {
  EdgeProcess edge(edge_dir(), real_options());
  Json status = edge.status();
  ASSERT_EQ(status["records"], 0) << status;
  EXPECT_EQ(status["last_error"], "");
  EXPECT_EQ(edge.call("import", import_values(contract("imp-1", "C-1", status))),
            (Json{{"status", "LOCAL_SEALED"}, {"duplicate", false}}));
  pid_t first = edge.child_pid().value();
  ASSERT_EQ(signal_child(first, SIGKILL), 0);
  wait_until([&] { return process_ended(first); });
  // No explicit restart is needed: this call finds the dead child, starts a new one and waits
  // while the book is opened again.
  EXPECT_EQ(edge.call("import", import_values(contract("imp-2", "C-2", status))),
            (Json{{"status", "LOCAL_SEALED"}, {"duplicate", false}}));
  EXPECT_NE(edge.child_pid(), first);
  EXPECT_TRUE(process_gone(first));
  Json after = edge.status();
  // Two records mean that the first import survived the kill, since the new process received just
  // the second one.
  EXPECT_EQ(after["records"], 2);
  EXPECT_EQ(after["imports"], 2);
  Json rows = edge.book();
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(EdgeProcessReal, StoppedWorkerIsKilledAndARetryOfTheSameIdRecordsOnce) {
  // A short ordinary time-out, because two of the calls below wait until it runs out.
  EdgeProcess edge(edge_dir(), real_options(1s));
  Json status = edge.status();
  Json applied = contract("imp-applied", "C-10", status);
  Json unsent = contract("imp-unsent", "C-11", status);
  ASSERT_EQ(edge.call("import", import_values(applied))["duplicate"], false);

  // The worker stops before it can answer: the call is unavailable and the
  // child is killed, whatever it had done with the request.
  for (const Json* request : {&applied, &unsent}) {
    edge.status();  // the previous child was killed: start a live one to stop
    pid_t stopped = edge.child_pid().value();
    ASSERT_EQ(signal_child(stopped, SIGSTOP), 0);
    EXPECT_EQ(failure_of<EdgeUnavailableError>([&] { edge.call("import", import_values(*request)); }),
              kavzeledge::EDGE_REPLY_UNAVAILABLE);
    EXPECT_TRUE(process_gone(stopped));
  }
  // Retrying with the same identities: the applied one is a duplicate, the
  // other is recorded now, and neither is recorded twice.
  EXPECT_EQ(edge.call("import", import_values(applied))["duplicate"], true);
  EXPECT_EQ(edge.call("import", import_values(unsent))["duplicate"], false);
  EXPECT_EQ(edge.call("import", import_values(unsent))["duplicate"], true);
  Json after = edge.status();
  EXPECT_EQ(after["records"], 2);
  EXPECT_EQ(after["imports"], 2);
}

TEST_F(EdgeProcessReal, RefusalsPassTheWorkersMessageAndCloseLeavesNoChild) {
  pid_t child;
  {
    EdgeProcess edge(edge_dir(), real_options());
    child = edge.child_pid().value();
    // The request holds an id and nothing else, so the worker itself refuses it and its text must
    // arrive unchanged.
    EXPECT_EQ(failure_of<EdgeRefusedError>([&] {
                edge.call("import", Json{{"request", Json{{"id", "x"}}}});
              }),
              "invalid import fields");
    EXPECT_EQ(failure_of<EdgeRefusedError>([&] {
                edge.call("export-d4", Json{{"event_key", "abc"}});
              }),
              "D4 not configured");
    EXPECT_EQ(edge.tick(), (Json{{"status", "DISABLED"}, {"d4", {{"status", "NOT_CONFIGURED"}}}}));
    // Two refusals and a tick later the pid is the same, so none of them cost the worker its
    // process.
    EXPECT_EQ(edge.child_pid(), child);
    edge.close();
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(edge.status()["message"], "edge stopped");
  }
  // Checked again after the block, since the destructor of an already closed client must not start
  // or leave a child.
  EXPECT_TRUE(no_children_left());
}

TEST_F(EdgeProcessReal, PageRoutesWorkEndToEnd) {
  EdgeProcess edge(edge_dir(), real_options());
  Json status = edge.status();

  auto page = kavzeledge::edge_page(edge);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "0 records · 0 local seals"));
  EXPECT_TRUE(has(page.body, "<option value=\"DUZI-ZOVOZO\" selected>DUZI-ZOVOZO</option>"));

  // The form carries the document as text, so the request is serialised here and parsed again by
  // the handler.
  std::string document = zeledge::dumps(contract("form-1", "C-20", status));
  auto saved = kavzeledge::edge_import_post(edge, {{"document", document}});
  EXPECT_EQ(saved.status, 200);
  EXPECT_TRUE(has(saved.body, "<p>Saved. LOCAL_SEALED</p>"));
  EXPECT_TRUE(has(saved.body, "1 records · 1 local seals"));

  auto bad_limit = kavzeledge::edge_config_post(
      edge, {{"system", "DUZI-ZOVOZO"}, {"simulation", "on"}, {"simulation_daily_limit", "ten"}});
  EXPECT_EQ(bad_limit.status, 400);
  // The form also asked for the simulation to be switched on. One bad field must reject all of it,
  // so no part may have been applied.
  EXPECT_EQ(edge.status()["simulation"], false) << "the profile is unchanged";

  auto configured = kavzeledge::edge_config_post(edge, {{"system", "DUZI-ZOVOZO"},
                                                        {"simulation", "on"},
                                                        {"simulation_daily_limit", "3"},
                                                        {"counterparties", "urn:zeledge:member:partner\n"}});
  EXPECT_EQ(configured.status, 200);
  EXPECT_TRUE(has(configured.body, "<p>Profile saved.</p>"));
  Json reopened = edge.status();
  EXPECT_EQ(reopened["simulation"], true);
  EXPECT_EQ(reopened["simulation_daily_limit"], 3);
  EXPECT_EQ(reopened["counterparties"], Json::array({"urn:zeledge:member:partner"}));
  // Changing the profile must leave the stored book as it was: the record imported through the
  // form above is still counted.
  EXPECT_EQ(reopened["records"], 1);

  // Unlike "ten" this is a well-formed number, but it is out of range and gets the same refusal
  // text.
  auto refused = kavzeledge::edge_config_post(edge, {{"simulation_daily_limit", "500"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(has(refused.body, kavzeledge::CONFIGURATION_REFUSED));

  // A key of 64 characters passes the query checks, so the answer comes from a worker that has no
  // D4 configured.
  auto d4 = kavzeledge::edge_d4_get(edge, "event_key=" + std::string(64, 'a'));
  EXPECT_EQ(d4.status, 404);
  EXPECT_EQ(d4.body, kavzeledge::D4_NOT_AVAILABLE);
}

}  // namespace
