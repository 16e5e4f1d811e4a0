// The Studio shell under 50 concurrent keep-alive clients on 127.0.0.1: the
// index and /home through admission, routing, rendering and framing, and,
// as the baseline of the same run, the bare HTTP server answering a fixed
// page of the index's size. Each iteration runs every client for one
// second; the counters are requests per second, the 95th percentile and the
// worst latency, and the smallest client's share of the mean (1 means every
// client got as many answers as the average: none starves). The ratios
// printed at the end are Studio throughput over the baseline's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_pages.h"
#include "kavzeledge/studio_server.h"
#include "platform/http.h"
#include "zeledge/json.h"

namespace {

using zeledge::Json;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 50;
// The time in which a client may start requests. One begun just before the end still runs to
// completion, so a round lasts slightly longer than this.
constexpr auto RUN_FOR = std::chrono::seconds(1);
// Given to the Studio as its session token and sent back by cookie(); both must use this one
// constant for the clients to be admitted.
const std::string TOKEN = "benchTOKEN0123456789abcdefghijklmnopqrstuvwx";

// The result of one round of all clients. min_share is the slowest client's request count over the
// mean count, between 0 and 1, and failures counts both non-200 answers and exceptions.
struct Load {
  double requests_per_s = 0;
  double p95_ms = 0;
  double max_ms = 0;
  double min_share = 0;
  long failures = 0;
};

// Every client on its own kept-alive connection, asking url until the time
// is up.
Load drive(const std::string& url, const platform::http::Headers& headers) {
  // Sized before any thread starts, and each client appends only to its own element, so no lock is
  // needed and the outer vector never moves.
  std::vector<std::vector<double>> latencies(CLIENTS);
  std::atomic<long> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point start;
  for (int c = 0; c < CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      platform::http::KeptClient client;
      // Holds every client until all threads exist, so the early ones get no head start.
      while (!go.load()) {
        std::this_thread::yield();
      }
      auto end = start + RUN_FOR;
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        try {
          auto r = client.request("GET", url, "", headers);
          if (r.status != 200) {
            failures.fetch_add(1);
          }
        } catch (const std::exception&) {
          // An exception leaving a thread function would end the whole process, so it is caught
          // and counted, and the client goes on asking.
          failures.fetch_add(1);
        }
        // Failed requests are recorded too, so the latencies and requests_per_s cover every
        // attempt; read them beside the failures counter.
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  // Must be set before go: clients read start only after they see go true, and the atomic store
  // makes the earlier write visible to them.
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) {
    t.join();
  }
  // Taken after the joins, so it includes the requests that ran past the end. Dividing by RUN_FOR
  // instead would overstate the throughput.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  std::size_t fewest = SIZE_MAX;
  for (const auto& l : latencies) {
    all.insert(all.end(), l.begin(), l.end());
    fewest = std::min(fewest, l.size());
  }
  std::sort(all.begin(), all.end());
  Load load;
  load.requests_per_s = static_cast<double>(all.size()) / elapsed;
  load.p95_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 95 / 100)];
  load.max_ms = all.empty() ? 0 : all.back();
  // With 10,000 requests from 50 clients the mean is 200; if the fewest is 150, the share is 150 *
  // 50 / 10000 = 0.75.
  load.min_share = all.empty() ? 0 : static_cast<double>(fewest) * CLIENTS / static_cast<double>(all.size());
  load.failures = failures.load();
  return load;
}

