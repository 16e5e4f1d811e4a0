// Exactly-once imports under crashes: the worker is killed at random moments
// while imports stream in, restarted, and sent everything again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/edge_worker.h"
#include "platform/file.h"
#include "platform/process.h"
#include "zeledge/durable.h"
#include "zeledge/json.h"
#include "zeledge/testbed.h"

namespace kavzeledge {
namespace {

using namespace std::chrono_literals;
using zeledge::Json;

const std::string OWN = "urn:zeledge:member:acme";
const std::string BETA = "urn:zeledge:member:beta";

std::unique_ptr<platform::ChildProcess> start_worker(const std::string& dir) {
  platform::SpawnOptions options;
  options.stderr_mode = platform::StderrMode::discard;
  return std::make_unique<platform::ChildProcess>(
      std::vector<std::string>{std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker", "--data", dir},
      options);
}

std::string import_line(int i) {
  const std::string no = "C-" + std::to_string(i);
  zeledge::testbed::NativeFacts f;
  f.company_code = "ACME";
  f.document_no = no;
  f.doc_date = "2026-07-20";
  f.amount = std::to_string(100 + i) + ".00";
  f.currency = "EUR";
  Json request = Json::object();
  request["id"] = "imp-" + std::to_string(i);
  request["role"] = "BUYER";
  request["period"] = "2026-07-" + std::to_string(i);
  request["system"] = "DUZI-ZOVOZO";
  request["document"] = zeledge::testbed::native_document("DUZI-ZOVOZO", "CONTRACT", f);
  request["contract_no"] = no;
  request["counterparty_id"] = BETA;
  Json line = Json::object();
  line["command"] = "import";
  line["request"] = request;
  return zeledge::dumps(line);
}

// Every answer that arrives is ok; returns false when the worker's output
// ended instead.
bool expect_ok(platform::ChildProcess& w, const std::string& line) {
  if (!w.write_line(line, 30s)) {
    return false;
  }
  std::string out;
  if (w.read_line(out, 60s) != platform::ChildProcess::ReadResult::line) {
    return false;
  }
  Json r = zeledge::parse_json(out);
  EXPECT_EQ(r["ok"], true) << out;
  return true;
}

TEST(EdgeWorkerCrash, ImportsHappenExactlyOnceAcrossKills) {
  const int n = 80;
  const int rounds = 150;
  std::string tmpl = (std::filesystem::temp_directory_path() / "edge-worker-crash-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  Json config = default_edge_config();
  config["member_id"] = OWN;
  config["counterparties"] = Json::array({BETA});
  platform::write_atomic(dir + "/" + EDGE_CONFIG_FILE, edge_config_text(config));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    lines.push_back(import_line(i));
  }

  Json identity = Json::object();
  identity["member_id"] = OWN;
  identity["schema"] = EDGE_SCHEMA;
  int killed_between_journal_and_book = 0;
  std::chrono::steady_clock::duration round_trip = std::chrono::milliseconds(5);
  for (int round = 0; round < rounds; ++round) {
    auto w = start_worker(dir);
    // Kill while the request at kill_at is in flight, after a random part
    // of one import's measured round trip: before the journal append,
    // between it and the book, or mid-seal, whatever this machine's speed.
    const int kill_at = static_cast<int>(rng() % n);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kill_at; ++i) {
      ASSERT_TRUE(expect_ok(*w, lines[i])) << "round " << round << " line " << i;
    }
    if (kill_at > 0) {
      round_trip = (std::chrono::steady_clock::now() - started) / kill_at;
    }
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(round_trip * (rng() % 1000) / 1000);
    ASSERT_TRUE(w->write_line(lines[kill_at], 30s));
    std::this_thread::sleep_for(delay);
    w->kill(SIGKILL);
    w->wait();
    // Where the kill landed, for the log: a journalled request the book
    // does not hold yet is what the next open must replay.
    std::int64_t journalled = 0;
    {
      zeledge::Journal journal(dir + "/" + OPERATIONS_FILE, identity);
      journalled = journal.count();
    }
    std::int64_t lines_in_book = 0;
    if (platform::file_exists(dir + "/" + BOOK_FILE)) {
      platform::LineReader reader(dir + "/" + BOOK_FILE);
      std::string line;
      bool whole = false;
      while (reader.next(line, &whole)) {
        lines_in_book += whole ? 1 : 0;
      }
    }
    if (journalled > lines_in_book) {
      ++killed_between_journal_and_book;
    }
  }
  std::printf("kills that left a journalled import unapplied: %d of %d\n", killed_between_journal_and_book, rounds);

  auto w = start_worker(dir);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(expect_ok(*w, lines[i])) << "final line " << i;
  }
  auto ask = [&](const std::string& line) {
    EXPECT_TRUE(w->write_line(line, 30s));
    std::string out;
    EXPECT_EQ(w->read_line(out, 60s), platform::ChildProcess::ReadResult::line);
    Json r = zeledge::parse_json(out);
    EXPECT_EQ(r["ok"], true) << out;
    return r["result"];
  };
  Json status = ask(R"({"command": "status"})");
  EXPECT_EQ(status["records"], n);
  EXPECT_EQ(status["snapshots"], n);
  EXPECT_EQ(status["imports"], n);
  EXPECT_EQ(status["book"]["verifies"], true);
  Json rows = ask(R"({"command": "book"})");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
  Json read = Json::object();
  read["command"] = "read";
  read["tool"] = "edge_disclose";
  read["arguments"] = Json::object();
  read["arguments"]["event_key"] = rows[n - 1]["event_key"];
  Json disclosed = ask(zeledge::dumps(read));
  ASSERT_EQ(disclosed["isError"], false);
  w->close_stdin();
  ASSERT_TRUE(w->wait_for(30s).has_value());

  // Each id was journalled once.
  {
    zeledge::Journal journal(dir + "/" + OPERATIONS_FILE, identity);
    EXPECT_EQ(journal.count(), n);
  }

  // An independent reading of the book file agrees: every hash re-derives,
  // the chain links, its head is the one our writer stored, and the last
  // snapshot's root covers its range of the book.
  const std::string verifier = std::string(ZELEDGE_SOURCE_DIR) + "/tests/zeledge/verify_book.py";
  const std::string book = dir + "/" + BOOK_FILE;
  const std::string report = dir + "/verify.out";
  int rc = std::system(("python3 " + verifier + " book " + book + " >" + report + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << platform::read_file(report);
  std::string last_line;
  {
    platform::LineReader reader(book);
    std::string line;
    while (reader.next(line)) {
      last_line = line;
    }
  }
  const std::string head = zeledge::parse_json(last_line)["entry_hash"].get<std::string>();
  EXPECT_EQ(platform::read_file(report), "OK " + std::to_string(n) + " entries, head " + head + "\n");
  platform::write_atomic(dir + "/disclosure.json", zeledge::dumps(disclosed["content"]));
  rc = std::system(
      ("python3 " + verifier + " seal " + book + " " + dir + "/disclosure.json >" + report + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << platform::read_file(report);
  EXPECT_EQ(platform::read_file(report), "OK seal\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavzeledge
