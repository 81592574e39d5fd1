// XMI (Extended MIDI): IFF chunks, lengths big-endian, bodies padded to an
// even length. "FORM" XDIR holds an INFO chunk with the sequence count;
// "CAT " XMID then holds one "FORM" XMID per sequence, each with an EVNT
// chunk of events (and TIMB or RBRN chunks, which carry no events). A file
// of one sequence may be a bare "FORM" XMID.
//
// Events: bytes below 0x80 are delays, added up, in 120 Hz ticks. A note-on
// carries its length as a variable-length number behind its velocity; the
// reader writes the note-off itself, at the end of that length, before the
// events read at that tick. There is no running status. Tempo events are
// dropped: the timing is the 120 Hz clock already, and they would change it.
// Controllers 116 and 117 (loop start and end) stay in the stream for the
// builder's loop stage.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "host/input.h"

namespace kelvora::host {

namespace {

std::string hex2(uint8_t v) {
  char s[3];
  std::snprintf(s, sizeof s, "%02x", v);
  return s;
}

class XmiReader {
 public:
  XmiReader(const std::vector<uint8_t> &b, const std::string &name) : b_(b), name_(name) {}

  std::vector<Smf> read() {
    std::vector<Smf> out;
    size_t end = b_.size();
    size_t at = 0;
    // Top-level chunks, one after another: XDIR, then CAT XMID (or a bare FORM XMID).
    while (at + 12 <= end) {
      uint32_t length = chunkLength(at, end);
      size_t body = at + 8, bodyEnd = body + length;
      if (tag(at, "FORM") && tag(body, "XDIR")) {
        // Only the count is in here; the sequences themselves say how many there are.
      } else if (tag(at, "CAT ") && tag(body, "XMID")) {
        size_t in = body + 4;
        while (in + 12 <= bodyEnd) {
          uint32_t l = chunkLength(in, bodyEnd);
          if (tag(in, "FORM") && tag(in + 8, "XMID")) out.push_back(sequence(in + 12, in + 8 + l));
          in = next(in, l, bodyEnd);
        }
      } else if (tag(at, "FORM") && tag(body, "XMID")) {
        out.push_back(sequence(body + 4, bodyEnd));
      }
      at = next(at, length, end);
    }
    if (out.empty())
      inputError(name_, at, "expected a FORM XMID chunk with a sequence, found none");
    return out;
  }

