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

}  // namespace

Smf readMus(const std::vector<uint8_t> &bytes, const std::string &name) {
  auto fail = [&](size_t at, const std::string &why) { inputError(name, at, why); };
  if (bytes.size() < 16 || bytes[0] != 'M' || bytes[1] != 'U' || bytes[2] != 'S' ||
      bytes[3] != 0x1a)
    fail(0, "expected a MUS header (\"MUS\" 0x1a and 12 more bytes)");
  size_t length = le16(bytes, 4), start = le16(bytes, 6);
  if (start + length > bytes.size())
    fail(4, "score of " + std::to_string(length) + " bytes at offset " + std::to_string(start) +
                " runs past the end of the file (" + std::to_string(bytes.size()) + " bytes)");
  size_t end = start + length;

  Smf smf;
  smf.format = 0;
  smf.division = kMusDivision;
  smf.origin = Origin::Mus;
  std::vector<SmfEvent> &out = smf.tracks.emplace_back().events;
  uint32_t tick = 0;
  auto put = [&](uint8_t status, std::initializer_list<uint8_t> data) {
    SmfEvent e;
    e.tick = tick;
    e.status = status;
    e.data.assign(data);
    e.order = static_cast<uint32_t>(out.size());
    out.push_back(std::move(e));
  };
  {
    SmfEvent tempo;
    tempo.status = 0xFF;
    tempo.metaType = kMetaTempo;
    tempo.data = {static_cast<uint8_t>(kReaderTempo >> 16), static_cast<uint8_t>(kReaderTempo >> 8),
                  static_cast<uint8_t>(kReaderTempo)};
    out.push_back(std::move(tempo));
  }

  std::array<uint8_t, 16> volume;
  volume.fill(64);
  std::array<int, 16> channel;  // MIDI channel of each MUS channel, -1 until it is used
  channel.fill(-1);
  channel[15] = 9;
  uint8_t nextChannel = 0;
  size_t pos = start;
  auto byte = [&](const char *what) -> uint8_t {
    if (pos >= end) fail(pos, std::string("score ends where ") + what + " was expected");
    return bytes[pos++];
  };
  bool ended = false;
  while (pos < end && !ended) {
    size_t at = pos;
    uint8_t head = byte("an event");
    uint8_t type = (head >> 4) & 7, mus = head & 0x0F;
    if (channel[mus] < 0 && type != 5 && type != 6) {
      channel[mus] = nextChannel++;
      if (nextChannel == 9) ++nextChannel;
    }
    uint8_t ch = static_cast<uint8_t>(channel[mus] & 0x0F);
    switch (type) {
      case 0:  // release note
        put(static_cast<uint8_t>(0x80 | ch),
            {static_cast<uint8_t>(byte("a note number") & 0x7F), 0});
        break;
      case 1: {  // play note, with the volume when bit 7 of the note byte says so
        uint8_t key = byte("a note number");
        if (key & 0x80) volume[mus] = std::min<uint8_t>(byte("a note volume"), 127);
        put(static_cast<uint8_t>(0x90 | ch), {static_cast<uint8_t>(key & 0x7F), volume[mus]});
        break;
      }
      case 2: {  // pitch bend: 0-255, 128 the centre, as 14 bits
        unsigned v = byte("a pitch bend value") * 64u;
        put(static_cast<uint8_t>(0xE0 | ch),
            {static_cast<uint8_t>(v & 0x7F), static_cast<uint8_t>(v >> 7)});
        break;
      }
      case 3: {  // system event
        uint8_t c = byte("a system event number");
        if (c < 10 || c > 14)
          fail(at + 1, "system event " + std::to_string(c) + ", expected 10 to 14");
        put(static_cast<uint8_t>(0xB0 | ch), {kMusSystem[c - 10], 0});
        break;
      }
      case 4: {  // controller
        uint8_t c = byte("a controller number");
        uint8_t v = std::min<uint8_t>(byte("a controller value"), 127);
        if (c > 9) fail(at + 1, "controller " + std::to_string(c) + ", expected 0 to 9");
        if (c == 0)
          put(static_cast<uint8_t>(0xC0 | ch), {v});
        else
          put(static_cast<uint8_t>(0xB0 | ch), {kMusController[c], v});
        break;
      }
      case 5:  // end of measure: nothing to play
        break;
      case 6:  // score end
        ended = true;
        break;
      default:
        fail(at, "event type 7, expected 0 to 6");
    }
    if ((head & 0x80) && !ended) {
      uint32_t delay = 0;
      for (int i = 0;; ++i) {
        if (i == 4) fail(at, "delay longer than 4 bytes");
        uint8_t c = byte("a delay");
        delay = delay << 7 | (c & 0x7F);
        if (!(c & 0x80)) break;
      }
      if (tick + static_cast<uint64_t>(delay) > 0xFFFFFFFFu)
        fail(at, "score longer than 2^32 ticks");
      tick += delay;
    }
  }
  SmfEvent eot;
  eot.tick = tick;
  eot.status = 0xFF;
  eot.metaType = kMetaEndOfTrack;
  eot.order = static_cast<uint32_t>(out.size());
  out.push_back(std::move(eot));
  return smf;
}

}  // namespace kelvora::host
