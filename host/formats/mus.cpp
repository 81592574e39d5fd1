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

#include "host/formats/cursor.h"
#include "host/formats/input.h"

namespace kelvora::host {

namespace {

constexpr uint8_t kMusController[10] = {0, 0, 1, 7, 10, 11, 91, 93, 64, 67};
constexpr uint8_t kMusSystem[5] = {120, 123, 126, 127, 121};  // MUS controllers 10-14

class MusReader {
 public:
  MusReader(const std::vector<uint8_t> &b, const std::string &name) : c_(b, name) {
    c_.runsOut = [](const char *what) {
      return std::string("score ends where ") + what + " was expected";
    };
    volume_.fill(64);
    channel_.fill(-1);
    channel_[15] = 9;
  }

  Smf read() {
    const size_t size = c_.end;
    if (size < 16 || !c_.tag(0, "MUS\x1a"))
      c_.fail(0, "expected a MUS header (\"MUS\" 0x1a and 12 more bytes)");
    size_t length = c_.le16(4), start = c_.le16(6);
    if (start + length > size)
      c_.fail(4, "score of " + std::to_string(length) + " bytes at offset " +
                     std::to_string(start) + " runs past the end of the file (" +
                     std::to_string(size) + " bytes)");
    Smf smf;
    smf.format = 0;
    smf.division = kMusDivision;
    smf.origin = Origin::Mus;
    EventSink out(smf.tracks.emplace_back());
    out_ = &out;
    out.put(readerTempoEvent());
    c_.pos = start;
    c_.end = start + length;
    while (c_.pos < c_.end) {
      size_t at = c_.pos;
      uint8_t head = c_.u8("an event");
      if (!event(head, at)) break;  // score end
      if (head & 0x80) delay(at);
    }
    out.end(tick_);
    return smf;
  }

 private:
  void put(uint8_t status, std::initializer_list<uint8_t> data) { out_->put(tick_, status, data); }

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
            {static_cast<uint8_t>(c_.u8("a note number") & 0x7F), 0});
        return true;
      case 1: {  // play note, with the volume when bit 7 of the note byte says so
        uint8_t key = c_.u8("a note number");
        if (key & 0x80) volume_[mus] = std::min<uint8_t>(c_.u8("a note volume"), 127);
        put(static_cast<uint8_t>(0x90 | ch), {static_cast<uint8_t>(key & 0x7F), volume_[mus]});
        return true;
      }
      case 2: {  // pitch bend: 0-255, 128 the centre, as 14 bits
        unsigned v = c_.u8("a pitch bend value") * 64u;
        put(static_cast<uint8_t>(0xE0 | ch),
            {static_cast<uint8_t>(v & 0x7F), static_cast<uint8_t>(v >> 7)});
        return true;
      }
      case 3: {  // system event
        uint8_t c = c_.u8("a system event number");
        if (c < 10 || c > 14)
          c_.fail(at + 1, "system event " + std::to_string(c) + ", expected 10 to 14");
        put(static_cast<uint8_t>(0xB0 | ch), {kMusSystem[c - 10], 0});
        return true;
      }
      case 4: {  // controller
        uint8_t c = c_.u8("a controller number");
        uint8_t v = std::min<uint8_t>(c_.u8("a controller value"), 127);
        if (c > 9) c_.fail(at + 1, "controller " + std::to_string(c) + ", expected 0 to 9");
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
        c_.fail(at, "event type 7, expected 0 to 6");
    }
  }

  void delay(size_t at) {
    uint32_t d = c_.varLen(4, "a delay");
    if (tick_ + static_cast<uint64_t>(d) > 0xFFFFFFFFu) c_.fail(at, "score longer than 2^32 ticks");
    tick_ += d;
  }

  Cursor c_;
  EventSink *out_ = nullptr;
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
