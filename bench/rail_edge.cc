// An answer's latency with and without the rail edge: the FAQ agent's answer
// alone, then the same answer recorded as evidence (archive, commitment,
// outgoing file and ledger rows, each forced to disk, and one POST to a fast
// intake on 127.0.0.1), in the same run. Then summary() and actions() over a
// data directory holding 10,000 actions, against one pass of reading the two
// files line by line: a fresh rail edge (a command line's first read, which
// parses every row) and one that has read them before (the Studio's case).
//
// ZELEDGE_BENCH_DIR picks the folder of the answers (default: the system
// temp folder).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kavzeledge/faq.h"
#include "kavzeledge/rail_edge.h"
#include "median_reporter.h"
#include "platform/file.h"
#include "platform/http.h"
#include "zeledge/json.h"

namespace {

namespace fs = std::filesystem;
using zeledge::Json;

fs::path bench_dir(const char* name, bool memory = false) {
  const char* env = std::getenv("ZELEDGE_BENCH_DIR");
  fs::path base = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  if (memory && fs::is_directory("/dev/shm")) {
    base = "/dev/shm";
  }
  std::string tmpl = (base / (std::string(name) + "_XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// The intake that answers at once.
struct FastIntake {
  platform::http::Server server;
  FastIntake() {
    server.route("POST", ".*", [](const platform::http::ServerRequest&) {
      platform::http::ServerResponse r = platform::http::ServerResponse::text("{}");
      r.headers.emplace_back("X-ZEL-Record-Count", "1");
      return r;
    });
    server.start();
  }
};

kavzeledge::RailEdgeConfig settings(const std::string& intake) {
  kavzeledge::RailEdgeConfig c;
  c.provider = "bench";
  c.intake_url = intake;
  c.read_host = "127.0.0.1";
  c.read_port = 1;
  c.actor_id = "urn:zeledge:member:bench";
  c.timeout_seconds = 2.0;
  return c;
}

kavzeledge::FaqAgent& agent() {
  static kavzeledge::FaqAgent faq(kavzeledge::desktop_context("urn:zeledge:member:bench"));
  return faq;
}

const char* QUESTION = "What leaves my machine?";

void BM_AnswerWithoutRailEdge(benchmark::State& state) {
  for (auto _ : state) {
    Json answer = agent().ask(QUESTION, Json::object());
    benchmark::DoNotOptimize(answer);
  }
}

// A fresh folder per repetition: the archive grows by one action per
// iteration, as it does over a Studio's day.
void BM_AnswerWithRailEdge(benchmark::State& state) {
  static FastIntake intake;
  fs::path dir = bench_dir("bench_rail_edge");
  kavzeledge::RailEdge edge(dir.string(), settings(intake.server.base_url() + "/v1/logs"));
  for (auto _ : state) {
    Json answer = agent().ask(QUESTION, Json::object());
    Json row = edge.record("faq", QUESTION, answer);
    if (row["state"] != "SENT") {
      state.SkipWithError("the fast intake did not take the action");
      break;
    }
    benchmark::DoNotOptimize(row);
  }
  state.counters["archive_actions"] = static_cast<double>(edge.actions().size());
  fs::remove_all(dir);
}

// 10,000 actions written once, as record() writes them (a closed intake
// keeps it quick: each is known not to have left), in memory where the
// machine has it: the setup's syncs are not what is measured, and the reads
// come from the page cache either way.
const fs::path& big_dir() {
  static fs::path dir = [] {
    fs::path d = bench_dir("bench_rail_edge_10k", true);
    kavzeledge::RailEdge edge(d.string(), settings("http://127.0.0.1:1/v1/logs"));
    for (int i = 0; i < 10000; ++i) {
      edge.record("faq", "question " + std::to_string(i),
                  Json{{"answered", true}, {"agent", "faq"}, {"answer", std::string(300, 'a')}});
    }
    return d;
  }();
  return dir;
}

void BM_ReadFilesLineByLine(benchmark::State& state) {
  const fs::path& dir = big_dir();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const char* name : {"actions.jsonl", "ledger.jsonl"}) {
      platform::LineReader reader((dir / "rail-edge" / name).string());
      std::string line;
      while (reader.next(line)) {
        ++lines;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
}

void BM_Summary10k(benchmark::State& state) {
  kavzeledge::RailEdge edge(big_dir().string(), settings("http://127.0.0.1:1/v1/logs"));
  for (auto _ : state) {
    Json s = edge.summary();
    if (s["actions"] != 10000) {
      state.SkipWithError("not 10,000 actions");
      break;
    }
  }
}

void BM_Actions10k(benchmark::State& state) {
  kavzeledge::RailEdge edge(big_dir().string(), settings("http://127.0.0.1:1/v1/logs"));
  for (auto _ : state) {
    Json a = edge.actions();
    benchmark::DoNotOptimize(a);
  }
}

// The Studio's case: one rail edge that has read the files before; each
// call reads only what was appended since (nothing here).
void BM_Summary10kWarm(benchmark::State& state) {
  kavzeledge::RailEdge edge(big_dir().string(), settings("http://127.0.0.1:1/v1/logs"));
  edge.summary();
  for (auto _ : state) {
    Json s = edge.summary();
    benchmark::DoNotOptimize(s);
  }
}

void BM_Actions10kWarm(benchmark::State& state) {
  kavzeledge::RailEdge edge(big_dir().string(), settings("http://127.0.0.1:1/v1/logs"));
  edge.actions();
  for (auto _ : state) {
    Json a = edge.actions();
    benchmark::DoNotOptimize(a);
  }
}

BENCHMARK(BM_AnswerWithoutRailEdge)->MinTime(0.3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnswerWithRailEdge)->MinTime(0.3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFilesLineByLine)->MinTime(0.3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary10k)->MinTime(0.3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Actions10k)->MinTime(0.3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary10kWarm)->MinTime(0.3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Actions10kWarm)->MinTime(0.3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  benchsupport::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.median_;
  auto ratio = [&m](const char* a, const char* b) {
    auto x = m.find(a);
    auto y = m.find(b);
    return x != m.end() && y != m.end() && y->second > 0 ? x->second / y->second : 0.0;
  };
  std::printf("answer with rail edge / answer without: %.1f\n",
              ratio("BM_AnswerWithRailEdge", "BM_AnswerWithoutRailEdge"));
  std::printf("summary at 10,000 actions / reading the two files: %.1f\n",
              ratio("BM_Summary10k", "BM_ReadFilesLineByLine"));
  std::printf("summary at 10,000 actions, read before / reading the two files: %.2f\n",
              ratio("BM_Summary10kWarm", "BM_ReadFilesLineByLine"));
  std::printf("actions at 10,000 actions, read before / reading the two files: %.2f\n",
              ratio("BM_Actions10kWarm", "BM_ReadFilesLineByLine"));
  std::printf("actions at 10,000 actions / reading the two files: %.1f\n",
              ratio("BM_Actions10k", "BM_ReadFilesLineByLine"));
  benchmark::Shutdown();
  fs::remove_all(big_dir());
  return 0;
}
