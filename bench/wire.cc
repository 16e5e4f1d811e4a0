// Frame build and parse at 1, 100 and 1,000 commitments, in frames/s and
// MB/s, against the bare HMAC-SHA-256 of the same header and payload bytes
// measured in the same run: the MAC is the one cost a frame cannot avoid,
// so the ratio says what the framing adds on top of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "platform/crypto.h"
#include "zeledge/wire.h"

namespace {

using zeledge::wire::FrameHeader;

const std::string KEY = "bench-session-key-0123456789abcd";

struct Sample {
  FrameHeader header;
  std::string payload;
  std::string frame;
};

Sample sample(int count) {
  std::string payload;
  for (int i = 0; i < count; ++i) {
    payload += std::string(platform::as_view(platform::sha256(std::to_string(i))));
  }
  std::string hash(platform::as_view(platform::sha256(payload)));
  std::string previous(32, '\0');
  FrameHeader header({.edge_id = 1,
                      .session_id = 2,
                      .epoch = 3,
                      .frame_seq = 1,
                      .first_object_seq = 1,
                      .last_object_seq = count,
                      .object_count = count,
                      .payload_hash = hash,
                      .previous_frame_hash = previous,
                      .policy_profile_id = 4});
  std::string frame = zeledge::wire::build_frame(header, payload, KEY);
  return {header, payload, frame};
}

void count_frames(benchmark::State& state, const Sample& s) {
  state.SetItemsProcessed(state.iterations());  // frames/s
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.frame.size()));
}

void BM_BareHmac(benchmark::State& state) {
  Sample s = sample(static_cast<int>(state.range(0)));
  std::string covered = s.frame.substr(0, s.frame.size() - zeledge::wire::MAC_SIZE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::hmac_sha256(KEY, covered));
  }
  count_frames(state, s);
}

void BM_BuildFrame(benchmark::State& state) {
  Sample s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeledge::wire::build_frame(s.header, s.payload, KEY));
  }
  count_frames(state, s);
}

void BM_ParseFrame(benchmark::State& state) {
  Sample s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zeledge::wire::ParsedFrame p = zeledge::wire::parse_frame(s.frame, KEY);
    if (!p.mac_valid()) {
      state.SkipWithError("MAC did not verify");
      break;
    }
    benchmark::DoNotOptimize(p.objects().size());
  }
  count_frames(state, s);
}

BENCHMARK(BM_BareHmac)->Arg(1)->Arg(100)->Arg(1000)->Repetitions(5);
BENCHMARK(BM_BuildFrame)->Arg(1)->Arg(100)->Arg(1000)->Repetitions(5);
BENCHMARK(BM_ParseFrame)->Arg(1)->Arg(100)->Arg(1000)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  benchsupport::MedianReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* n : {"1", "100", "1000"}) {
    auto hmac = reporter.median_.find(std::string("BM_BareHmac/") + n);
    if (hmac == reporter.median_.end() || hmac->second <= 0) {
      continue;
    }
    for (const char* op : {"BM_BuildFrame", "BM_ParseFrame"}) {
      auto t = reporter.median_.find(std::string(op) + "/" + n);
      if (t != reporter.median_.end()) {
        // Time per frame over time of the bare MAC of the same bytes (1.0 is the floor).
        std::printf("%s/%s time / bare HMAC-SHA-256 time: %.2f\n", op, n, t->second / hmac->second);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
