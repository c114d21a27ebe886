// What every Google Benchmark program reports: medians with their spread.
//
// `Reporter` is the console reporter of the Google Benchmark programs: `run` repeats every case (9
// times unless the command line says otherwise) with the repetitions of all cases in random
// interleaved order, so that a case and its reference share the machine's slow and fast moments;
// the console shows each case's aggregates (median first), and the reporter keeps every
// repetition's wall and processor time so that the program can print ratios against the references
// after the run: the median of the ratios of same-numbered repetitions, with their spread.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/summary.h"

namespace bench {

class Reporter : public benchmark::ConsoleReporter {
 public:
  static constexpr int kRepetitions = 9;

  // Runs the registered benchmarks with repetitions and interleaving as defaults that the
  // command line may override; false when the command line holds something unknown.
  [[nodiscard]] bool run(int argc, char** argv) {
    std::vector<std::string> texts = {argv[0],
                                      fmt::format("--benchmark_repetitions={}", kRepetitions),
                                      "--benchmark_enable_random_interleaving=true"};
    for (int i = 1; i < argc; ++i) texts.emplace_back(argv[i]);
    std::vector<char*> args;
    for (auto& text : texts) args.push_back(text.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
    benchmark::RunSpecifiedBenchmarks(this);
    benchmark::Shutdown();
    return true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        const auto at = static_cast<std::size_t>(std::max<std::int64_t>(run.repetition_index, 0));
        const auto keep = [&](std::vector<double>& times, double value) {
          if (times.size() <= at) times.resize(at + 1, 0);
          times[at] = value;
        };
        keep(ns_[run.run_name.function_name], run.GetAdjustedRealTime());
        keep(cpu_ns_[run.run_name.function_name], run.GetAdjustedCPUTime());
        // A case run without repetitions has no aggregates: show the run itself.
        if (run.repetitions <= 1) shown.push_back(run);
      } else {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // The wall time per iteration of the case `name`, in nanoseconds, over its repetitions.
  [[nodiscard]] Summary ns(const std::string& name) const { return of(ns_, name); }

  // The processor time of the benchmark's thread per iteration of the case `name`, in
  // nanoseconds, over its repetitions: on a loaded machine, the work apart from the waiting.
  [[nodiscard]] Summary cpu_ns(const std::string& name) const { return of(cpu_ns_, name); }

  // The ratios `ours` / `theirs` of same-numbered repetitions.
  [[nodiscard]] Summary ratio(const std::string& ours, const std::string& theirs) const {
    const auto a = ns_.find(ours);
    const auto b = ns_.find(theirs);
    if (a == ns_.end() || b == ns_.end()) return {};
    std::vector<double> values;
    for (std::size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i) {
      if (a->second[i] > 0 && b->second[i] > 0) values.push_back(a->second[i] / b->second[i]);
    }
    return Summary::of(std::move(values));
  }

  // Prints "ours / theirs: median ratio (lowest–highest, n=…)" when both ran.
  void print_ratio(const std::string& ours, const std::string& theirs) const {
    const Summary r = ratio(ours, theirs);
    if (r.count > 0) fmt::print("{} / {}: {}\n", ours, theirs, r.text());
  }

 private:
  using Times = std::map<std::string, std::vector<double>>;

  static Summary of(const Times& times, const std::string& name) {
    const auto found = times.find(name);
    if (found == times.end()) return {};
    std::vector<double> values;
    for (double v : found->second)
      if (v > 0) values.push_back(v);
    return Summary::of(std::move(values));
  }

  // Per case, the wall and the processor time of each repetition by its number.
  Times ns_;
  Times cpu_ns_;
};

}  // namespace bench
