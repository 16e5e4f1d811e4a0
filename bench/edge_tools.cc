// Tool-surface latency over books of 1,000, 10,000 and 100,000 records.
//  - "edge_status" runs the book's full chain check: baseline is recomputing
//    every record hash (canonical bytes + SHA-256), the least a check that
//    trusts no stored hash can do. ratio = tool time / baseline time.
//  - "edge_records" copies every record and withholds its figures: baseline
//    is copying every record. ratio likewise.
//  - "edge_disclose" of one record in a single period of 100,000: baseline is
//    the Merkle root over that period's leaves.
// per_record_ns shows how each grows: flat means linear in the book.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/edge.h"
#include "zeledge/grammar.h"
#include "zeledge/mcp/server.h"
#include "zeledge/snapshot.h"
#include "zeledge/testbed.h"

namespace {

using zeledge::Json;
using Clock = std::chrono::steady_clock;

const std::string SELLER = "urn:zeledge:member:seller";
const std::string BUYER = "urn:zeledge:member:buyer";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The server is built from a reference to the edge, so it is declared after it and is therefore
// destroyed before it.
struct Fixture {
  std::unique_ptr<zeledge::ZELedge> edge;
  std::unique_ptr<zeledge::mcp::EdgeMCPServer> server;
  std::string middle_key;
};

// One in-memory edge per size, sealed as a single period, built once.
Fixture& fixture(std::int64_t n) {
  // References into a std::map survive later inserts, so a Fixture& handed out for 1,000 records
  // stays valid while the book of 100,000 is added. There is no lock: the benchmarks here run on
  // one thread.
  static std::map<std::int64_t, Fixture> cache;
  auto it = cache.find(n);
  if (it != cache.end()) {
    return it->second;
  }
  auto registry = std::make_shared<zeledge::MemberRegistry>();
  registry->register_member(zeledge::Member(SELLER, "Seller", "HR", "SAP-S4HANA"));
  registry->register_member(zeledge::Member(BUYER, "Buyer", "HR", "SAP-S4HANA"));
  auto adapter = std::make_shared<zeledge::adapters::ErpAdapter>(zeledge::adapters::adapter_for("SAP-S4HANA"));
  Fixture f;
  f.edge = std::make_unique<zeledge::ZELedge>(SELLER, registry, adapter);
  zeledge::Relation rel = f.edge->open_relation("HS-BENCH", BUYER, "SELLER");
  for (std::int64_t i = 0; i < n; ++i) {
    zeledge::testbed::NativeFacts facts;
    facts.company_code = "C001";
    facts.document_no = "RE-" + std::to_string(i);
    facts.doc_date = "2026-07-20";
    // Amounts run from 100.00 (i = 0) to 1099.00 (i = 999) and then start again at 100.00.
    facts.amount = std::to_string(100 + i % 1000) + ".00";
    facts.currency = "EUR";
    zeledge::Entry e = f.edge->record(zeledge::testbed::native_document("SAP-S4HANA", "INVOICE", facts), rel);
    // For n = 100,000 this keeps the key of RE-50000, the record BM_EdgeDisclose asks for.
    if (i == n / 2) {
      f.middle_key = e.event_key;
    }
  }
  // Sealed once, after the last record; the period is the month of the doc_date given to each
  // document above.
  f.edge->seal("2026-07");
  f.server = std::make_unique<zeledge::mcp::EdgeMCPServer>(*f.edge);
  // Moving the Fixture hands over the two pointers but not what they point to, so the edge keeps
  // the address the server was built with.
  return cache.emplace(n, std::move(f)).first->second;
}

// Takes sums over all iterations. The ratio needs no division, since both sums cover the same
// iterations. Example: tool_s = 0.2 over 10 iterations at n = 10,000 gives tool_ms = 20 and
// per_record_ns = 2,000.
void report(benchmark::State& state, double tool_s, double base_s, std::int64_t n) {
  double iters = static_cast<double>(state.iterations());
  state.counters["tool_ms"] = 1e3 * tool_s / iters;
  state.counters["baseline_ms"] = 1e3 * base_s / iters;
  state.counters["ratio"] = tool_s / base_s;
  state.counters["per_record_ns"] = 1e9 * tool_s / iters / static_cast<double>(n);
}

// Tool and baseline take turns inside one iteration, so both meet the same machine state. The
// records are copied out before the loop, which leaves only the hashing in the baseline's time.
void BM_EdgeStatus(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Fixture& f = fixture(n);
  std::vector<Json> records = f.edge->records();
  double tool_s = 0, base_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Json r = f.server->call("edge_status");
    double t = seconds_since(t0);
    tool_s += t;
    // Checked after t is taken, so the check costs the tool nothing. A failed check returns before
    // report(), and no ratio is printed for a wrong answer.
    if (!r["content"]["verifies"].get<bool>()) {
      state.SkipWithError("status does not verify");
      return;
    }
    auto t1 = Clock::now();
    std::size_t sink = 0;
    for (const auto& rec : records) {
      // Adding up one element of each hash makes sink depend on every record; with DoNotOptimize
      // below, the compiler cannot drop the loop.
      sink += zeledge::grammar::record_hash(rec)[0];
    }
    benchmark::DoNotOptimize(sink);
    base_s += seconds_since(t1);
    state.SetIterationTime(t);
  }
  report(state, tool_s, base_s, n);
}

