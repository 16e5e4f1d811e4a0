// Crash loop: a child process appends to a journal and acknowledges each
// append on a pipe; the parent kills it with SIGKILL at random moments and
// checks that every reopen succeeds, validates and holds every
// acknowledged append.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "zeledge/canonical.h"
#include "zeledge/durable.h"

namespace {

namespace fs = std::filesystem;
using zeledge::Journal;
using zeledge::Json;

Json identity() {
  return Json{{"schema", "ZELEDGE_CRASH_V1"}, {"member", "urn:zeledge:member:alpha"}};
}

// The event for row n; its padding varies so that some rows span pages and
// the log checkpoints now and then.
Json event_for(std::int64_t n) {
  return Json{{"kind", "n"}, {"n", n}, {"pad", std::string(static_cast<std::size_t>((n * 7919) % 3000), 'p')}};
}

[[noreturn]] void child_loop(const std::string& path, int ack_fd) {
  try {
    Journal j(path, identity());
    for (std::int64_t n = j.count() + 1;; ++n) {
      j.append(event_for(n));
      if (write(ack_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
        _exit(3);
      }
    }
  } catch (...) {
    _exit(2);
  }
}

TEST(JournalCrash, EveryAcknowledgedAppendSurvivesSigkill) {
  std::string tmpl = (fs::temp_directory_path() / "durable_slow_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "crash.sqlite").string();

  unsigned seed = 20260701;
  if (const char* s = std::getenv("ZELEDGE_CRASH_SEED")) {
    seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  }
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Each round first waits for a random number of acknowledgements (none:
  // the kill may land inside the open), then a random further moment, so
  // kills fall at random points of the append loop however fast the disk.
  std::uniform_int_distribution<int> wait_acks(0, 12);
  std::uniform_int_distribution<int> delay_us(0, 4000);

  const int rounds = 60;
  std::int64_t acknowledged = 0;
  std::int64_t awaited = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_loop(path, fds[1]);
    }
    close(fds[1]);
    std::int64_t n = 0;
    const int target = wait_acks(rng);
    awaited += target;
    for (int got = 0; got < target; ++got) {
      ASSERT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "child stopped acknowledging";
      ASSERT_EQ(n, acknowledged + 1) << "acknowledgements out of order";
      acknowledged = n;
    }
    usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Killed, not ended on its own by a failed open or write.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    while (read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
      ASSERT_EQ(n, acknowledged + 1) << "acknowledgements out of order";
      acknowledged = n;
    }
    close(fds[0]);

    Journal j(path, identity());  // validates the whole chain
    // Every acknowledged row is there; a row written but not yet
    // acknowledged when the kill came may be there too.
    ASSERT_GE(j.count(), acknowledged);
    ASSERT_LE(j.count(), acknowledged + 1);
    std::vector<Json> events = j.events();
    ASSERT_EQ(static_cast<std::int64_t>(events.size()), j.count());
    for (std::size_t k = 0; k < events.size(); ++k) {
      ASSERT_EQ(zeledge::canonical_bytes(events[k]),
                zeledge::canonical_bytes(event_for(static_cast<std::int64_t>(k) + 1)));
    }
    // The next child continues from what is durable.
    acknowledged = j.count();
  }
  EXPECT_GE(acknowledged, awaited);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("rows", static_cast<int>(acknowledged));
  RecordProperty("seconds", std::to_string(seconds));
  fs::remove_all(dir);
}

}  // namespace
