// What the kelvora benchmarks play (the corpus blocks and a dense synthetic
// block), and the two ways they play it. Shared by the benchmarks and the
// callgrind driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/consumer.h"
#include "support/workloads.h"

namespace kelvora::bench {

inline constexpr uint32_t kIntervalUsec = 1000;

struct Piece {
  std::string name;
  std::vector<uint8_t> image;
  uint32_t streamBytes = 0;
};

// Every corpus block, in corpus order (compressed: see corpusBlocks).
const std::vector<Piece> &corpusPieces(bool compressed = false);
// 2000 ticks of 64 events each: a chord of 32 note-ons and its 32 note-offs
// at every tick, 128,000 events in all.
const Piece &densePiece();

// One slot playing one piece, on a port big enough for the whole block, with
// LOOPS_OFF set so that a block with an endless loop still ends.
struct Player {
  explicit Player(const Piece &piece);
  Client client;
  uint64_t messages = 0;  // per play, counted in a dry run
  uint64_t consoleLines = 0;
};

// playEnv itself: the block selected, its tick clock put past every event,
// one call plays the whole stream into the buffer.
void playDirect(Player &p);
// As a client plays: seqTick at the interval until the block has ended, the
// buffer handed to the consumer after every call. calls counts the calls.
void playTicked(Player &p, Consumer &c, uint64_t &calls);

// As a client plays through the public API at the interval it gave seqInit
// (see setInterval): seqTick until the block has ended, every message of the
// buffer handed to the consumer one by one after every call.
void playClient(Player &p, Consumer &c, uint64_t &calls);
// seqInit with another interval (the library keeps one for all slots),
// LOOPS_OFF set again.
void setInterval(Player &p, uint32_t intervalUsec);
// A block that a hostile image asks for: a tempo of 1 us per quarter at
// division 128 (a tick period of 1) and an endless loop one tick long.
std::vector<uint8_t> hostileImage();

// Players for the pieces, each counted in one dry run of the given kind.
std::vector<std::unique_ptr<Player>> preparePlayers(const std::vector<const Piece *> &pieces,
                                                    bool ticked);

// A channel-message callback that hands each message to the consumer set
// here and drops it (the peers' way of delivering: one call per message).
void setCallbackConsumer(Consumer *c);
uint32_t consumeAndDrop(uint32_t msg, uint32_t user, const SystemTable *ports, uint32_t raw);

}  // namespace kelvora::bench
