/*
 * Runs real child processes, mostly small shell scripts, and checks the pipes, time limits, exit
 * reports and clean-up around them. A child gets its input through write_line or write_all and is
 * read line by line until end of file; wait or wait_for then collects its status. Several tests
 * finish by asking the kernel whether any child is left, so a child leaked by an earlier test in
 * the same process would fail them too.
 */
#include "platform/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

using platform::ChildProcess;
using ReadResult = platform::ChildProcess::ReadResult;
using namespace std::chrono_literals;

// Scripts that end in "exec sleep" replace the shell, so the pid and the signals sent to it belong
// to sleep itself and no grandchild is left behind.
ChildProcess shell(const std::string& script, const platform::SpawnOptions& options = {}) {
  return ChildProcess({"/bin/sh", "-c", script}, options);
}

// True when this process has no child at all, reaped or not: nothing was
// left running and no zombie is waiting.
bool no_children_left() {
  errno = 0;
  // waitpid gives 0 while a child is still running and a pid for a zombie; only a failure with
  // ECHILD means there is none.
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

using testsupport::TempDir;

TEST(ChildProcess, EchoesLinesThroughPipesAndEndsAtEndOfInput) {
  ChildProcess cat({"cat"});  // looked up in PATH
  ASSERT_TRUE(cat.write_line("first", 1s));
  ASSERT_TRUE(cat.write_line("second {\"k\": 1}", 1s));
  std::string line;
  ASSERT_EQ(cat.read_line(line, 5s), ReadResult::line);
  EXPECT_EQ(line, "first");
  ASSERT_EQ(cat.read_line(line, 5s), ReadResult::line);
  EXPECT_EQ(line, "second {\"k\": 1}");
  EXPECT_TRUE(cat.running());
  // cat ends only at the end of its input, so the eof below depends on this call.
  cat.close_stdin();
  EXPECT_EQ(cat.read_line(line, 5s), ReadResult::eof);
  EXPECT_EQ(line, "");
  auto status = cat.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(cat.running());
  EXPECT_FALSE(cat.write_line("late", 1s));
}

TEST(ChildProcess, SplitsChunksIntoLinesAndKeepsAnUnterminatedTail) {
  auto child = shell("printf 'one\\ntwo\\nthree'");
  std::string line;
  ASSERT_EQ(child.read_line(line, 5s), ReadResult::line);
  EXPECT_EQ(line, "one");
  ASSERT_EQ(child.read_line(line, 5s), ReadResult::line);
  EXPECT_EQ(line, "two");
  // The tail without a line feed comes together with eof, not as a line. A caller that ignores the
  // text on eof loses "three"; the next read gives eof with an empty string.
  EXPECT_EQ(child.read_line(line, 5s), ReadResult::eof);
  EXPECT_EQ(line, "three");
  EXPECT_EQ(child.read_line(line, 5s), ReadResult::eof);
  EXPECT_EQ(line, "");
}

TEST(ChildProcess, ReadTimesOutOnASilentChildAndKeepsPartialOutput) {
  auto child = shell("printf 'par'; sleep 1; printf 'tial\\n'; exec sleep 30");
  std::string line;
  // "par" may already have been read when the 50 ms run out. It has to stay buffered, so that the
  // next read can join it with "tial".
  EXPECT_EQ(child.read_line(line, 50ms), ReadResult::timeout);
  ASSERT_EQ(child.read_line(line, 10s), ReadResult::line);
  EXPECT_EQ(line, "partial");
}

TEST(ChildProcess, RefusesALineLongerThanTheLimit) {
  // 5000 characters against a limit of 100. The sleep keeps the output open, so the result cannot
  // come from end of file.
  auto child = shell("head -c 5000 /dev/zero | tr '\\0' 'x'; echo; exec sleep 30");
  std::string line;
  EXPECT_EQ(child.read_line(line, 10s, 100), ReadResult::too_long);
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
  auto exits = shell("exit 3");
  auto status = exits.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);

  auto sleeper = shell("exec sleep 30");
  // An empty result means still running; the child is not disturbed by the attempt.
  EXPECT_FALSE(sleeper.wait_for(50ms).has_value());
  EXPECT_TRUE(sleeper.running());
  sleeper.kill(SIGKILL);
  auto killed = sleeper.wait_for(5s);
  ASSERT_TRUE(killed.has_value());
  // After death by signal, exited is false and signal holds the cause; code is meaningful only for
  // a normal exit.
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->signal, SIGKILL);
  ASSERT_TRUE(sleeper.exit_status().has_value());
  sleeper.kill(SIGKILL);  // reaped: must not signal anything
}

TEST(ChildProcess, MissingProgramThrowsAndLeavesNoChild) {
  // One program is given by path and one is searched in PATH; both must report ENOENT from the
  // constructor.
  for (std::string program : {"/nonexistent/program", "no-such-program-anywhere-xyz"}) {
    try {
      ChildProcess child({program});
      FAIL() << "spawned " << program;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT) << program;
    }
  }
  EXPECT_TRUE(no_children_left());
  EXPECT_THROW(ChildProcess(std::vector<std::string>{}), std::system_error);
}

