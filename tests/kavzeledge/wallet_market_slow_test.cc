// The wallet market killed at random points of its sweeps: a child process
// (this test binary in its child role) sweeps eight deals against the fake
// door and settlement service and imports through its own edge worker
// until SIGKILL; restarted again and again, then swept to the end. Every
// vote the door recorded gets its pending row, every deal is resolved, and
// the book holds each contract once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/config.h"
#include "kavzeledge/wallet_market.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/fake_service.h"
#include "support/market_peer.h"
#include "support/temp_dir.h"

namespace kavzeledge {
namespace {

using nlohmann::json;
using zeledge::Json;
using namespace std::chrono_literals;

// Environment variable that carries the wallet folder to the child process; its presence is what
// selects the child role.
constexpr const char* CHILD_DIR = "ZELEDGE_MARKET_KILL_CHILD";
// The proposals, the tasks and the closing counts all follow from this number.
constexpr int DEALS = 8;

const testsupport::MarketParty BUYER{"bolt", "conn-bolt", std::string(32, '\x22')};

EdgeProcessOptions worker_options() {
  EdgeProcessOptions options;
  options.command = {std::string(ZELEDGE_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker"};
  return options;
}

// The child role: sweep until killed.
TEST(WalletMarketKillChild, SweepsUntilKilled) {
  // Without the variable the test skips, so a plain run of the whole binary never enters the
  // endless loop below.
  const char* dir = std::getenv(CHILD_DIR);
  if (!dir) {
    GTEST_SKIP() << "the child role of the kill test";
  }
  auto wallet = HackathonClient::open(dir);
  EdgeProcess edge(std::string(dir) + "/edge", worker_options());
  auto market = configured_market(wallet, edge, process_market_environment());
  ASSERT_NE(market, nullptr);
  // There is no way out of this loop except an exception or the parent's SIGKILL. The result of a
  // pass is ignored, so an unsuccessful pass is simply followed by the next.
  for (;;) {
    market_loop_pass(*market, &std::cerr);
  }
}

// Sets up one wallet folder and a fake peer, lets the buyer sweep first, then starts and kills
// twelve children in turn on that same folder. A market in this process finishes the work, and the
// pending rows, the book and the settlements are each compared with the number of deals.
TEST(WalletMarketKillTest, KilledSweepsLoseNoVoteAndImportNoContractTwice) {
  testsupport::TempDir dir{"wallet-kill"};
  testsupport::TempDir peer_dir{"wallet-kill-peer"};
  testsupport::MarketPeer peer(peer_dir.path());

  // The desktop: Studio and worker configuration, the wallet bound.
  auto wallet = HackathonClient::open(dir.path());
  json studio = json::parse(example_config(dir.path()));
  studio["member_id"] = "acme";
  testsupport::write_text(dir.file("config.json"), studio.dump(2));
  platform::make_dirs(dir.file("edge"), 0700);
  // Simulation is off, so the records counted at the end should come from the deals alone. The
  // worker's ids are full URNs, while the Studio configuration uses the short "acme".
  testsupport::write_text(dir.file("edge/edge-config.json"), json({{"schema", "studio-edge.v1"},
                                                                   {"member_id", "urn:zeledge:member:acme"},
                                                                   {"counterparties", {"urn:zeledge:member:bolt"}},
                                                                   {"system", "DUZI-ZOVOZO"},
                                                                   {"simulation", false},
                                                                   {"simulation_interval_seconds", 864},
                                                                   {"simulation_daily_limit", 100},
                                                                   {"max_records", 100000},
                                                                   {"max_data_bytes", 1073741824},
                                                                   {"generic", json::object()}})
                                                                 .dump());
  testsupport::FakeService vudarir;
  // The answer names the same member as the enrollment below, "acme".
  vudarir.answer(200, json({{"member_id", "acme"}, {"device_ref", "dev-1"}, {"decision_ref", "dec-1"}}).dump());
  zeledge::DeviceEnrollment enrollment;
  enrollment.member_id = "acme";
  enrollment.edge_id = "conn-acme";
  enrollment.install_version = "1";
  enrollment.install_hash = std::string(64, 'e');
  bind_wallet(wallet, enrollment, vudarir.url());

  // Eight deals the buyer has signed already.
  json proposals = json::array();
  for (int i = 1; i <= DEALS; ++i) {
    proposals.push_back(testsupport::proposal_row("OFFER-" + std::to_string(i), "acme", "bolt",
                                                  testsupport::vortan_terms("acme", "bolt", i, 7)));
  }
  peer.fake().control("/control/setup", {{"door_token", "door-secret-1"},
                                         {"vortan_token", "vortan-secret-2"},
                                         {"connectors",
                                          {{"conn-acme", {{"party_id", "acme"}, {"public_hex", wallet->public_key()}}},
                                           {"conn-bolt", {{"party_id", "bolt"}, {"public_hex", BUYER.public_hex()}}}}},
                                         {"proposals", proposals}});
  // Index i pairs with number i + 1: proposals[0] is OFFER-1 and gets intent-1, up to OFFER-8 with
  // intent-8.
  for (int i = 0; i < DEALS; ++i) {
    peer.task("intent-" + std::to_string(i + 1), proposals[i], {"conn-acme", "conn-bolt"},
              testsupport::digest_of(proposals[i]));
  }
  const std::string config = peer_dir.file("acme.json");
  peer.config({"acme", "conn-acme", ""}, proposals, config);
  peer.config(BUYER, proposals, peer_dir.file("bolt.json"));
  // The buyer runs inside this process with a callback that does nothing, so its side imports no
  // documents. Its state folder is separate from the wallet folder that the killed children share.
  zeledge::market::MarketWorker buyer(
      zeledge::market::load_config(peer_dir.file("bolt.json")), BUYER.identity(), [](const Json&) {},
      peer_dir.file("bolt-state"));
  // One result per deal is required before the killing starts, since the later checks expect all
  // of them to be resolved.
  ASSERT_EQ(buyer.sweep("2026-03-01T09:00:00Z").size(), static_cast<std::size_t>(DEALS));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The env program sets the variables and then replaces itself with this binary under the same
  // process id, so the SIGKILL below hits the sweeping process and not a wrapper. The filter keeps
  // the child from running the kill test itself.
  const std::vector<std::string> argv{"/usr/bin/env",
                                      "ZELEDGE_MARKET_CONFIG=" + config,
                                      "ZELEDGE_VORTAN_URL=" + peer.url(),
                                      "ZELEDGE_VORTAN_TOKEN_FILE=" + peer.vortan_token_file(),
                                      std::string(CHILD_DIR) + "=" + dir.path(),
                                      self,
                                      "--gtest_filter=WalletMarketKillChild.*"};
  // The seed is printed with failures so the series of delays can be repeated; where in a sweep
  // each kill lands still depends on process timing.
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  // The range reaches from a child that has barely started to one that has had most of a second to
  // sweep.
  std::uniform_int_distribution<int> delay_ms(10, 900);
  platform::SpawnOptions quiet;
  quiet.stderr_mode = platform::StderrMode::discard;
  for (int round = 0; round < 12; ++round) {
    // The signal goes to the child alone, not to the edge worker it started. Waiting reaps the
    // child before the next round opens the same folder.
    platform::ChildProcess child(argv, quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    child.kill(SIGKILL);
    child.wait();
  }

  // Swept to the end by a fresh market on the same folder. The last killed
  // child's worker may still hold the edge's locks for a moment: until it
  // has ended, the worker is unavailable and the identity check refuses.
  EdgeProcess edge(dir.file("edge"), worker_options());
  std::unique_ptr<WalletMarket> market;
  // Up to 100 attempts with 100 ms between them allow about ten seconds for the old worker to end.
  for (int attempt = 0; !market && attempt < 100; ++attempt) {
    try {
      market = configured_market(wallet, edge,
                                 {{"ZELEDGE_MARKET_CONFIG", config},
                                  {"ZELEDGE_VORTAN_URL", peer.url()},
                                  {"ZELEDGE_VORTAN_TOKEN_FILE", peer.vortan_token_file()}});
    } catch (const WalletMarketError& e) {
      // Only this code is worth a retry; with any other the assertion ends the test at once.
      ASSERT_STREQ(e.what(), wallet_market_codes::MARKET_BOOK_MEMBER_MISMATCH);
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_NE(market, nullptr);
  std::map<std::string, json> last;
  // Each pass must succeed, but the map is rebuilt every time, so the checks after the loop see
  // the state left by the fifth pass.
  for (int pass = 0; pass < 5; ++pass) {
    EXPECT_TRUE(market_loop_pass(*market, &std::cerr)) << "seed " << seed;
    last.clear();
    for (const json& row : testsupport::read_rows(dir.file("market-pending.jsonl"))) {
      // The file can hold several rows for one transaction; a later row replaces an earlier one,
      // leaving the newest state of each deal.
      last[row["txn_id"]] = row;
    }
  }
  ASSERT_EQ(last.size(), static_cast<std::size_t>(DEALS)) << "seed " << seed;
  for (const auto& [txn, row] : last) {
    EXPECT_EQ(row["resolved"], true) << txn << " seed " << seed;
  }

  Json book = edge.book();
  // A multiset keeps repeats, so a contract imported twice stays visible as two entries.
  std::multiset<std::string> contracts;
  for (const Json& row : book) {
    if (row["goods"] == "CONTRACT") {
      contracts.insert(row["event_key"].get<std::string>());
    }
  }
  EXPECT_EQ(contracts.size(), static_cast<std::size_t>(DEALS)) << book.dump() << " seed " << seed;
  // Catches what the total alone would miss: with one contract doubled and another lost there are
  // still eight entries, but only seven distinct keys.
  EXPECT_EQ(std::set<std::string>(contracts.begin(), contracts.end()).size(), contracts.size());
  // The total over all kinds of record equals the contracts, so nothing else was written to the
  // book.
  EXPECT_EQ(edge.status()["records"], DEALS);
  // Each deal was settled, and every settlement read back the same.
  json settled = peer.fake().control("/control/settled")["settled"];
  // A set folds repeated settlements of one deal together, so this asks that each deal was
  // settled, not that it was sent only once.
  std::set<std::string> settled_txns;
  for (const json& s : settled) {
    settled_txns.insert(s["document"]["handshake"]["ref"].get<std::string>());
  }
  EXPECT_EQ(settled_txns.size(), static_cast<std::size_t>(DEALS));
  edge.close();
}

}  // namespace
}  // namespace kavzeledge
