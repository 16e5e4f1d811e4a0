// The coordinator under load on SQLite: a whole handshake (offer, join, two
// confirms) and GET /v1/deals by 16 clients over HTTP on 127.0.0.1, and rail
// sends through an in-process gate stand-in, each on a store that already
// holds 100,000 settled deals and, as the baseline of the same run, on an
// empty one. The ratio printed at the end is time at 100,000 over time empty.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavzeledge/hackathon_service.h"
#include "median_reporter.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "zeledge/json.h"

namespace {

using kavzeledge::Json;

// Sets both the thread count of the HTTP benchmarks and the number of creators, joiners and
// readers in a World, so thread_index() is a valid index into each of those lists.
constexpr int CLIENTS = 16;
// Also the benchmark argument, and so part of the names that main searches for.
constexpr int FULL = 100000;
constexpr int SEND_BATCH = 50;
const std::string SIGNING_DOMAIN = "KAV:HACKATHON:DEAL:V1\n";

// One activated device: the seed signs confirmations, the token goes into the Authorization
// header, and the id fills the device columns of rows inserted directly.
struct Device {
  std::string seed;
  std::string token;
  std::string device_id;
};

// What the gate stand-in was handed.
std::atomic<std::int64_t> sends{0};

// One store with its HTTP service and devices, shared by every benchmark that runs with the same
// number of background deals. What the benchmarks write stays in it until the process ends.
struct World {
  std::filesystem::path dir;
  std::string database;
  std::unique_ptr<kavzeledge::HackathonStore> store;
  std::unique_ptr<kavzeledge::CoordinatorService> service;
  std::string api;
  std::vector<Device> creators, joiners, readers;
  // Runs on across calls of insert_deals, so a later batch never repeats the ids of an earlier
  // one.
  std::int64_t next_row = 0;

  // Goes through the store's own code and activation steps, so the token is one the service
  // accepts. The store gets only the public key; the seed stays here for confirm().
  Device activate(const std::string& member) {
    Device d;
    d.seed = platform::random_bytes(32);
    std::string code = store->issue_code(member, member, "team", "");
    Json reply = store->activate(code, platform::to_hex(platform::Ed25519::public_key(d.seed)), "bench");
    d.token = reply.at("token").get<std::string>();
    d.device_id = reply.at("device_id").get<std::string>();
    return d;
  }

  // The order matters: the store is opened before insert_deals writes to its tables, and the
  // service starts last, when all rows and devices are in place.
  explicit World(int background) {
    // The process id and the size in the name keep the two worlds of one run, and two runs side by
    // side, in separate folders.
    dir = std::filesystem::temp_directory_path() /
          ("zeledge-bench-coordinator-" + std::to_string(::getpid()) + "-" + std::to_string(background));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    database = (dir / "hackathon.sqlite").string();
    kavzeledge::StoreOptions options;
    options.start_rail_worker = false;  // the send benchmark runs the passes
    // Reports the attempt first, then counts the send and returns a receipt. The request id is 32
    // hex digits, the commitment's first 16 bytes; the sequence starts at 1 and is shared by all
    // worlds.
    options.submit = [](std::string_view commitment, const kavzeledge::AttemptCallback& on_attempt) {
      Json request = {{"request_id", platform::to_hex(commitment).substr(0, 32)}};
      on_attempt(request);
      std::int64_t seq = ++sends;
      return kavzeledge::RailReceipt{request.at("request_id").get<std::string>(), seq, request};
    };
    store = std::make_unique<kavzeledge::HackathonStore>(database, (dir / "service.key").string(), options);
    Device a = activate("urn:bench:filler-a");
    Device b = activate("urn:bench:filler-b");
    // The background belongs to two devices that no benchmark uses as a client, and has a status
    // other than the one BM_RailSend queues.
    insert_deals(background, a, b, "ADMITTED");
    for (int i = 0; i < CLIENTS; ++i) {
      creators.push_back(activate("urn:bench:creator-" + std::to_string(i)));
      joiners.push_back(activate("urn:bench:joiner-" + std::to_string(i)));
      readers.push_back(activate("urn:bench:reader-" + std::to_string(i)));
      auto reader = store->authenticate(readers.back().token);
      // BM_ListDeals expects exactly these five per reader. They exist in both worlds, so even the
      // one without background deals starts with 16 x 5 = 80 offers.
      for (int k = 0; k < 5; ++k) {
        store->create_offer(*reader, "listed " + std::to_string(k), "1.00", "EUR");
      }
    }
    service = std::make_unique<kavzeledge::CoordinatorService>(*store);
    // Port 0 lets the system choose a free port; start() returns the one to put in the address.
    api = "http://127.0.0.1:" + std::to_string(service->start("127.0.0.1", 0)) + "/v1";
  }

