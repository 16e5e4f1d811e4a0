// The hackathon owner screen as the Studio renders it, with both upstreams
// (the coordinator, the Vudarir) answering on 127.0.0.1, and in the same run
// with either of them accepting the request and never answering. A hanging
// upstream costs the page its request time-out and no more: the page still
// renders (the coordinator's deals as "temporarily unreachable", the
// Vudarir's sections as one "Vudarir" section). Ratios against the
// answering screen are printed at the end.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "kavzeledge/dispute_desk.h"
#include "kavzeledge/hackathon.h"
#include "kavzeledge/hackathon_screen.h"
#include "kavzeledge/hackathon_service.h"
#include "median_reporter.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/http.h"

namespace {

using kavzeledge::HackathonClient;
using kavzeledge::Json;
namespace http = platform::http;

// Takes every request and answers none until released (the server's stop
// waits for its handlers, so the release comes first).
struct SilentServer {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  http::Server server;

  SilentServer() {
    auto hang = [this](const http::ServerRequest&) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [this] { return released; });
      return http::ServerResponse::json("{}", 503);
    };
    server.route("GET", ".*", hang);
    server.route("POST", ".*", hang);
    server.start();
  }
  ~SilentServer() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
    server.stop();
  }
};

// The Vudarir's inbox with one request, answered at once; the signature is
// the desk's business and not checked here.
struct AnsweringVudarir {
  http::Server server;
  AnsweringVudarir() {
    server.route("GET", "/v1/disputes/inbox", [](const http::ServerRequest&) {
      Json inbox = {{"requests",
                     {{{"case_id", "case-1"},
                       {"deal_id", "deal-0123456789abcdef0123456789abcdef"},
                       {"filed_by", "urn:zeledge:member:beta"},
                       {"claim", "the cups were short"},
                       {"requested", "the delivery note"},
                       {"revision", 1}}}}};
      return http::ServerResponse::json(inbox.dump());
    });
    server.start();
  }
};

struct World {
  std::filesystem::path root;
  std::unique_ptr<kavzeledge::HackathonStore> store;
  std::unique_ptr<kavzeledge::CoordinatorService> coordinator;
  std::string coordinator_url;
  AnsweringVudarir vudarir;
  SilentServer silent_coordinator;
  SilentServer silent_vudarir;
  // Both answering; the coordinator hanging; the Vudarir hanging.
  std::shared_ptr<HackathonClient> both, coordinator_hangs, vudarir_hangs;

  World() {
    root = std::filesystem::temp_directory_path() /
           ("bench-hackathon-screen-" + platform::to_hex(platform::random_bytes(6)));
    std::filesystem::create_directories(root);
    kavzeledge::StoreOptions options;
    options.start_rail_worker = false;
    store = std::make_unique<kavzeledge::HackathonStore>((root / "hackathon.sqlite").string(),
                                                         (root / "service.key").string(), options);
    coordinator = std::make_unique<kavzeledge::CoordinatorService>(*store);
    coordinator_url = "http://127.0.0.1:" + std::to_string(coordinator->start("127.0.0.1", 0));

    both = activated("both", "urn:zeledge:member:alpha", vudarir.server.base_url());
    for (int i = 0; i < 5; ++i) {
      both->create_offer("cups, batch " + std::to_string(i), "12.50", "EUR");
    }
    vudarir_hangs = activated("vudarir-hangs", "urn:zeledge:member:beta", silent_vudarir.server.base_url());
    // Activated on the answering coordinator, then pointed at the silent
    // one: the status is local, the deals are not.
    activated("coordinator-hangs", "urn:zeledge:member:gamma", vudarir.server.base_url()).reset();
    coordinator_hangs = HackathonClient::open((root / "coordinator-hangs").string(),
                                              {.base_url = silent_coordinator.server.base_url(), .ca_file = {}});
  }

  std::shared_ptr<HackathonClient> activated(const std::string& name, const std::string& member,
                                             const std::string& chamber_url) {
    const std::string dir = (root / name).string();
    auto client = HackathonClient::open(dir, {.base_url = coordinator_url, .ca_file = {}});
    client->activate(store->issue_code(member, member, "team", ""), name + " laptop");
    platform::write_atomic(dir + "/" + kavzeledge::CHAMBER_CONFIG_FILE, Json{{"chamber_url", chamber_url}}.dump());
    return client;
  }

  ~World() {
    both.reset();
    coordinator_hangs.reset();
    vudarir_hangs.reset();
    coordinator->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void render(benchmark::State& state, const std::shared_ptr<HackathonClient>& client, const char* must_show) {
  for (auto _ : state) {
    std::string page = kavzeledge::hackathon_page(client);
    if (page.find(must_show) == std::string::npos) {
      state.SkipWithError((std::string("the page lacks ") + must_show).c_str());
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}

void BM_ScreenBothAnswering(benchmark::State& state) {
  render(state, world().both, "Documentation requested · case-1");
}

void BM_ScreenCoordinatorHanging(benchmark::State& state) {
  render(state, world().coordinator_hangs, kavzeledge::HACKATHON_UNREACHABLE_MESSAGE);
}

void BM_ScreenVudarirHanging(benchmark::State& state) {
  render(state, world().vudarir_hangs, "The Vudarir is not reachable right now.");
}

BENCHMARK(BM_ScreenBothAnswering)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Each page waits out a whole request time-out: one page a repetition.
BENCHMARK(BM_ScreenCoordinatorHanging)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenVudarirHanging)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  benchsupport::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& m = reporter.median_;
  auto base = m.find("BM_ScreenBothAnswering");
  if (base != m.end() && base->second > 0) {
    for (const char* name : {"BM_ScreenCoordinatorHanging", "BM_ScreenVudarirHanging"}) {
      auto found = m.find(name);
      if (found != m.end()) {
        std::printf("%s / both answering: %.1f (%.0f ms a page)\n", name, found->second / base->second, found->second);
      }
    }
  }
  return 0;
}
