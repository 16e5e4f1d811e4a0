// Exactly-once imports under crashes: the worker is killed at random moments
// while imports stream in, restarted, and sent everything again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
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
  const int rounds = 40;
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

  for (int round = 0; round < rounds; ++round) {
    auto w = start_worker(dir);
    // Kill while the request at kill_at is in flight, after a random delay:
    // before the journal append, between it and the book, or mid-seal.
    const int kill_at = static_cast<int>(rng() % n);
    const auto delay = std::chrono::microseconds(rng() % 4000);
    for (int i = 0; i < kill_at; ++i) {
      ASSERT_TRUE(expect_ok(*w, lines[i])) << "round " << round << " line " << i;
    }
    ASSERT_TRUE(w->write_line(lines[kill_at], 30s));
    std::this_thread::sleep_for(delay);
    w->kill(SIGKILL);
    w->wait();
  }

  auto w = start_worker(dir);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(expect_ok(*w, lines[i])) << "final line " << i;
  }
  ASSERT_TRUE(w->write_line(R"({"command": "status"})", 30s));
  std::string out;
  ASSERT_EQ(w->read_line(out, 60s), platform::ChildProcess::ReadResult::line);
  Json status = zeledge::parse_json(out)["result"];
  EXPECT_EQ(status["records"], n);
  EXPECT_EQ(status["snapshots"], n);
  EXPECT_EQ(status["imports"], n);
  EXPECT_EQ(status["book"]["verifies"], true);
  w->close_stdin();
  ASSERT_TRUE(w->wait_for(30s).has_value());

  // Each id was journalled once.
  Json identity = Json::object();
  identity["member_id"] = OWN;
  identity["schema"] = EDGE_SCHEMA;
  {
    zeledge::Journal journal(dir + "/" + OPERATIONS_FILE, identity);
    EXPECT_EQ(journal.count(), n);
  }

  // An independent reading of the book file agrees: every line's hashes
  // re-derive and the chain links.
  const std::string verifier = std::string(ZELEDGE_SOURCE_DIR) + "/tests/zeledge/verify_book.py";
  if (std::filesystem::exists(verifier)) {
    const std::string report = dir + "/verify.out";
    const std::string cmd = "python3 " + verifier + " " + dir + "/" + BOOK_FILE + " >" + report + " 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << platform::read_file(report);
  } else {
    ADD_FAILURE() << "independent book verifier missing: " << verifier;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavzeledge
