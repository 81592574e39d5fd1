// What every input reader (SMF, RIFF MIDI, MUS, XMI) reads its bytes with,
// so that each keeps only its grammar: a bounded cursor that never reads
// past the end it is given and names the file and offset of every refusal,
// the one error those refusals are (InputError, host/formats/smf.h), and the sink the events go
// into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "host/formats/smf.h"

namespace kelvora::host {

// Reads bytes[pos, end): the position moves as bytes are taken, and a read
// past end fails with the reader's own words for running out. Offsets in
// the messages are counted from the start of the file (base: where bytes[0]
// stands in it, for a file inside another).
class Cursor {
 public:
  Cursor(std::span<const uint8_t> bytes, const std::string &name, size_t base = 0)
      : end(bytes.size()), b_(bytes), name_(name), base_(base) {}

  size_t pos = 0;
  size_t end;
  // Where in the file's structure the cursor reads ("header", "track 2"),
  // said before the offset; empty for none.
  std::string place;
  // The reason for a read past end; what names the item the read was for.
  std::function<std::string(const char *what)> runsOut = [](const char *what) {
    return std::string(what) + " runs past the end of the data";
  };

  [[noreturn]] void fail(size_t at, const std::string &why) const;

  size_t left() const { return pos < end ? end - pos : 0; }
  uint8_t peek() const { return b_[pos]; }  // only below end
  uint8_t u8(const char *what) {
    if (pos >= end) fail(pos, runsOut(what));
    return b_[pos++];
  }
  // Words at a place already known to hold them (at + size <= end).
  uint16_t be16(size_t at) const { return static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]); }
  uint32_t be32(size_t at) const { return static_cast<uint32_t>(be16(at)) << 16 | be16(at + 2); }
  uint16_t le16(size_t at) const { return static_cast<uint16_t>(b_[at] | b_[at + 1] << 8); }
  uint32_t le32(size_t at) const { return le16(at) | static_cast<uint32_t>(le16(at + 2)) << 16; }
  // A variable-length number (7 bits a byte, most significant first) of at
  // most maxBytes bytes; a longer one fails "WHAT longer than N bytes".
  uint32_t varLen(int maxBytes, const char *what);
  // Whether the 4 bytes at at are t (false when they pass the end).
  bool tag(size_t at, const char *t) const;
  // A chunk's 4-byte id at at for a message: printable ASCII as it is,
  // other bytes as \xNN.
  std::string id(size_t at) const;
  // The count bytes at pos, which must lie below end; pos moves past them.
  std::span<const uint8_t> take(size_t count) {
    std::span<const uint8_t> s = b_.subspan(pos, count);
    pos += count;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  const std::string &name_;
  size_t base_;
};

// Where a reader puts one sequence's events: in order, each numbered by
// its place in the track.
class EventSink {
 public:
  explicit EventSink(SmfTrack &track) : events_(track.events) {}
  void put(SmfEvent e) {
    e.order = static_cast<uint32_t>(events_.size());
    events_.push_back(std::move(e));
  }
  // A channel event at tick.
  void put(uint32_t tick, uint8_t status, std::initializer_list<uint8_t> data) {
    SmfEvent e;
    e.tick = tick;
    e.status = status;
    e.data.assign(data);
    put(std::move(e));
  }
  // The end of track at tick, the last event.
  void end(uint32_t tick) {
    SmfEvent e;
    e.tick = tick;
    e.status = 0xFF;
    e.metaType = kMetaEndOfTrack;
    put(std::move(e));
  }
  const SmfEvent &last() const { return events_.back(); }

 private:
  std::vector<SmfEvent> &events_;
};

}  // namespace kelvora::host
