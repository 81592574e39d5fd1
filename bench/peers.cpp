// The peers on the corpus, into the same consumer (support/peer_players.h
// says how each is driven): libsmf walking files already loaded, libsmf
// loading and walking, portSMF walking files already loaded, and FluidSynth's player at its fastest
// (x1000) and at the written tempo (x1, the counterpart of a render; x1-1ms with its clock stepping
// every millisecond, as our tick does in the render). First the floor that
// no player of this API goes below: the ideal decoder of support/ideal.h into
// the client's buffer, read back as the client reads it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "registry.h"
#include "support/alloc_count.h"
#include "support/ideal.h"
#include "support/peer_players.h"
#include "support/pieces.h"

namespace kelvora::bench {
namespace {

void finish(benchmark::State &state, const Consumer &c, uint64_t allocs, uint64_t bytes) {
  benchmark::DoNotOptimize(c.sum);
  auto n = static_cast<double>(state.iterations());
  state.counters["msgs"] = static_cast<double>(c.count) / n;
  state.counters["allocs"] = static_cast<double>(allocs) / n;
  state.counters["heap_bytes"] = static_cast<double>(bytes) / n;
}

// What the peer holds per message of the music: the heap it takes to load
// the files (libsmf) or to play them (FluidSynth), counted in setup.
void memoryPerMessage(benchmark::State &state, uint64_t bytes, const Consumer &c, uint64_t passes) {
  if (c.count == 0) return;
  state.counters["mem_bytes/msg"] =
      static_cast<double>(bytes) / (static_cast<double>(c.count) / static_cast<double>(passes));
}

void idealIterate(benchmark::State &state, std::vector<const Piece *> pieces) {
  QuietConsole quiet;
  auto ps = preparePlayers(pieces, false);
  std::vector<const uint8_t *> streams;
  for (auto &p : ps) {
    midiSelect(p->client.system(), 0, 0);
    streams.push_back(p->client.env(0).player.trackStart);
  }
  Consumer c;
  uint64_t a0 = heapAllocations(), b0 = heapBytes();
  for (auto _ : state) {
    for (size_t i = 0; i < ps.size(); ++i) {
      idealDecode(streams[i], ps[i]->client.buffer());
      ps[i]->client.drainMessages(c);
    }
  }
  finish(state, c, heapAllocations() - a0, heapBytes() - b0);
}

void libsmfIterate(benchmark::State &state, std::vector<const SmfFile *> files) {
  std::vector<smf_t *> loaded;
  uint64_t b0 = heapBytes();
  for (const SmfFile *f : files) {
    smf_t *smf = smfLoad(*f);
    if (smf == nullptr) {
      state.SkipWithError(("libsmf cannot load " + f->name).c_str());
      for (smf_t *s : loaded) smfFree(s);
      return;
    }
    loaded.push_back(smf);
  }
  uint64_t loadBytes = heapBytes() - b0;
  Consumer c;
  uint64_t a0 = heapAllocations(), b1 = heapBytes();
  for (auto _ : state) {
    for (smf_t *smf : loaded) smfWalk(smf, c);
  }
  finish(state, c, heapAllocations() - a0, heapBytes() - b1);
  memoryPerMessage(state, loadBytes, c, static_cast<uint64_t>(state.iterations()));
  for (smf_t *smf : loaded) smfFree(smf);
}

void libsmfLoadIterate(benchmark::State &state, std::vector<const SmfFile *> files) {
  Consumer c;
  uint64_t a0 = heapAllocations(), b0 = heapBytes();
  for (auto _ : state) {
    for (const SmfFile *f : files) {
      smf_t *smf = smfLoad(*f);
      if (smf == nullptr) continue;
      smfWalk(smf, c);
      smfFree(smf);
    }
  }
  finish(state, c, heapAllocations() - a0, heapBytes() - b0);
}

void portSmfIterate(benchmark::State &state, std::vector<const SmfFile *> files) {
  std::vector<Alg_seq *> loaded;
  uint64_t b0 = heapBytes();
  for (const SmfFile *f : files) {
    Alg_seq *seq = portSmfLoad(*f);
    if (seq == nullptr) {
      state.SkipWithError(("portSMF cannot load " + f->name).c_str());
      for (Alg_seq *s : loaded) portSmfFree(s);
      return;
    }
    loaded.push_back(seq);
  }
  uint64_t loadBytes = heapBytes() - b0;
  Consumer c;
  uint64_t a0 = heapAllocations(), b1 = heapBytes();
  for (auto _ : state) {
    for (Alg_seq *seq : loaded) portSmfWalk(seq, c);
  }
  finish(state, c, heapAllocations() - a0, heapBytes() - b1);
  memoryPerMessage(state, loadBytes, c, static_cast<uint64_t>(state.iterations()));
  for (Alg_seq *seq : loaded) portSmfFree(seq);
}

void fluidPlay(benchmark::State &state, std::vector<const SmfFile *> files, double multiplier,
               double sampleRate) {
  FluidPeer peer(sampleRate);
  if (!peer.ok()) {
    state.SkipWithError("FluidSynth: no synthesizer");
    return;
  }
  Consumer c;
  std::vector<fluid_player_t *> players;
  for (const SmfFile *f : files) players.push_back(peer.newPlayer(*f, c, multiplier));
  uint64_t a0 = heapAllocations(), b0 = heapBytes();
  for (auto _ : state) {
    for (fluid_player_t *p : players) peer.playToEnd(p);
  }
  finish(state, c, heapAllocations() - a0, heapBytes() - b0);
  // Each play parses the file into events anew: what one play allocates.
  state.counters["mem_bytes/msg"] =
      c.count == 0 ? 0 : (heapBytes() - b0) / static_cast<double>(c.count);
  for (fluid_player_t *p : players) FluidPeer::freePlayer(p);
}

}  // namespace

void registerPeerBenchmarks() {
  std::vector<const SmfFile *> all;
  for (const SmfFile &f : corpus()) all.push_back(&f);
  if (all.empty()) return;
  std::vector<const Piece *> pieces;
  for (const Piece &p : corpusPieces()) pieces.push_back(&p);
  benchmark::RegisterBenchmark("ideal/decode/corpus", idealIterate, pieces);
  benchmark::RegisterBenchmark("libsmf/iterate/corpus", libsmfIterate, all);
  benchmark::RegisterBenchmark("libsmf/load+iterate/corpus", libsmfLoadIterate, all);
  benchmark::RegisterBenchmark("portsmf/iterate/corpus", portSmfIterate, all);
  benchmark::RegisterBenchmark("fluidsynth/x1000/corpus", fluidPlay, all, 1000.0, 8000.0);
  benchmark::RegisterBenchmark("fluidsynth/x1/corpus", fluidPlay, all, 1.0, 8000.0)->MinTime(0.5);
  benchmark::RegisterBenchmark("fluidsynth/x1-1ms/corpus", fluidPlay, all, 1.0, 64000.0)
      ->MinTime(0.5);
  for (const SmfFile *f : all) {
    benchmark::RegisterBenchmark(("libsmf/iterate/" + f->name).c_str(), libsmfIterate,
                                 std::vector<const SmfFile *>{f});
    benchmark::RegisterBenchmark(("fluidsynth/x1000/" + f->name).c_str(), fluidPlay,
                                 std::vector<const SmfFile *>{f}, 1000.0, 8000.0);
  }
}

}  // namespace kelvora::bench
