// One query of an offline canon pack of 10,000 entries, read and tokenised
// once at construction, against the same ranking done by tokenising every
// entry for each query. Printed as the ratio of medians measured in the
// same run.
#include "median_reporter.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kavzeledge/doctrine.h"
#include "kavzeledge/words.h"

namespace {

using zeledge::Json;

// Times the same search done in two ways over one generated pack and prints how many times faster
// the prepared one is. The pack is built once in memory and written once to a temporary file; the
// transport reads the file, while the baseline walks the in-memory entries. Both must therefore
// see the same data, so the pack must not be changed after the file is written. Main builds it
// before the timed runs and removes the file after them.
constexpr int ENTRIES = 10000;
const char* const VOCABULARY[] = {"margin",  "partner",  "export", "succession", "heirs",   "capital", "control",
                                  "pricing", "abroad",   "trust",  "mission",    "charter", "board",   "lawful",
                                  "supply",  "customer", "risk",   "reserve",    "šuma",    "čaša"};
constexpr int VOCABULARY_SIZE = sizeof(VOCABULARY) / sizeof(VOCABULARY[0]);
// The value of k must agree with the fixed cut of 4 in the baseline, or the two sides no longer do
// the same work.
const Json QUERY = {{"query", "Should we expand abroad with a partner we trust, keeping margin and control?"},
                    {"k", 4}};

Json& pack() {
  static Json entries = [] {
    Json out = Json::array();
    for (int i = 0; i < ENTRIES; ++i) {
      std::string text = "Ruling " + std::to_string(i) + ":";
      for (int w = 0; w < 24; ++w) {
        // The text is fixed by i and w, so runs are repeatable. For i = 1 and w = 2 the index is
        // (7 + 26 + 4) % 20 = 17, which adds " reserve filler3". The vocabulary words repeat every
        // 20 entries, so many entries tie on score.
        text += std::string(" ") + VOCABULARY[(i * 7 + w * 13 + w * w) % VOCABULARY_SIZE] + " filler" +
                std::to_string((i + w) % 97);
      }
      out.push_back({{"ref", "CANON-" + std::to_string(i)}, {"text", text}, {"title", "entry"}});
    }
    return out;
  }();
  return entries;
}

std::string pack_path() {
  static std::string path = [] {
    std::string p =
        (std::filesystem::temp_directory_path() / ("canon-pack-bench-" + std::to_string(::getpid()) + ".json"))
            .string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << pack().dump();
    return p;
  }();
  return path;
}

void BM_PackQuery(benchmark::State& state) {
  // Built outside the loop, so reading and tokenising the pack stay out of the measured time.
  kavzeledge::Transport transport = kavzeledge::file_canon_transport(pack_path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(transport(kavzeledge::SEARCH_TOOL, QUERY));
  }
}

// The baseline: the same scores, ordering and cut, tokenising every entry
// for every query.
void BM_TokenisePerQuery(benchmark::State& state) {
  const Json& entries = pack();
  for (auto _ : state) {
    std::set<std::string> query = kavzeledge::word_set(QUERY["query"].get<std::string>(), {});
    std::vector<std::pair<int, std::size_t>> scored;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::set<std::string> words = kavzeledge::word_set(entries[i]["text"].get<std::string>(), {});
      int score = 0;
      for (const std::string& w : query) {
        // A set's count is 0 or 1, so the score is the number of distinct query words in the
        // entry; a repeated word adds nothing.
        score += static_cast<int>(words.count(w));
      }
      if (score > 0) {
        scored.emplace_back(score, i);
      }
    }
    std::sort(scored.begin(), scored.end(),
              [&](const std::pair<int, std::size_t>& x, const std::pair<int, std::size_t>& y) {
                if (x.first != y.first) {
                  return x.first > y.first;
                }
                // Ties are ordered by ref as text, so "CANON-10" comes before "CANON-2". The refs
                // are unique, which makes the order fully determined even though std::sort is not
                // stable.
                return entries[x.second]["ref"].get<std::string>() < entries[y.second]["ref"].get<std::string>();
              });
    Json rows = Json::array();
    for (std::size_t k = 0; k < 4 && k < scored.size(); ++k) {
      rows.push_back(entries[scored[k].second]);
    }
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_PackQuery)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_TokenisePerQuery)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::initialize_interleaved(argc, argv);
  pack_path();  // build the pack before anything is timed
  benchsupport::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.median_;
  // A benchmark filter can leave one of the two out; the ratio is formed only when both medians
  // exist.
  if (m.count("BM_PackQuery") && m.count("BM_TokenisePerQuery")) {
    std::printf("pack query (10,000 entries, tokenised once): %.1f us; tokenising per query: %.1f us; %.1fx faster\n",
                m["BM_PackQuery"], m["BM_TokenisePerQuery"], m["BM_TokenisePerQuery"] / m["BM_PackQuery"]);
  }
  std::filesystem::remove(pack_path());
  benchmark::Shutdown();
  return 0;
}
