// The song player over a song with fades and repeats: two 2-second tunes
// played four times over by a counted repeat, a one-second fade up during
// the first and down during the second (the fade re-sends the 16 channel
// volumes whenever the faded volume changes), a tempo change and a pan
// change, then the first tune once more. One iteration plays the song from
// songSelect to its end, seqTick at 1 ms, the buffer emptied after every call.
#include <benchmark/benchmark.h>

#include "registry.h"
#include "support/alloc_count.h"
#include "support/pieces.h"

namespace kelvora::bench {
namespace {

// Offsets from the song's first command on the left.
const std::vector<uint8_t> kSong = {
    0xA0, 0x07, 0x0A,  //  0 fade length 1.0 s
    0xA0, 0x01, 0x50,  //  3 volume 80
    0xA0, 0x00, 0x00,  //  6 play block 0        <- repeat target
    0xA0, 0x08, 0x7F,  //  9 fade to 127
    0xA0, 0x00, 0x01,  // 12 play block 1
    0xA0, 0x08, 0x28,  // 15 fade to 40
    0xA0, 0x21, 0x8C,  // 18 tempo 140
    0xA0, 0x11, 0x03,  // 21 repeat 3 times ...
    0xA1, 0x00, 0x06,  // 24 ... from offset 6
    0xA0, 0x04, 0x20,  // 27 pan 32
    0xA0, 0x00, 0x00,  // 30 play block 0
    0xA0, 0x7F, 0x7F,  // 33 end of song
};

struct SongRun {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};

void playSongOnce(Client &client, Consumer &c, SongRun &run) {
  const MidiSystem *system = client.system();
  songSelect(system, 0, 0);
  songSwitch(system, 0, 2);
  run.bytes += client.drain(c);
  MidiEnv &env = client.env(0);
  while (env.flags & SONG_PLAYING) {
    seqTick(system);
    ++run.calls;
    run.bytes += client.drain(c);
  }
}

void songWithFades(benchmark::State &state) {
  QuietConsole quiet;
  Client client({imageWithSong({tuneEvents(384, 6), tuneEvents(384, 12)}, kSong)}, 1, 1 << 16);
  if (client.init(kIntervalUsec) != 0) {
    state.SkipWithError("seqInit failed");
    return;
  }
  Consumer c;
  SongRun dry;
  playSongOnce(client, c, dry);
  if (dry.calls == 0 || (client.env(0).flags & SONG_END) == 0) {
    state.SkipWithError("the song did not play to its end");
    return;
  }
  SongRun run;
  uint64_t a0 = heapAllocations();
  for (auto _ : state) playSongOnce(client, c, run);
  uint64_t allocs = heapAllocations() - a0;
  benchmark::DoNotOptimize(c.sum);
  auto n = static_cast<double>(state.iterations());
  state.counters["calls"] = static_cast<double>(run.calls) / n;
  state.counters["bytes"] = static_cast<double>(run.bytes) / n;
  state.counters["music_s"] = static_cast<double>(run.calls) / n * kIntervalUsec * 1e-6;
  state.counters["allocs"] = static_cast<double>(allocs) / n;
}

}  // namespace

void registerSongBenchmarks() {
  benchmark::RegisterBenchmark("kelvora/song/fades+repeats", songWithFades);
}

}  // namespace kelvora::bench
