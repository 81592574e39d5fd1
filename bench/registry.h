// Each benchmark file registers its benchmarks from main(), once the corpus
// is known; the summary at the end reads the figures back by name.
#pragma once

namespace kelvora::bench {

void registerPeerBenchmarks();
void registerTickBenchmarks();
void registerInterpreterBenchmarks();
void registerSongBenchmarks();
void registerRenderBenchmarks();

}  // namespace kelvora::bench
