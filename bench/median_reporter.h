// Keeps the median real time per iteration of each benchmark while printing
// as usual, so a benchmark's main can report ratios against a baseline
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchsupport {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // with_args: key by "name/args" rather than the function name alone.
  explicit MedianReporter(bool with_args = false) : with_args_(with_args) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        std::string key = r.run_name.function_name;
        if (with_args_) {
          key += "/" + r.run_name.args;
        }
        median_[key] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median real time per iteration, in the benchmark's own unit.
  std::map<std::string, double> median_;

 private:
  bool with_args_;
};

// Initialises Google Benchmark with repetitions interleaved at random, so
// drift in the machine's speed falls on every benchmark alike.
inline void initialize_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

}  // namespace benchsupport
