// Start-up time of the edge worker's core on a directory holding N
// journalled imports (each its own record and seal), against a baseline
// measured in the same run: opening the same operations journal and edge
// directly, which validates every journal row, the book chain and the
// snapshot custody but replays nothing. The ratio is what the worker adds
// on top (replay, legacy scan, pilot budget).
//
// N comes from ZELEDGE_BENCH_WORKER_IMPORTS (default 2000, so a quick run
// stays short); the goal is a start-up under 5 s at N = 100000. The
// directory is built once per run, on /dev/shm when it exists; with
// ZELEDGE_BENCH_WORKER_DIR it is built there once and kept, and a later run
// (or a profiler) reuses it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kavzeledge/edge_worker.h"
#include "platform/file.h"
#include "zeledge/adapters/generic.h"
#include "zeledge/durable.h"
#include "zeledge/edge.h"
#include "zeledge/members.h"
#include "zeledge/testbed.h"

namespace {

using zeledge::Json;

const std::string OWN = "urn:zeledge:member:bench";
const std::string PEER = "urn:zeledge:member:peer";

std::int64_t imports_wanted() {
  const char* env = std::getenv("ZELEDGE_BENCH_WORKER_IMPORTS");
  return env != nullptr ? std::max<std::int64_t>(1, std::atoll(env)) : 2000;
}

std::string base_dir() {
  return std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
}

// Builds (once) a worker directory with n imports made through the core.
const std::string& fixture(std::int64_t n) {
  static std::string dir;
  if (!dir.empty()) {
    return dir;
  }
  if (const char* kept = std::getenv("ZELEDGE_BENCH_WORKER_DIR")) {
    dir = kept;
    if (std::filesystem::exists(dir + "/" + kavzeledge::EDGE_CONFIG_FILE)) {
      return dir;
    }
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = base_dir() + "/worker-startup-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    std::atexit([] { std::filesystem::remove_all(dir); });
  }
  Json config = kavzeledge::default_edge_config();
  config["member_id"] = OWN;
  config["counterparties"] = Json::array({PEER});
  config["max_records"] = n + 1;
  config["max_data_bytes"] = static_cast<std::int64_t>(1) << 40;
  platform::write_atomic(dir + "/" + kavzeledge::EDGE_CONFIG_FILE, kavzeledge::edge_config_text(config));
  kavzeledge::Core core(dir);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string no = "C-" + std::to_string(i);
    zeledge::testbed::NativeFacts f;
    f.company_code = "ACME";
    f.document_no = no;
    f.doc_date = "2026-07-20";
    f.amount = "100.00";
    f.currency = "EUR";
    Json request = Json::object();
    request["id"] = "imp-" + std::to_string(i);
    request["role"] = "BUYER";
    request["period"] = "2026-07";
    request["system"] = "DUZI-ZOVOZO";
    request["document"] = zeledge::testbed::native_document("DUZI-ZOVOZO", "CONTRACT", f);
    request["contract_no"] = no;
    request["counterparty_id"] = PEER;
    core.import_document(request);
  }
  core.close();
  return dir;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WorkerStartup(benchmark::State& state) {
  const std::int64_t n = imports_wanted();
  const std::string& dir = fixture(n);
  double worker_total = 0;
  double baseline_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      Json identity = Json::object();
      identity["member_id"] = OWN;
      identity["schema"] = kavzeledge::EDGE_SCHEMA;
      zeledge::Journal journal(dir + "/" + kavzeledge::OPERATIONS_FILE, identity);
      auto registry = std::make_shared<zeledge::MemberRegistry>();
      registry->register_member(zeledge::Member(OWN, "Local installation", "HR", "DUZI-ZOVOZO"));
      registry->register_member(zeledge::Member(PEER, PEER, "HR", "DUZI-ZOVOZO"));
      zeledge::EdgeOptions options;
      options.book_path = dir + "/" + kavzeledge::BOOK_FILE;
      options.spool = true;
      zeledge::ZELedge edge(
          OWN, registry,
          std::make_shared<zeledge::adapters::ErpAdapter>(zeledge::adapters::builtin_generic_adapter("DUZI-ZOVOZO")),
          options);
      benchmark::DoNotOptimize(journal.count());
      benchmark::DoNotOptimize(edge.book().height());
    }
    const double baseline = seconds_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    double worker = 0;
    {
      kavzeledge::Core core(dir);
      worker = seconds_since(t1);
      benchmark::DoNotOptimize(core.failed());
    }
    state.SetIterationTime(worker);
    worker_total += worker;
    baseline_total += baseline;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["imports"] = static_cast<double>(n);
  state.counters["worker_s"] = worker_total / iterations;
  state.counters["baseline_s"] = baseline_total / iterations;
  state.counters["ratio_vs_baseline"] = worker_total / baseline_total;
}
BENCHMARK(BM_WorkerStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