// Both the tool's reply and the baseline's copy are freed at the end of the iteration, after both
// clocks were read, so neither time includes the release.
void BM_EdgeRecords(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Fixture& f = fixture(n);
  double tool_s = 0, base_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Json r = f.server->call("edge_records");
    double t = seconds_since(t0);
    tool_s += t;
    // A shorter reply would make the tool look fast against a baseline that still copies n
    // records.
    if (r["content"].size() != static_cast<std::size_t>(n)) {
      state.SkipWithError("wrong record count");
      return;
    }
    auto t1 = Clock::now();
    Json copy = Json::array();
    for (const auto& e : f.edge->book().entries()) {
      copy.push_back(*e.record);
    }
    benchmark::DoNotOptimize(copy);
    base_s += seconds_since(t1);
    state.SetIterationTime(t);
  }
  report(state, tool_s, base_s, n);
}

// The tool discloses one record, yet the baseline grows with n: it fetches the record hashes from
// the book, turns each into a leaf hash and builds the root, all inside the timed part.
void BM_EdgeDisclose(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Fixture& f = fixture(n);
  Json args = Json{{"event_key", f.middle_key}};
  double tool_s = 0, base_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Json r = f.server->call("edge_disclose", args);
    double t = seconds_since(t0);
    tool_s += t;
    if (!r["content"]["verifies_here"].get<bool>()) {
      state.SkipWithError("disclosure does not verify");
      return;
    }
    // Overwritten in each iteration, so the counter shows the last path's length and not a sum.
    state.counters["path_steps"] = static_cast<double>(r["content"]["path"].size());
    auto t1 = Clock::now();
    std::vector<platform::Digest> leaves;
    leaves.reserve(static_cast<std::size_t>(n));
    for (const auto& h : f.edge->book().record_hashes(0, n - 1)) {
      leaves.push_back(zeledge::snapshot::leaf_hash(h));
    }
    benchmark::DoNotOptimize(zeledge::snapshot::merkle_root(leaves));
    base_s += seconds_since(t1);
    state.SetIterationTime(t);
  }
  report(state, tool_s, base_s, n);
}

// UseManualTime makes the library count only what SetIterationTime was given; otherwise the
// baseline would be part of the reported time. The iteration count follows that time too, so a run
// lasts longer on the wall clock than its figures suggest.
BENCHMARK(BM_EdgeStatus)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeRecords)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeDisclose)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
