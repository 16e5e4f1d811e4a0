// Imports through the real pipe protocol (EdgeProcess -> edge worker child)
// on a real disk, next to the raw rate of write+fdatasync in the same folder.
//
// Reported counters:
//   imports_per_s, p50_ms, p99_ms   the client's view of one import each
//   raw_syncs_per_s                 one ~600-byte write + fdatasync, same folder
//   forced_writes_per_import        fsync/fdatasync calls of the worker per
//                                   import (counted with strace when present;
//                                   -1 otherwise)
//   BM_PipeRoundTrip                one refused request: the protocol's own cost
//   ratio                           imports_per_s / (raw_syncs_per_s /
//                                   forced_writes_per_import); 1.0 means the
//                                   import costs nothing beyond its syncs
//
// The data folder is made under ZELEDGE_BENCH_DIR, else beside the build
// folder (a real disk; /tmp may be memory). ZELEDGE_BENCH_IMPORTS sets the
// number of imports per run (default 300).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavzeledge/edge_process.h"
#include "platform/process.h"
#include "zeledge/json.h"
#include "zeledge/testbed.h"

namespace {

namespace fs = std::filesystem;
using zeledge::Json;
using Clock = std::chrono::steady_clock;

fs::path build_dir() {
  return fs::path(platform::self_executable()).parent_path().parent_path();
}

std::string worker_binary() {
  return (build_dir() / "kavzeledge-desktop").string();
}

fs::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("ZELEDGE_BENCH_DIR");
  fs::path root = base != nullptr ? fs::path(base) : build_dir() / "bench-data";
  fs::create_directories(root);
  std::string tmpl = (root / (name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed under " + root.string());
  }
  return tmpl;
}

int imports_per_run() {
  const char* n = std::getenv("ZELEDGE_BENCH_IMPORTS");
  return n != nullptr ? std::max(1, std::atoi(n)) : 300;
}

// Raw write+fdatasync rate in dir: the floor any durable import stands on.
double raw_sync_rate(const fs::path& dir, int count) {
  std::string path = (dir / "raw-sync.jsonl").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path);
  }
  std::string line(600, 'x');
  line.back() = '\n';
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
      ::close(fd);
      throw std::runtime_error("raw write failed");
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  fs::remove(path);
  return count / seconds;
}

Json contract_request(int n, const Json& status) {
  zeledge::testbed::NativeFacts f;
  f.company_code = "ACME";
  f.document_no = "C-" + std::to_string(n);
  f.doc_date = "2026-07-20";
  f.amount = "100.00";
  f.currency = "EUR";
  Json request = Json::object();
  request["id"] = "bench-" + std::to_string(n);
  request["role"] = "BUYER";
  request["period"] = "2026-07";
  request["system"] = "DUZI-ZOVOZO";
  request["document"] = zeledge::testbed::native_document("DUZI-ZOVOZO", "CONTRACT", f);
  request["contract_no"] = f.document_no;
  request["counterparty_id"] = status["simulation_peer"];
  return request;
}

kavzeledge::EdgeProcessOptions worker_options(std::vector<std::string> prefix = {}) {
  kavzeledge::EdgeProcessOptions o;
  o.command = std::move(prefix);
  o.command.push_back(worker_binary());
  o.command.push_back("--edge-worker");
  o.timeout = std::chrono::seconds(60);
  return o;
}

void import_all(kavzeledge::EdgeProcess& edge, int count, std::vector<double>* latencies_ms) {
  Json status = edge.status();
  for (int i = 0; i < count; ++i) {
    Json values = Json::object();
    values["request"] = contract_request(i, status);
    auto start = Clock::now();
    edge.call("import", values);
    if (latencies_ms != nullptr) {
      latencies_ms->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
}

// fsync/fdatasync calls of the worker for `count` imports: a run with the
// imports minus a run without them, both from a fresh folder.
double forced_writes_per_import(int count) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    return -1;
  }
  auto syncs = [&](int imports) {
    fs::path dir = fresh_dir("edge-import-strace");
    std::string trace = (dir / "syncs.trace").string();
    {
      kavzeledge::EdgeProcess edge((dir / "edge").string(), worker_options({"/usr/bin/strace", "-f", "-qq", "-e",
                                                                            "trace=fsync,fdatasync", "-o", trace}));
      import_all(edge, imports, nullptr);
      edge.close();
    }
    std::ifstream in(trace);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
      if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) {
        ++n;
      }
    }
    fs::remove_all(dir);
    return n;
  };
  long base = syncs(0);
  long with = syncs(count);
  return static_cast<double>(with - base) / count;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_RawWriteFdatasync(benchmark::State& state) {
  fs::path dir = fresh_dir("raw-sync");
  for (auto _ : state) {
    state.counters["raw_syncs_per_s"] = raw_sync_rate(dir, 300);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RawWriteFdatasync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EdgeImport(benchmark::State& state) {
  const int count = imports_per_run();
  double forced = forced_writes_per_import(std::min(count, 50));
  for (auto _ : state) {
    fs::path dir = fresh_dir("edge-import");
    double raw = raw_sync_rate(dir, 300);
    std::vector<double> latencies;
    {
      kavzeledge::EdgeProcess edge((dir / "edge").string(), worker_options());
      edge.status();  // start-up is not an import
      auto start = Clock::now();
      import_all(edge, count, &latencies);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      double rate = count / seconds;
      state.counters["imports_per_s"] = rate;
      state.counters["p50_ms"] = percentile(latencies, 0.50);
      state.counters["p99_ms"] = percentile(latencies, 0.99);
      state.counters["raw_syncs_per_s"] = raw;
      state.counters["forced_writes_per_import"] = forced;
      state.counters["ratio"] = forced > 0 ? rate / (raw / forced) : -1;
    }
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_EdgeImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The protocol floor: one request line the worker refuses at once ("unknown
// command"), through the same client and pipes, touching no disk.
void BM_PipeRoundTrip(benchmark::State& state) {
  fs::path dir = fresh_dir("edge-roundtrip");
  {
    kavzeledge::EdgeProcess edge((dir / "edge").string(), worker_options());
    edge.status();
    for (auto _ : state) {
      try {
        edge.call("no-such-command");
      } catch (const kavzeledge::EdgeRefusedError&) {
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PipeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
