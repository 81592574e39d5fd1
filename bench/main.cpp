// Runs every benchmark, then prints a summary of the figures that matter
// side by side: cost per message for kelvora and each peer, the ratios, the
// cost per slot of the tick, the render speed and the heap allocations made
// in each timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "registry.h"
#include "support/corpus.h"

namespace kelvora::bench {
namespace {

// One benchmark's kept measurement. cpuSeconds and the message counters both refer to one
// iteration, so dividing one by the other gives a cost per message.
struct Figure {
  double cpuSeconds = 0;  // per iteration
  std::map<std::string, double> counters;
  // A counter the benchmark never set reads as 0, which lets the tables skip such rows with a
  // simple test against zero. Where a measured 0 must be told apart from a missing counter, the
  // callers ask counters.count instead.
  double counter(const std::string &name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second;
  }
};

// Collects a Figure per benchmark while the console output runs as usual, then prints the
// comparison tables once the last benchmark has reported.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // With repetitions the console shows each benchmark's median, and the
  // summary keeps its fastest repetition: on a shared machine the other work
  // only ever adds time.
  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const Run &run : runs) {
      bool single = run.repetitions <= 1;
      if ((single && run.run_type == Run::RT_Iteration) ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
        shown.push_back(run);
      if (run.error_occurred) shown.push_back(run);
      // Aggregates stay out because their values are computed from several repetitions, and a run
      // without iterations would divide by zero below.
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      Figure f;
      // The library accumulates CPU time over all iterations of the run: 0.5 s over 250 iterations
      // is stored as 0.002 s.
      f.cpuSeconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      for (const auto &[name, c] : run.counters) f.counters[name] = c.value;
      // The name without the run options (min_time and the like).
      std::string name = run.run_name.function_name;
      // The result must equal the registered name, since the tables look figures up by exact
      // string. A benchmark registered with MinTime, such as kelvora/seqTick/corpus, would not be
      // found under its full run name.
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      auto it = figures_.find(name);
      if (it == figures_.end()) {
        order_.push_back(name);
        figures_[name] = f;
      } else if (f.cpuSeconds < it->second.cpuSeconds) {
        it->second = f;
      }
    }
    // A batch holding only single repetitions without errors leaves nothing to show.
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printSummary();
  }

 private:
  // Null when the benchmark did not run, for instance when filtered out on the command line;
  // callers then drop the line. The pointer stays valid while figures_ grows, because map nodes do
  // not move.
  const Figure *find(const std::string &name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }
  // 0.002 s per iteration with 100000 messages gives 20 ns. A result of 0 means there is no usable
  // figure, so callers test for it before using it as a divisor.
  static double nsPerMessage(const Figure &f) {
    double m = f.counter("msgs");
    return m > 0 ? f.cpuSeconds * 1e9 / m : 0;
  }

  void printMessages() const {
    std::printf("\nPer message, whole corpus (%zu files) and the dense block, CPU time\n",
                corpus().size());
    std::printf("  %-34s %9s %9s %10s %11s %10s\n", "player", "ns/msg", "Mmsg/s", "msgs/iter",
                "allocs/iter", "mem B/msg");
    for (const auto &[name, fp] : ordered()) {
      const Figure &f = *fp;
      auto endsWith = [&](const char *tail) {
        std::string t = tail;
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
      };
      // Leaves out the per-file runs, which end in a file name and are condensed by printRatios.
      if (!endsWith("/corpus") && !endsWith("/dense")) continue;
      if (f.counter("msgs") <= 0) continue;
      double ns = nsPerMessage(f);
      // The dash stays for players that report no memory figure.
      char mem[16] = "-";
      if (f.counters.count("mem_bytes/msg"))
        std::snprintf(mem, sizeof mem, "%.1f", f.counter("mem_bytes/msg"));
      // 1e3 / ns turns nanoseconds per message into millions of messages per second: 20 ns is 50
      // Mmsg/s.
      std::printf("  %-34s %9.2f %9.1f %10.0f %11.0f %10s\n", name.c_str(), ns, 1e3 / ns,
                  f.counter("msgs"), f.counter("allocs"), mem);
    }
  }

