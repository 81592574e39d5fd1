#include "host/formats/disasm.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "frame/format.h"
#include "host/io/text.h"

namespace kelvora::host {

namespace {

[[gnu::format(printf, 1, 2)]] std::string format(const char *fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

struct OutOfData {
  uint32_t offset;
};

// Reads the stream as the interpreter does, but never beyond the image.
class StreamReader {
 public:
  StreamReader(const std::vector<uint8_t> &image, uint32_t pos) : img_(image), pos_(pos) {}
  uint8_t byte() {
    if (pos_ >= img_.size()) throw OutOfData{pos_};
    return img_[pos_++];
  }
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

// A block's warnings beyond this many are counted, not listed: a few
// kilobytes of short loops over held notes would otherwise give millions of
// lines.
constexpr size_t kMaxBlockWarnings = 16;
// Notes named in the warning of one loop end; the rest are counted.
constexpr size_t kNamedNotes = 3;

// One line for the notes still sounding when a loop end jumps back, keyed
// (channel << 7 | key), with the tick each began.
std::string soundingAtJump(const std::map<int, uint32_t> &sounding, const LoopPoint &end) {
  auto name = [](int k, uint32_t on) {
    return format("note %u on channel %u (from tick %u)", k & 0x7F, k >> 7, on);
  };
  if (sounding.size() == 1)
    return name(sounding.begin()->first, sounding.begin()->second) +
           format(" still sounds when loop %u jumps back at tick %u: it would hang or be cut",
                  end.id, end.tick);
  std::string line = format(
      "%zu notes still sound when loop %u jumps back at tick %u: they would "
      "hang or be cut: ",
      sounding.size(), end.id, end.tick);
  size_t named = 0;
  for (const auto &[k, on] : sounding) {
    if (named == kNamedNotes) break;
    line += (named++ == 0 ? "" : ", ") + name(k, on);
  }
  if (sounding.size() > named) line += format(", and %zu more", sounding.size() - named);
  return line;
}

// Keeps the first kMaxBlockWarnings and counts the rest, so that a block
// with a great many never holds them all.
void warn(DecodedBlock &d, std::string line) {
  if (d.warnings.size() < kMaxBlockWarnings)
    d.warnings.push_back(std::move(line));
  else
    ++d.unlistedWarnings;
}

// The loop points and what would sound wrong about them, found in one pass
// over the events as they are read, so that a block need not be held to be
// checked: notes left sounding at a jump, ends without starts, starts never
// closed, more ids than the player keeps.
class LoopLint {
 public:
  explicit LoopLint(DecodedBlock &d) : d_(d) {}

  void event(const StreamEvent &e, size_t index) {
    if (e.type != StreamEvent::Channel || e.length == 0) return;
    uint8_t kind = e.status & 0xF0;
    int key = (e.status & 0x0F) << 7 | e.data1;
    if (kind == 0x90 && e.data2 != 0)
      sounding_[key] = e.tick;
    else if (kind == 0x80 || kind == 0x90)
      sounding_.erase(key);
    else if (kind == 0xB0 && !e.compressed && e.rawData1 < 100)
      control(e, index);
  }

  void finish() {
    for (const auto &[id, start] : open_)
      warn(d_, format("loop start of id %u at tick %u is never closed", id, start.point.tick));
    if (ids_.size() > 8)
      warn(d_,
           format("%zu loop ids: the player keeps 8, the others are not recorded", ids_.size()));
  }

 private:
  struct Start {
    LoopPoint point;
    bool marker;
  };

  // The loop controllers as the player reads them: its selection state
  // (controller 99), the id (6) and the count (38); no jumps.
  void control(const StreamEvent &e, size_t index) {
    if (e.data1 == 99) {
      select_ = e.data2;
      id_ = 255;
    } else if (e.data1 == 6) {
      id_ = e.data2;
      if (select_ != 0) return;
      LoopPoint p{true, id_, 0, e.tick, index};
      d_.loops.push_back(p);
      open_[id_] = {p, e.marker};
      ids_.insert(id_);
    } else if (e.data1 == 38 && select_ == 1 && id_ != 255) {
      LoopPoint p{false, id_, e.data2, e.tick, index};
      d_.loops.push_back(p);
      end(p, e.marker);
    }
  }

  void end(const LoopPoint &p, bool marker) {
    auto s = open_.find(p.id);
    auto last = lastStart_.find(p.id);
    if (s == open_.end() && last == lastStart_.end()) {
      warn(d_, format("loop end of id %u at tick %u has no loop start", p.id, p.tick));
      return;
    }
    // A later end of the same id jumps back to the same start again.
    const Start start = s != open_.end() ? s->second : last->second;
    if (s != open_.end()) {
      lastStart_[p.id] = s->second;
      open_.erase(s);
    }
    if (start.point.tick == p.tick && p.count == 0)
      warn(d_, format("endless loop %u at tick %u has no length: play would never get past it",
                      p.id, p.tick));
    if (start.marker != marker)
      warn(d_, format("loop %u: its start and end differ in the zero-delta marker, so the "
                      "stream is misread after the jump at tick %u",
                      p.id, p.tick));
    if (!sounding_.empty()) hanging(p);
  }

  // One line for the notes sounding at the jump, and each of them in a form
  // a picture can place, pointing at that line; none when it goes unlisted.
  void hanging(const LoopPoint &p) {
    size_t line = d_.warnings.size();
    warn(d_, soundingAtJump(sounding_, p));
    if (d_.warnings.size() == line) return;
    for (const auto &[k, on] : sounding_)
      d_.hanging.push_back(
          {static_cast<uint8_t>(k >> 7), static_cast<uint8_t>(k & 0x7F), on, p.id, p.tick, line});
  }

  DecodedBlock &d_;
  uint8_t select_ = 255, id_ = 255;
  std::map<uint8_t, Start> open_;       // starts not yet closed, by id
  std::map<uint8_t, Start> lastStart_;  // the closed start of each id
  std::set<uint8_t> ids_;
  std::map<int, uint32_t> sounding_;  // (channel << 7 | key) -> the tick it began
};

}  // namespace

namespace {

// The stream's next event after its delta time: status (or running status)
// and data. Empty on success, else why the stream cannot be read on.
std::string readEvent(StreamReader &r, uint8_t &running, const BlockInfo &block, StreamEvent &e) {
  e.offset = r.pos();
  uint8_t b = r.byte();
  uint8_t status, data1;
  if (b & 0x80) {
    status = b;
    data1 = r.byte();
  } else {
    if (running == 0) return format("running status needed but none yet at offset 0x%x", e.offset);
    status = running;
    data1 = b;
  }
  e.status = status;
  if (status >= 0xF0) {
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
      return format("unknown status %02x at offset 0x%x", status, e.offset);
    }
    return {};
  }
  running = status;
  e.rawData1 = data1;
  uint8_t data2 = 0, kind = status & 0xF0;
  const auto &table = block.comprTable;
  e.length = 3;
  if (kind == 0x80 || kind == 0xC0 || kind == 0xD0) {
    e.length = 2;
  } else if (kind == kv::comprStatus && !table.empty()) {
    e.compressed = true;
    e.tableIndex = static_cast<uint8_t>(kv::comprEntryIndex(data1, status & 0x0Fu));
    if (e.tableIndex < table.size()) {
      e.status = table[e.tableIndex].first;
      data1 = table[e.tableIndex].second;
      e.data2 = static_cast<uint8_t>(kv::comprVelocity(e.rawData1));
    } else {
      e.length = 0;
    }
  } else {
    data2 = r.byte();
    e.data2 = data2 & 0x7F;
  }
  e.data1 = data1 & 0x7F;
  e.marker = ((e.compressed ? e.rawData1 : data1) | data2) & 0x80;
  return {};
}

// The block's length at its tempo map, and the tempos the player cannot
// keep. The player's tick period is ((tempo << 7) / division) << 8 in 32
// bits (x 128 us at the normal tempo scale): a tick of 2^24 / 128 us or more
// wraps round and plays far too fast, and a period of 0 (division or tempo
// 0) is a clock that stands still. Only stretches that take ticks count: a
// tempo 0 right before the end of track stops nothing.
class Timing {
 public:
  Timing(DecodedBlock &d, uint16_t division) : d_(d), division_(division) {}
  void tempo(uint32_t tick, uint32_t usec) {
    advance(tick);
    usec_ = usec;
  }
  void end(uint32_t tick) {
    advance(tick);
    if (!d_.untimed.empty()) d_.seconds = 0;
  }

 private:
  static constexpr uint32_t kLongestTickUsec = (1u << 24) / 128 - 1;

  void advance(uint32_t tick) {
    if (tick == from_) return;
    if (division_ == 0) {
      stall("division 0", ": the player's clock stands still, nothing after tick 0 plays");
    } else if (usec_ == 0) {
      stall(format("tempo 0 at tick %u", from_),
            ": the player's clock stands still there, nothing later plays");
    } else {
      // A tick the player's count cannot hold wraps round (it plays at the
      // wrapped period, or not at all at 0): the length is what plays.
      const uint32_t ticks128 = (usec_ << 7) / division_;
      const uint32_t period = ticks128 << 8 >> 8;
      d_.seconds += (tick - from_) *
                    (ticks128 == period ? static_cast<double>(usec_) / division_ : period / 128.0) /
                    1e6;
      if (period == 0)
        stall(format("tempo %u us a quarter at division %u from tick %u", usec_, division_, from_),
              ": the player's tick period wraps round to 0, its clock stands still there");
      else if (usec_ / division_ > kLongestTickUsec)
        warn(
            d_,
            format(
                "tempo %u us a quarter at division %u from tick %u: a tick of %u us is longer than "
                "the player can count (%u us), so it plays at the wrong speed",
                usec_, division_, from_, usec_ / division_, kLongestTickUsec));
    }
    from_ = tick;
  }
  void stall(const std::string &what, const char *why) {
    if (!d_.untimed.empty()) return;
    d_.untimed = what;
    warn(d_, what + why);
  }

  DecodedBlock &d_;
  uint16_t division_;
  uint32_t usec_ = 500000, from_ = 0;
};

}  // namespace

DecodedBlock decodeBlock(const std::vector<uint8_t> &image, const BlockInfo &block, bool keepEvents,
                         const EventVisitor &visit) {
  DecodedBlock d;
  if (!block.error.empty()) {
    d.error = block.error;
    return d;
  }
  StreamReader r(image, block.streamOffset);
  Timing timing(d, block.division);
  LoopLint lint(d);
  uint32_t tick = 0;
  uint8_t running = 0;
  try {
    tick = r.varLen();
    while (true) {
      StreamEvent e;
      e.tick = tick;
      d.error = readEvent(r, running, block, e);
      if (!d.error.empty()) break;
      bool end = e.type == StreamEvent::Meta && e.metaType == 0x2F;
      bool tempo = e.type == StreamEvent::Meta && e.metaType == 0x51;
      if (tempo && e.body.size() == 3)
        timing.tempo(tick, static_cast<uint32_t>(e.body[0] << 16 | e.body[1] << 8 | e.body[2]));
      lint.event(e, d.eventCount++);
      if (visit) visit(e, d);
      bool noDelta = e.marker;
      size_t tempoLength = e.body.size();
      if (keepEvents) d.events.push_back(std::move(e));
      if (end) {
        d.ended = true;
        break;
      }
      if (tempo && tempoLength != 3) {
        d.error =
            format("tempo event of length %zu at tick %u stops the player", tempoLength, tick);
        break;
      }
      if (!noDelta) tick += r.varLen();
    }
  } catch (const OutOfData &o) {
    d.error = format("stream runs past the end of the data (offset 0x%x)", o.offset);
  }
  d.endTick = tick;
  timing.end(tick);
  lint.finish();
  if (d.unlistedWarnings != 0) d.warnings.push_back(format("... and %zu more", d.unlistedWarnings));
  return d;
}

DecodedSong decodeSong(const std::vector<uint8_t> &image, uint32_t songStart) {
  DecodedSong s;
  StreamReader r(image, songStart);
  try {
    while (true) {
      SongCommand c;
      c.offset = r.pos() - songStart;
      uint8_t marker = r.byte();
      if (marker != kv::commandMark) {
        c.error = format("unknown status %02x", marker);
        s.commands.push_back(c);
        break;
      }
      c.op = r.byte();
      c.value = r.byte();
      if (!kv::knownOperation(c.op))
        c.error = format("unknown operation %02x", c.op);
      else if (kv::findSongOp(c.op, c.value) == nullptr)
        c.error = format("unknown control %02x", c.value);
      else if (c.op == kv::repeat) {
        uint8_t rec = r.byte();
        if (rec != kv::repeatRecordMark)
          c.error = format("repeat record expected, found %02x", rec);
        c.hasTarget = c.error.empty();
        if (c.hasTarget) {
          uint8_t hi = r.byte();
          c.target = static_cast<uint16_t>(hi << 8 | r.byte());
        }
      }
      s.commands.push_back(c);
      if (!c.error.empty()) break;
      if (c.op == kv::control && c.value == kv::songEnd) {
        s.ended = true;
        break;
      }
    }
  } catch (const OutOfData &o) {
    SongCommand c;
    c.offset = o.offset - songStart;
    c.error = "song runs past the end of the data with no end command";
    s.commands.push_back(c);
  }
  return s;
}

namespace {

// The meta events a reader meets most, in words; empty for the others,
// which are listed as their bytes.
std::string metaInWords(uint8_t type, const std::vector<uint8_t> &b) {
  static const char *const texts[] = {"text",  "copyright", "track name", "instrument",
                                      "lyric", "marker",    "cue point"};
  if (type >= 0x01 && type <= 0x07) {
    std::string text(b.begin(), b.end());
    return std::string(texts[type - 1]) + " " + excerpt(text, 64);
  }
  if (type == 0x00 && b.size() == 2) return format("sequence number %u", b[0] << 8 | b[1]);
  if (type == 0x20 && b.size() == 1) return format("channel prefix %u", b[0]);
  if (type == 0x21 && b.size() == 1) return format("port %u", b[0]);
  if (type == 0x58 && b.size() == 4 && b[1] < 8)
    return format("time signature %u/%u", b[0], 1u << b[1]);
  if (type == 0x59 && b.size() == 2) {
    auto sf = static_cast<int8_t>(b[0]);
    if (sf < -7 || sf > 7 || b[1] > 1) return {};
    static const char *const major[] = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                        "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
    static const char *const minor[] = {"Ab", "Eb", "Bb", "F",  "C",  "G",  "D", "A",
                                        "E",  "B",  "F#", "C#", "G#", "D#", "A#"};
    const char *name = (b[1] == 0 ? major : minor)[sf + 7];
    int n = sf < 0 ? -sf : sf;
    std::string marks = n == 0 ? "no sharps or flats"
                               : format("%d %s%s", n, sf < 0 ? "flat" : "sharp", n == 1 ? "" : "s");
    return format("key signature %s %s (%s)", name, b[1] == 0 ? "major" : "minor", marks.c_str());
  }
  return {};
}

}  // namespace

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
        return usec == 0 ? "tempo 0" : format("tempo %u (%u bpm)", usec, 60000000u / usec);
      }
      std::string words = metaInWords(e.metaType, e.body);
      if (!words.empty()) return words;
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
  if (!c.error.empty()) return "error: " + c.error;
  const kv::SongOp *op = kv::findSongOp(c.op, c.value);
  if (op == nullptr) return format("error: unknown operation %02x", c.op);
  switch (op->form) {
    case kv::ValueForm::plain:
      return format("%s %u", op->word, c.value);
    case kv::ValueForm::add:
      return format("%s +%u", op->word, c.value);
    case kv::ValueForm::subtract:
      return format("%s -%u", op->word, c.value);
    case kv::ValueForm::repeat:
      return format("%s %u to %04x", op->word, c.value, c.target);
    case kv::ValueForm::fixed:
      break;
  }
  return op->word;
}