TEST(ChildProcess, WriteToAChildThatHasGoneFailsWithoutSigpipe) {
  // The default SIGPIPE disposition would end this test process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  auto child = shell("exit 0");
  child.wait();
  EXPECT_FALSE(child.write_line("nobody reads this", 1s));
  EXPECT_FALSE(child.write_all(std::string(200000, 'x'), 1s));
  // Survival alone is not enough: a SIGPIPE that was blocked and left pending would strike as soon
  // as it was unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcess, WriteGivesUpWhenAStoppedChildLeavesThePipeFull) {
  auto child = shell("exec sleep 30");
  child.kill(SIGSTOP);
  // 4 MiB is far more than a pipe holds by default, and the stopped child reads nothing, so the
  // write can end only through its time limit.
  EXPECT_FALSE(child.write_all(std::string(4 * 1024 * 1024, 'x'), 200ms));
}

TEST(ChildProcess, DestructorKillsAndReapsRunningAndStoppedChildren) {
  pid_t running_pid;
  pid_t stopped_pid;
  {
    auto running = shell("exec sleep 30");
    auto stopped = shell("exec sleep 30");
    stopped.kill(SIGSTOP);
    running_pid = running.pid();
    stopped_pid = stopped.pid();
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
  // existing, so a failure here means that the child was reaped, not just killed.
  EXPECT_NE(::kill(running_pid, 0), 0);
  EXPECT_NE(::kill(stopped_pid, 0), 0);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, LaterChildDoesNotHoldAnEarlierChildsInputOpen) {
  ChildProcess cat({"/bin/cat"});
  // If this child had inherited the write end of cat's input, closing ours would not give cat an
  // end of file and the read below would time out.
  auto bystander = shell("exec sleep 30");
  cat.close_stdin();
  std::string line;
  EXPECT_EQ(cat.read_line(line, 10s), ReadResult::eof);
  auto status = cat.wait_for(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST(ChildProcess, StandardErrorToFileAndWorkingDirectory) {
  TempDir dir;
  platform::SpawnOptions options;
  options.stderr_mode = platform::StderrMode::file;
  options.stderr_path = dir.path() + "/err.log";
  options.working_dir = dir.path();
  auto child = shell("echo diagnostics >&2; pwd", options);
  std::string line;
  ASSERT_EQ(child.read_line(line, 5s), ReadResult::line);
  // Compared in canonical form because the temporary path may contain symbolic links that pwd
  // prints differently.
  EXPECT_EQ(std::filesystem::canonical(line), std::filesystem::canonical(dir.path()));
  // The file is read only after the child has ended, when its output is complete.
  child.wait();
  std::ifstream in(options.stderr_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "diagnostics\n");
  struct stat st {};
  ASSERT_EQ(::stat(options.stderr_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  platform::SpawnOptions bad;
  // A working directory that cannot be entered must surface as an exception in the parent, with no
  // child left over.
  bad.working_dir = dir.path() + "/missing";
  EXPECT_THROW(shell("true", bad), std::system_error);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, ChildStartsWithDefaultSigpipeEvenWhenParentIgnoresIt) {
  // An ignored signal stays ignored across exec, so the child would inherit this unless it is
  // reset for it.
  platform::ignore_sigpipe();
  auto child = shell("exec sleep 30");
  std::string line;
  std::string ignored;
  // The exec may not have happened yet; the mask is read after it has.
  for (int i = 0; i < 200; ++i) {
    std::ifstream cmd("/proc/" + std::to_string(child.pid()) + "/comm");
    std::string comm;
    std::getline(cmd, comm);
    if (comm == "sleep") {
      break;
    }
    ::usleep(10000);
  }
  std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      ignored = line.substr(7);
    }
  }
  ASSERT_FALSE(ignored.empty());
  // The mask is hexadecimal with signal n at bit n-1. SIGPIPE is 13 on Linux, so an ignored one
  // would show as 0x1000.
  unsigned long long mask = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << ignored;
}

TEST(Sigpipe, IgnoredSigpipeTurnsBrokenPipeIntoEpipe) {
  // The block runs in a process of its own, so ignoring the signal there does not affect other
  // tests. Exit code 2 means the pipe could not be made, 1 that the write did not fail with EPIPE.
  EXPECT_EXIT(
      {
        platform::ignore_sigpipe();
        int fds[2];
        if (::pipe(fds) != 0) {
          ::_exit(2);
        }
        ::close(fds[0]);
        ssize_t n = ::write(fds[1], "x", 1);
        ::_exit(n < 0 && errno == EPIPE ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SelfExecutable, NamesThisTestBinary) {
  auto self = platform::self_executable();
  EXPECT_EQ(self.front(), '/');
  EXPECT_NE(self.find("process_test"), std::string::npos) << self;
}

}  // namespace
