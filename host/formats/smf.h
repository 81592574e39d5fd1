// Standard MIDI Files: reading (formats 0, 1 and 2, metrical timing), writing,
// and merging the tracks into one time-ordered list. Reading keeps every
// event as it stands in the file, meta and exclusive events included; bad
// input is refused with one line naming the file, the track and the byte
// offset.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/formats/event_bytes.h"
#include "host/io/text.h"

namespace kelvora::host {

// 28 bytes, with no heap block unless the data is long (host/formats/event_bytes.h).
struct SmfEvent {
  uint32_t tick = 0;     // absolute, in ticks from the start of its track
  uint32_t order = 0;    // index within its track
  uint16_t track = 0;    // index of the track it came from
  uint8_t status = 0;    // 0x80-0xEF channel, 0xF0 exclusive, 0xF7 escape, 0xFF meta
  uint8_t metaType = 0;  // meta events only
  // Channel events: the 1 or 2 data bytes. Meta: its data. 0xF0: the bytes
  // after the length, the closing 0xF7 included when the file has it. 0xF7:
  // the bytes after the length.
  EventBytes data;

  bool isChannel() const { return status >= 0x80 && status < 0xF0; }
  bool isMeta(uint8_t type) const { return status == 0xFF && metaType == type; }
  uint8_t channel() const { return static_cast<uint8_t>(status & 0x0F); }
  uint8_t kind() const { return static_cast<uint8_t>(status & 0xF0); }
};

static_assert(sizeof(SmfEvent) == 28);

struct SmfTrack {
  std::vector<SmfEvent> events;
};

// Where a sequence came from: the readers of other formats turn theirs into
// an Smf, and the loop controllers of each count differently.
enum class Origin : uint8_t { Smf, Rmi, Mus, Xmi };

struct Smf {
  uint16_t format = 1;  // 2: independent sequences, one per track
  Origin origin = Origin::Smf;
  uint16_t division = 96;  // ticks per quarter note
  std::vector<SmfTrack> tracks;
};

// Meta types the tools look at.
inline constexpr uint8_t kMetaMarker = 0x06;
inline constexpr uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr uint8_t kMetaTempo = 0x51;

// Thrown by every input reader (SMF, RIFF MIDI, MUS, XMI) for a file it
// cannot use; what() is the whole message: "FILE: byte offset M: reason",
// with the place where the format names one ("FILE: track N, byte offset
// M: reason", "FILE: header, ...").
class InputError : public FileError {
 public:
  using FileError::FileError;
};

// Data bytes that follow a channel status in a Standard MIDI File, as on a
// MIDI wire: 1 (program, channel pressure) or 2. The library's own output
// sends a note off with 1 (parseOutputStream, host/render/driver.cpp).
int smfDataBytes(uint8_t status);

// base: where bytes[0] stands in the file (an SMF inside another format),
// added to the offsets the messages give.
Smf readSmf(const std::vector<uint8_t> &bytes, const std::string &name, size_t base = 0);
Smf readSmfFile(const std::string &path);

// Writes the file with running status for channel events; meta and
// exclusive events cancel running status in the output, as readers expect.
// Every track gets an end-of-track event if it lacks one.
std::vector<uint8_t> writeSmf(const Smf &smf);

// All events of all tracks in time order; events at the same tick keep
// track order, then their order within the track.
std::vector<SmfEvent> mergeTracks(const Smf &smf);
// The same order, pointing into smf.
std::vector<const SmfEvent *> mergeOrder(const Smf &smf);

}  // namespace kelvora::host