// Holds both servers and the data they serve. The constructor's order matters: the core is needed
// by the Studio, and the index must be rendered before the plain server can be given a page of its
// length.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<kavzeledge::StudioCore> core;
  std::unique_ptr<kavzeledge::StudioServer> studio;
  std::unique_ptr<platform::http::Server> plain;
  std::size_t index_bytes = 0;

  World() {
    dir = std::filesystem::temp_directory_path() / ("studio-shell-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    kavzeledge::StudioSources sources;
    sources.profile_path = (dir / "model-profile.json").string();
    sources.notices_path = (dir / "steward-notices.jsonl").string();
    sources.member_label = "urn:zeledge:member:bench";
    // Builds its 40 rows anew on every call, so generating them is part of the cost of a fetch.
    sources.book_fetch = [] {
      Json rows = Json::array();
      for (int i = 0; i < 40; ++i) {
        rows.push_back(Json{{"at", "2026-07-20"},
                            {"counterparty", "urn:zeledge:member:peer-" + std::to_string(i % 7)},
                            {"goods", "Item " + std::to_string(i)},
                            {"qty", "3"},
                            {"amount_vortan", std::to_string(1000 + i)},
                            {"direction", i % 2 == 0 ? "sale" : "purchase"},
                            {"status", "SETTLED"},
                            {"source", "SAP-S4HANA"}});
      }
      return rows;
    };
    sources.promo_fetch = [] {
      Json promos = Json::array();
      for (int i = 0; i < 12; ++i) {
        promos.push_back(Json{{"title", "Offer " + std::to_string(i)},
                              {"giver", "Giver"},
                              {"blurb", "A free trial"},
                              {"claim_url", "https://claims.example/" + std::to_string(i)}});
      }
      return promos;
    };
    core = std::make_shared<kavzeledge::StudioCore>(std::move(sources));
    kavzeledge::StudioServeOptions options;
    // Port 0 lets the system choose a free port; the benchmarks read the real one from base_url().
    options.port = 0;
    options.session_token = TOKEN;
    studio = kavzeledge::serve(core, options);

    index_bytes = kavzeledge::render_index(*core, false).size();
    platform::http::ServerOptions same_threads;
    // The bare server gets the Studio's thread count, so the ratio does not reflect a difference
    // in threads.
    same_threads.threads = options.threads;
    plain = std::make_unique<platform::http::Server>(same_threads);
    // Filler of the index's byte count. The handler keeps its own copy and copies it into each
    // response, so the baseline also pays for moving that many bytes.
    std::string page(index_bytes, 'x');
    plain->route("GET", "/", [page](const platform::http::ServerRequest&) {
      return platform::http::ServerResponse{200, page, "text/html; charset=utf-8", {}};
    });
    plain->start();
  }
  ~World() {
    // Both servers stop before the directory is removed, so no request is served from vanishing
    // files. The error_code overload matters here because an exception leaving a destructor ends
    // the process.
    studio->stop();
    plain->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Built on first use, while a benchmark evaluates its arguments and so before its timed loop; it
// lives until the process exits.
World& world() {
  static World w;
  return w;
}

// Guards mean_rps while report writes it. main reads the map without the lock, after all
// benchmarks have finished.
std::mutex results_mu;
std::map<std::string, double> mean_rps;

// Folds the rounds into one set of counters: throughput is averaged, failures are added, and the
// latencies and the share take the worst round. Rounds of 900, 1000 and 1100 requests per second
// report 1000, while p95_ms is the highest round's p95, not one over the pooled samples. loads
// must not be empty, as n divides.
void report(benchmark::State& state, const std::string& name, const std::vector<Load>& loads) {
  Load sum;
  double worst_share = 1;
  for (const Load& l : loads) {
    sum.requests_per_s += l.requests_per_s;
    sum.p95_ms = std::max(sum.p95_ms, l.p95_ms);
    sum.max_ms = std::max(sum.max_ms, l.max_ms);
    sum.failures += l.failures;
    worst_share = std::min(worst_share, l.min_share);
  }
  double n = static_cast<double>(loads.size());
  state.counters["req_per_s"] = sum.requests_per_s / n;
  state.counters["p95_ms"] = sum.p95_ms;
  state.counters["max_ms"] = sum.max_ms;
  state.counters["min_client_share"] = worst_share;
  state.counters["failures"] = static_cast<double>(sum.failures);
  std::lock_guard<std::mutex> lock(results_mu);
  mean_rps[name] = sum.requests_per_s / n;
}

// Each iteration is one whole round of drive. Thread start-up and sorting count towards the
// library's own time, but the counters rest on the clock inside drive.
void run(benchmark::State& state, const std::string& name, const std::string& url,
         const platform::http::Headers& headers) {
  std::vector<Load> loads;
  for (auto _ : state) {
    loads.push_back(drive(url, headers));
  }
  report(state, name, loads);
}

// The cookie's name is derived from the token as well as its value, so the header follows TOKEN if
// that changes. It is built once and read by all client threads.
const platform::http::Headers& cookie() {
  static const platform::http::Headers h{{"Cookie", kavzeledge::session_cookie_name(TOKEN) + "=" + TOKEN}};
  return h;
}

void BM_PlainServerSamePageSize(benchmark::State& state) {
  run(state, "plain", world().plain->base_url() + "/", {});
}

void BM_StudioIndex(benchmark::State& state) {
  run(state, "index", world().studio->base_url() + "/", cookie());
}

void BM_StudioHome(benchmark::State& state) {
  run(state, "home", world().studio->base_url() + "/home", cookie());
}

// The iteration count is fixed because each one lasts about a second. Real time is used since the
// work happens in other threads while the benchmark's own thread waits in join.
BENCHMARK(BM_PlainServerSamePageSize)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudioIndex)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudioHome)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Without a baseline result, as when a filter leaves it out, there is nothing to divide by and
  // no ratio is printed. The names here must match those passed to run.
  if (mean_rps.count("plain") != 0 && mean_rps["plain"] > 0) {
    for (const char* name : {"index", "home"}) {
      if (mean_rps.count(name) != 0) {
        std::printf("%s throughput / bare server of the same page size: %.3f\n", name,
                    mean_rps[name] / mean_rps["plain"]);
      }
    }
  }
  return 0;
}