 private:
  bool tag(size_t at, const char *t) const {
    return at + 4 <= b_.size() &&
           std::equal(t, t + 4, b_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // The length of the chunk at `at`, checked against the end of what holds it.
  uint32_t chunkLength(size_t at, size_t end) const {
    if (at + 8 > end) inputError(name_, at, "expected a chunk header of 8 bytes");
    uint32_t l = static_cast<uint32_t>(b_[at + 4]) << 24 | static_cast<uint32_t>(b_[at + 5]) << 16 |
                 static_cast<uint32_t>(b_[at + 6]) << 8 | b_[at + 7];
    if (at + 8 + static_cast<uint64_t>(l) > end)
      inputError(name_, at + 4,
                 "chunk \"" + chunkId(b_.data() + at) + "\" of " + std::to_string(l) +
                     " bytes runs past the end of what holds it (" + std::to_string(end - at - 8) +
                     " bytes left)");
    return l;
  }

  static size_t next(size_t at, uint32_t length, size_t end) {
    return std::min(end, at + 8 + length + (length & 1));
  }

  // One FORM XMID's sub-chunks, from `at` to `end`.
  Smf sequence(size_t at, size_t end) {
    while (at + 8 <= end) {
      uint32_t l = chunkLength(at, end);
      if (tag(at, "EVNT")) return events(at + 8, at + 8 + l);
      at = next(at, l, end);
    }
    inputError(name_, at, "expected an EVNT chunk in this FORM XMID, found none");
  }

  uint8_t byte(size_t &pos, size_t end, const char *what) const {
    if (pos >= end)
      inputError(name_, pos, std::string("EVNT chunk ends where ") + what + " was expected");
    return b_[pos++];
  }

  uint8_t data(size_t &pos, size_t end) const {
    size_t at = pos;
    uint8_t c = byte(pos, end, "a data byte");
    if (c & 0x80) inputError(name_, at, "status byte where a data byte was expected");
    return c;
  }

  uint32_t varLen(size_t &pos, size_t end, const char *what) const {
    size_t start = pos;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t c = byte(pos, end, what);
      v = v << 7 | (c & 0x7F);
      if (!(c & 0x80)) return v;
    }
    inputError(name_, start, std::string(what) + " longer than 4 bytes");
  }

  Smf events(size_t pos, size_t end) {
    Smf smf;
    smf.format = 0;
    smf.division = kXmiDivision;
    smf.origin = Origin::Xmi;
    out_ = &smf.tracks.emplace_back().events;
    pending_.clear();
    push(readerTempoEvent());
    uint32_t tick = 0;
    while (pos < end) {
      uint8_t c = b_[pos];
      if (c < 0x80) {  // a delay: the bytes below 0x80 add up
        ++pos;
        tick += c;
        if (tick < c) inputError(name_, pos - 1, "sequence longer than 2^32 ticks");
        continue;
      }
      flush(tick);
      size_t at = pos++;
      SmfEvent e;
      e.tick = tick;
      e.status = c;
      if (c < 0xF0) {
        channelEvent(e, pos, end, at);
      } else if (c == 0xFF) {
        e.metaType = data(pos, end);
        body(e, pos, end, at, "meta event");
        if (e.metaType == kMetaEndOfTrack) break;
        if (e.metaType != kMetaTempo) push(std::move(e));
      } else if (c == 0xF0 || c == 0xF7) {
        body(e, pos, end, at, "exclusive event");
        push(std::move(e));
      } else {
        inputError(name_, at,
                   "status byte 0x" + hex2(c) + ", expected a channel, exclusive or meta event");
      }
    }
    flush(0xFFFFFFFFu);
    SmfEvent eot;
    eot.tick = std::max(tick, out_->back().tick);
    eot.status = 0xFF;
    eot.metaType = kMetaEndOfTrack;
    push(eot);
    return smf;
  }

  void push(SmfEvent e) {
    e.order = static_cast<uint32_t>(out_->size());
    out_->push_back(std::move(e));
  }

  // The note-offs due by tick upTo, in the order their notes began.
  void flush(uint64_t upTo) {
    while (!pending_.empty() && pending_.begin()->first <= upTo) {
      SmfEvent off;
      off.tick = pending_.begin()->first;
      off.status = static_cast<uint8_t>(0x80 | pending_.begin()->second.first);
      off.data = {pending_.begin()->second.second, 0};
      push(off);
      pending_.erase(pending_.begin());
    }
  }

  // Data bytes, and a note-on's length, whose note-off it schedules.
  void channelEvent(SmfEvent &e, size_t &pos, size_t end, size_t at) {
    for (int i = 0; i < smfDataBytes(e.status); ++i) e.data.push_back(data(pos, end));
    if ((e.status & 0xF0) == 0x90) {
      uint32_t length = varLen(pos, end, "a note length");
      if (e.data[1] != 0) {
        if (e.tick + static_cast<uint64_t>(length) > 0xFFFFFFFFu)
          inputError(name_, at, "note ends beyond 2^32 ticks");
        pending_.insert({e.tick + length, {static_cast<uint8_t>(e.status & 0x0F), e.data[0]}});
      }
    }
    push(std::move(e));
  }

  // A variable-length length and that many bytes.
  void body(SmfEvent &e, size_t &pos, size_t end, size_t at, const char *what) {
    uint32_t l =
        varLen(pos, end, (std::string(what[0] == 'e' ? "an " : "a ") + what + " length").c_str());
    if (l > end - pos)
      inputError(
          name_, at,
          std::string(what) + " of " + std::to_string(l) + " bytes runs past the EVNT chunk");
    e.data.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos),
                  b_.begin() + static_cast<std::ptrdiff_t>(pos + l));
    pos += l;
  }

  const std::vector<uint8_t> &b_;
  const std::string &name_;
  std::vector<SmfEvent> *out_ = nullptr;
  // Note-offs still to come: tick, then channel and key, in the order their notes began.
  std::multimap<uint32_t, std::pair<uint8_t, uint8_t>> pending_;
};

}  // namespace

std::vector<Smf> readXmi(const std::vector<uint8_t> &bytes, const std::string &name) {
  return XmiReader(bytes, name).read();
}

}  // namespace kelvora::host
