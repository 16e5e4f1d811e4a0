// Review of one relation with 10,000 events per side, against the one cost it
// cannot avoid: deriving the 20,000 event keys. And the import path of one
// native ERP document (adapter, completion, grammar) in documents per second,
// against grammar validation of the finished record alone. Both figures are
// printed as ratios of medians measured in the same run.
#include "zeledge/matching.h"
#include "median_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/grammar.h"
#include "zeledge/testbed.h"

namespace {

using zeledge::Json;

// record() and complete() both take their identities from these two names, and relation() hashes
// or joins nothing else but them and one contract number, so generated books and the imported SAP
// invoice fall under the same relation.
const std::string BUYER = "urn:zeledge:member:kupac";
const std::string SELLER = "urn:zeledge:member:prodavac";

// Derived on the first call and kept for the process, so the 20,000 calls from record() and the
// one per iteration of complete() inside BM_AdapterAndValidate cost a lookup and not a derivation.
const std::string& relation() {
  static const std::string ref = zeledge::grammar::relation_ref("HS-2026-001", BUYER, SELLER);
  return ref;
}

// The counterparty follows from the member: BUYER faces SELLER, and a member other than BUYER
// faces BUYER. The quantity matters only for the two goods kinds; for the others it is ignored.
Json record(const std::string& member, const std::string& role, const std::string& kind, const std::string& number,
            const std::string& quantity) {
  Json r = {{"record_schema", std::string(zeledge::grammar::RECORD_SCHEMA)},
            {"member_id", member},
            {"role", role},
            {"counterparty_id", member == BUYER ? SELLER : BUYER},
            {"relation_ref", relation()},
            {"doc_kind", kind},
            {"own_doc_ref",
             {{"system", "SAP-S4HANA"}, {"company_code", "1010"}, {"document_no", number}, {"fiscal_year", "2026"}}},
            {"originator_doc_no", number},
            {"doc_date", "2026-07-20"}};
  // Goods documents state a quantity and the remaining kinds an amount, so a difference in the
  // quantity argument can reach the review only through a delivery note or a goods receipt.
  if (kind == "DELIVERY_NOTE" || kind == "GOODS_RECEIPT") {
    r["lines"] = Json::array({{{"sku", "SKU-1"}, {"quantity", quantity}, {"unit", "EA"}}});
  } else {
    r["amount"] = "1250.00";
    r["currency"] = "EUR";
    r["amount_basis"] = "GROSS";
  }
  // One number is all record() gets, so a payment names its own number as the document it settles.
  if (kind == "PAYMENT") {
    r["settles_originator_doc_no"] = number;
  }
  return r;
}

// 10,000 events per side along the chain; every 97th receipt is short and
// every 101st event is missing from the seller's book.
struct Books {
  std::vector<Json> buyer, seller;
};

// Built once on the first call and then shared read-only by both review benchmarks, which
// therefore time exactly the same 20,000 records.
const Books& books() {
  static const Books b = [] {
    Books out;
    const auto& chain = zeledge::matching::CHAIN;
    for (int i = 0; i < 10000; ++i) {
      // The kinds repeat in chain order, and starting at 100000 keeps every number six digits
      // wide: D-100000 up to D-109999.
      std::string kind(chain[i % chain.size()]);
      std::string number = "D-" + std::to_string(100000 + i);
      // Both conditions must hold: a multiple of 97 that lands on another kind in the chain keeps
      // 100. Only the buyer's copy is shortened; the seller's always says 100.
      std::string received = (kind == "GOODS_RECEIPT" && i % 97 == 0) ? "90" : "100";
      out.buyer.push_back(record(BUYER, "BUYER", kind, number, received));
      Json seller = record(SELLER, "SELLER", kind, number, "100");
      // Index 0, 101, 202 and so on up to 9999 take the other branch, 100 events in all. They are
      // replaced, not dropped, so the seller's book also holds 10,000 records.
      if (i % 101 != 0) {
        out.seller.push_back(std::move(seller));
      } else {
        Json other = seller;
        // Both number fields change together because record() fills both from one number. For
        // index 101 the buyer holds D-100101 and the seller X-101, so each side has a document the
        // other lacks.
        other["originator_doc_no"] = "X-" + std::to_string(i);
        other["own_doc_ref"]["document_no"] = "X-" + std::to_string(i);
        out.seller.push_back(std::move(other));
      }
    }
    return out;
  }();
  return b;
}

void BM_EventKeysOfBothSides(benchmark::State& state) {
  const Books& b = books();
  for (auto _ : state) {
    for (const auto* side : {&b.buyer, &b.seller}) {
      for (const auto& r : *side) {
        benchmark::DoNotOptimize(zeledge::grammar::event_key_of(r));
      }
    }
  }
  // Two sides of 10,000 records; this constant, and the one in BM_Review10kPerSide, must follow
  // the loop bound in books().
  state.SetItemsProcessed(state.iterations() * 20000);
}

void BM_Review10kPerSide(benchmark::State& state) {
  const Books& b = books();
  std::size_t findings = 0;
  for (auto _ : state) {
    auto report = zeledge::matching::review(b.buyer, b.seller);
    // The inputs never change, so the count from the last iteration stands for the whole run; it
    // is shown as a counter to tell whether the review still does the expected work.
    findings = report.findings.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.SetItemsProcessed(state.iterations() * 20000);
}

// An SAP invoice with three lines, as the ERP would export it.
Json sap_document() {
  zeledge::testbed::NativeFacts facts{
      "1010",     "5100000123", "2026-07-20",
      "12500.00", "EUR",        {{"SKU-1", "100", "EA"}, {"SKU-2", "2.5", "KG"}, {"SKU-3", "7", "PC"}}};
  return zeledge::testbed::native_document("SAP-S4HANA", "INVOICE", facts);
}

// Adds what identifies the seller's side of the relation to an adapter's draft, overwriting those
// fields if the draft has them. Taking the draft by value lets a temporary be moved in.
Json complete(Json draft) {
  draft["record_schema"] = std::string(zeledge::grammar::RECORD_SCHEMA);
  draft["member_id"] = SELLER;
  draft["role"] = "SELLER";
  draft["counterparty_id"] = BUYER;
  draft["relation_ref"] = relation();
  return draft;
}

void BM_ValidateOnly(benchmark::State& state) {
  // Adapter and completion run once before the loop, which leaves grammar validation as the only
  // timed work.
  const Json record = complete(zeledge::adapters::adapter_for("SAP-S4HANA").to_draft(sap_document()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::grammar::validate(record));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AdapterAndValidate(benchmark::State& state) {
  const Json document = sap_document();
  // The adapter lookup and the native document are prepared untimed; each iteration then pays for
  // the draft, complete() and validation, so the gap to BM_ValidateOnly is the import's own cost.
  const auto adapter = zeledge::adapters::adapter_for("SAP-S4HANA");
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::grammar::validate(complete(adapter.to_draft(document))));
  }
  state.SetItemsProcessed(state.iterations());
}

// The median that main reads exists only because of the repetitions. Both benchmarks of this pair
// use milliseconds, which main relies on when it prints the review time as ms.
BENCHMARK(BM_EventKeysOfBothSides)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Review10kPerSide)->Unit(benchmark::kMillisecond)->Repetitions(3);
// No unit is set, so the times stay in nanoseconds, as the 1e9 divisions in main require: 2,000 ns
// would print as 500,000 documents/s.
BENCHMARK(BM_ValidateOnly)->Repetitions(3);
BENCHMARK(BM_AdapterAndValidate)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  books();  // build the data before anything is timed
  benchsupport::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.median_;
  // A command-line filter can leave a benchmark out. Without the check, operator[] would insert 0
  // for it and the ratio would divide by that.
  if (m.count("BM_EventKeysOfBothSides") && m.count("BM_Review10kPerSide")) {
    std::printf("review (10,000 events per side) / deriving its 20,000 event keys: %.2fx the time (%.1f ms)\n",
                m["BM_Review10kPerSide"] / m["BM_EventKeysOfBothSides"], m["BM_Review10kPerSide"]);
  }
  if (m.count("BM_ValidateOnly") && m.count("BM_AdapterAndValidate")) {
    // Times are in nanoseconds per document.
    std::printf("adapter + validate: %.0f documents/s, %.2fx the time of validate alone (%.0f documents/s)\n",
                1e9 / m["BM_AdapterAndValidate"], m["BM_AdapterAndValidate"] / m["BM_ValidateOnly"],
                1e9 / m["BM_ValidateOnly"]);
  }
  benchmark::Shutdown();
  return 0;
}
