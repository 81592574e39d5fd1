// The whole render over the corpus: every block rendered by renderImage, the
// host render that `kelvora render` runs (the virtual-time driver: seqInit,
// then seqTick at the default 1 ms interval, every buffer emptied after every
// call and its bytes parsed into time-stamped messages), with its default
// options. The figure is seconds of music per CPU second. render-command
// adds the Standard MIDI File, spooled and written as the command writes it. The library's own
// share of it is kelvora/seqTick/corpus, the same ticks with the bytes
// handed to the trivial consumer instead of collected.
#include "host/render.h"

#include <benchmark/benchmark.h>

#include <cstdio>

#include "host/render_smf.h"
#include "registry.h"
#include "support/alloc_count.h"
#include "support/blocks.h"

namespace kelvora::bench {
namespace {

void renderCorpus(benchmark::State &state) {
  const auto &blocks = corpusBlocks();
  host::RenderOptions options;
  uint64_t usec = 0, messages = 0;
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (const CorpusBlock &b : blocks) {
      host::RenderResult r = host::renderImage(b.image, options);
      usec += r.durationUsec;
      messages += r.messages.size();
      benchmark::DoNotOptimize(r.messages.data());
    }
  }
  uint64_t allocs = heapAllocations() - a0;
  auto n = static_cast<double>(state.iterations());
  state.counters["music_s"] = static_cast<double>(usec) / n * 1e-6;
  state.counters["msgs"] = static_cast<double>(messages) / n;
  state.counters["allocs"] = static_cast<double>(allocs) / n;
}

// What `kelvora render` does with each file once it is read: the streaming
// render with every message encoded into its track's spool, and the whole
// Standard MIDI File written (to /dev/null, so the disk does not count).
void renderCommand(benchmark::State &state) {
  const auto &blocks = corpusBlocks();
  host::RenderOptions options;
  uint64_t usec = 0, messages = 0;
  std::FILE *sink = std::fopen("/dev/null", "wb");
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (const CorpusBlock &b : blocks) {
      host::SmfRenderWriter smf(options.intervalUsec);
      host::RenderSummary r =
          host::renderStream(b.image, options, [&smf](const host::MidiMessage &m) { smf.add(m); });
      smf.finish(r.durationUsec, sink);
      usec += r.durationUsec;
      messages += r.messages;
    }
  }
  uint64_t allocs = heapAllocations() - a0;
  std::fclose(sink);
  auto n = static_cast<double>(state.iterations());
  state.counters["music_s"] = static_cast<double>(usec) / n * 1e-6;
  state.counters["msgs"] = static_cast<double>(messages) / n;
  state.counters["allocs"] = static_cast<double>(allocs) / n;
}

}  // namespace

void registerRenderBenchmarks() {
  if (corpusBlocks().empty()) return;
  benchmark::RegisterBenchmark("host/render/corpus", renderCorpus)->MinTime(1.0);
  benchmark::RegisterBenchmark("host/render-command/corpus", renderCommand)->MinTime(1.0);
}

}  // namespace kelvora::bench
