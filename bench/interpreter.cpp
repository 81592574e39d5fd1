// The interpreter on every corpus block and on a dense synthetic block.
//
// kelvora/playEnv/...   playEnv itself (playDirect): one call plays the
//                       whole stream into the output buffer, which the
//                       consumer then reads. The pure cost of the
//                       interpreter, the counterpart of a peer walking a file.
// kelvora/callback/...  the same with a channel-message callback that hands
//                       each message to the consumer and drops it: the
//                       peers' way of delivering, one call per message.
// kelvora/seqTick/...   as a client plays (playTicked): seqTick at a 1 ms
//                       interval until the block has ended, the buffer
//                       emptied after every call; includes the calls at
//                       which nothing is due.
//
// kelvora/client-.../  what a client gets through the public API (public
//                       figures): seqTick at 30 s, 16.7 ms (60 Hz) or 1 ms,
//                       the buffer emptied after every call, every message
//                       handed to the peers' per-message consumer;
//                       client-playEnv is playEnv alone into the same
//                       consumer, the bound the clock is held against.
//
// Console lines (the tempo line) are formatted and dropped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry.h"
#include "support/alloc_count.h"
#include "support/pieces.h"

namespace kelvora::bench {
namespace {

void report(benchmark::State &state, const std::vector<std::unique_ptr<Player>> &ps,
            const Consumer &c, uint64_t allocs, uint64_t streamBytes) {
  benchmark::DoNotOptimize(c.sum);
  uint64_t msgs = 0, lines = 0;
  for (const auto &p : ps) msgs += p->messages, lines += p->consoleLines;
  auto n = static_cast<double>(state.iterations());
  state.counters["msgs"] = static_cast<double>(msgs);
  // Events: the messages, the tempo events (one console line each) and the
  // end of track.
  state.counters["events"] = static_cast<double>(msgs + lines + ps.size());
  state.counters["stream_bytes"] = static_cast<double>(streamBytes);
  // The stream is played in place: its bytes are all the memory the music
  // takes, beside the one MidiEnv.
  state.counters["mem_bytes/msg"] = msgs == 0 ? 0 : static_cast<double>(streamBytes) / msgs;
  state.counters["allocs"] = static_cast<double>(allocs) / n;
}

void interpretDirect(benchmark::State &state, std::vector<const Piece *> pieces, bool callback) {
  QuietConsole quiet;
  auto ps = preparePlayers(pieces, false);
  Consumer c;
  setCallbackConsumer(&c);
  uint64_t streamBytes = 0;
  for (const Piece *piece : pieces) streamBytes += piece->streamBytes;
  if (callback)
    for (auto &p : ps) p->client.env(0).chMsgCallback = consumeAndDrop;
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (auto &p : ps) {
      playDirect(*p);
      p->client.drain(c);
    }
  }
  uint64_t allocs = heapAllocations() - a0;
  if (callback)
    for (auto &p : ps) p->client.env(0).chMsgCallback = nullptr;
  report(state, ps, c, allocs, streamBytes);
}

void interpretTicked(benchmark::State &state, std::vector<const Piece *> pieces) {
  QuietConsole quiet;
  auto ps = preparePlayers(pieces, true);
  Consumer c;
  uint64_t calls = 0;
  uint64_t streamBytes = 0;
  for (const Piece *piece : pieces) streamBytes += piece->streamBytes;
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (auto &p : ps) playTicked(*p, c, calls);
  }
  uint64_t allocs = heapAllocations() - a0;
  report(state, ps, c, allocs, streamBytes);
  double n = static_cast<double>(state.iterations());
  state.counters["calls"] = static_cast<double>(calls) / n;
  state.counters["music_s"] = static_cast<double>(calls) / n * kIntervalUsec * 1e-6;
}

// What a client gets through the public API: seqTick at its interval, the
// buffer emptied after every call and every message handed to the consumer
// one by one, as the peers deliver. perMessage false: playEnv alone, the
// same consumer after the one call (the figure the clock is held against).
void interpretClient(benchmark::State &state, std::vector<const Piece *> pieces,
                     uint32_t intervalUsec) {
  QuietConsole quiet;
  auto ps = preparePlayers(pieces, false);
  Consumer c;
  uint64_t calls = 0;
  if (intervalUsec != 0)
    for (auto &p : ps) setInterval(*p, intervalUsec);
  uint64_t a0 = heapAllocations();
  for (auto _ : state) {
    for (auto &p : ps) {
      if (intervalUsec != 0) {
        playClient(*p, c, calls);
      } else {
        playDirect(*p);
        p->client.drainMessages(c);
      }
    }
  }
  uint64_t allocs = heapAllocations() - a0;
  benchmark::DoNotOptimize(c.sum);
  double n = static_cast<double>(state.iterations());
  state.counters["msgs"] = static_cast<double>(c.count) / n;
  state.counters["allocs"] = static_cast<double>(allocs) / n;
  if (intervalUsec != 0) {
    state.counters["calls"] = static_cast<double>(calls) / n;
    state.counters["music_s"] = static_cast<double>(calls) / n * intervalUsec * 1e-6;
    for (auto &p : ps) setInterval(*p, kIntervalUsec);
  }
}

}  // namespace

void registerInterpreterBenchmarks() {
  std::vector<const Piece *> all;
  for (const Piece &p : corpusPieces()) all.push_back(&p);
  const Piece *dense = &densePiece();
  if (!all.empty()) {
    benchmark::RegisterBenchmark("kelvora/playEnv/corpus", interpretDirect, all, false);
    benchmark::RegisterBenchmark("kelvora/callback/corpus", interpretDirect, all, true);
    benchmark::RegisterBenchmark("kelvora/seqTick/corpus", interpretTicked, all)->MinTime(0.5);
    benchmark::RegisterBenchmark("kelvora/client-playEnv/corpus", interpretClient, all, 0u);
    benchmark::RegisterBenchmark("kelvora/client-30s/corpus", interpretClient, all, 30000000u);
    benchmark::RegisterBenchmark("kelvora/client-60Hz/corpus", interpretClient, all, 16667u);
    benchmark::RegisterBenchmark("kelvora/client-1ms/corpus", interpretClient, all, 1000u)
        ->MinTime(0.5);
    std::vector<const Piece *> packed;
    for (const Piece &p : corpusPieces(true)) packed.push_back(&p);
    benchmark::RegisterBenchmark("kelvora/playEnv-compressed/corpus", interpretDirect, packed,
                                 false);
  }
  benchmark::RegisterBenchmark("kelvora/playEnv/dense", interpretDirect,
                               std::vector<const Piece *>{dense}, false);
  benchmark::RegisterBenchmark("kelvora/callback/dense", interpretDirect,
                               std::vector<const Piece *>{dense}, true);
  benchmark::RegisterBenchmark("kelvora/seqTick/dense", interpretTicked,
                               std::vector<const Piece *>{dense});
  for (const Piece *p : all)
    benchmark::RegisterBenchmark(("kelvora/playEnv/" + p->name).c_str(), interpretDirect,
                                 std::vector<const Piece *>{p}, false);
}

}  // namespace kelvora::bench
