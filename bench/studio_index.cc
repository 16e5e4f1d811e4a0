// The data of the Studio's index page, p50 and p95, over a data directory
// with 1,000 rail-kit files and 1,000 wallet receipts and a book source of
// 500 rows: gathered through index_data (slow sources in parallel, each
// bounded) against the same operations called one after another, with six
// outside sources that each answer after a fixed latency, and with one of
// them hanging. Ratios of medians from the same run are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/studio_core.h"
#include "median_reporter.h"
#include "platform/file.h"

namespace {

using kavzeledge::Source;
using kavzeledge::StudioCore;
using kavzeledge::StudioSources;
using zeledge::Json;

// Used both for the file loop and for the total: 200 keys times five files (snapshots, zelf,
// ririd, zelva2, hour) gives the 1,000 rail-kit files.
constexpr int RAIL_SNAPSHOTS = 200;  // five files each: 1,000 rail-kit files
constexpr int WALLET_FILES = 1000;
constexpr int BOOK_ROWS = 500;
// The wait handed to index_data. It is ten times the 20 ms latency, so an answering source has
// ample room before the bound, and only a hanging one should reach it.
constexpr auto SOURCE_TIMEOUT = std::chrono::milliseconds(200);

// A data directory written once for the whole run.
const std::string& data_dir() {
  // The static is initialised by the first call and later calls return the same path, so the files
  // are written once however often a benchmark function is entered.
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "zeledge-bench-studio-index").string();
    // The directory name is fixed, so whatever an earlier run left behind is removed first;
    // otherwise stale files could raise the counts.
    std::filesystem::remove_all(d);
    for (int i = 0; i < RAIL_SNAPSHOTS; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "%06d", i);
      // The key, root and hour tie the five files of one snapshot together. For i = 7 they are
      // "000007", "root-000007" and "2026-03-01T000007"; the root stands in the snapshot and the
      // ririd record and names the zelva2 file, and the hour is the period_id in the ladder and
      // names the hour file.
      std::string root = "root-" + std::string(key);
      std::string hour = "2026-03-01T" + std::string(key);
      Json snapshot = {{"snapshot", {{"seq", i}, {"period", "2026-03-01"}, {"record_count", 12}, {"root", root}}}};
      Json zelf = {{"edge_id", "edge-1"}, {"epoch", 3}, {"frame_seq", i}};
      Json ririd = {{"status", "ADMITTED"}, {"root", root}};
      Json bundle = {{"position", i},
                     {"attestations", {{{"witness_id", "w1"}}, {{"witness_id", "w2"}}}},
                     {"closed_up_to", hour},
                     {"ladder", {{{"tier", "HOUR"}, {"record", {{"period_id", hour}}}}}}};
      Json unit = {{"record_hash", std::string(64, 'a')}};
      platform::make_dirs(d + "/rail/snapshots");
      platform::write_atomic(d + "/rail/snapshots/" + key + ".json", snapshot.dump());
      platform::make_dirs(d + "/rail/zelf");
      platform::write_atomic(d + "/rail/zelf/" + key + ".json", zelf.dump());
      platform::make_dirs(d + "/rail/ririd");
      platform::write_atomic(d + "/rail/ririd/" + key + ".json", ririd.dump());
      platform::make_dirs(d + "/rail/zelva2");
      platform::write_atomic(d + "/rail/zelva2/" + root + ".json", bundle.dump());
      platform::make_dirs(d + "/rail/hour");
      platform::write_atomic(d + "/rail/hour/" + hour + ".json", unit.dump());
    }
    platform::make_dirs(d + "/wallet");
    for (int i = 0; i < WALLET_FILES; ++i) {
      // Every seventh receipt is a BLOCK, 143 of the 1,000 (i = 0, 7, ..., 994). The integer
      // division i / 10 puts ten receipts on each position, so receipts 20 to 29 share position 2.
      Json receipt = {{"bundle",
                       {{"bundle_hash", "sha256:" + std::to_string(i)},
                        {"decision", i % 7 == 0 ? "BLOCK" : "ALLOW"},
                        {"outcome_status", "SETTLED"},
                        {"actor_ref", "agent"},
                        {"reference", "INV-" + std::to_string(i)},
                        {"amount", "10.00"},
                        {"currency", "EUR"}}},
                      {"binding", {{"position", i / 10}, {"batch_root", "b"}, {"witness_ids", {"w1"}}}}};
      platform::write_atomic(d + "/wallet/r" + std::to_string(i) + ".json", receipt.dump());
    }
    return d;
  }();
  return dir;
}

// Rows spread over 40 counterparties, 12 or 13 rows each, with sale and purchase alternating. Rows
// 0, 9, ..., 495 are a PROBLEM, 56 in all, and the amounts run from 1000 to 1499, so a summary has
// several groups to form.
Json book_rows() {
  Json rows = Json::array();
  for (int i = 0; i < BOOK_ROWS; ++i) {
    rows.push_back({{"at", "2026-03-01"},
                    {"counterparty", "member-" + std::to_string(i % 40)},
                    {"direction", i % 2 == 0 ? "sale" : "purchase"},
                    {"status", i % 9 == 0 ? "PROBLEM" : "SETTLED"},
                    {"amount_vortan", std::to_string(1000 + i)}});
  }
  return rows;
}

// Stands for an upstream that answers after latency.
Source after(std::chrono::milliseconds latency, Json value) {
  // Latency and value are captured by copy, so the source stays valid after the caller's arguments
  // are gone. The sleep blocks the calling thread, which is what makes serial calls add up, and
  // each call returns a fresh copy of the value.
  return [latency, value] {
    std::this_thread::sleep_for(latency);
    return value;
  };
}

