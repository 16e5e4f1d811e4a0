// D4 custody costs, each against a baseline measured in the same run.
//
// BM_OpenWithVerifiedPackages: opening the worker core on a folder whose D4
// custody holds N verified packages (each verified again at open: frame MAC,
// receipt, the gate's Ed25519 signature, the disclosure's Merkle path),
// against opening the same book without a rail. N comes from
// ZELEDGE_BENCH_D4_PACKAGES (default 10000).
//
// BM_ImportDuringHangingCollection: the real worker over pipes; an import
// written right behind a "collect" whose proof provider never answers, timed
// from writing the import to its answer, against the same import answered
// with no collection ahead of it. The collection budget bounds the wait.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "../tests/support/test_gate.h"
#include "../tests/support/worker_requests.h"
#include "kavzeledge/d4.h"
#include "kavzeledge/edge_worker.h"
#include "kavzeledge/rail.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using zeledge::Json;

std::int64_t packages_wanted() {
  const char* env = std::getenv("ZELEDGE_BENCH_D4_PACKAGES");
  return env != nullptr ? std::max<std::int64_t>(1, std::atoll(env)) : 10000;
}

std::string fresh_dir(const char* name) {
  const std::string base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/" + name + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Folders {
  std::string rail;
  std::string plain;
};

// A rail folder with n verified packages, and a copy of it without the rail.
const Folders& folders(std::int64_t n) {
  static Folders f;
  static std::unique_ptr<testsupport::TestGate> gate;
  if (!f.rail.empty()) {
    return f;
  }
  gate = std::make_unique<testsupport::TestGate>();
  f.rail = fresh_dir("d4-open-rail");
  f.plain = fresh_dir("d4-open-plain");
  std::atexit([] {
    std::filesystem::remove_all(f.rail);
    std::filesystem::remove_all(f.plain);
  });
  Json config = testsupport::worker_config(true);
  config["max_records"] = n + 1;
  config["max_data_bytes"] = static_cast<std::int64_t>(1) << 40;
  testsupport::write_worker_config(f.rail, config);
  gate->write_settings(f.rail);
  {
    kavzeledge::Core core(f.rail);
    for (std::int64_t i = 0; i < n; ++i) {
      core.import_document(testsupport::contract_import("C-" + std::to_string(i)));
    }
    core.collect_d4();  // frames everything and makes every job
  }
  // Proofs for all jobs in one pass of the custody, through the real gate.
  {
    auto rail =
        kavzeledge::configured_rail(f.rail, kavzeledge::EdgeConfig::parse(kavzeledge::load_edge_config(f.rail)));
    auto* r = rail.get();
    zeledge::JournalOptions exclusive;
    exclusive.exclusive = true;
    kavzeledge::D4Custody custody(
        f.rail + "/" + kavzeledge::D4_FILE, testsupport::WORKER_OWN, rail->authority_identity(),
        [r](const Json& p, const Json& j) { return r->verify(p, j); }, exclusive);
    kavzeledge::D4CollectOptions options;
    options.limit = static_cast<std::size_t>(n);
    options.budget = std::chrono::hours(1);
    custody.collect([r](const Json& request) { return r->fetch(request); }, options);
  }
  std::filesystem::copy(f.rail, f.plain, std::filesystem::copy_options::recursive);
  std::filesystem::remove(f.plain + "/" + kavzeledge::D4_FILE);
  config.erase("rail");
  testsupport::write_worker_config(f.plain, config);
  return f;
}

void BM_OpenWithVerifiedPackages(benchmark::State& state) {
  const std::int64_t n = packages_wanted();
  const Folders& f = folders(n);
  double rail_total = 0;
  double plain_total = 0;
  std::int64_t verified = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      kavzeledge::Core core(f.plain);
      benchmark::DoNotOptimize(core.failed());
    }
    const double plain = seconds_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    double with_rail = 0;
    {
      kavzeledge::Core core(f.rail);
      with_rail = seconds_since(t1);
      verified = core.status()["d4"]["verified"].get<std::int64_t>();
    }
    state.SetIterationTime(with_rail);
    rail_total += with_rail;
    plain_total += plain;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["packages"] = static_cast<double>(verified);
  state.counters["rail_open_s"] = rail_total / iterations;
  state.counters["plain_open_s"] = plain_total / iterations;
  state.counters["ratio_vs_no_rail"] = rail_total / plain_total;
}
BENCHMARK(BM_OpenWithVerifiedPackages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

class WorkerChild {
 public:
  explicit WorkerChild(const std::string& dir) {
    platform::SpawnOptions options;
    options.stderr_mode = platform::StderrMode::discard;
    child_ = std::make_unique<platform::ChildProcess>(
        std::vector<std::string>{std::string(ZELEDGE_BENCH_BINARY_DIR) + "/kavzeledge-desktop", "--edge-worker",
                                 "--data", dir},
        options);
  }
  void send(const Json& request) { child_->write_line(zeledge::dumps(request), 30s); }
  Json read() {
    std::string line;
    child_->read_line(line, 120s);
    return zeledge::parse_json(line);
  }
  ~WorkerChild() { child_->close_stdin(); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

void BM_ImportDuringHangingCollection(benchmark::State& state) {
  constexpr int TIMEOUT_MS = 300;
  constexpr int BUDGET_MS = 1000;
  testsupport::TestGate gate;
  gate.set_proofs(testsupport::TestGate::Proofs::kNone);
  const std::string dir = fresh_dir("d4-hang");
  testsupport::write_worker_config(dir, testsupport::worker_config(true));
  gate.write_settings(dir, TIMEOUT_MS, BUDGET_MS);
  WorkerChild worker(dir);
  int next = 0;
  auto import = [&] {
    return Json::object(
        {{"command", "import"}, {"request", testsupport::contract_import("C-" + std::to_string(next++))}});
  };
  // Twenty jobs waiting for proofs.
  for (int i = 0; i < 20; ++i) {
    worker.send(import());
    worker.read();
  }
  worker.send(Json::object({{"command", "collect"}}));
  worker.read();
  double hang_total = 0;
  double plain_total = 0;
  for (auto _ : state) {
    gate.set_proofs(testsupport::TestGate::Proofs::kNone);
    auto t0 = std::chrono::steady_clock::now();
    worker.send(import());
    worker.read();
    const double plain = seconds_since(t0);

    gate.set_proofs(testsupport::TestGate::Proofs::kHang);
    worker.send(Json::object({{"command", "collect"}}));
    auto t1 = std::chrono::steady_clock::now();
    worker.send(import());
    worker.read();  // the collection's answer
    worker.read();  // the import's
    const double hang = seconds_since(t1);
    gate.release_hang();
    state.SetIterationTime(hang);
    hang_total += hang;
    plain_total += plain;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["import_during_hang_s"] = hang_total / iterations;
  state.counters["import_alone_s"] = plain_total / iterations;
  state.counters["ratio_vs_alone"] = hang_total / plain_total;
  // What sixteen fetch time-outs would have cost without the budget.
  state.counters["unbudgeted_bound_s"] = 16 * TIMEOUT_MS / 1000.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImportDuringHangingCollection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
