// MUS, the music format of early PC games: a 16-byte header ("MUS" 0x1a,
// score length, score start, channel counts, instrument count), the
// instrument list, then the score. Each event byte holds "delay follows" in
// bit 7, the event type in bits 6-4 and the MUS channel in bits 3-0; a
// delay is a variable-length number of 140 Hz ticks.
//
// Channels: MUS channel 15 is percussion, which is MIDI channel 9; the
// others take the MIDI channels 0-8 and 10-15 in the order the score first
// uses them, as MUS players hand them out. A note-on without a volume byte
// plays with the channel's last volume, 64 before the first. The MUS controller numbers map onto
// MIDI as the format lists them: 0 program change, 1 bank select, 2 modulation, 3 volume, 4 pan, 5
// expression, 6 reverb depth, 7 chorus depth, 8 sustain, 9 soft pedal; system events 10-14 are all
// sounds off, all notes off, mono, poly and reset all controllers. Controller values above 127 are
// sent as 127.
#include <algorithm>
#include <array>
#include <string>

#include "host/input.h"

namespace kelvora::host {

namespace {

constexpr uint8_t kMusController[10] = {0, 0, 1, 7, 10, 11, 91, 93, 64, 67};
constexpr uint8_t kMusSystem[5] = {120, 123, 126, 127, 121};  // MUS controllers 10-14

uint16_t le16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

class MusReader {
 public:
  MusReader(const std::vector<uint8_t> &b, const std::string &name) : b_(b), name_(name) {
    volume_.fill(64);
    channel_.fill(-1);
    channel_[15] = 9;
  }

  Smf read() {
    if (b_.size() < 16 || b_[0] != 'M' || b_[1] != 'U' || b_[2] != 'S' || b_[3] != 0x1a)
      inputError(name_, 0, "expected a MUS header (\"MUS\" 0x1a and 12 more bytes)");
    size_t length = le16(b_, 4), start = le16(b_, 6);
    if (start + length > b_.size())
      inputError(name_, 4,
                 "score of " + std::to_string(length) + " bytes at offset " +
                     std::to_string(start) + " runs past the end of the file (" +
                     std::to_string(b_.size()) + " bytes)");
    end_ = start + length;
    Smf smf;
    smf.format = 0;
    smf.division = kMusDivision;
    smf.origin = Origin::Mus;
    out_ = &smf.tracks.emplace_back().events;
    out_->push_back(readerTempoEvent());
    pos_ = start;
    while (pos_ < end_) {
      size_t at = pos_;
      uint8_t head = byte("an event");
      if (!event(head, at)) break;  // score end
      if (head & 0x80) delay(at);
    }
    SmfEvent eot;
    eot.tick = tick_;
    eot.status = 0xFF;
    eot.metaType = kMetaEndOfTrack;
    put(eot);
    return smf;
  }

 private:
  uint8_t byte(const char *what) {
    if (pos_ >= end_)
      inputError(name_, pos_, std::string("score ends where ") + what + " was expected");
    return b_[pos_++];
  }

  void put(SmfEvent e) {
    e.order = static_cast<uint32_t>(out_->size());
    out_->push_back(std::move(e));
  }
  void put(uint8_t status, std::initializer_list<uint8_t> data) {
    SmfEvent e;
    e.tick = tick_;
    e.status = status;
    e.data.assign(data);
    put(std::move(e));
  }

  // One event from its first byte at `at`; false at the score end.
  bool event(uint8_t head, size_t at) {
    uint8_t type = (head >> 4) & 7, mus = head & 0x0F;
    if (channel_[mus] < 0 && type != 5 && type != 6) {
      channel_[mus] = nextChannel_++;
      if (nextChannel_ == 9) ++nextChannel_;
    }
    uint8_t ch = static_cast<uint8_t>(channel_[mus] & 0x0F);
    switch (type) {
      case 0:  // release note
        put(static_cast<uint8_t>(0x80 | ch),
            {static_cast<uint8_t>(byte("a note number") & 0x7F), 0});
        return true;
      case 1: {  // play note, with the volume when bit 7 of the note byte says so
        uint8_t key = byte("a note number");
        if (key & 0x80) volume_[mus] = std::min<uint8_t>(byte("a note volume"), 127);
        put(static_cast<uint8_t>(0x90 | ch), {static_cast<uint8_t>(key & 0x7F), volume_[mus]});
        return true;
      }
      case 2: {  // pitch bend: 0-255, 128 the centre, as 14 bits
        unsigned v = byte("a pitch bend value") * 64u;
        put(static_cast<uint8_t>(0xE0 | ch),
            {static_cast<uint8_t>(v & 0x7F), static_cast<uint8_t>(v >> 7)});
        return true;
      }
      case 3: {  // system event
        uint8_t c = byte("a system event number");
        if (c < 10 || c > 14)
          inputError(name_, at + 1, "system event " + std::to_string(c) + ", expected 10 to 14");
        put(static_cast<uint8_t>(0xB0 | ch), {kMusSystem[c - 10], 0});
        return true;
      }
      case 4: {  // controller
        uint8_t c = byte("a controller number");
        uint8_t v = std::min<uint8_t>(byte("a controller value"), 127);
        if (c > 9)
          inputError(name_, at + 1, "controller " + std::to_string(c) + ", expected 0 to 9");
        if (c == 0)
          put(static_cast<uint8_t>(0xC0 | ch), {v});
        else
          put(static_cast<uint8_t>(0xB0 | ch), {kMusController[c], v});
        return true;
      }
      case 5:  // end of measure: nothing to play
        return true;
      case 6:  // score end
        return false;
      default:
        inputError(name_, at, "event type 7, expected 0 to 6");
    }
  }

  void delay(size_t at) {
    uint32_t d = 0;
    for (int i = 0;; ++i) {
      if (i == 4) inputError(name_, at, "delay longer than 4 bytes");
      uint8_t c = byte("a delay");
      d = d << 7 | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    if (tick_ + static_cast<uint64_t>(d) > 0xFFFFFFFFu)
      inputError(name_, at, "score longer than 2^32 ticks");
    tick_ += d;
  }

  const std::vector<uint8_t> &b_;
  const std::string &name_;
  std::vector<SmfEvent> *out_ = nullptr;
  size_t pos_ = 0, end_ = 0;
  uint32_t tick_ = 0;
  std::array<uint8_t, 16> volume_;
  std::array<int, 16> channel_;  // MIDI channel of each MUS channel, -1 until it is used
  uint8_t nextChannel_ = 0;
};

}  // namespace

Smf readMus(const std::vector<uint8_t> &bytes, const std::string &name) {
  return MusReader(bytes, name).read();
}

}  // namespace kelvora::host
