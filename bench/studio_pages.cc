// The Studio's index page over a lived-in data directory: 500 book rows and
// 1,000 rail-kit snapshots (each with its admission, receipt, position and
// hourly unit) and 1,000 wallet receipts, p50 and p95 per page. The baseline
// is the core's own gathering of the same data (index_data) in the same
// run, so the ratio is what rendering the markup adds; the list pages are
// measured beside it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "kavzeledge/propagation.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_pages.h"
#include "median_reporter.h"
#include "platform/file.h"

namespace {

using zeledge::Json;
namespace fs = std::filesystem;

// Creates the parent directories on every call, so callers can name a file in any new
// subdirectory. Taking a Json lets them pass a braced literal directly.
void write(const fs::path& path, const Json& value) {
  fs::create_directories(path.parent_path());
  platform::write_atomic(path.string(), value.dump());
}

// Fixed width makes names sort as their numbers do: 7 gives "000007" and 10 gives "000010",
// whereas "10" would sort before "7".
std::string padded(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", i);
  return buf;
}

const fs::path& data_dir() {
  static const fs::path dir = [] {
    // The process id in the name keeps two runs at the same time out of each other's files, and
    // main removes the directory at the end.
    fs::path d = fs::temp_directory_path() / ("studio-pages-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // Each pass writes six files, five for the rail and one for the wallet, so 6,000 in all.
    for (int i = 0; i < 1000; ++i) {
      std::string key = "s" + padded(i);
      std::string hour = "2026-03-01T" + padded(i);
      std::string root = "root-" + padded(i);
      // The snapshot's own root is the same 64 characters in every file, giving it a hash's
      // length. The per-item link is the root in the ririd record below, "root-000007" for i = 7,
      // which is also the name of the zelva2 file.
      write(d / "rail" / "snapshots" / (key + ".json"),
            {{"snapshot", {{"seq", i}, {"period", hour}, {"record_count", 3}, {"root", std::string(64, 'a')}}}});
      write(d / "rail" / "zelf" / (key + ".json"), {{"edge_id", "edge-1"}, {"epoch", 1}, {"frame_seq", i}});
      write(d / "rail" / "ririd" / (key + ".json"), {{"status", "ACCEPTED"}, {"root", root}});
      write(d / "rail" / "zelva2" / (root + ".json"),
            {{"position", i},
             {"attestations", Json::array({{{"witness_id", "w1"}}, {{"witness_id", "w2"}}})},
             {"closed_up_to", std::to_string(i)},
             {"ladder", Json::array({{{"tier", "HOUR"}, {"record", {{"period_id", hour}}}}})}});
      // Named by the hour that the ladder's period_id carries, so the unit can be found from the
      // bundle. Changing one format without the other would break the chain.
      write(d / "rail" / "hour" / (hour + ".json"), {{"record_hash", std::string(64, 'c')}});
      write(d / "wallet" / ("w" + padded(i) + ".json"),
            {{"bundle",
              {{"bundle_hash", "sha256:" + std::string(64, 'd')},
               {"decision", i % 7 == 0 ? "BLOCK" : "ALLOW"},
               {"outcome_status", "SETTLED"},
               {"actor_ref", "agent-" + std::to_string(i)},
               {"reference", "ref-" + padded(i)},
               {"amount", "12.50"},
               {"currency", "EUR"}}},
             {"binding", {{"position", i}, {"batch_root", std::string(64, 'f')}, {"witness_ids", {"w1"}}}}});
    }
    // Writes to the path that core() later passes as propagation_path. Each of the 20 decisions is
    // signalled first and then verified under the same id, nine seconds later.
    kavzeledge::PropagationJournal journal((d / "propagation.jsonl").string());
    for (int i = 0; i < 20; ++i) {
      journal.record_signal("dec-" + padded(i), "infobip", "2026-03-01T10:00:00Z");
      journal.record_verified("dec-" + padded(i), "2026-03-01T10:00:09Z");
    }
    return d;
  }();
  return dir;
}

// Odd rows are sales, and every third row from 0 is D4_VERIFIED_TEST, 167 against 333
// LOCAL_SEALED. Every field is filled, including a 64-character event_key, so that the rows have a
// realistic bulk.
Json book_rows() {
  Json rows = Json::array();
  for (int i = 0; i < 500; ++i) {
    rows.push_back({{"at", "2026-03-01"},
                    {"counterparty", "urn:zeledge:member:m" + std::to_string(i % 40)},
                    {"goods", "ORDER"},
                    {"qty", "4 / 2"},
                    {"amount", "1200.00"},
                    {"currency", "EUR"},
                    {"direction", i % 2 ? "sale" : "purchase"},
                    {"status", i % 3 ? "LOCAL_SEALED" : "D4_VERIFIED_TEST"},
                    {"source", "SAP-S4HANA"},
                    {"event_key", std::string(64, 'e')}});
  }
  return rows;
}

// One core shared by all the benchmarks, so the pages and their baseline read the same sources.
// Building it calls data_dir() first, so the files exist before the core does and the path
// outlives it.
kavzeledge::StudioCore& core() {
  static kavzeledge::StudioCore c([] {
    const fs::path& d = data_dir();
    kavzeledge::StudioSources s;
    s.profile_path = (d / "model-profile.json").string();
    s.notices_path = (d / "steward-notices.jsonl").string();
    s.member_label = "urn:zeledge:member:alpha";
    s.vortan_balance = [] { return Json(1234567); };
    // Static so that the capture-free lambda below can use it. The rows are generated once, but
    // each fetch returns a copy, so copying 500 rows is part of what a fetch costs.
    static const Json rows = book_rows();
    s.book_fetch = [] { return rows; };
    s.rail_dir = (d / "rail").string();
    s.chamber_bind_path = (d / "chamber-device-bind.json").string();
    s.wallet_dir = (d / "wallet").string();
    s.propagation_path = (d / "propagation.jsonl").string();
    return s;
  }());
  return c;
}

// Runs f once per iteration; f must return something with size(), here a string. The clock is read
// before the output is destroyed, so freeing it is not in the samples, and bytes keeps the size of
// the last output.
template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // Picks by index from the sorted samples: 40 samples give ms[20] for p50 and ms[38] for p95.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_IndexData(benchmark::State& state) {
  // The dump gives timed a string to measure, so this baseline covers gathering the data and
  // serialising it to text.
  timed(state, [] { return core().index_data().dump(); });
}
void BM_RenderIndex(benchmark::State& state) {
  timed(state, [] { return kavzeledge::render_index(core(), false); });
}
// The list pages go through the same timed loop and the same core as the index, so their ratios to
// BM_IndexData compare like with like.
void BM_RenderBook(benchmark::State& state) {
  timed(state, [] { return kavzeledge::render_book(core()); });
}
void BM_RenderRail(benchmark::State& state) {
  timed(state, [] { return kavzeledge::render_rail(core()); });
}
void BM_RenderWallet(benchmark::State& state) {
  timed(state, [] { return kavzeledge::render_wallet(core()); });
}

// There is no Arg, so the reported names are the bare function names that main uses as keys.
BENCHMARK(BM_IndexData)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RenderIndex)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RenderBook)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RenderRail)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RenderWallet)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  // Builds the data and the core up front; otherwise the first benchmark would create both inside
  // its first timed sample.
  core();
  benchsupport::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.median_;
  auto ratio = [&](const std::string& a, const std::string& b, const char* what) {
    // Skips a ratio when either benchmark was filtered out, and avoids dividing by zero.
    if (m.count(a) && m.count(b) && m[b] > 0) {
      std::printf("%s: %.2fx the core's gathering of the index data\n", what, m[a] / m[b]);
    }
  };
  ratio("BM_RenderIndex", "BM_IndexData", "index page (500 book rows, 1,000 rail and wallet files)");
  ratio("BM_RenderRail", "BM_IndexData", "rail page");
  ratio("BM_RenderWallet", "BM_IndexData", "wallet page");
  ratio("BM_RenderBook", "BM_IndexData", "book page");
  benchmark::Shutdown();
  // The error_code overload does not throw, so a failed clean-up cannot end the run after the
  // results are printed.
  std::error_code ignored;
  fs::remove_all(data_dir(), ignored);
  return 0;
}
