// Market worker sweeps with 10,000 rows in the pending file and in the owner
// inbox, against the same sweeps over empty files, in the same run: the
// first sweep after a restart and the sweeps after it. The
// door is an in-process wire (one waiting task already signed, answered as a
// duplicate), so the figure is the worker's own file work: reading the last
// state per transaction and per intent, one forced receipt line. The ratio
// shows what a long history costs a sweep.
//
// ZELEDGE_BENCH_DIR picks the folder (default: the system temp folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "median_reporter.h"
#include "platform/crypto.h"
#include "zeledge/json.h"
#include "zeledge/market_worker.h"

namespace {

namespace fs = std::filesystem;
namespace mk = zeledge::market;
using zeledge::Json;

fs::path bench_dir() {
  const char* env = std::getenv("ZELEDGE_BENCH_DIR");
  fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (base / "bench_market_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

mk::MarketConfig config() {
  mk::Proposal p;
  p.offer_ref = "OFFER-1";
  p.process_version = "zoderid-consent-1";
  p.parties = {"acme", "bolt"};
  p.terms = std::make_shared<const Json>(Json{{"qty", 3}, {"note", "bench"}});
  p.decision = "YES";
  mk::MarketConfig c;
  c.member_id = "acme";
  c.connector_id = "conn-acme";
  c.door_url = "http://127.0.0.1:9";
  c.poll_seconds = 1;
  c.proposals.push_back(p);
  return c;
}

// 10,000 rows each: pending rows of 5,000 resolved transactions (two rows
// each) and inbox rows of 10,000 intents, written as the worker writes them.
void fill(const fs::path& dir, int rows) {
  std::ofstream pending(dir / std::string(mk::PENDING_FILE));
  std::ofstream inbox(dir / std::string(mk::OWNER_INBOX_FILE));
  for (int i = 0; i < rows; ++i) {
    const std::string txn = platform::sha256_hex("txn-" + std::to_string(i / 2));
    Json row = {{"txn_id", txn}, {"intent_id", "intent-h" + std::to_string(i / 2)}, {"offer_ref", "OFFER-OLD"}};
    row["resolved"] = i % 2 == 1;
    if (i % 2 == 1) {
      row["contract_recorded"] = true;
    }
    pending << zeledge::compact_sorted(row) << "\n";
    inbox << zeledge::compact_sorted(Json{{"intent_id", "intent-i" + std::to_string(i)},
                                          {"offer_ref", "OFFER-OLD"},
                                          {"counterparty", "conn-bolt"},
                                          {"created_at", "2026-03-01T09:00:00Z"},
                                          {"state", i % 3 == 0 ? "RESOLVED" : "SIGNED"}})
          << "\n";
  }
}

// first: every iteration is the first sweep of a fresh worker (a restart),
// which reads both files whole; otherwise one worker sweeps again and again
// and reads only what was added since.
void sweeps(benchmark::State& state, bool first) {
  const fs::path dir = bench_dir();
  fill(dir, static_cast<int>(state.range(0)));
  mk::MarketConfig c = config();
  const std::string digest = c.proposals[0].digest();
  const Json waiting = {{"waiting",
                         {{{"intent_id", "intent-now"},
                           {"offer_ref", "OFFER-1"},
                           {"connectors", {"conn-acme", "conn-bolt"}},
                           {"terms_hash", digest},
                           {"process_version", "zoderid-consent-1"}}}}};
  auto waiting_body = std::make_shared<const Json>(waiting);
  auto duplicate = std::make_shared<const Json>(Json{{"duplicate", true}});
  mk::Wire wire = [&](std::string_view method, const std::string&, const Json*) {
    return method == "GET" ? mk::WireAnswer{200, waiting_body} : mk::WireAnswer{200, duplicate};
  };
  std::string seed(32, '\x05');
  zeledge::DeviceIdentity identity{"", platform::to_hex(platform::Ed25519::public_key(seed)),
                                   [seed](std::string_view m) { return platform::Ed25519::sign(seed, m); }};
  auto make = [&] {
    return std::make_unique<mk::MarketWorker>(
        c, identity, [](const Json&) {}, dir.string(), wire);
  };
  auto worker = make();
  worker->sweep("2026-03-01T09:30:00Z");  // the one pending row of this sweep's task
  for (auto _ : state) {
    if (first) {
      worker = make();
    }
    benchmark::DoNotOptimize(worker->sweep("2026-03-01T09:30:00Z"));
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}

void BM_Sweep(benchmark::State& state) {
  sweeps(state, false);
}
void BM_FirstSweep(benchmark::State& state) {
  sweeps(state, true);
}

// Repetitions are interleaved at random (see main), so drift in the disk's
// speed falls on both sides alike.
BENCHMARK(BM_Sweep)->Arg(0)->Arg(10000)->MinTime(0.5)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSweep)
    ->Arg(0)
    ->Arg(10000)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  benchsupport::MedianReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_Sweep", "BM_FirstSweep"}) {
    auto empty = reporter.median_.find(std::string(name) + "/0");
    auto full = reporter.median_.find(std::string(name) + "/10000");
    if (empty != reporter.median_.end() && full != reporter.median_.end() && empty->second > 0) {
      std::printf("%s: 10,000 pending and inbox rows / empty files, time ratio: %.2f\n", name,
                  full->second / empty->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
