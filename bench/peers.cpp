// The peers on the corpus, into the same consumer (support/peer_players.h
// says how each is driven): libsmf walking files already loaded, libsmf
// loading and walking, and FluidSynth's player at its fastest (x1000) and at
// the written tempo (x1, the counterpart of a render).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "registry.h"
#include "support/alloc_count.h"
#include "support/peer_players.h"

namespace kelvora::bench {
namespace {

void finish(benchmark::State &state, const Consumer &c, uint64_t allocs) {
  benchmark::DoNotOptimize(c.sum);
  auto n = static_cast<double>(state.iterations());
  state.counters["msgs"] = static_cast<double>(c.count) / n;
  state.counters["allocs"] = static_cast<double>(allocs) / n;
}

void libsmfIterate(benchmark::State &state, std::vector<const SmfFile *> files) {
  std::vector<smf_t *> loaded;
  for (const SmfFile *f : files) {
    smf_t *smf = smfLoad(*f);
    if (smf == nullptr) {
      state.SkipWithError(("libsmf cannot load " + f->name).c_str());
      for (smf_t *s : loaded) smfFree(s);
      return;
    }
    loaded.push_back(smf);
  }
  Consumer c;
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (smf_t *smf : loaded) smfWalk(smf, c);
  }
  finish(state, c, heapAllocations() - a0);
  for (smf_t *smf : loaded) smfFree(smf);
}

void libsmfLoadIterate(benchmark::State &state, std::vector<const SmfFile *> files) {
  Consumer c;
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (const SmfFile *f : files) {
      smf_t *smf = smfLoad(*f);
      if (smf == nullptr) continue;
      smfWalk(smf, c);
      smfFree(smf);
    }
  }
  finish(state, c, heapAllocations() - a0);
}

void fluidPlay(benchmark::State &state, std::vector<const SmfFile *> files, double multiplier) {
  FluidPeer peer;
  if (!peer.ok()) {
    state.SkipWithError("FluidSynth: no synthesizer");
    return;
  }
  Consumer c;
  std::vector<fluid_player_t *> players;
  for (const SmfFile *f : files) players.push_back(peer.newPlayer(*f, c, multiplier));
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (fluid_player_t *p : players) peer.playToEnd(p);
  }
  finish(state, c, heapAllocations() - a0);
  for (fluid_player_t *p : players) FluidPeer::freePlayer(p);
}

}  // namespace

void registerPeerBenchmarks() {
  std::vector<const SmfFile *> all;
  for (const SmfFile &f : corpus()) all.push_back(&f);
  if (all.empty()) return;
  benchmark::RegisterBenchmark("libsmf/iterate/corpus", libsmfIterate, all);
  benchmark::RegisterBenchmark("libsmf/load+iterate/corpus", libsmfLoadIterate, all);
  benchmark::RegisterBenchmark("fluidsynth/x1000/corpus", fluidPlay, all, 1000.0);
  benchmark::RegisterBenchmark("fluidsynth/x1/corpus", fluidPlay, all, 1.0)->MinTime(0.5);
  for (const SmfFile *f : all) {
    benchmark::RegisterBenchmark(("libsmf/iterate/" + f->name).c_str(), libsmfIterate,
                                 std::vector<const SmfFile *>{f});
    benchmark::RegisterBenchmark(("fluidsynth/x1000/" + f->name).c_str(), fluidPlay,
                                 std::vector<const SmfFile *>{f}, 1000.0);
  }
}

}  // namespace kelvora::bench