  // The service works on the store by reference, so it stops before the store closes, and the
  // files go last.
  ~World() {
    service->stop();
    store->close();
    std::filesystem::remove_all(dir);
  }

  // Deals of the two filler devices written straight into the tables in one
  // transaction (through the store's API each would cost four fsyncs).
  void insert_deals(int count, const Device& a, const Device& b, const char* rail_status) {
    // A connection of its own, next to the one the store holds on the same file.
    platform::Database db(database);
    platform::Transaction tx(db);
    auto offer = db.prepare("INSERT INTO offers VALUES (?, ?, ?, ?, 'filler', '1.00', 'EUR', ?, 'CONFIRMED')");
    auto confirmation = db.prepare("INSERT INTO confirmations VALUES (?, ?, ?, 0)");
    auto rail = db.prepare("INSERT INTO rail VALUES (?, ?, ?, ?, ?, NULL, '{\"envelope\":{},\"queued_at\":0}')");
    for (int i = 0; i < count; ++i) {
      std::int64_t n = next_row++;
      // Row 7 hashes "deal:7" and keeps 32 of the 64 hex digits; the first 12 of those also fill
      // the offer's second column. Equal row numbers would give equal ids.
      std::string id = platform::sha256_hex("deal:" + std::to_string(n)).substr(0, 32);
      std::string deal_id = "deal-" + id;
      offer.bind(1, deal_id).bind(2, id.substr(0, 12)).bind(3, a.device_id).bind(4, b.device_id).bind(5, n).run();
      // SQLite refuses new bindings on a statement that has run and was not reset, so each of the
      // three is reset after every row.
      offer.reset();
      // One confirmation for each side, as a completed handshake has. The 128 digits are the
      // length of a 64-byte Ed25519 signature in hex.
      for (const Device* d : {&a, &b}) {
        confirmation.bind(1, deal_id).bind(2, d->device_id).bind(3, std::string(128, '0')).run();
        confirmation.reset();
      }
      rail.bind(1, deal_id)
          .bind(2, platform::sha256_hex("commitment:" + std::to_string(n)))
          .bind(3, rail_status)
          .bind(4, n)
          .bind(5, id)
          .run();
      rail.reset();
    }
    // Other connections see none of the rows before this commit and then all of them, so a rail
    // pass finds the whole batch.
    tx.commit();
  }
};

// All 16 threads of a benchmark arrive here at once: the first builds the world under the lock
// while the others wait, before their timed loops begin. If the constructor throws, the entry
// stays null and the next caller tries again.
World& world(int background) {
  static std::mutex lock;
  static std::map<int, std::unique_ptr<World>> worlds;
  std::lock_guard<std::mutex> g(lock);
  auto& w = worlds[background];
  if (!w) {
    w = std::make_unique<World>(background);
  }
  return *w;
}

// The path is relative to /v1. Any status from 300 up throws, so a refused request cannot pass as
// a quick success.
Json call(const World& w, const std::string& method, const std::string& path, const Device& device,
          const Json* body = nullptr) {
  platform::http::Headers headers{{"Authorization", "Bearer " + device.token}};
  std::string text;
  if (body != nullptr) {
    headers.emplace_back("Content-Type", "application/json");
    text = zeledge::compact_sorted(*body);
  }
  auto r = platform::http::request(method, w.api + path, text, headers);
  if (r.status >= 300) {
    throw std::runtime_error(method + " " + path + ": " + std::to_string(r.status) + " " + r.body);
  }
  return Json::parse(r.body);
}

// The hash covers the proposal's bytes alone, the signature covers the domain line followed by the
// same bytes. Both start from one serialisation, so they cannot disagree about the proposal.
void confirm(const World& w, const Device& d, const std::string& deal_id, const Json& proposal) {
  std::string bytes = zeledge::compact_sorted(proposal);
  Json body = {{"proposal_sha256", platform::sha256_hex(bytes)},
               {"signature", platform::to_hex(platform::Ed25519::sign(d.seed, SIGNING_DOMAIN + bytes))}};
  call(w, "POST", "/deals/" + deal_id + "/confirm", d, &body);
}

// Each thread plays both sides with its own pair of devices. One iteration is four requests in a
// fixed order: the join needs the offer's code, and both confirmations need the proposal that the
// join returns.
void BM_Handshake(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  const Device& a = w.creators[static_cast<std::size_t>(state.thread_index())];
  const Device& b = w.joiners[static_cast<std::size_t>(state.thread_index())];
  for (auto _ : state) {
    Json terms = {{"description", "bench"}, {"amount", "2.50"}, {"currency", "EUR"}};
    Json offer = call(w, "POST", "/offers", a, &terms);
    Json join = {{"join_code", offer.at("join_code")}};
    Json view = call(w, "POST", "/offers/join", b, &join);
    std::string deal_id = offer.at("deal_id");
    confirm(w, a, deal_id, view.at("proposal"));
    confirm(w, b, deal_id, view.at("proposal"));
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time, because the work is done in the service's threads while the client waits; the
// client's CPU time would miss it.
BENCHMARK(BM_Handshake)->Arg(0)->Arg(FULL)->Threads(CLIENTS)->UseRealTime()->Repetitions(3)->MinTime(1.0);

void BM_ListDeals(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  const Device& reader = w.readers[static_cast<std::size_t>(state.thread_index())];
  for (auto _ : state) {
    Json deals = call(w, "GET", "/deals", reader);
    // The background deals belong to the fillers and the handshakes to creators and joiners, so
    // any other count means the list is not limited to the caller's deals.
    if (deals.at("deals").size() != 5) {
      state.SkipWithError("a reader sees other deals");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListDeals)->Arg(0)->Arg(FULL)->Threads(CLIENTS)->UseRealTime()->Repetitions(3)->MinTime(1.0);

// One rail pass over SEND_BATCH freshly queued rows; items are the sends.
void BM_RailSend(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)));
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.insert_deals(SEND_BATCH, w.creators[0], w.joiners[0], "CONFIRMED_PENDING_RAIL");
    std::int64_t before = sends.load();
    state.ResumeTiming();
    w.store->rail_pass();
    sent += sends.load() - before;
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_RailSend)->Arg(0)->Arg(FULL)->UseRealTime()->Repetitions(3)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  benchsupport::MedianReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* op : {"BM_Handshake", "BM_ListDeals", "BM_RailSend"}) {
    double empty = 0;
    double full = 0;
    for (const auto& [key, seconds] : reporter.median_) {
      // A prefix test, since the library appends settings such as the thread count to the name.
      // "BM_RailSend/0" does not match "BM_RailSend/100000", because a 1 follows the slash there.
      if (key.rfind(std::string(op) + "/0", 0) == 0) {
        empty = seconds;
      } else if (key.rfind(std::string(op) + "/" + std::to_string(FULL), 0) == 0) {
        full = seconds;
      }
    }
    // Either median stays 0 if a filter left its benchmark out; then no ratio is printed and
    // nothing is divided by zero. Medians of 12 full and 10 empty print 1.20.
    if (empty > 0 && full > 0) {
      std::printf("%s at %d deals / on an empty store: %.2f\n", op, FULL, full / empty);
    }
  }
  benchmark::Shutdown();
  return 0;
}
