/*
 * Wraps sequence images in Players and plays them in three ways: one playEnv call, seqTick with
 * the buffer emptied as a block, or seqTick with the messages taken one by one. preparePlayers
 * makes a dry run with a counting callback, stores the counts and removes the callback, so later
 * plays do not pay for it. The counter and the callback's consumer are module-wide, so plays that
 * use them must not overlap.
 */
#include "support/pieces.h"

#include "frame/env.h"
#include "midi/player.h"
#include "support/blocks.h"

namespace kelvora::bench {
namespace {

// The callbacks take a 32-bit user word, too narrow for a pointer on the
// host, so what they feed is module-wide.
uint64_t counted = 0;
Consumer *callbackConsumer = nullptr;

// Hands the message back unchanged, where consumeAndDrop returns 0 to drop it.
uint32_t countOnly(uint32_t msg, uint32_t, const SystemTable *, uint32_t) {
  ++counted;
  return msg;
}

}  // namespace

const std::vector<Piece> &corpusPieces(bool compressed) {
  auto make = [](bool packed) {
    std::vector<Piece> out;
    for (const CorpusBlock &b : corpusBlocks(packed))
      out.push_back({b.file->name, b.image, b.streamBytes});
    return out;
  };
  static const std::vector<Piece> plain = make(false);
  if (!compressed) return plain;
  static const std::vector<Piece> packed = make(true);
  return packed;
}

const Piece &densePiece() {
  static const Piece p = [] {
    std::vector<uint8_t> events = denseEvents(2000, 64);
    return Piece{"dense", imageOf(events), static_cast<uint32_t>(events.size())};
  }();
  return p;
}

// The buffer has to hold a whole play, because playDirect never empties it. An image of 10,000
// bytes gets 24,096.
Player::Player(const Piece &piece)
    : client({piece.image}, 1, 2 * static_cast<uint32_t>(piece.image.size()) + 4096) {
  client.init(kIntervalUsec);
  client.env(0).flags |= LOOPS_OFF;
}

// Leaves its output in the buffer; the caller resets used before playing again, as preparePlayers
// does.
void playDirect(Player &p) {
  MidiEnv &env = p.client.env(0);
  midiSelect(p.client.system(), 0, 0);
  env.currentTick = UINT32_MAX;
  kv::playEnv(env, p.client.system()->table, kv::slotExtent(p.client.system(), 0));
}

void playTicked(Player &p, Consumer &c, uint64_t &calls) {
  const MidiSystem *system = p.client.system();
  p.client.startBlock(0, 0);
  MidiEnv &env = p.client.env(0);
  // The flag is tested only after the drain, so the output of the call that ends the block is
  // consumed too. calls is added to, not reset.
  while (env.flags & MIDI_PLAYING) {
    seqTick(system);
    ++calls;
    p.client.drain(c);
  }
}

void playClient(Player &p, Consumer &c, uint64_t &calls) {
  const MidiSystem *system = p.client.system();
  p.client.startBlock(0, 0);
  MidiEnv &env = p.client.env(0);
  while (env.flags & MIDI_PLAYING) {
    seqTick(system);
    ++calls;
    p.client.drainMessages(c);
  }
}

void setInterval(Player &p, uint32_t intervalUsec) {
  p.client.init(intervalUsec);
  p.client.env(0).flags |= LOOPS_OFF;
}

std::vector<uint8_t> hostileImage() {
  return imageOf({0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x01,        // tempo: 1 us per quarter
                  0x00, 0xB0, 0x63, 0x00, 0x00, 0xB0, 0x06, 0x00,  // loop start, id 0
                  0x00, 0x90, 0x3C, 0x64,                          // a note
                  0x01, 0xB0, 0x63, 0x01, 0x00, 0xB0, 0x06, 0x00,  // one tick later:
                  0x00, 0xB0, 0x26, 0x00,                          // endless loop end
                  0x00, 0xFF, 0x2F, 0x00},
                 128);
}

std::vector<std::unique_ptr<Player>> preparePlayers(const std::vector<const Piece *> &pieces,
                                                    bool ticked) {
  std::vector<std::unique_ptr<Player>> v;
  for (const Piece *piece : pieces) {
    auto p = std::make_unique<Player>(*piece);
    MidiEnv &env = p->client.env(0);
    env.chMsgCallback = countOnly;
    counted = 0;
    // The line count runs on for the whole process, hence the difference; it moves only while a
    // QuietConsole holds the sink.
    uint64_t lines = QuietConsole::lines();
    Consumer c;
    uint64_t calls = 0;
    if (ticked)
      playTicked(*p, c, calls);
    else
      playDirect(*p);
    p->messages = counted;
    p->consoleLines = QuietConsole::lines() - lines;
    env.chMsgCallback = nullptr;
    // A direct dry run leaves its whole output behind; the next play must start on an empty
    // buffer.
    p->client.buffer()->used = 0;
    v.push_back(std::move(p));
  }
  return v;
}

// Only the pointer is kept: set it before consumeAndDrop runs, and keep c alive as long as that
// callback is in use.
void setCallbackConsumer(Consumer *c) { callbackConsumer = c; }

// The byte count is not passed to the callback; the status tells it.
uint32_t consumeAndDrop(uint32_t msg, uint32_t, const SystemTable *, uint32_t) {
  // The status is the low byte: 0x643C91 masks to 0x90 and counts 3 bytes, 0x3C81 masks to 0x80
  // and counts 2.
  uint32_t kind = msg & 0xF0;
  callbackConsumer->take(msg, kind == 0x80 || kind == 0xC0 || kind == 0xD0 ? 2 : 3);
  return 0;
}

}  // namespace kelvora::bench
