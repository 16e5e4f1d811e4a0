// Cost of admitting one business record: validation with its clean copy,
// record hash and event key, in records per second; and the canonical
// encoder's throughput against nlohmann's own dump() of the same value,
// both timed in the same run so the ratio is machine-independent.
#include "zeledge/grammar.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "zeledge/canonical.h"

namespace {

using zeledge::Json;

// A typical invoice as an adapter hands it over: about 400 canonical bytes.
Json typical_invoice() {
  return zeledge::parse_json(R"({
    "record_schema": "VIZAVAVO_RECORD_V1",
    "member_id": "urn:zeledge:member:alpha",
    "role": "SELLER",
    "counterparty_id": "urn:zeledge:member:beta",
    "relation_ref": "9759beb6decd3602d9e007fae0b37de410bc8c3d6a8af9644e2c2cb5e0b97bee",
    "doc_kind": "INVOICE",
    "own_doc_ref": {"system": "SAP S4", "company_code": "DE01", "document_no": "INV-2026-000417", "fiscal_year": "2026"},
    "originator_doc_no": "INV-2026-000417",
    "doc_date": "2026-07-01",
    "lines": [{"sku": "WIDGET-100", "quantity": "100", "unit": "PCE", "unit_price": "125.36"}],
    "amount": "12536.00",
    "currency": "EUR",
    "amount_basis": "NET"
  })");
}

void BM_AdmitRecord(benchmark::State& state) {
  const Json input = typical_invoice();
  for (auto _ : state) {
    Json clean = zeledge::grammar::validate(input);
    std::string hash = zeledge::grammar::record_hash(clean);
    std::string key = zeledge::grammar::event_key_of(clean);
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["canonical_bytes"] =
      static_cast<double>(zeledge::canonical_bytes(zeledge::grammar::validate(input)).size());
}
BENCHMARK(BM_AdmitRecord);

// The three parts of admitting a record, each on its own.
void BM_Validate(benchmark::State& state) {
  const Json input = typical_invoice();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::grammar::validate(input));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Validate);

void BM_RecordHash(benchmark::State& state) {
  const Json clean = zeledge::grammar::validate(typical_invoice());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::grammar::record_hash(clean));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordHash);

void BM_EventKeyOf(benchmark::State& state) {
  const Json clean = zeledge::grammar::validate(typical_invoice());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::grammar::event_key_of(clean));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventKeyOf);

void BM_CanonicalBytes(benchmark::State& state) {
  const Json clean = zeledge::grammar::validate(typical_invoice());
  const auto size = zeledge::canonical_bytes(clean).size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::canonical_bytes(clean));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CanonicalBytes);

void BM_NlohmannDump(benchmark::State& state) {
  const Json clean = zeledge::grammar::validate(typical_invoice());
  const auto size = clean.dump().size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clean.dump());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannDump);

// Both encoders interleaved in batches, so that the ratio compares them under
// the same machine conditions. ratio_vs_dump > 1 means canonical is faster.
void BM_CanonicalVsDump(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int BATCH = 64;
  const Json clean = zeledge::grammar::validate(typical_invoice());
  const double canonical_size = static_cast<double>(zeledge::canonical_bytes(clean).size());
  const double dump_size = static_cast<double>(clean.dump().size());
  double canonical_seconds = 0, dump_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      benchmark::DoNotOptimize(zeledge::canonical_bytes(clean));
    }
    auto t1 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      benchmark::DoNotOptimize(clean.dump());
    }
    auto t2 = Clock::now();
    canonical_seconds += std::chrono::duration<double>(t1 - t0).count();
    dump_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * BATCH;
  const double canonical_mbps = calls * canonical_size / canonical_seconds / 1e6;
  const double dump_mbps = calls * dump_size / dump_seconds / 1e6;
  state.counters["canonical_MBps"] = canonical_mbps;
  state.counters["dump_MBps"] = dump_mbps;
  state.counters["ratio_vs_dump"] = canonical_mbps / dump_mbps;
}
BENCHMARK(BM_CanonicalVsDump);

}  // namespace

BENCHMARK_MAIN();
