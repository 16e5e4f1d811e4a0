// Book benchmarks.
//  - Append with fsync, interleaved with raw write+fdatasync of lines of the
//    same size in the same folder; ratio = raw time / book time (1.0 means
//    the book costs nothing beyond the disk). Folder: ZELEDGE_BENCH_DIR or
//    /tmp.
//  - Open and verify of a spooled book in a fresh child process (so its peak
//    RSS is the book's alone), against raw SHA-256 over the same bytes.
//    ZELEDGE_BENCH_FULL=1 uses 1,000,000 entries; the default is 50,000.
#include "zeledge/book.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/crypto.h"
#include "platform/file.h"
#include "zeledge/grammar.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string ALPHA = "urn:zeledge:member:alpha";
const std::string BETA = "urn:zeledge:member:beta";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

zeledge::Json make_record(std::int64_t i) {
  zeledge::Json r = zeledge::Json::object();
  std::string no = "B-" + std::to_string(i);
  r["record_schema"] = "VIZAVAVO_RECORD_V1";
  r["member_id"] = ALPHA;
  r["role"] = "SELLER";
  r["counterparty_id"] = BETA;
  static const std::string rel = zeledge::grammar::relation_ref("C-1", ALPHA, BETA);
  r["relation_ref"] = rel;
  r["doc_kind"] = "INVOICE";
  r["own_doc_ref"] = {{"system", "SAP"}, {"company_code", "1000"}, {"document_no", no}, {"fiscal_year", "2026"}};
  r["originator_doc_no"] = no;
  r["doc_date"] = "2026-07-01";
  r["amount"] = std::to_string(100 + i % 10000) + ".00";
  r["currency"] = "EUR";
  r["amount_basis"] = "NET";
  return r;
}

std::string bench_dir(const char* tag) {
  const char* env = std::getenv("ZELEDGE_BENCH_DIR");
  std::string base = env != nullptr ? env : "/tmp";
  std::string dir = base + "/zeledge-bench-" + tag + "-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_AppendWithFsync(benchmark::State& state) {
  bool spooled = state.range(0) == 1;
  std::string dir = bench_dir("append");
  zeledge::Book book(ALPHA, dir + "/book.jsonl", zeledge::BookOptions{spooled});
  platform::AppendFile raw(dir + "/raw.jsonl");
  double book_s = 0;
  double raw_s = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    zeledge::Json rec = make_record(i++);
    auto t0 = Clock::now();
    zeledge::Entry e = book.append(rec);
    double b = seconds_since(t0);
    book_s += b;
    state.SetIterationTime(b);
    // The same bytes through the bare file layer: write + fdatasync.
    std::string line = zeledge::entry_line(e) + "\n";
    auto t1 = Clock::now();
    raw.append(line);
    raw_s += seconds_since(t1);
  }
  state.counters["book_ms"] = book_s * 1000 / static_cast<double>(i);
  state.counters["raw_ms"] = raw_s * 1000 / static_cast<double>(i);
  state.counters["ratio_raw_over_book"] = raw_s / book_s;
  book.close();
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendWithFsync)
    ->ArgName("spooled")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::int64_t verify_entries() {
  const char* full = std::getenv("ZELEDGE_BENCH_FULL");
  return full != nullptr && std::string(full) == "1" ? 1000000 : 50000;
}

// Writes a valid book file of n entries with the book's own line and link
// functions (appending a million entries with an fsync each would take an
// hour of disk time; the file is byte for byte what append writes).
void write_book_file(const std::string& path, std::int64_t n) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::string prev(zeledge::GENESIS);
  for (std::int64_t i = 0; i < n; ++i) {
    zeledge::Json clean = zeledge::grammar::validate(make_record(i));
    zeledge::Entry e;
    e.seq = i;
    e.prev = prev;
    e.record_hash = zeledge::grammar::record_hash(clean);
    e.event_key = zeledge::grammar::event_key_of(clean);
    e.entry_hash = zeledge::entry_hash(i, prev, e.record_hash);
    e.record = std::make_shared<const zeledge::Json>(clean);
    std::string line = zeledge::entry_line(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    prev = e.entry_hash;
  }
  std::fclose(f);
}

// In the child: open spooled, verify, print "open_s verify_s maxrss_kb".
int verify_child(const std::string& path) {
  auto t0 = Clock::now();
  zeledge::Book book(ALPHA, path, zeledge::BookOptions{true});
  double open_s = seconds_since(t0);
  auto t1 = Clock::now();
  book.verify();
  double verify_s = seconds_since(t1);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%f %f %ld %lld\n", open_s, verify_s, ru.ru_maxrss, static_cast<long long>(book.height()));
  return 0;
}

void BM_SpooledOpenAndVerify(benchmark::State& state) {
  std::int64_t n = verify_entries();
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string dir = base + "/zeledge-bench-verify-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::string path = dir + "/book.jsonl";
  write_book_file(path, n);
  double open_s = 0, verify_s = 0, sha_s = 0;
  long rss_kb = 0;
  for (auto _ : state) {
    // popen runs a shell, whose /proc/self/exe is not ours.
    std::string cmd = fs::read_symlink("/proc/self/exe").string() + " --verify-child " + path;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    long long height = 0;
    if (p == nullptr || std::fscanf(p, "%lf %lf %ld %lld", &open_s, &verify_s, &rss_kb, &height) != 4 ||
        ::pclose(p) != 0 || height != n) {
      state.SkipWithError("verify child failed");
      break;
    }
    state.SetIterationTime(verify_s);
    // Baseline: SHA-256 over the same bytes, streamed.
    auto t0 = Clock::now();
    platform::Sha256 h;
    platform::LineReader reader(path);
    std::string line;
    while (reader.next(line)) {
      h.update(line);
    }
    benchmark::DoNotOptimize(h.finish());
    sha_s = seconds_since(t0);
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["open_s"] = open_s;
  state.counters["verify_s"] = verify_s;
  state.counters["verify_entries_per_s"] = static_cast<double>(n) / verify_s;
  state.counters["ratio_verify_over_sha256"] = verify_s / sha_s;
  state.counters["peak_rss_mb"] = static_cast<double>(rss_kb) / 1024.0;
  state.counters["file_mb"] = static_cast<double>(platform::file_size(path)) / 1e6;
  fs::remove_all(dir);
}
BENCHMARK(BM_SpooledOpenAndVerify)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--verify-child") {
    return verify_child(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
