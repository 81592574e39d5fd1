// Writers of small MUS, XMI and RIFF MIDI files for the tests and the fuzz
// seeds: the reader under test never writes its own input.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kelvora::test {

inline void putLe(std::vector<uint8_t> &out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void putBe(std::vector<uint8_t> &out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void putVarLen(std::vector<uint8_t> &out, uint32_t v) {
  uint8_t tmp[5];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}

// A MUS score: events with a delay after each (in 140 Hz ticks).
class MusWriter {
 public:
  enum Type : uint8_t { Release = 0, Play = 1, Bend = 2, System = 3, Controller = 4, Measure = 5 };

  // One event of `type` on MUS channel `ch` with its data bytes, then `delay` ticks.
  MusWriter &event(Type type, uint8_t ch, std::initializer_list<uint8_t> data, uint32_t delay = 0) {
    score_.push_back(static_cast<uint8_t>((delay ? 0x80 : 0) | type << 4 | (ch & 0x0F)));
    score_.insert(score_.end(), data);
    if (delay) {
      std::vector<uint8_t> d;
      putVarLen(d, delay);
      score_.insert(score_.end(), d.begin(), d.end());
    }
    return *this;
  }
  // A note-on, with its volume unless volume < 0.
  MusWriter &play(uint8_t ch, uint8_t key, int volume, uint32_t delay = 0) {
    if (volume < 0) return event(Play, ch, {key}, delay);
    return event(Play, ch, {static_cast<uint8_t>(key | 0x80), static_cast<uint8_t>(volume)}, delay);
  }

  std::vector<uint8_t> file() const {
    std::vector<uint8_t> score = score_;
    score.push_back(0x60);  // score end
    std::vector<uint8_t> out{'M', 'U', 'S', 0x1a};
    const uint16_t instruments = 2;
    putLe(out, static_cast<uint32_t>(score.size()), 2);
    putLe(out, 16 + 2 * instruments, 2);
    putLe(out, 9, 2);  // primary channels
    putLe(out, 0, 2);  // secondary channels
    putLe(out, instruments, 2);
    putLe(out, 0, 2);
    putLe(out, 0, 2);    // instrument 0
    putLe(out, 135, 2);  // percussion 35
    out.insert(out.end(), score.begin(), score.end());
    return out;
  }

 private:
  std::vector<uint8_t> score_;
};

// One XMI sequence's EVNT body: delays in 120 Hz ticks, notes with lengths.
class XmiSequence {
 public:
  XmiSequence &wait(uint32_t ticks) {
    // Delay bytes add up; each stays below 0x80, the last below 0x7f.
    while (ticks > 126) {
      body_.push_back(126);
      ticks -= 126;
    }
    if (ticks) body_.push_back(static_cast<uint8_t>(ticks));
    return *this;
  }
  XmiSequence &note(uint8_t ch, uint8_t key, uint8_t velocity, uint32_t length) {
    body_.insert(body_.end(), {static_cast<uint8_t>(0x90 | ch), key, velocity});
    putVarLen(body_, length);
    return *this;
  }
  XmiSequence &event(uint8_t status, std::initializer_list<uint8_t> data) {
    body_.push_back(status);
    body_.insert(body_.end(), data);
    return *this;
  }
  XmiSequence &meta(uint8_t type, std::initializer_list<uint8_t> data) {
    body_.insert(body_.end(), {0xFF, type});
    putVarLen(body_, static_cast<uint32_t>(data.size()));
    body_.insert(body_.end(), data);
    return *this;
  }
  XmiSequence &sysex(std::initializer_list<uint8_t> data) {
    body_.push_back(0xF0);
    putVarLen(body_, static_cast<uint32_t>(data.size()));
    body_.insert(body_.end(), data);
    return *this;
  }
  std::vector<uint8_t> events() const {
    std::vector<uint8_t> b = body_;
    b.insert(b.end(), {0xFF, 0x2F, 0x00});
    return b;
  }

 private:
  std::vector<uint8_t> body_;
};

inline void putChunk(std::vector<uint8_t> &out, const char *id, const std::vector<uint8_t> &body) {
  out.insert(out.end(), id, id + 4);
  putBe(out, static_cast<uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() & 1) out.push_back(0);
}

// FORM XDIR (INFO: the count) and CAT XMID with one FORM XMID per sequence.
inline std::vector<uint8_t> xmiFile(const std::vector<XmiSequence> &sequences) {
  std::vector<uint8_t> info;
  putLe(info, static_cast<uint32_t>(sequences.size()), 2);
  std::vector<uint8_t> xdir{'X', 'D', 'I', 'R'};
  putChunk(xdir, "INFO", info);
  std::vector<uint8_t> cat{'X', 'M', 'I', 'D'};
  for (const XmiSequence &s : sequences) {
    std::vector<uint8_t> form{'X', 'M', 'I', 'D'};
    putChunk(form, "TIMB", {2, 0, 0, 0, 1, 0});  // a timbre list, which carries no events
    putChunk(form, "EVNT", s.events());
    putChunk(cat, "FORM", form);
  }
  std::vector<uint8_t> out;
  putChunk(out, "FORM", xdir);
  putChunk(out, "CAT ", cat);
  return out;
}

// RIFF RMID around a Standard MIDI File, with an INFO list before the data.
inline std::vector<uint8_t> rmiFile(const std::vector<uint8_t> &smf) {
  std::vector<uint8_t> body{'R', 'M', 'I', 'D'};
  auto riffChunk = [&](const char *id, const std::vector<uint8_t> &b) {
    body.insert(body.end(), id, id + 4);
    putLe(body, static_cast<uint32_t>(b.size()), 4);
    body.insert(body.end(), b.begin(), b.end());
    if (b.size() & 1) body.push_back(0);
  };
  riffChunk("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 0, 0});
  riffChunk("data", smf);
  std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
  putLe(out, static_cast<uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The fixtures the reader tests, the oracle test and the fuzz seeds share.

// A MUS score with every event type but system events and end of measure
// (WildMidi 0.4.3's conversion reads a system event as two bytes and
// refuses end of measure; the reader's own tests cover both), every
// controller (with values up to 127: WildMidi writes larger ones as they are), percussion, a
// channel above 9, volumes carried from one note to the next, long delays.
inline std::vector<uint8_t> musEveryEvent() {
  MusWriter m;
  using M = MusWriter;
  m.event(M::Controller, 0, {0, 19})     // program change
      .event(M::Controller, 0, {1, 0})   // bank select
      .event(M::Controller, 0, {2, 30})  // modulation
      .event(M::Controller, 0, {3, 100})
      .event(M::Controller, 1, {4, 100})
      .event(M::Controller, 1, {5, 110})
      .event(M::Controller, 1, {6, 40})
      .event(M::Controller, 1, {7, 20})
      .event(M::Controller, 0, {9, 0})
      .play(0, 60, 90, 10)
      .play(1, 64, -1)  // channel 1's first note, with no volume
      .play(15, 36, 120, 35)
      .event(M::Bend, 0, {160}, 5)
      .event(M::Release, 0, {60})
      .play(0, 62, -1, 140)  // channel 0's last volume
      .event(M::Controller, 0, {8, 127})
      .event(M::Controller, 12, {2, 40})  // MUS channel 12: the next MIDI channel free
      .play(12, 70, 70, 1)
      .event(M::Controller, 12, {3, 90}, 3)
      .event(M::Release, 1, {64})
      .event(M::Release, 15, {36})
      .play(15, 38, 100, 300)
      .event(M::Release, 15, {38}, 2)
      .play(3, 48, 127, 20000)  // a delay of three bytes
      .event(M::Release, 3, {48}, 1);
  return m.file();
}

// Three XMI sequences: every event kind, notes overlapping and retriggered,
// percussion, long delays, a FOR/NEXT loop. Each starts with the same tempo
// event, as files converted from MIDI do: WildMidi's conversion times a
// sequence with no tempo event at 40 Hz, and every sequence by the first
// one's tempo, where the format plays at 120 Hz throughout.
inline std::vector<uint8_t> xmiEverySequence() {
  XmiSequence a, b, c;
  a.meta(0x51, {0x07, 0xA1, 0x20})
      .event(0xC0, {5})
      .event(0xB0, {7, 100})
      .note(0, 60, 100, 60)
      .note(0, 64, 90, 200)
      .wait(30)
      .note(9, 36, 110, 10)
      .wait(30)
      .note(0, 60, 80, 30)  // the first 60 ends here, the second begins
      .event(0xE0, {0, 70})
      .event(0xD0, {50})
      .event(0xA0, {64, 20})
      .sysex({0x41, 0x10, 0x42, 0x12, 0xF7})
      .event(0xB0, {116, 2})  // FOR: twice
      .wait(200)
      .note(1, 67, 70, 100)
      .wait(140)
      .event(0xB0, {117, 127})  // NEXT
      .note(9, 42, 60, 1)
      .wait(2);
  b.meta(0x51, {0x07, 0xA1, 0x20})
      .event(0xC2, {40})
      .note(2, 50, 70, 10)
      .wait(10)
      .note(2, 52, 71, 500)
      .wait(300)
      .note(9, 38, 99, 5);
  c.meta(0x51, {0x07, 0xA1, 0x20}).wait(5).note(3, 72, 127, 1).meta(0x01, {'x'});
  return xmiFile({a, b, c});
}

}  // namespace kelvora::test