// An upstream that never answers until the run ends.
struct Hang {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // The returned source holds a pointer to this Hang, so the Hang must outlive every call made
  // through it. A call blocks until release and then throws, so it never yields a value; a call
  // made after release finds the predicate true and throws at once.
  Source source() {
    return [this]() -> Json {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return released; });
      throw std::runtime_error("released");
    };
  }
  // The flag is set under the mutex so that a waiter between testing the predicate and going to
  // sleep cannot miss the wake-up. It is never set back, so one Hang serves one benchmark call.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

StudioSources sources(std::chrono::milliseconds latency, Hang* hang) {
  StudioSources s;
  const std::string& d = data_dir();
  s.rail_dir = d + "/rail";
  s.wallet_dir = d + "/wallet";
  // The data directory is written without these four files: notices, propagation, device bind and
  // profile. The local data measured here is therefore the rail and wallet directories.
  s.notices_path = d + "/steward-notices.jsonl";
  s.propagation_path = d + "/propagation.jsonl";
  s.chamber_bind_path = d + "/chamber-device-bind.json";
  s.profile_path = d + "/model-profile.json";
  // Only the balance can hang. A null hang selects the answering source, and the other five keep
  // the given latency either way, so the two set-ups differ in this one source.
  s.vortan_balance = hang != nullptr ? hang->source() : after(latency, 1234567);
  s.book_fetch = after(latency, book_rows());
  s.course_fetch = after(latency, Json{{"title", "Day 1"}});
  s.promo_fetch = after(latency, Json::array({Json{{"title", "p"}}}));
  s.haldek_fetch = after(latency, Json::array({Json{{"name", "c"}, {"decision", "ALLOW"}}}));
  s.chamber_fetch = after(latency, Json{{"state", Json::object()}});
  return s;
}

// What a page without the parallel fetch does: each operation in turn.
Json serial_index(const StudioCore& core) {
  Json out = Json::object();
  // Each call returns before the next begins, so the waits add up: if each of the six sources is
  // asked once, 20 ms of latency costs at least 120 ms here, where parallel gathering can overlap
  // the waits.
  out["balance"] = core.balance_display();
  out["course"] = core.course();
  out["promos"] = core.promos();
  out["book_summary"] = core.book_summary();
  out["rail_summary"] = core.rail_summary();
  out["wallet_summary"] = core.wallet_summary();
  out["chamber"] = core.chamber();
  out["propagation"] = core.propagation();
  out["haldek"] = core.haldek();
  out["pending"] = core.pending();
  out["roster"] = core.roster();
  out["model_info"] = core.model_info();
  return out;
}

// Sorts the caller's samples in place and picks by index, without interpolation. With 100 samples
// p50 is ms[50] and p95 is ms[95]; with 10 they are ms[5] and ms[9], the largest. No samples means
// no counters.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}

// Takes its own time per iteration because the library reports totals and means, not percentiles.
// The result is a temporary that dies before the second clock reading, so freeing the JSON is part
// of each sample.
template <typename Run>
void measure(benchmark::State& state, const StudioCore& core, Run run) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run(core));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, ms);
}

// Arg: each outside source's latency in milliseconds.
void BM_SerialOperations(benchmark::State& state) {
  // The core and its sources are built outside the measured loop. The library enters this function
  // again for each repetition, so each one starts with a new core.
  StudioCore core(sources(std::chrono::milliseconds(state.range(0)), nullptr));
  measure(state, core, serial_index);
}

void BM_IndexData(benchmark::State& state) {
  StudioCore core(sources(std::chrono::milliseconds(state.range(0)), nullptr));
  measure(state, core, [](const StudioCore& c) { return c.index_data(SOURCE_TIMEOUT); });
}

// The balance source hangs; the others answer after the latency.
void BM_IndexDataOneHanging(benchmark::State& state) {
  // Declared before the core so that it is destroyed after it; the core's balance source points
  // into it.
  Hang hang;
  {
    StudioCore core(sources(std::chrono::milliseconds(state.range(0)), &hang));
    measure(state, core, [](const StudioCore& c) { return c.index_data(SOURCE_TIMEOUT); });
    // Release comes while the core is still alive, so that a call still blocked in the balance
    // source can end before the core is torn down.
    hang.release();
  }
}

// Arg becomes part of the reported name, as in "BM_IndexData/20". The ratios in main look medians
// up by these names, so changing an argument here means changing the strings there.
BENCHMARK(BM_SerialOperations)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_IndexData)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_IndexDataOneHanging)->Arg(20)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  // Writes the files before the first benchmark starts, so their cost does not fall into any
  // benchmark's set-up.
  data_dir();
  benchsupport::MedianReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.median_;
  auto ratio = [&](const std::string& a, const std::string& b, const char* what) {
    // A benchmark left out by a filter has no median, and its ratio is skipped. Testing count
    // first also keeps the lookups from inserting empty entries.
    if (m.count(a) && m.count(b) && m[b] > 0) {
      std::printf("%s: %.2fx\n", what, m[a] / m[b]);
    }
  };
  ratio("BM_IndexData/0", "BM_SerialOperations/0", "index_data against the serial operations, instant sources");
  ratio("BM_IndexData/20", "BM_SerialOperations/20", "index_data against the serial operations, 20 ms sources");
  // If the slowest source alone set the time, this would come to 200 / 20 = 10; local work common
  // to both sides pulls it lower.
  ratio("BM_IndexDataOneHanging/20", "BM_IndexData/20",
        "one hanging source (200 ms time-out) against all answering, 20 ms sources");
  benchmark::Shutdown();
  std::filesystem::remove_all(data_dir());
  return 0;
}
