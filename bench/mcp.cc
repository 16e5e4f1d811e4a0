// The cost of the faces over the tool surface itself: one "edge_status"
// tools/call round trip over standard streams (a real `zeledge mcp` child)
// and over loopback TCP, against the same call made in process; and GET / of
// the local page at 1,000 and 10,000 records, p50 and p95, against rendering
// the page without a socket. Ratios of medians from the same run are printed
// at the end.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "platform/http.h"
#include "platform/process.h"
#include "zeledge/mcp/demo_edge.h"
#include "zeledge/mcp/server.h"
#include "zeledge/mcp/tcp.h"
#include "zeledge/testbed_network.h"
#include "zeledge/ui_page.h"

namespace {

using zeledge::Json;

// Kept on a single line because the stdio exchange is one line out and one line back. The id can
// stay 1, as a new call is sent only after the previous answer was read.
const std::string STATUS_CALL =
    R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "edge_status"}})";

// One edge, built on first use and alive until exit, serves the in-process and TCP benchmarks,
// whose servers hold on to it. The stdio child is a separate process with its own.
zeledge::mcp::DemoEdge& demo() {
  static std::unique_ptr<zeledge::mcp::DemoEdge> d = zeledge::mcp::make_demo_edge();
  return *d;
}

std::string zeledge_binary() {
  if (const char* dir = std::getenv("ZELEDGE_BINARY_DIR")) {
    return std::string(dir) + "/zeledge";
  }
  // bench_mcp lives in <build>/bench; the program in <build>.
  std::string self = platform::self_executable();
  // Cuts two path components: /b/bench/bench_mcp becomes /b/bench, then /b, giving /b/zeledge.
  std::string bench_dir = self.substr(0, self.rfind('/'));
  return bench_dir.substr(0, bench_dir.rfind('/')) + "/zeledge";
}

void BM_InProcessCall(benchmark::State& state) {
  zeledge::mcp::EdgeMCPServer tools(*demo().edge);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tools.call("edge_status"));
  }
}

void BM_StdioRoundTrip(benchmark::State& state) {
  platform::ChildProcess child({zeledge_binary(), "mcp", "--demo"}, {platform::StderrMode::discard, "", ""});
  std::string line;
  for (auto _ : state) {
    // The ten seconds apply to each write and each read separately. A timeout or a closed stream
    // ends the run with an error, and control still reaches the child's shutdown below the loop.
    if (!child.write_line(STATUS_CALL, std::chrono::seconds(10)) ||
        child.read_line(line, std::chrono::seconds(10)) != platform::ChildProcess::ReadResult::line) {
      state.SkipWithError("the stdio server did not answer");
      break;
    }
  }
  // Closing the input comes before the wait so that the child sees end of input first; the wait
  // itself is bounded at ten seconds.
  child.close_stdin();
  child.wait_for(std::chrono::seconds(10));
}

void BM_TcpRoundTrip(benchmark::State& state) {
  zeledge::mcp::EdgeTCPServer server(*demo().edge);
  server.start();
  // The port is asked for after start(), and the client is declared after the server so that it is
  // destroyed first.
  zeledge::mcp::MCPClient client("127.0.0.1", server.port());
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.call("edge_status"));
  }
}

// Books of about n records: trades of seven records each between two
// simulated companies, under distinct contracts.
zeledge::testbed::Network& network_of(int n) {
  static std::map<int, std::unique_ptr<zeledge::testbed::Network>> nets;
  // Cached by size, so repetitions and both page benchmarks reuse one network. References to map
  // elements stay valid when another size is added.
  auto& slot = nets[n];
  if (!slot) {
    slot = std::make_unique<zeledge::testbed::Network>(zeledge::testbed::build_network(2));
    // The height is tested before each trade, so the book ends at or slightly above n. At seven
    // records a trade from an empty book, 1,000 takes 143 trades and gives 1,001.
    for (int i = 0; slot->companies[0]->edge->book().height() < n; ++i) {
      zeledge::testbed::run_trade(*slot->companies[0], *slot->companies[1], "HS-" + std::to_string(100000 + i));
    }
    slot->companies[0]->edge->seal("2026-07");
  }
  return *slot;
}

void BM_RenderPage(benchmark::State& state) {
  zeledge::mcp::EdgeMCPServer tools(*network_of(static_cast<int>(state.range(0))).companies[0]->edge);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::ui::render_page(tools));
  }
  // Reports the height actually reached, which can exceed the benchmark's argument.
  state.counters["records"] = static_cast<double>(tools.edge().book().height());
}

void BM_GetPage(benchmark::State& state) {
  zeledge::mcp::EdgeMCPServer tools(*network_of(static_cast<int>(state.range(0))).companies[0]->edge);
  std::ostringstream log;
  // The server uses tools and log, so both are declared before it and outlive it. The string
  // stream keeps its log lines out of the benchmark's console output.
  zeledge::ui::PageServer server(std::make_shared<zeledge::ui::PageHandler>(tools), log);
  // Port 0 lets the system pick a free port, and start() returns the one it got.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.start("127.0.0.1", 0)) + "/";
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = platform::http::get(url);
    // Each request is timed by hand because the percentiles need single samples, while the library
    // keeps only the total over the loop. The sample is stored before the status check, so a
    // failed request is counted too.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.status != 200) {
      state.SkipWithError("the page did not answer 200");
      break;
    }
  }
  server.stop();
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // Indexes into the sorted samples: with 200 of them, p50 is element 100 and p95 element 190. A
    // single sample serves as both.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
  state.counters["records"] = static_cast<double>(tools.edge().book().height());
}

BENCHMARK(BM_InProcessCall)->Repetitions(3);
BENCHMARK(BM_StdioRoundTrip)->Repetitions(3);
BENCHMARK(BM_TcpRoundTrip)->Repetitions(3);
BENCHMARK(BM_RenderPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_GetPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Initialize lowers the count as it removes the flags it knows, so it gets a copy. Interleaving
  // is not switched on here, so repetitions run in order unless the command line asks otherwise.
  int n = argc;
  benchmark::Initialize(&n, argv);
  demo();
  // The two sizes must match the Arg values of the page benchmarks; another size would be built
  // only when its benchmark first runs.
  network_of(1000);
  network_of(10000);
  // Keys include the arguments, since the page benchmarks would otherwise overwrite one size with
  // the other.
  benchsupport::MedianReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.median_;
  auto ratio = [&](const std::string& a, const std::string& b, const char* what) {
    // Skips the line when a filter left out either benchmark. The two medians must share a unit,
    // as the pairs below do: 120 over 40 prints 3.00x.
    if (m.count(a) && m.count(b) && m[b] > 0) {
      std::printf("%s: %.2fx the in-process time\n", what, m[a] / m[b]);
    }
  };
  // A benchmark without arguments has an empty argument part, so its key ends in a bare slash,
  // which these names must include.
  ratio("BM_StdioRoundTrip/", "BM_InProcessCall/", "edge_status over standard streams");
  ratio("BM_TcpRoundTrip/", "BM_InProcessCall/", "edge_status over loopback TCP");
  ratio("BM_GetPage/1000", "BM_RenderPage/1000", "GET / at 1,000 records against rendering alone");
  ratio("BM_GetPage/10000", "BM_RenderPage/10000", "GET / at 10,000 records against rendering alone");
  benchmark::Shutdown();
  return 0;
}
