// Fixed workloads for valgrind --tool=callgrind (bench/callgrind.sh). Each
// sets itself up, counts instructions only between the two toggles around
// its work, and prints how many units of work that was:
//   units <n> <what>
// so that the script divides the collected instruction count by n.
//
//   idle <slots> <calls>      seqTick over idle slots          per slot
//   playing <slots> <calls>   seqTick over playing slots       per slot
//   playenv [dense]           playEnv over the corpus blocks   per message
//   callback [dense]          the same through a callback      per message
//   seqtick [dense]           seqTick-driven, 1 ms interval    per message
//   render                    the same, per seqTick call       per call
//   hostrender                the host render of the corpus    per seqTick call
//   hostcommand               the same with its SMF written    per seqTick call
//   libsmf                    the corpus walked by libsmf      per message
//   fluidsynth                the corpus through FluidSynth    per message
//   client [interval]         seqTick at the interval (us; 0:  per message
//                             playEnv alone), every message to
//                             the per-message consumer
//   hostile [calls [slots]]   the hostile image, 1 ms interval per seqTick call
//   portsmf                   the corpus walked by portSMF     per message
//   ideal                     the corpus through the ideal     per message
//                             decoder (support/ideal.h), same
//                             buffer and read-back as client
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/render/render.h"
#include "host/render/render_smf.h"
#include "support/alloc_count.h"
#include "support/blocks.h"
#include "support/ideal.h"
#include "support/peer_players.h"
#include "support/pieces.h"
#include "support/workloads.h"

using namespace kelvora::bench;

