// The console reporter of the benchmarks, which also keeps each benchmark's real time per
// iteration so that a program can print its ratios against the references after the run.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds per iteration of the benchmark `name`, or 0 when it did not run.
  [[nodiscard]] double ns(const std::string& name) const {
    const auto found = ns_.find(name);
    return found == ns_.end() ? 0 : found->second;
  }

  // Prints "ours / theirs: ratio" when both ran.
  void print_ratio(const std::string& ours, const std::string& theirs) const {
    const double a = ns(ours);
    const double b = ns(theirs);
    if (a > 0 && b > 0) fmt::print("{} / {}: {:.2f}\n", ours, theirs, a / b);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace bench
