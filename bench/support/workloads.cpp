/*
 * Generates synthetic event streams, packs them into sequence images, and gives the library's
 * tables a Client that owns the memory they point to. After init, startBlock selects and starts a
 * block, the caller ticks, and a drain reads the output buffer and resets it for the next tick.
 * The generated streams share one convention: bit 7 set in an event's last data byte means that
 * the next event follows at the same tick without a delta time.
 */
#include "support/workloads.h"

#include <cstring>

#include "host/formats/seqdata.h"

namespace kelvora::bench {
namespace {
uint64_t quietLines = 0;
void dropLine(const char *, void *) { ++quietLines; }
}  // namespace

QuietConsole::QuietConsole() { kelvoraSetConsoleSink(dropLine, nullptr); }
// Sets the sink to null, not to an earlier one, so the end of one QuietConsole also ends the
// counting for another still alive.
QuietConsole::~QuietConsole() { kelvoraSetConsoleSink(nullptr, nullptr); }
uint64_t QuietConsole::lines() { return quietLines; }

Client::Client(const std::vector<std::vector<uint8_t>> &images, size_t slots, uint32_t bufferSize,
               int ports)
    : envs_(slots) {
  for (const auto &image : images) {
    // Sizes round up to whole 32-bit words: a 10-byte image takes 3 words, while its table entry
    // still says 10.
    images_.emplace_back((image.size() + 3) / 4, 0u);
    std::memcpy(images_.back().data(), image.data(), image.size());
  }
  for (size_t i = 0; i < slots; ++i) {
    // Each slot adds two entries, its image and then its environment. Images are dealt out in
    // turn, so three slots over two images play 0, 1, 0; with slots to fill, images must not be
    // empty.
    const auto &image = images[i % images.size()];
    pairs_.push_back({static_cast<uint32_t>(image.size()), images_[i % images.size()].data()});
    pairs_.push_back({static_cast<uint32_t>(sizeof(MidiEnv)), &envs_[i]});
  }
  for (int p = 0; p < ports; ++p) {
    buffers_.emplace_back((bufferSize + 3) / 4, 0u);
    auto *b = reinterpret_cast<OutputBuffer *>(buffers_.back().data());
    // The header sits at the start of the storage, so bufferSize includes it and the room for
    // messages is smaller. The zero fill leaves used at 0.
    b->size = bufferSize;
    bufferRefs_.push_back({bufferSize, b});
  }
  // Filled last, because growing the vectors could move the entries it points to. The first count
  // is of entries, two per slot. system_ in turn holds the address of this object's table_.
  table_ = {static_cast<int32_t>(pairs_.size()), pairs_.data(),
            static_cast<int32_t>(bufferRefs_.size()), bufferRefs_.data()};
  system_ = {2, &table_};
}

bool Client::startBlock(size_t slot, uint32_t index) {
  auto s = static_cast<uint32_t>(slot);
  // The block is switched on only if selecting it returned 0.
  return midiSelect(&system_, s, index) == 0 && midiSwitch(&system_, s, 1) == 0;
}

uint32_t Client::drain(Consumer &c, int port) {
  OutputBuffer *b = buffer(port);
  uint32_t n = b->used;
  c.takeBytes(kelvoraOutputData(b), n);
  b->used = 0;
  return n;
}

// Relies on every message carrying its own status byte. Returns the number of messages, where
// drain returns bytes.
uint32_t Client::drainMessages(Consumer &c, int port) {
  OutputBuffer *b = buffer(port);
  const uint8_t *d = kelvoraOutputData(b);
  uint32_t n = b->used, i = 0, count = 0;
  while (i < n) {
    uint32_t status = d[i];
    if (status == 0xF0) {  // exclusive: 0xF0 and its body, to the closing 0xF7
      // For F0 01 02 F7 at i = 0, j stops at 3: the length is 4 and the next message starts at 4.
      uint32_t j = i + 1;
      while (j < n && d[j] != 0xF7) ++j;
      c.take(0xF0, j + 1 - i);
      i = j + 1;
    } else {
      uint32_t kind = status & 0xF0;
      // A note off is status and key only, without the velocity of a Standard MIDI File; counting
      // 3 would swallow the next status. 90 3C 64 packs to 0x643C90.
      uint32_t length = kind == 0x80 || kind == 0xC0 || kind == 0xD0 ? 2 : 3;
      uint32_t packed = status | (uint32_t{d[i + 1]} << 8);
      if (length == 3) packed |= uint32_t{d[i + 2]} << 16;
      c.take(packed, length);
      i += length;
    }
    ++count;
  }
  b->used = 0;
  return count;
}

std::vector<uint8_t> imageOf(const std::vector<uint8_t> &events, uint16_t division) {
  host::BlockSpec block;
  block.division = division;
  block.events = events;
  host::ImageOptions options;
  options.songChunk = false;
  return host::writeSequenceData({block}, {}, options).bytes;
}

// The note offs walk the same key sequence as the note ons, so each one ends a note of its own
// tick. With perTick 4 the first tick is 00 90 24 E4 2B E4 80 A4 80 2B: only the last byte has bit
// 7 clear, so a delta time comes next.
std::vector<uint8_t> denseEvents(uint32_t ticks, uint32_t perTick) {
  std::vector<uint8_t> s;
  for (uint32_t t = 0; t < ticks; ++t) {
    s.push_back(t == 0 ? 0 : 1);  // delta time
    auto ch = static_cast<uint8_t>(t & 15);
    uint32_t ons = (perTick + 1) / 2;
    for (uint32_t k = 0; k < perTick; ++k) {
      bool last = k + 1 == perTick;
      auto key = static_cast<uint8_t>(36 + (k * 7) % 48);
      uint8_t marker = last ? 0 : 0x80;
      if (k < ons) {
        if (k == 0) s.push_back(static_cast<uint8_t>(0x90 | ch));
        s.push_back(key);
        s.push_back(static_cast<uint8_t>(100 | marker));
      } else {
        // A note off carries the marker in its only data byte, which running
        // status cannot do (the byte would read as a status): each note off
        // has its status.
        s.push_back(static_cast<uint8_t>(0x80 | ch));
        s.push_back(static_cast<uint8_t>((36 + ((k - ons) * 7) % 48) | marker));
      }
    }
  }
  s.insert(s.end(), {0x01, 0xFF, 0x2F, 0x00});
  return s;
}

// Plays one note at a time, each step ticks long, and leaves out a last note that would not fit:
// 384 ticks at step 6 give 64 notes. step must be above 0, or the loop does not advance.
std::vector<uint8_t> tuneEvents(uint32_t ticks, uint32_t step) {
  std::vector<uint8_t> s;
  host::appendVarLen(s, 0);
  for (uint32_t t = 0, k = 0; t + step <= ticks; t += step, ++k) {
    auto ch = static_cast<uint8_t>(k & 3);
    auto key = static_cast<uint8_t>(48 + (k * 5) % 24);
    if (k % 4 == 0) s.insert(s.end(), {static_cast<uint8_t>(0xB0 | ch), 0x01, 0xC0});  // tied
    s.insert(s.end(), {static_cast<uint8_t>(0x90 | ch), key, 0x60});
    host::appendVarLen(s, step);
    s.insert(s.end(), {static_cast<uint8_t>(0x80 | ch), key});
    host::appendVarLen(s, 0);
  }
  // No delta time here: the 0 appended after the last note off, or before the loop if there were
  // no notes, already serves this event.
  s.insert(s.end(), {0xFF, 0x2F, 0x00});
  return s;
}

// Blocks keep their order, so a song's play command numbers them as in the vector. The image
// options stay at their defaults, while imageOf turns songChunk off.
std::vector<uint8_t> imageWithSong(const std::vector<std::vector<uint8_t>> &blocks,
                                   const std::vector<uint8_t> &song) {
  std::vector<host::BlockSpec> specs;
  for (const auto &events : blocks) {
    host::BlockSpec b;
    b.events = events;
    specs.push_back(b);
  }
  host::SongSpec spec;
  spec.commands = song;
  return host::writeSequenceData(specs, {spec}).bytes;
}

std::vector<uint8_t> endlessEvents() {
  std::vector<uint8_t> s = {
      0x00, 0xB0, 0x63, 0x00,  // loop start: controller 99 = 0 ...
      0x00, 0x06, 0x00,        // ... controller 6 = loop id 0
  };
  // Four notes of 12 ticks, each after a 12-tick gap, make a pass of 96 ticks; the loop end adds
  // none.
  for (int i = 0; i < 4; ++i) {
    s.insert(s.end(), {0x0C, 0x90, 0x3C, 0x64});  // note on
    s.insert(s.end(), {0x0C, 0x80, 0x3C});        // note off
  }
  s.insert(s.end(), {
                        0x00,
                        0xB0,
                        0x63,
                        0x01,  // loop end: controller 99 = 1,
                        0x00,
                        0x06,
                        0x00,  // loop id 0,
                        0x00,
                        0x26,
                        0x00,  // controller 38: count 0, endless
                        0x00,
                        0xFF,
                        0x2F,
                        0x00,
                    });
  return s;
}

}  // namespace kelvora::bench
