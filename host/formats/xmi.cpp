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
#include <map>
#include <string>

#include "host/formats/cursor.h"
#include "host/formats/input.h"
#include "host/io/text.h"

namespace kelvora::host {

namespace {

class XmiReader {
 public:
  XmiReader(const std::vector<uint8_t> &b, const std::string &name) : c_(b, name) {
    c_.runsOut = [](const char *what) {
      return std::string("EVNT chunk ends where ") + what + " was expected";
    };
  }

  std::vector<Smf> read() {
    std::vector<Smf> out;
    size_t end = c_.end;
    size_t at = 0;
    // Top-level chunks, one after another: XDIR, then CAT XMID (or a bare FORM XMID).
    while (at + 12 <= end) {
      uint32_t length = chunkLength(at, end);
      size_t body = at + 8, bodyEnd = body + length;
      if (c_.tag(at, "FORM") && c_.tag(body, "XDIR")) {
        // Only the count is in here; the sequences themselves say how many there are.
      } else if (c_.tag(at, "CAT ") && c_.tag(body, "XMID")) {
        size_t in = body + 4;
        while (in + 12 <= bodyEnd) {
          uint32_t l = chunkLength(in, bodyEnd);
          if (c_.tag(in, "FORM") && c_.tag(in + 8, "XMID"))
            out.push_back(sequence(in + 12, in + 8 + l));
          in = next(in, l, bodyEnd);
        }
      } else if (c_.tag(at, "FORM") && c_.tag(body, "XMID")) {
        out.push_back(sequence(body + 4, bodyEnd));
      }
      at = next(at, length, end);
    }
    if (out.empty()) c_.fail(at, "expected a FORM XMID chunk with a sequence, found none");
    return out;
  }

 private:
  // The length of the chunk at `at`, checked against the end of what holds it.
  uint32_t chunkLength(size_t at, size_t end) const {
    if (at + 8 > end) c_.fail(at, "expected a chunk header of 8 bytes");
    uint32_t l = c_.be32(at + 4);
    if (at + 8 + static_cast<uint64_t>(l) > end)
      c_.fail(at + 4, "chunk \"" + c_.id(at) + "\" of " + std::to_string(l) +
                          " bytes runs past the end of what holds it (" +
                          std::to_string(end - at - 8) + " bytes left)");
    return l;
  }

  static size_t next(size_t at, uint32_t length, size_t end) {
    return std::min(end, at + 8 + length + (length & 1));
  }

  // One FORM XMID's sub-chunks, from `at` to `end`.
  Smf sequence(size_t at, size_t end) {
    while (at + 8 <= end) {
      uint32_t l = chunkLength(at, end);
      if (c_.tag(at, "EVNT")) return events(at + 8, at + 8 + l);
      at = next(at, l, end);
    }
    c_.fail(at, "expected an EVNT chunk in this FORM XMID, found none");
  }

  uint8_t data() {
    size_t at = c_.pos;
    uint8_t c = c_.u8("a data byte");
    if (c & 0x80) c_.fail(at, "status byte where a data byte was expected");
    return c;
  }

  // Events from pos to end; the cursor is left behind them. Outer chunk
  // walks use absolute offsets, so its bounds are free to move here.
  Smf events(size_t pos, size_t end) {
    c_.pos = pos;
    c_.end = end;
    Smf smf;
    smf.format = 0;
    smf.division = kXmiDivision;
    smf.origin = Origin::Xmi;
    EventSink out(smf.tracks.emplace_back());
    out_ = &out;
    pending_.clear();
    out.put(readerTempoEvent());
    uint32_t tick = 0;
    while (c_.pos < c_.end) {
      uint8_t c = c_.peek();
      if (c < 0x80) {  // a delay: the bytes below 0x80 add up
        ++c_.pos;
        tick += c;
        if (tick < c) c_.fail(c_.pos - 1, "sequence longer than 2^32 ticks");
        continue;
      }
      flush(tick);
      size_t at = c_.pos++;
      SmfEvent e;
      e.tick = tick;
      e.status = c;
      if (c < 0xF0) {
        channelEvent(e, at);
      } else if (c == 0xFF) {
        e.metaType = data();
        body(e, at, "meta event");
        if (e.metaType == kMetaEndOfTrack) break;
        if (e.metaType != kMetaTempo) out.put(std::move(e));
      } else if (c == 0xF0 || c == 0xF7) {
        body(e, at, "exclusive event");
        out.put(std::move(e));
      } else {
        c_.fail(at, "status byte 0x" + hex2(c) + ", expected a channel, exclusive or meta event");
      }
    }
    flush(0xFFFFFFFFu);
    out.end(std::max(tick, out.last().tick));
    out_ = nullptr;
    return smf;
  }

  // The note-offs due by tick upTo, in the order their notes began.
  void flush(uint64_t upTo) {
    while (!pending_.empty() && pending_.begin()->first <= upTo) {
      out_->put(pending_.begin()->first,
                static_cast<uint8_t>(0x80 | pending_.begin()->second.first),
                {pending_.begin()->second.second, 0});
      pending_.erase(pending_.begin());
    }
  }

  // Data bytes, and a note-on's length, whose note-off it schedules.
  void channelEvent(SmfEvent &e, size_t at) {
    for (int i = 0; i < smfDataBytes(e.status); ++i) e.data.push_back(data());
    if ((e.status & 0xF0) == 0x90) {
      uint32_t length = c_.varLen(4, "a note length");
      if (e.data[1] != 0) {
        if (e.tick + static_cast<uint64_t>(length) > 0xFFFFFFFFu)
          c_.fail(at, "note ends beyond 2^32 ticks");
        pending_.insert({e.tick + length, {static_cast<uint8_t>(e.status & 0x0F), e.data[0]}});
      }
    }
    out_->put(std::move(e));
  }

  // A variable-length length and that many bytes.
  void body(SmfEvent &e, size_t at, const char *what) {
    uint32_t l =
        c_.varLen(4, (std::string(what[0] == 'e' ? "an " : "a ") + what + " length").c_str());
    if (l > c_.left())
      c_.fail(at,
              std::string(what) + " of " + std::to_string(l) + " bytes runs past the EVNT chunk");
    std::span<const uint8_t> bytes = c_.take(l);
    e.data.assign(bytes.begin(), bytes.end());
  }

  Cursor c_;
  EventSink *out_ = nullptr;
  // Note-offs still to come: tick, then channel and key, in the order their notes began.
  std::multimap<uint32_t, std::pair<uint8_t, uint8_t>> pending_;
};

}  // namespace

std::vector<Smf> readXmi(const std::vector<uint8_t> &bytes, const std::string &name) {
  return XmiReader(bytes, name).read();
}

}  // namespace kelvora::host