namespace {

int report(uint64_t units, const char *what, uint64_t allocs) {
  std::printf("units %llu %s\nallocs %llu\n", static_cast<unsigned long long>(units), what,
              static_cast<unsigned long long>(allocs));
  return 0;
}

int ticks(bool playing, size_t slots, uint64_t calls) {
  QuietConsole quiet;
  Client client({imageOf(playing ? endlessEvents() : denseEvents(1, 1))}, slots,
                static_cast<uint32_t>(64 + 16 * slots));
  if (client.init(1000) != 0) return std::fprintf(stderr, "seqInit failed\n"), 1;
  for (size_t i = 0; playing && i < slots; ++i)
    if (!client.startBlock(i, 0)) return std::fprintf(stderr, "cannot start the block\n"), 1;
  OutputBuffer *out = client.buffer();
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (uint64_t k = 0; k < calls; ++k) {
    seqTick(client.system());
    out->used = 0;
  }
  CALLGRIND_TOGGLE_COLLECT;
  return report(slots * calls, "slot visit", heapAllocations() - a0);
}

int libsmf() {
  std::vector<smf_t *> loaded;
  for (const SmfFile &f : corpus())
    if (smf_t *s = smfLoad(f)) loaded.push_back(s);
  Consumer c;
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (smf_t *s : loaded) smfWalk(s, c);
  CALLGRIND_TOGGLE_COLLECT;
  uint64_t allocs = heapAllocations() - a0;
  for (smf_t *s : loaded) smfFree(s);
  return report(c.count, "message", allocs);
}

int fluidsynth() {
  FluidPeer peer;
  Consumer c;
  std::vector<fluid_player_t *> players;
  for (const SmfFile &f : corpus()) players.push_back(peer.newPlayer(f, c, 1000.0));
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (fluid_player_t *p : players) peer.playToEnd(p);
  CALLGRIND_TOGGLE_COLLECT;
  uint64_t allocs = heapAllocations() - a0;
  for (fluid_player_t *p : players) FluidPeer::freePlayer(p);
  return report(c.count, "message", allocs);
}

std::vector<const Piece *> chosen(bool dense) {
  std::vector<const Piece *> v;
  if (dense) {
    v.push_back(&densePiece());
  } else {
    for (const Piece &p : corpusPieces()) v.push_back(&p);
  }
  return v;
}

int direct(bool dense, bool callback) {
  QuietConsole quiet;
  auto players = preparePlayers(chosen(dense), false);
  Consumer c;
  setCallbackConsumer(&c);
  uint64_t msgs = 0;
  for (auto &p : players) {
    msgs += p->messages;
    if (callback) p->client.env(0).chMsgCallback = consumeAndDrop;
  }
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (auto &p : players) {
    playDirect(*p);
    p->client.drain(c);
  }
  CALLGRIND_TOGGLE_COLLECT;
  return report(msgs, "message", heapAllocations() - a0);
}

int ticked(bool dense, bool perCall) {
  QuietConsole quiet;
  auto players = preparePlayers(chosen(dense), true);
  Consumer c;
  uint64_t msgs = 0, calls = 0;
  for (auto &p : players) msgs += p->messages;
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (auto &p : players) playTicked(*p, c, calls);
  CALLGRIND_TOGGLE_COLLECT;
  if (perCall) return report(calls, "seqTick call", heapAllocations() - a0);
  return report(msgs, "message", heapAllocations() - a0);
}

int hostRender() {
  kelvora::host::RenderOptions options;
  const auto &blocks = corpusBlocks();  // built before the count starts
  uint64_t usec = 0;
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (const CorpusBlock &b : blocks)
    usec += kelvora::host::renderImage(b.image, options).durationUsec;
  CALLGRIND_TOGGLE_COLLECT;
  return report(usec / options.intervalUsec, "seqTick call", heapAllocations() - a0);
}

// The render command's work on each file: the streaming render, every
// message into the SMF spools, the file written to /dev/null.
int hostCommand() {
  kelvora::host::RenderOptions options;
  const auto &blocks = corpusBlocks();
  uint64_t usec = 0;
  std::FILE *sink = std::fopen("/dev/null", "wb");
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (const CorpusBlock &b : blocks) {
    kelvora::host::SmfRenderWriter smf(options.intervalUsec);
    auto r = kelvora::host::renderStream(
        b.image, options, [&smf](const kelvora::host::MidiMessage &m) { smf.add(m); });
    smf.finish(r.durationUsec, sink);
    usec += r.durationUsec;
  }
  CALLGRIND_TOGGLE_COLLECT;
  std::fclose(sink);
  return report(usec / options.intervalUsec, "seqTick call", heapAllocations() - a0);
}

// Through the public API as a client plays (interval 0: playEnv alone), every
// message to the per-message consumer.
int client(uint64_t intervalUsec) {
  QuietConsole quiet;
  auto players = preparePlayers(chosen(false), false);
  for (auto &p : players)
    if (intervalUsec != 0) setInterval(*p, static_cast<uint32_t>(intervalUsec));
  Consumer c;
  uint64_t calls = 0;
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (auto &p : players) {
    if (intervalUsec != 0) {
      playClient(*p, c, calls);
    } else {
      playDirect(*p);
      p->client.drainMessages(c);
    }
  }
  CALLGRIND_TOGGLE_COLLECT;
  return report(c.count, "message", heapAllocations() - a0);
}

// The hostile image at a 1 ms interval in slots slots: calls seqTick calls
// from the first, the buffer emptied after each.
int hostile(uint64_t calls, uint64_t slots) {
  QuietConsole quiet;
  Client client({hostileImage()}, slots, 4096);
  if (client.init(1000) != 0) return std::fprintf(stderr, "cannot start the hostile image\n"), 1;
  for (uint32_t k = 0; k < slots; ++k)
    if (!client.startBlock(k, 0))
      return std::fprintf(stderr, "cannot start the hostile image\n"), 1;
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (uint64_t k = 0; k < calls; ++k) {
    seqTick(client.system());
    client.buffer()->used = 0;
  }
  CALLGRIND_TOGGLE_COLLECT;
  return report(calls, "seqTick call", heapAllocations() - a0);
}

// The ideal decoder into each client's buffer and the client's read-back;
// checked afterwards against playEnv alone, which must deliver the same
// messages.
int ideal() {
  QuietConsole quiet;
  auto players = preparePlayers(chosen(false), false);
  std::vector<const uint8_t *> streams;
  for (auto &p : players) {
    midiSelect(p->client.system(), 0, 0);
    streams.push_back(p->client.env(0).player.trackStart);
  }
  Consumer c;
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (size_t i = 0; i < players.size(); ++i) {
    idealDecode(streams[i], players[i]->client.buffer());
    players[i]->client.drainMessages(c);
  }
  CALLGRIND_TOGGLE_COLLECT;
  uint64_t allocs = heapAllocations() - a0;
  Consumer check;
  for (auto &p : players) {
    playDirect(*p);
    p->client.drainMessages(check);
  }
  if (check.sum != c.sum || check.count != c.count)
    return std::fprintf(stderr, "the ideal decoder's music differs from playEnv's\n"), 1;
  return report(c.count, "message", allocs);
}

int portsmf() {
  std::vector<Alg_seq *> loaded;
  for (const SmfFile &f : corpus())
    if (Alg_seq *s = portSmfLoad(f)) loaded.push_back(s);
  Consumer c;
  uint64_t a0 = heapAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (Alg_seq *s : loaded) portSmfWalk(s, c);
  CALLGRIND_TOGGLE_COLLECT;
  uint64_t allocs = heapAllocations() - a0;
  for (Alg_seq *s : loaded) portSmfFree(s);
  return report(c.count, "message", allocs);
}

}  // namespace

int main(int argc, char **argv) {
  std::string w = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, uint64_t dflt) {
    return argc > i ? std::strtoull(argv[i], nullptr, 10) : dflt;
  };
  if (w == "idle" || w == "playing") return ticks(w == "playing", arg(2, 1024), arg(3, 1000));
  bool dense = argc > 2 && std::string(argv[2]) == "dense";
  if (w == "playenv") return direct(dense, false);
  if (w == "callback") return direct(dense, true);
  if (w == "seqtick") return ticked(dense, false);
  if (w == "render") return ticked(false, true);
  if (w == "hostrender") return hostRender();
  if (w == "hostcommand") return hostCommand();
  if (w == "libsmf") return libsmf();
  if (w == "fluidsynth") return fluidsynth();
  if (w == "client") return client(arg(2, 0));
  if (w == "hostile") return hostile(arg(2, 1), arg(3, 1));
  if (w == "ideal") return ideal();
  if (w == "portsmf") return portsmf();
  std::fprintf(stderr,
               "usage: kelvora_callgrind idle|playing [slots calls] | playenv|callback|seqtick "
               "[dense] | render | hostrender | hostcommand | libsmf | fluidsynth | client "
               "[interval] | hostile [calls [slots]] | portsmf | ideal\n");
  return 2;
}
