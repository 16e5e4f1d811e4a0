// Offline verification of a book against bare SHA-256 over the same bytes,
// in one run.
//
// Reported counters:
//   entries_per_s   BM_Verify: every line parsed, every hash re-derived,
//                   repeats looked for, every snapshot root recomputed;
//                   BM_Sha256SameBytes: the book file read and hashed once
//   ratio           printed after the run: median verify time over median
//                   bare SHA-256 time (how many times dearer verification is)
//
// The book is written once per run through the worker's edge code, spooled,
// with its custody journal (ZELEDGE_BENCH_VERIFY_ENTRIES entries, default
// 20,000, sealed every 5,000), in memory where /dev/shm exists. To measure
// a longer book written before, set ZELEDGE_BENCH_VERIFY_BOOK to its path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "median_reporter.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "zeledge/adapters/base.h"
#include "zeledge/adapters/registry.h"
#include "zeledge/edge.h"
#include "zeledge/testbed.h"
#include "zeledge/verify.h"

namespace {

namespace fs = std::filesystem;

const std::string OWN = "urn:zeledge:member:acme";
const std::string BETA = "urn:zeledge:member:beta";
const std::string SAP = "SAP-S4HANA";

struct Book {
  std::string path;
  std::int64_t entries = 0;
  std::string dir;  // removed at exit when the run made it
  ~Book() {
    if (!dir.empty()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
};

std::int64_t count_lines(const std::string& path) {
  platform::LineReader reader(path);
  std::string line;
  std::int64_t n = 0;
  while (reader.next(line)) {
    ++n;
  }
  return n;
}

Book& book() {
  static Book b = [] {
    Book out;
    if (const char* given = std::getenv("ZELEDGE_BENCH_VERIFY_BOOK")) {
      out.path = given;
      out.entries = count_lines(out.path);
      return out;
    }
    const char* n_text = std::getenv("ZELEDGE_BENCH_VERIFY_ENTRIES");
    const std::int64_t n = n_text != nullptr ? std::max(1L, std::atol(n_text)) : 20000;
    std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = base + "/zeledge-bench-verify-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot make " + tmpl);
    }
    out.dir = tmpl;
    out.path = out.dir + "/book.jsonl";
    auto registry = std::make_shared<zeledge::MemberRegistry>();
    registry->register_member(zeledge::Member(OWN, "Acme d.o.o.", "HR", SAP));
    registry->register_member(zeledge::Member(BETA, "Beta d.o.o.", "HR", SAP));
    zeledge::EdgeOptions o;
    o.book_path = out.path;
    o.spool = true;
    zeledge::ZELedge edge(OWN, registry,
                          std::make_shared<zeledge::adapters::ErpAdapter>(zeledge::adapters::adapter_for(SAP)), o);
    zeledge::Relation rel = edge.open_relation("HS-1", BETA, "SELLER");
    for (std::int64_t i = 0; i < n; ++i) {
      zeledge::testbed::NativeFacts f;
      f.company_code = "C001";
      f.document_no = "RE-" + std::to_string(i);
      f.doc_date = "2026-07-20";
      f.amount = std::to_string(100 + i) + ".50";
      f.currency = "EUR";
      edge.record(zeledge::testbed::native_document(SAP, "INVOICE", f), rel);
      if ((i + 1) % 5000 == 0 || i + 1 == n) {
        edge.seal("2026-07-" + std::to_string(i));
      }
    }
    edge.close();
    out.entries = n;
    return out;
  }();
  return b;
}

void BM_Verify(benchmark::State& state) {
  zeledge::verify::Request request;
  request.book = book().path;
  for (auto _ : state) {
    zeledge::verify::Result r = zeledge::verify::run(request);
    if (!r.verifies() || r.entries != book().entries) {
      state.SkipWithError(zeledge::verify::verdict(r).c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries_per_s"] = benchmark::Counter(
      static_cast<double>(book().entries) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the same file read in the same chunks and hashed once.
void BM_Sha256SameBytes(benchmark::State& state) {
  for (auto _ : state) {
    platform::LineReader reader(book().path);
    platform::Sha256 h;
    std::string line;
    while (reader.next(line)) {
      h.update(line);
    }
    benchmark::DoNotOptimize(h.finish());
  }
  state.counters["entries_per_s"] = benchmark::Counter(
      static_cast<double>(book().entries) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  book();  // written before anything is timed
  benchsupport::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto verify = reporter.median_.find("BM_Verify");
  auto sha = reporter.median_.find("BM_Sha256SameBytes");
  if (verify != reporter.median_.end() && sha != reporter.median_.end() && sha->second > 0) {
    std::printf("book of %lld entries, %lld bytes: verify costs %.1f times bare SHA-256 over the same bytes\n",
                static_cast<long long>(book().entries), static_cast<long long>(platform::file_size(book().path)),
                verify->second / sha->second);
  }
  return 0;
}
