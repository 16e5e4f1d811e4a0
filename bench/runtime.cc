// The runtime against its outside sources on 127.0.0.1: one steward pass
// (`tick`: owner inbox, register over MCP, the Vudarir pull, the steward) and
// one gathering of the Studio's index (balance, book, course, promotions,
// gate and Vudarir in parallel) and one GET / of the Studio's server over
// it, with every upstream answering and with
// every upstream hanging. The hanging runs show what a dead network costs:
// a pass is bounded by the register's and the Vudarir's time-outs one after
// the other, an index by the Studio's per-source wait once. Ratios against
// the answering runs of the same run are printed at the end.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavzeledge/runtime.h"
#include "kavzeledge/studio_core.h"
#include "kavzeledge/studio_server.h"
#include "platform/http.h"

namespace {

using zeledge::Json;

const std::string ME = "urn:zeledge:member:acme";

// Every source the runtime reads, on one server: answering, or holding
// each request until the service is destroyed.
class Upstreams {
 public:
  explicit Upstreams(bool hang) : hang_(hang) {
    Json intents = Json::array();
    for (int i = 0; i < 20; ++i) {
      intents.push_back({{"intent_id", "remote-" + std::to_string(i)}, {"created_at", "2026-03-01T10:00:00Z"}});
    }
    Json text = {{"intents", intents}};
    Json rpc = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", text.dump()}}}}}}};
    answer("POST", "/mcp", rpc);
    answer("GET", "/v1/members",
           {{"state", {{ME, {{"state", "ACTIVE"}, {"decision_ref", "dec-1"}}}}},
            {"ledger_verified", true},
            {"problems", Json::array()}});
    answer("GET", "/balances/.*", {{"balance", 1234567}});
    answer("GET", "/course", {{"title", "Day 3"}, {"video_url", "https://v.example/3"}});
    Json promos = Json::array();
    for (int i = 0; i < 30; ++i) {
      promos.push_back(
          {{"provenance_class", "PROMOTIONAL"}, {"title", "offer " + std::to_string(i)}, {"giver", "Acme"}});
    }
    answer("GET", "/promos", promos);
    Json records = Json::array();
    for (int i = 0; i < 200; ++i) {
      records.push_back(
          {{"counterparty", "beta"}, {"status", "SETTLED"}, {"direction", "sale"}, {"amount_vortan", "5"}});
    }
    answer("GET", "/book", {{"records", records}});
    answer("GET", "/v1/decisions", {{"scenarios", {{{"name", "case-1"}, {"decision", "ALLOW"}}}}});
    platform::http::ServerOptions options;
    options.threads = 32;
    server_ = std::make_unique<platform::http::Server>(options);
    for (const auto& [key, body] : answers_) {
      std::string text_body = body;
      server_->route(key.first, key.second, [this, text_body](const platform::http::ServerRequest&) {
        if (hang_) {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [this] { return released_; });
          return platform::http::ServerResponse::text("gone", 503);
        }
        return platform::http::ServerResponse::json(text_body);
      });
    }
    server_->start();
  }
  ~Upstreams() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->stop();
  }

  kavzeledge::Config config(const std::string& data_dir) const {
    std::string base = server_->base_url();
    kavzeledge::Config c;
    c.member_id = ME;
    c.data_dir = data_dir;
    c.register_kav_mcp_url = base + "/mcp";
    c.chamber_read_url = base + "/";
    c.vortan_url = base;
    c.daily_course_url = base + "/course";
    c.promo_feed_url = base + "/promos";
    c.book_url = base + "/book";
    c.haldek_url = base;
    return c;
  }

 private:
  void answer(const std::string& method, const std::string& path, const Json& body) {
    answers_[{method, path}] = body.dump();
  }

  bool hang_;
  std::map<std::pair<std::string, std::string>, std::string> answers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::unique_ptr<platform::http::Server> server_;
};

std::string fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-runtime-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::abort();
  }
  return tmpl;
}

void fill_inbox(const kavzeledge::Config& config) {
  std::ofstream inbox(config.local_pending_path());
  for (int i = 0; i < 50; ++i) {
    inbox << Json{{"intent_id", "local-" + std::to_string(i)}, {"created_at", "2026-03-01T10:00:00Z"}}.dump() << "\n";
  }
}

void BM_Tick(benchmark::State& state) {
  bool hang = state.range(0) != 0;
  Upstreams upstreams(hang);
  std::string dir = fresh_dir();
  kavzeledge::Config config = upstreams.config(dir);
  fill_inbox(config);
  {
    // A first pass raises the inbox's notices (the register's too when it
    // answers); the measured passes find them marked, as a running loop does.
    kavzeledge::Config warm = config;
    if (hang) {
      warm.register_kav_mcp_url.clear();
      warm.chamber_read_url.clear();
    }
    kavzeledge::Runtime(warm).tick();
  }
  kavzeledge::Runtime runtime(config);
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.tick());
  }
  std::filesystem::remove_all(dir);
}

void BM_IndexData(benchmark::State& state) {
  bool hang = state.range(0) != 0;
  Upstreams upstreams(hang);
  std::string dir = fresh_dir();
  kavzeledge::Runtime runtime(upstreams.config(dir));
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.studio().index_data());
  }
  std::filesystem::remove_all(dir);
}

// GET / of the Studio's server: the index gathered, rendered and framed.
void BM_GetIndex(benchmark::State& state) {
  bool hang = state.range(0) != 0;
  Upstreams upstreams(hang);
  std::string dir = fresh_dir();
  kavzeledge::Runtime runtime(upstreams.config(dir));
  kavzeledge::StudioServeOptions options;
  options.port = 0;
  std::unique_ptr<kavzeledge::StudioServer> server = kavzeledge::serve(runtime.studio_core(), options);
  platform::http::ClientOptions client;
  client.timeout = std::chrono::seconds(60);
  for (auto _ : state) {
    platform::http::Response page = platform::http::get(server->base_url() + "/", {}, client);
    if (page.status != 200) {
      state.SkipWithError("the index did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(page.body);
  }
  server->stop();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Tick)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Tick)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IndexData)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IndexData)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GetIndex)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetIndex)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The median of repeated runs, else the one run's time, by "name/arg".
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string key = r.run_name.function_name + "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        time_[key] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !time_.count(key)) {
        time_[key] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) {
  int n = argc;
  benchmark::Initialize(&n, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.time_;
  auto ratio = [&](const std::string& a, const std::string& b, const char* what) {
    if (t.count(a) && t.count(b) && t[b] > 0) {
      std::printf("%s: %.0f ms, %.1fx the answering time (%.2f ms)\n", what, t[a], t[a] / t[b], t[b]);
    }
  };
  ratio("BM_Tick/1", "BM_Tick/0", "one steward pass, every upstream hanging");
  ratio("BM_IndexData/1", "BM_IndexData/0", "one index gathered, every upstream hanging");
  ratio("BM_GetIndex/1", "BM_GetIndex/0", "GET / of the Studio, every upstream hanging");
  ratio("BM_GetIndex/0", "BM_IndexData/0", "GET / of the Studio against gathering its index alone");
  benchmark::Shutdown();
  return 0;
}
