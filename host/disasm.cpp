/*
 * Turns the stored bytes of a block or a song into a list of events or commands, and those into
 * text. All bytes come through one bounds-checked reader; running off the end is reported as an
 * error in the result, which keeps what was decoded before it. A block's events are collected
 * first, and a second pass over the finished list finds the loop points and writes the warnings,
 * since these depend on event order and index. The text functions decode first, then print one
 * line for each event or command.
 */
#include "host/disasm.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace kelvora::host {

namespace {

// Text past 255 characters is cut off, so pieces of unbounded length are joined with + by the
// callers. The arguments pass through C varargs: a std::string has to go in as c_str(), and a
// size_t needs %zu.
std::string format(const char *fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Thrown by StreamReader and caught within decodeBlock and decodeSong; the offset counts from the
// image start.
struct OutOfData {
  uint32_t offset;
};

// Reads the stream as the interpreter does, but never beyond the image.
class StreamReader {
 public:
  // Keeps a reference, so the image must outlive the reader. The start position is not checked
  // here: the first byte() throws if it lies outside.
  StreamReader(const std::vector<uint8_t> &image, uint32_t pos) : img_(image), pos_(pos) {}
  uint8_t byte() {
    if (pos_ >= img_.size()) throw OutOfData{pos_};
    return img_[pos_++];
  }
  // Seven bits per byte, highest first, with bit 7 set on all but the last: 0x81 0x48 gives 1 << 7
  // | 0x48 = 200.
  uint32_t varLen() {
    uint32_t v = 0;
    uint8_t c;
    do {
      c = byte();
      v = v << 7 | (c & 0x7F);
    } while (c & 0x80);
    return v;
  }
  std::vector<uint8_t> take(uint32_t n) {
    // Comparing n with what is left, not pos_ + n with the size, keeps a huge length from wrapping
    // round. It relies on pos_ being within the image, which holds once a byte has been read.
    if (n > img_.size() - pos_) throw OutOfData{static_cast<uint32_t>(img_.size())};
    std::vector<uint8_t> out(img_.begin() + pos_, img_.begin() + pos_ + n);
    pos_ += n;
    return out;
  }
  uint32_t pos() const { return pos_; }
  void back() { --pos_; }

 private:
  const std::vector<uint8_t> &img_;
  uint32_t pos_;
};

const char *kindName(uint8_t status) {
  switch (status & 0xF0) {
    case 0x80:
      return "note-off";
    case 0x90:
      return "note-on";
    case 0xA0:
      return "key-pressure";
    case 0xB0:
      return "control";
    case 0xC0:
      return "program";
    case 0xD0:
      return "channel-pressure";
    default:
      return "pitch-bend";
  }
}

// Loop markers as the player reads them (its selection state, no jumps),
// then the checks for loops that would sound wrong.
void findLoops(DecodedBlock &d) {
  // 255 means nothing selected; masked data bytes reach only 127, so it cannot clash with a real
  // value.
  uint8_t select = 255, id = 255;
  for (size_t i = 0; i < d.events.size(); ++i) {
    const StreamEvent &e = d.events[i];
    // A marker bit in the first data byte makes it at least 128, so such a controller is passed
    // over here. A marker in the second byte does no harm, as data2 is already masked.
    if (e.type != StreamEvent::Channel || e.compressed || (e.status & 0xF0) != 0xB0 ||
        e.rawData1 >= 100)
      continue;
    // Controller 99 = 0, then 6 = 5, starts loop 5; 99 = 1, 6 = 5, 38 = 0 ends it, endless. Each
    // new select clears the id, so an end needs its own controller 6 first.
    if (e.data1 == 99) {
      select = e.data2;
      id = 255;
    } else if (e.data1 == 6) {
      id = e.data2;
      if (select == 0) d.loops.push_back({true, id, 0, e.tick, i});
    } else if (e.data1 == 38 && select == 1 && id != 255) {
      d.loops.push_back({false, id, e.data2, e.tick, i});
    }
  }

  // These point into d.loops, which must not grow from here on. A start stays recorded after its
  // end, so a second end with the same id is checked against the same start, until a newer one
  // replaces it.
  std::map<uint8_t, const LoopPoint *> lastStart;
  std::map<uint8_t, bool> closed;
  // Notes sounding at each event: (channel << 7 | key) -> tick it began.
  std::map<int, uint32_t> sounding;
  // Loop points were added in event order, so one index moving forward matches them to events.
  size_t next = 0;
  for (size_t i = 0; i < d.events.size(); ++i) {
    const StreamEvent &e = d.events[i];
    if (e.type == StreamEvent::Channel && e.length != 0) {
      uint8_t kind = e.status & 0xF0;
      // Channel 3, key 60 becomes 3 << 7 | 60 = 444, which the hanging-note report splits again.
      int key = (e.status & 0x0F) << 7 | e.data1;
      if (kind == 0x90 && e.data2 != 0)
        sounding[key] = e.tick;
      else if (kind == 0x80 || kind == 0x90)
        sounding.erase(key);
    }
    for (; next < d.loops.size() && d.loops[next].event == i; ++next) {
      const LoopPoint &p = d.loops[next];
      if (p.start) {
        lastStart[p.id] = &p;
        closed[p.id] = false;
        continue;
      }
      auto s = lastStart.find(p.id);
      if (s == lastStart.end()) {
        d.warnings.push_back(
            format("loop end of id %u at tick %u has no loop start", p.id, p.tick));
        continue;
      }
      closed[p.id] = true;
      const LoopPoint &start = *s->second;
      if (start.tick == p.tick && p.count == 0)
        d.warnings.push_back(
            format("endless loop %u at tick %u has no length: play would never get past it", p.id,
                   p.tick));
      // The marker decides whether a delta time follows, so the bytes after the start read the
      // same from both places only if the two events agree.
      if (d.events[start.event].marker != e.marker)
        d.warnings.push_back(
            format("loop %u: its start and end differ in the zero-delta marker, so the "
                   "stream is misread after the jump at tick %u",
                   p.id, p.tick));
      for (const auto &[k, on] : sounding) {
        // The size taken before the push is the index the next warning will get, so this entry
        // must be added first.
        d.hanging.push_back({static_cast<uint8_t>(k >> 7), static_cast<uint8_t>(k & 0x7F), on, p.id,
                             p.tick, d.warnings.size()});
        d.warnings.push_back(
            format("note %u on channel %u (from tick %u) still sounds when loop %u "
                   "jumps back at tick %u: it would hang or be cut",
                   k & 0x7F, k >> 7, on, p.id, p.tick));
      }
    }
  }
  // A later start reopens its id, so start, end, start is reported with the tick of the last
  // start.
  for (const auto &[lid, wasClosed] : closed)
    if (!wasClosed)
      d.warnings.push_back(
          format("loop start of id %u at tick %u is never closed", lid, lastStart[lid]->tick));
  if (lastStart.size() > 8)
    d.warnings.push_back(
        format("%zu loop ids: the player keeps 8, the others are not recorded", lastStart.size()));
}

}  // namespace

DecodedBlock decodeBlock(const std::vector<uint8_t> &image, const BlockInfo &block) {
  DecodedBlock d;
  if (!block.error.empty()) {
    d.error = block.error;
    return d;
  }
  const auto &table = block.comprTable;
  StreamReader r(image, block.streamOffset);
  // 500000 microseconds per quarter note is 120 bpm, in force until the first tempo event.
  uint32_t tick = 0, usec = 500000, lastTempoTick = 0;
  uint8_t running = 0;
  bool noDelta = false;
  try {
    tick = r.varLen();
    while (true) {
      StreamEvent e;
      e.offset = r.pos();
      uint8_t b = r.byte();
      uint8_t status, data1;
      if (b & 0x80) {
        status = b;
        data1 = r.byte();
      } else {
        if (running == 0) {
          d.error = format("running status needed but none yet at offset 0x%x", e.offset);
          break;
        }
        status = running;
        data1 = b;
      }
      e.tick = tick;
      if (status >= 0xF0) {
        noDelta = false;
        e.status = status;
        if (status == 0xF0) {
          e.type = StreamEvent::Exclusive;
          e.body = r.take(r.varLen());
        } else if (status == 0xF7) {
          e.type = StreamEvent::Escape;
          r.back();
          e.body = r.take(r.varLen());
        } else if (status == 0xFF) {
          e.type = StreamEvent::Meta;
          e.metaType = data1;
          e.body = r.take(r.varLen());
        } else {
          d.error = format("unknown status %02x at offset 0x%x", status, e.offset);
          break;
        }
      } else {
        // The stored status is kept, not the one from the table, so compressed events can follow
        // each other without repeating their 0xAn byte.
        running = status;
        e.rawData1 = data1;
        uint8_t data2 = 0, kind = status & 0xF0;
        e.status = status;
        e.length = 3;
        if (kind == 0x80 || kind == 0xC0 || kind == 0xD0) {
          e.length = 2;
        } else if (kind == 0xA0 && !table.empty()) {
          // Without a table, 0xAn is ordinary key pressure with two data bytes.
          e.compressed = true;
          // 0xA3 0x25 names entry 0x20 | 3 = 35, with velocity 5 * 8 + 7 = 47.
          e.tableIndex = static_cast<uint8_t>((data1 & 0xF0) | (status & 0x0F));
          if (e.tableIndex < table.size()) {
            e.status = table[e.tableIndex].first;
            data1 = table[e.tableIndex].second;
            e.data2 = static_cast<uint8_t>((e.rawData1 & 0x0F) * 8 + 7);
          } else {
            e.length = 0;
          }
        } else {
          data2 = r.byte();
          e.data2 = data2 & 0x7F;
        }
        e.data1 = data1 & 0x7F;
        // For a compressed event data1 now holds the table's key, so the marker has to come from
        // the stored byte.
        e.marker = ((e.compressed ? e.rawData1 : data1) | data2) & 0x80;
        noDelta = e.marker;
      }
      bool end = e.type == StreamEvent::Meta && e.metaType == 0x2F;
      if (e.type == StreamEvent::Meta && e.metaType == 0x51 && e.body.size() == 3) {
        // The ticks since the last change are timed at the old tempo before usec is replaced: 960
        // ticks at division 96 and 500000 add 5 seconds.
        d.seconds += (tick - lastTempoTick) * static_cast<double>(usec) / block.division / 1e6;
        lastTempoTick = tick;
        usec = static_cast<uint32_t>(e.body[0] << 16 | e.body[1] << 8 | e.body[2]);
      }
      // Worked out before the push, as the move empties e.
      bool badTempo = e.type == StreamEvent::Meta && e.metaType == 0x51 && e.body.size() != 3;
      d.events.push_back(std::move(e));
      if (end) {
        d.ended = true;
        break;
      }
      if (badTempo) {
        d.error = format("tempo event of length %zu at tick %u stops the player",
                         d.events.back().body.size(), tick);
        break;
      }
      if (noDelta)
        noDelta = false;
      else
        tick += r.varLen();
    }
  } catch (const OutOfData &o) {
    // The event being read is lost, and tick stays at the last complete delta time.
    d.error = format("stream runs past the end of the data (offset 0x%x)", o.offset);
  }
  d.endTick = tick;
  if (block.division != 0)
    d.seconds += (tick - lastTempoTick) * static_cast<double>(usec) / block.division / 1e6;
  // Also runs after an error, on the events read so far.
  findLoops(d);
  return d;
}

// Reads straight through: a repeat's target is recorded, not followed. Only 0x7F with value 0x7F
// counts as the end; silence and halt read on.
DecodedSong decodeSong(const std::vector<uint8_t> &image, uint32_t songStart) {
  DecodedSong s;
  StreamReader r(image, songStart);
  try {
    while (true) {
      SongCommand c;
      c.offset = r.pos() - songStart;
      uint8_t marker = r.byte();
      if (marker != 0xA0) {
        c.error = format("unknown status %02x", marker);
        s.commands.push_back(c);
        break;
      }
      c.op = r.byte();
      c.value = r.byte();
      bool known = c.op <= 0x08 || c.op == 0x11 || (c.op >= 0x21 && c.op <= 0x23) || c.op == 0x7F;
      if (!known)
        c.error = format("unknown operation %02x", c.op);
      else if (c.op == 0x7F && c.value != 0 && c.value != 1 && c.value != 0x7F)
        c.error = format("unknown control %02x", c.value);
      else if (c.op == 0x11) {
        uint8_t rec = r.byte();
        if (rec != 0xA1) c.error = format("repeat record expected, found %02x", rec);
        c.hasTarget = c.error.empty();
        if (c.hasTarget) {
          // The high byte gets its own statement because the operands of | have no fixed order:
          // 0x01 0x20 gives 0x0120.
          uint8_t hi = r.byte();
          c.target = static_cast<uint16_t>(hi << 8 | r.byte());
        }
      }
      s.commands.push_back(c);
      if (!c.error.empty()) break;
      if (c.op == 0x7F && c.value == 0x7F) {
        s.ended = true;
        break;
      }
    }
  } catch (const OutOfData &o) {
    // Takes the place of the half-read command, at the offset where the data ran out.
    SongCommand c;
    c.offset = o.offset - songStart;
    c.error = "song runs past the end of the data with no end command";
    s.commands.push_back(c);
  }
  return s;
}

std::string describeEvent(const StreamEvent &e) {
  switch (e.type) {
    case StreamEvent::Exclusive: {
      std::string s = "sysex f0";
      for (uint8_t b : e.body) s += format(" %02x", b);
      return s;
    }
    case StreamEvent::Escape:
      return format("escape %zu bytes (skipped)", e.body.size());
    case StreamEvent::Meta: {
      if (e.metaType == 0x2F) return "end-of-track";
      if (e.metaType == 0x51 && e.body.size() == 3) {
        uint32_t usec = static_cast<uint32_t>(e.body[0] << 16 | e.body[1] << 8 | e.body[2]);
        // Whole-number division rounds down: 500000 gives 120, 700000 gives 85. Zero is handled
        // apart, since it cannot divide.
        return usec == 0 ? "tempo 0" : format("tempo %u (%u bpm)", usec, 60000000u / usec);
      }
      std::string s = format("meta %02x", e.metaType);
      for (uint8_t b : e.body) s += format(" %02x", b);
      return s;
    }
    case StreamEvent::Channel:
      break;
  }
  if (e.length == 0)
    return format("compressed, table entry %u not valid: nothing sent", e.tableIndex);
  std::string s = format("ch %u %s %u", e.status & 0x0F, kindName(e.status), e.data1);
  if (e.length == 3) s += format(" %u", e.data2);
  if (e.compressed) s += format("  ; table %u", e.tableIndex);
  return s;
}

std::string describeCommand(const SongCommand &c) {
  // Tested first, or an unknown operation would fall to the default below and print as a control.
  if (!c.error.empty()) return "error: " + c.error;
  switch (c.op) {
    case 0x00:
      return format("play %u", c.value);
    case 0x01:
      return format("volume %u", c.value);
    case 0x02:
      return format("volume +%u", c.value);
    case 0x03:
      return format("volume -%u", c.value);
    case 0x04:
      return format("pan %u", c.value);
    case 0x05:
      return format("pan +%u", c.value);
    case 0x06:
      return format("pan -%u", c.value);
    case 0x07:
      return format("fade-length %u", c.value);
    case 0x08:
      return format("fade %u", c.value);
    case 0x11:
      return format("repeat %u to %04x", c.value, c.target);
    case 0x21:
      return format("tempo %u", c.value);
    case 0x22:
      return format("tempo +%u", c.value);
    case 0x23:
      return format("tempo -%u", c.value);
    default:
      return c.value == 0x00 ? "silence" : c.value == 0x01 ? "halt" : "end";
  }
}

std::string disasmBlock(const std::vector<uint8_t> &image, const BlockInfo &block) {
  DecodedBlock d = decodeBlock(image, block);
  std::string out = format("block %u: division %u, %zu events, %u ticks\n", block.index,
                           block.division, d.events.size(), d.endTick);
  size_t next = 0;
  for (size_t i = 0; i < d.events.size(); ++i) {
    // The event text is appended rather than formatted, so a long exclusive message is not cut at
    // the buffer size.
    std::string line = format("%10u  ", d.events[i].tick) + describeEvent(d.events[i]);
    for (; next < d.loops.size() && d.loops[next].event == i; ++next) {
      const LoopPoint &p = d.loops[next];
      line += p.start ? format("  ; loop %u start", p.id)
                      : format("  ; loop %u end, %s", p.id,
                               p.count == 0 ? "endless" : format("%u repeats", p.count).c_str());
    }
    out += line + "\n";
  }
  // Comes after the events that were decoded; the warnings are not printed here.
  if (!d.error.empty()) out += "error: " + d.error + "\n";
  return out;
}

// Offsets print as four hex digits from the song's start, the same form as a repeat's target, so
// the target can be looked up in the left column.
std::string disasmSong(const std::vector<uint8_t> &image, const SongInfo &song) {
  std::string out = format("song %u\n", song.index);
  if (!song.present) return out + "  absent\n";
  DecodedSong s = decodeSong(image, song.offset);
  for (const SongCommand &c : s.commands)
    out += format("  %04x  ", c.offset) + describeCommand(c) + "\n";
  return out;
}

}  // namespace kelvora::host