  // Only like with like: the interpreter against the peers walking or
  // playing a file as fast as they go, the clock-driven tick against the
  // peer's clock-driven player.
  void printRatios() const {
    // Both names must match registered benchmarks letter for letter; a pair with a side that is
    // missing is silently left out of the table.
    struct Pair {
      const char *ours, *peer;
    } pairs[] = {
        {"kelvora/client-30s/corpus", "libsmf/iterate/corpus"},
        {"ideal/decode/corpus", "libsmf/iterate/corpus"},
        {"kelvora/client-60Hz/corpus", "libsmf/iterate/corpus"},
        {"kelvora/client-1ms/corpus", "libsmf/iterate/corpus"},
        {"kelvora/client-30s/corpus", "portsmf/iterate/corpus"},
        {"kelvora/client-60Hz/corpus", "portsmf/iterate/corpus"},
        {"kelvora/client-30s/corpus", "fluidsynth/x1000/corpus"},
        {"kelvora/client-60Hz/corpus", "fluidsynth/x1000/corpus"},
        {"kelvora/client-1ms/corpus", "fluidsynth/x1-1ms/corpus"},
        {"kelvora/playEnv/corpus", "libsmf/iterate/corpus"},
        {"kelvora/playEnv/corpus", "libsmf/load+iterate/corpus"},
        {"kelvora/playEnv/corpus", "fluidsynth/x1000/corpus"},
        {"kelvora/callback/corpus", "libsmf/iterate/corpus"},
        {"kelvora/callback/corpus", "fluidsynth/x1000/corpus"},
        {"kelvora/seqTick/corpus", "fluidsynth/x1/corpus"},
        {"kelvora/seqTick/corpus", "fluidsynth/x1-1ms/corpus"},
    };
    std::printf("\nThe clock's share (CPU time per message / playEnv alone's, same consumer)\n");
    for (const char *ours :
         {"kelvora/client-30s/corpus", "kelvora/client-60Hz/corpus", "kelvora/client-1ms/corpus"}) {
      const Figure *fo = find(ours);
      const Figure *fb = find("kelvora/client-playEnv/corpus");
      if (fo == nullptr || fb == nullptr || nsPerMessage(*fb) <= 0) continue;
      // Here kelvora is the numerator, so larger is slower: 25 ns against 20 ns prints 1.25x.
      std::printf("  %-26s vs %-28s %7.2fx\n", ours, "kelvora/client-playEnv/corpus",
                  nsPerMessage(*fo) / nsPerMessage(*fb));
    }
    // The floor: the ideal decoder into the same buffer and read-back.
    std::printf("\nAbove the floor (CPU time per message / the ideal decoder's, same consumer)\n");
    for (const char *ours : {"kelvora/client-playEnv/corpus", "kelvora/client-30s/corpus",
                             "kelvora/client-60Hz/corpus", "kelvora/client-1ms/corpus"}) {
      const Figure *fo = find(ours);
      const Figure *fi = find("ideal/decode/corpus");
      if (fo == nullptr || fi == nullptr || nsPerMessage(*fi) <= 0) continue;
      std::printf("  %-26s vs %-28s %7.2fx\n", ours, "ideal/decode/corpus",
                  nsPerMessage(*fo) / nsPerMessage(*fi));
    }
    std::printf("\nkelvora's speed-up (peer CPU time per message / kelvora's)\n");
    for (const Pair &p : pairs) {
      const Figure *fo = find(p.ours);
      const Figure *fp = find(p.peer);
      if (fo == nullptr || fp == nullptr || nsPerMessage(*fo) <= 0) continue;
      // The quotient is the other way round from the two tables above: a peer at 60 ns against 20
      // ns prints 3.0x, and more than 1 means kelvora is faster.
      std::printf("  %-26s vs %-28s %7.1fx\n", p.ours, p.peer,
                  nsPerMessage(*fp) / nsPerMessage(*fo));
    }
    // Per file: the spread of the ratio to each walking peer over the corpus.
    for (const char *peer : {"libsmf/iterate/", "fluidsynth/x1000/"}) {
      std::vector<double> r;
      for (const auto &file : corpus()) {
        // Relies on the per-file benchmarks being registered as the family prefix followed by the
        // corpus file's name.
        const Figure *fo = find("kelvora/playEnv/" + file.name);
        const Figure *fp = find(peer + file.name);
        if (fo && fp && nsPerMessage(*fo) > 0) r.push_back(nsPerMessage(*fp) / nsPerMessage(*fo));
      }
      if (r.empty()) continue;
      std::sort(r.begin(), r.end());
      // With an even number of files the median is the upper of the two middle values: of four,
      // r[2].
      std::printf("  per file, playEnv vs %-18s min %.1fx, median %.1fx, max %.1fx (%zu files)\n",
                  peer, r.front(), r[r.size() / 2], r.back(), r.size());
    }
  }

