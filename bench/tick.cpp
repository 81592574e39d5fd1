// seqTick's cost per slot, from 1 to 4096 slots: idle slots (loaded, nothing
// playing: two flag tests each) and playing slots (each plays an endless
// block with a note every 12 MIDI ticks, so most calls only advance the
// clock, as in real music). The interval is 1 ms, a MIDI tick 5.2 ms.
#include <benchmark/benchmark.h>

#include "registry.h"
#include "support/alloc_count.h"
#include "support/workloads.h"

namespace kelvora::bench {
namespace {

void tickSlots(benchmark::State &state, bool playing) {
  QuietConsole quiet;
  auto slots = static_cast<size_t>(state.range(0));
  // One seqTick writes at most a note and, at the loop end, three controllers
  // per playing slot.
  Client client({imageOf(playing ? endlessEvents() : denseEvents(1, 1))}, slots,
                static_cast<uint32_t>(64 + 16 * slots));
  if (client.init(1000) != 0) {
    state.SkipWithError("seqInit failed");
    return;
  }
  if (playing) {
    for (size_t i = 0; i < slots; ++i) {
      if (!client.startBlock(i, 0)) {
        state.SkipWithError("cannot start the block");
        return;
      }
    }
  }
  const MidiSystem *system = client.system();
  OutputBuffer *out = client.buffer();
  uint64_t bytes = 0;
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    seqTick(system);
    bytes += out->used;
    out->used = 0;
  }
  uint64_t allocs = heapAllocations() - a0;
  benchmark::DoNotOptimize(bytes);
  state.counters["slots"] = static_cast<double>(slots);
  state.counters["bytes/call"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

}  // namespace

void registerTickBenchmarks() {
  benchmark::RegisterBenchmark("kelvora/seqTick/idle", tickSlots, false)
      ->RangeMultiplier(4)
      ->Range(1, 4096);
  benchmark::RegisterBenchmark("kelvora/seqTick/playing", tickSlots, true)
      ->RangeMultiplier(4)
      ->Range(1, 4096);
}

}  // namespace kelvora::bench
