// Crash loop: a child process runs steward passes over the owner inbox (the
// file sink on the notice file, the once-only state file) and is killed
// with SIGKILL at random moments; after each kill a fresh child finishes the
// work. No notice is ever lost, a kill adds at most one repeated notice row
// (for the intent cut between its notice and its mark), and in the end every
// intent is pending exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "kavzeledge/steward.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

struct Files {
  std::string inbox, state, notices;
};

// Passes until one raises nothing; one byte on ready_fd once the steward
// is loaded.
[[noreturn]] void child_passes(const Files& files, int ready_fd) {
  try {
    Steward steward(files.state, {file_sink(files.notices)});
    char byte = 'r';
    if (write(ready_fd, &byte, 1) != 1) {
      _exit(3);
    }
    while (!steward.notify_pending(local_pending(files.inbox)).empty()) {
    }
    _exit(0);
  } catch (...) {
    _exit(2);
  }
}

// Runs a child; kills it after delay unless delay is negative. Returns
// whether it ended by itself with status 0; *took is the time from its
// ready byte to its end.
bool run_child(const Files& files, std::chrono::microseconds delay, std::chrono::microseconds* took = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child_passes(files, fds[1]);
  }
  close(fds[1]);
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[0]);
  auto ready = std::chrono::steady_clock::now();
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);  // the kill point, not a synchronisation
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (took != nullptr) {
    *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ready);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Seen {
  std::map<std::string, int> notice_rows;  // per intent
  std::set<std::string> marked;
  int rows = 0;
};

// Reads both files; every complete line must parse.
Seen read_files(const Files& files) {
  Seen seen;
  auto each_line = [](const std::string& path, auto&& f) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) {
        break;  // a line without its end: the writer cuts it off
      }
      nlohmann::json row;
      EXPECT_NO_THROW(row = nlohmann::json::parse(line)) << path << ": " << line;
      f(row);
    }
  };
  each_line(files.notices, [&](const nlohmann::json& row) {
    EXPECT_EQ(row.at("kind"), "PENDING_DECISION");
    ++seen.notice_rows[row.at("intent_id").get<std::string>()];
    ++seen.rows;
  });
  each_line(files.state,
            [&](const nlohmann::json& row) { seen.marked.insert(row.at("intent_id").get<std::string>()); });
  return seen;
}

TEST(StewardCrash, NoNoticeIsLostAndAKillRepeatsAtMostOne) {
  testsupport::TempDir dir;
  Files files{dir.file("market-owner-inbox.jsonl"), dir.file("steward-state.jsonl"), dir.file("steward-notices.jsonl")};
  std::mt19937 random(20260301);
  // Kill points spread over the time a pass of one round's intents takes,
  // as the last uncut run measured it.
  std::chrono::microseconds pass_time{2000};
  constexpr int ROUNDS = 30;
  constexpr int PER_ROUND = 12;
  std::set<std::string> inbox;
  int cut_between = 0;

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::ofstream out(files.inbox, std::ios::app);
      for (int i = 0; i < PER_ROUND; ++i) {
        std::string id = "intent-" + std::to_string(round) + "-" + std::to_string(i);
        inbox.insert(id);
        out << nlohmann::json{{"intent_id", id},
                              {"offer_ref", "offer-" + id},
                              {"counterparty", "beta"},
                              {"created_at", "2026-03-01T09:30:00Z"},
                              {"state", "AWAITING_OWNER"}}
                   .dump()
            << "\n";
      }
    }
    Seen before = read_files(files);
    std::uniform_int_distribution<std::int64_t> delay_us(0, pass_time.count());
    run_child(files, std::chrono::microseconds(delay_us(random)));

    // Right after the kill: every marked intent has its notice.
    Seen killed = read_files(files);
    for (const std::string& id : killed.marked) {
      EXPECT_GE(killed.notice_rows[id], 1) << id << " marked without its notice";
    }

    // The next child finishes what the killed one left; a pass over this
    // round's intents (all of them when the kill came early) sets the
    // range of the next kill points.
    ASSERT_TRUE(run_child(files, std::chrono::microseconds(-1), &pass_time));
    Seen after = read_files(files);
    int extra_before = before.rows - static_cast<int>(before.notice_rows.size());
    int extra_after = after.rows - static_cast<int>(after.notice_rows.size());
    EXPECT_LE(extra_after - extra_before, 1);
    cut_between += extra_after - extra_before;
    EXPECT_EQ(after.marked, inbox);
    for (const std::string& id : inbox) {
      EXPECT_GE(after.notice_rows[id], 1) << id << " lost";
    }
  }

  // The pending list (one entry per intent) shows each intent once.
  Seen last = read_files(files);
  EXPECT_EQ(last.notice_rows.size(), inbox.size());
  for (const auto& [id, rows] : last.notice_rows) {
    EXPECT_TRUE(inbox.count(id)) << id;
    EXPECT_LE(rows, 2) << id;
  }
  std::printf("kills between a notice and its mark: %d of %d (last pass %lld us)\n", cut_between, ROUNDS,
              static_cast<long long>(pass_time.count()));
}

}  // namespace
}  // namespace kavzeledge