  // Each table picks its rows by the counter it needs, so one benchmark can appear in several: the
  // ticked runs set both calls and music_s.
  void printOthers() const {
    bool header = false;
    for (const auto &[name, fp] : ordered()) {
      const Figure &f = *fp;
      double slots = f.counter("slots");
      if (slots <= 0) continue;
      // The heading waits for the first matching row, so a table without rows prints nothing.
      if (!header) std::printf("\nseqTick per slot\n"), header = true;
      std::printf("  %-34s %10.3f ns/slot\n", name.c_str(), f.cpuSeconds * 1e9 / slots);
    }
    header = false;
    for (const auto &[name, fp] : ordered()) {
      const Figure &f = *fp;
      double calls = f.counter("calls");
      if (calls <= 0) continue;
      if (!header) std::printf("\nPer seqTick call while playing\n"), header = true;
      std::printf("  %-34s %10.2f ns/call  (%.0f calls)\n", name.c_str(),
                  f.cpuSeconds * 1e9 / calls, calls);
    }
    header = false;
    for (const auto &[name, fp] : ordered()) {
      const Figure &f = *fp;
      double music = f.counter("music_s");
      if (music <= 0) continue;
      if (!header) std::printf("\nRender speed (seconds of music per CPU second)\n"), header = true;
      // 120 s of music in 0.06 s of CPU time prints as 2000x real time.
      std::printf("  %-34s %14.0fx real time  (%.3f s of music in %.3f ms CPU)\n", name.c_str(),
                  music / f.cpuSeconds, music, f.cpuSeconds * 1e3);
    }
    // The per-file runs of a family are folded into one line with their
    // largest count.
    std::vector<std::string> families;
    // Per family, the largest allocation count and the number of runs folded in. The map sorts by
    // name, so families keeps the order of first appearance.
    std::map<std::string, std::pair<double, int>> worst;
    for (const auto &[name, fp] : ordered()) {
      const Figure &f = *fp;
      // rfind with position 0 is a prefix test. Testing for the counter's presence keeps
      // benchmarks that measured 0 allocations in the table.
      if (name.rfind("kelvora/", 0) != 0 || f.counters.count("allocs") == 0) continue;
      std::string family = name;
      for (const auto &file : corpus()) {
        size_t n = file.name.size();
        // The slash before the file name must be there too, or a file named a would also claim a
        // benchmark ending in /ba. The substr keeps that slash.
        if (name.size() > n + 1 && name.compare(name.size() - n, n, file.name) == 0 &&
            name[name.size() - n - 1] == '/')
          family = name.substr(0, name.size() - n) + "<each file>";
      }
      // try_emplace leaves an existing entry alone, so only the first run of a family starts it,
      // with a count of 0 that is raised to 1 below.
      auto [it, fresh] = worst.try_emplace(family, f.counter("allocs"), 0);
      if (fresh) families.push_back(family);
      it->second.first = std::max(it->second.first, f.counter("allocs"));
      ++it->second.second;
    }
    if (!families.empty()) std::printf("\nHeap allocations per iteration, kelvora benchmarks\n");
    for (const auto &family : families) {
      auto [allocs, runs] = worst.at(family);
      if (runs > 1)
        std::printf("  %-34s %6.0f  (largest of %d)\n", family.c_str(), allocs, runs);
      else
        std::printf("  %-34s %6.0f\n", family.c_str(), allocs);
    }
  }

  void printSummary() const {
    std::printf("\n==== Summary (one run, one core, CPU time, fastest repetition) ====\n");
    printMessages();
    printRatios();
    printOthers();
    std::fflush(stdout);
  }

  // In the order the benchmarks ran.
  std::vector<std::pair<std::string, const Figure *>> ordered() const {
    // The pointers refer into figures_ and are meant for use while printing. at() finds every
    // name, since ReportRuns adds to order_ and figures_ together.
    std::vector<std::pair<std::string, const Figure *>> v;
    for (const auto &name : order_) v.emplace_back(name, &figures_.at(name));
    return v;
  }

  std::map<std::string, Figure> figures_;
  std::vector<std::string> order_;
};

}  // namespace
}  // namespace kelvora::bench

int main(int argc, char **argv) {
  using namespace kelvora::bench;
  // Initialize takes the library's own flags out of argv, so whatever is left afterwards is
  // unknown and ends the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // An empty corpus is not an error: the dense block still runs, and the tables skip the figures
  // that are absent.
  if (corpus().empty())
    std::fprintf(stderr, "kelvora_bench: no .mid files in %s; corpus benchmarks skipped\n",
                 corpusDir().c_str());
  // Registration has to come before RunSpecifiedBenchmarks, and its order carries through to the
  // rows of the summary.
  registerInterpreterBenchmarks();
  registerPeerBenchmarks();
  registerTickBenchmarks();
  registerSongBenchmarks();
  registerRenderBenchmarks();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
