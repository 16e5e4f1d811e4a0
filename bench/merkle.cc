// Merkle root and path verification. ZELEDGE_BENCH_FULL=1 runs the full
// 1,000,000-leaf tree; the default is 100,000 leaves so a quick run stays
// short. The baseline is plain SHA-256 over as many 65-byte node inputs as
// the tree hashes, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "zeledge/snapshot.h"

namespace {

using zeledge::snapshot::Digest;

std::int64_t leaf_count() {
  const char* full = std::getenv("ZELEDGE_BENCH_FULL");
  return full != nullptr && std::string(full) == "1" ? 1000000 : 100000;
}

const std::vector<Digest>& leaves() {
  static const std::vector<Digest> l = [] {
    std::vector<Digest> out;
    std::int64_t n = leaf_count();
    out.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      out.push_back(zeledge::snapshot::leaf_hash(platform::sha256_hex(std::to_string(i))));
    }
    return out;
  }();
  return l;
}

// n - 1 node hashes of 65 bytes each: what the tree itself costs at least.
void BM_Sha256Baseline(benchmark::State& state) {
  std::int64_t n = leaf_count();
  unsigned char buf[65] = {1};
  for (auto _ : state) {
    Digest d{};
    for (std::int64_t i = 0; i + 1 < n; ++i) {
      d = platform::sha256(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
      buf[1] = d[0];
    }
    benchmark::DoNotOptimize(d);
  }
  state.counters["leaves"] = static_cast<double>(n);
}
BENCHMARK(BM_Sha256Baseline)->Unit(benchmark::kMillisecond);

// Seconds for the baseline's n - 1 node hashes, measured once in this run.
double baseline_seconds() {
  static const double s = [] {
    std::int64_t n = leaf_count();
    unsigned char buf[65] = {1};
    auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i + 1 < n; ++i) {
      Digest d = platform::sha256(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
      buf[1] = d[0];
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }();
  return s;
}

void BM_MerkleRoot(benchmark::State& state) {
  const auto& l = leaves();
  double base = baseline_seconds();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zeledge::snapshot::merkle_root(l));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  state.counters["leaves"] = static_cast<double>(l.size());
  // Time of the root over time of the bare hashes it needs (1.0 is the floor).
  state.counters["ratio_vs_sha256"] = total / static_cast<double>(runs) / base;
}
BENCHMARK(BM_MerkleRoot)->Unit(benchmark::kMillisecond);

void BM_VerifyPath(benchmark::State& state) {
  const auto& l = leaves();
  std::int64_t index = static_cast<std::int64_t>(l.size()) / 3;
  auto path = zeledge::snapshot::merkle_path(l, index);
  std::string root = zeledge::snapshot::merkle_root(l);
  std::string record_hash = platform::sha256_hex(std::to_string(index));
  for (auto _ : state) {
    if (!zeledge::snapshot::verify_path(record_hash, path, root)) {
      state.SkipWithError("path did not verify");
      break;
    }
  }
  state.counters["steps"] = static_cast<double>(path.size());
}
BENCHMARK(BM_VerifyPath)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
