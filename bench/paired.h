// Two ways of doing one thing, measured alternately (A B A B ...) so that a
// machine whose load drifts during the run weighs on both alike. Each round
// gives one ratio A/B of a counter; the summary is the median ratio and the
// range of the rounds.
//
//   bench::Pairs pairs;
//   pairs.add("rebuild/gfni 32/7", "bytes_per_second", {"rebuild/gfni/32/7", runA}, {"ceiling/gfni/32/7", runB});
//   pairs.registerRounds(5);
//   ... RunSpecifiedBenchmarks(&reporter) with reporter.record() fed each run ...
//   pairs.print(stdout);
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace pelora::bench {

class Pairs {
 public:
  using Run = std::function<void(benchmark::State&)>;
  using Tune = std::function<void(benchmark::internal::Benchmark*)>;
  struct Way {
    std::string name;  // the benchmark's name, unique in the program
    Run run;
  };

  // `counter` is read from both ways' runs ("bytes_per_second", "fps", or a
  // user counter); the ratio is A's over B's.
  void add(std::string label, std::string counter, Way a, Way b, Tune tune = {}) {
    pairs_.push_back({std::move(label), std::move(counter), std::move(a), std::move(b), std::move(tune)});
  }

  // Registers every pair `rounds` times, round after round, A before B.
  void registerRounds(int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (const Pair& p : pairs_) {
        for (const Way* w : {&p.a, &p.b}) {
          auto* b = benchmark::RegisterBenchmark((w->name + "/round:" + std::to_string(r)).c_str(), w->run);
          if (p.tune) p.tune(b);
        }
      }
    }
  }

  // Feeds one finished run (from a reporter's ReportRuns).
  void record(const benchmark::BenchmarkReporter::Run& run) {
    if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration || run.error_occurred) return;
    std::string name = run.run_name.function_name;
    const auto cut = name.rfind("/round:");
    if (cut == std::string::npos) return;
    const int round = std::stoi(name.substr(cut + 7));
    name.resize(cut);
    for (const auto& [counterName, counter] : run.counters) values_[name][counterName][round] = counter.value;
  }

  struct Summary {
    double median = 0, low = 0, high = 0;
    size_t rounds = 0;
  };
  Summary summary(const std::string& label) const {
    Summary s;
    for (const Pair& p : pairs_) {
      if (p.label != label) continue;
      std::vector<double> ratios;
      const auto* a = find(p.a.name, p.counter);
      const auto* b = find(p.b.name, p.counter);
      if (!a || !b) return s;
      for (const auto& [round, va] : *a) {
        auto it = b->find(round);
        if (it != b->end() && it->second > 0) ratios.push_back(va / it->second);
      }
      if (ratios.empty()) return s;
      std::sort(ratios.begin(), ratios.end());
      const size_t n = ratios.size();
      s.median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
      s.low = ratios.front();
      s.high = ratios.back();
      s.rounds = n;
    }
    return s;
  }

  // The median of one way's counter over its rounds, with its range.
  Summary spread(const std::string& way, const std::string& counter) const {
    Summary s;
    const auto* v = find(way, counter);
    if (!v || v->empty()) return s;
    std::vector<double> xs;
    for (const auto& [round, x] : *v) xs.push_back(x);
    std::sort(xs.begin(), xs.end());
    const size_t n = xs.size();
    s.median = n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
    s.low = xs.front();
    s.high = xs.back();
    s.rounds = n;
    return s;
  }

  // One line per pair: label, median ratio, [lowest, highest], rounds.
  void print(std::FILE* out, const std::string& title) const {
    std::fprintf(out, "\n%s (A/B per round, A and B alternating)\n", title.c_str());
    std::fprintf(out, "%-40s %8s %18s %7s\n", "pair", "median", "range", "rounds");
    for (const Pair& p : pairs_) {
      const Summary s = summary(p.label);
      if (s.rounds == 0) {
        std::fprintf(out, "%-40s %8s\n", p.label.c_str(), "-");
        continue;
      }
      char range[64];
      std::snprintf(range, sizeof range, "[%.2f, %.2f]", s.low, s.high);
      std::fprintf(out, "%-40s %8.2f %18s %7zu\n", p.label.c_str(), s.median, range, s.rounds);
    }
  }

 private:
  struct Pair {
    std::string label, counter;
    Way a, b;
    Tune tune;
  };
  const std::map<int, double>* find(const std::string& way, const std::string& counter) const {
    auto it = values_.find(way);
    if (it == values_.end()) return nullptr;
    auto c = it->second.find(counter);
    return c == it->second.end() ? nullptr : &c->second;
  }
  std::vector<Pair> pairs_;
  // way -> counter -> round -> value
  std::map<std::string, std::map<std::string, std::map<int, double>>> values_;
};

// A console reporter that hands every run to `pairs` as well.
class PairsReporter : public benchmark::ConsoleReporter {
 public:
  explicit PairsReporter(Pairs& pairs, OutputOptions options = OO_Tabular) : ConsoleReporter(options), pairs_(pairs) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) pairs_.record(r);
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  Pairs& pairs_;
};

// Takes --rounds=N (default 5) out of the arguments: how many times each pair takes turns.
inline int roundsFrom(int& argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  return rounds;
}

// Registers `pairs` for `rounds` rounds and runs what the arguments select, feeding every run
// to the pairs; false when an argument is not Google Benchmark's.
inline bool runPairs(Pairs& pairs, int rounds, int& argc, char** argv) {
  pairs.registerRounds(rounds);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  PairsReporter reporter(pairs, isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}

}  // namespace pelora::bench