void disasmBlock(const std::vector<uint8_t> &image, const BlockInfo &block,
                 const std::function<void(const std::string &)> &out) {
  // The heading counts what follows, so a first pass counts; the second
  // lists each event as it is read, with the loop point it makes.
  DecodedBlock counted = decodeBlock(image, block, false);
  out(format("block %u: division %u, %zu events, %u ticks\n", block.index, block.division,
             counted.eventCount, counted.endTick));
  size_t next = 0;
  DecodedBlock d =
      decodeBlock(image, block, false, [&](const StreamEvent &e, const DecodedBlock &so) {
        std::string line = format("%10u  ", e.tick) + describeEvent(e);
        for (; next < so.loops.size(); ++next) {
          const LoopPoint &p = so.loops[next];
          line += p.start
                      ? format("  ; loop %u start", p.id)
                      : format("  ; loop %u end, %s", p.id,
                               p.count == 0 ? "endless" : format("%u repeats", p.count).c_str());
        }
        out(line + "\n");
      });
  if (!d.error.empty()) out("error: " + d.error + "\n");
}

std::string disasmBlock(const std::vector<uint8_t> &image, const BlockInfo &block) {
  std::string text;
  disasmBlock(image, block, [&](const std::string &line) { text += line; });
  return text;
}

std::string disasmSong(const std::vector<uint8_t> &image, const SongInfo &song) {
  std::string out = format("song %u\n", song.index);
  if (!song.present) return out + "  absent\n";
  DecodedSong s = decodeSong(image, song.offset);
  for (const SongCommand &c : s.commands)
    out += format("  %04x  ", c.offset) + describeCommand(c) + "\n";
  return out;
}

}  // namespace kelvora::host
