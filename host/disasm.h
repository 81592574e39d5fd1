// Decodes the event stream of a MIDI block and the commands of a song from a
// sequence-data image, the way the players read them, with every read held
// to the image. Used by `kelvora info` and `kelvora disasm`, and by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/inspect.h"

namespace kelvora::host {

struct StreamEvent {
  enum Type { Channel, Exclusive, Escape, Meta };
  Type type = Channel;
  uint32_t tick = 0;
  uint32_t offset = 0;  // first byte of the event, from the image start
  // Channel: the message that is sent, data bytes with bit 7 cleared; length
  // 2 or 3, or 0 when a table-compressed event names no valid entry.
  uint8_t status = 0;
  uint8_t data1 = 0, data2 = 0;
  uint8_t length = 0;
  uint8_t rawData1 = 0;     // first data byte as stored, marker bit included
  bool marker = false;      // carries the zero-delta marker
  bool compressed = false;  // an 0xAn event expanded through the table
  uint8_t tableIndex = 0;
  uint8_t metaType = 0;
  std::vector<uint8_t> body;  // meta data, exclusive body (sent after 0xF0), escape bytes
};

struct LoopPoint {
  bool start = false;
  uint8_t id = 0;
  uint8_t count = 0;  // loop ends: 0 = endless
  uint32_t tick = 0;
  size_t event = 0;  // index in DecodedBlock::events of the controller that makes it
};

// A note that still sounds when a loop jumps back: the loop lint's most
// common warning, kept in a form a picture can place.
struct HangingNote {
  uint8_t channel = 0, key = 0;
  uint32_t onTick = 0;    // where the note began
  uint8_t loopId = 0;     // the loop that jumps back over it
  uint32_t jumpTick = 0;  // the loop end's tick
  size_t warning = 0;     // index in DecodedBlock::warnings of the line that names it
};

struct DecodedBlock {
  std::vector<StreamEvent> events;
  size_t eventCount = 0;  // also when the events are not kept
  std::vector<LoopPoint> loops;
  uint32_t endTick = 0;
  bool ended = false;   // an end-of-track event was reached
  std::string error;    // why decoding stopped before the end of track
  double seconds = 0;   // length at the block's tempo map (120 bpm until a tempo event)
  std::string untimed;  // why the player cannot time the block (then seconds is 0)
  // What makes the loops or the timing sound wrong: the first 16, then
  // "... and N more" for the unlisted ones.
  std::vector<std::string> warnings;
  size_t unlistedWarnings = 0;
  // The notes of the listed warnings about notes over a loop edge.
  std::vector<HangingNote> hanging;
};

// Called with each event as it is read, and the block so far: its loop
// points up to this event included.
using EventVisitor = std::function<void(const StreamEvent &, const DecodedBlock &)>;

// keepEvents false: the block is read and checked in one pass without
// keeping its events (events stays empty, eventCount counts them), so the
// memory does not grow with the length of the music; visit sees each one.
DecodedBlock decodeBlock(const std::vector<uint8_t> &image, const BlockInfo &block,
                         bool keepEvents = true, const EventVisitor &visit = {});

struct SongCommand {
  uint32_t offset = 0;  // from the song's start
  uint8_t op = 0, value = 0;
  bool hasTarget = false;  // a repeat with its record
  uint16_t target = 0;     // from the song's start
  std::string error;       // set on the command that stops the song as bad data
};

struct DecodedSong {
  std::vector<SongCommand> commands;
  bool ended = false;  // an end command was reached
};

// songStart from the image start, as SongInfo::offset gives it.
DecodedSong decodeSong(const std::vector<uint8_t> &image, uint32_t songStart);

// Readable one-line forms, for disasm and info.
std::string describeEvent(const StreamEvent &e);
std::string describeCommand(const SongCommand &c);
std::string disasmBlock(const std::vector<uint8_t> &image, const BlockInfo &block);
// The same a line at a time, holding neither the events nor the text.
void disasmBlock(const std::vector<uint8_t> &image, const BlockInfo &block,
                 const std::function<void(const std::string &)> &out);
std::string disasmSong(const std::vector<uint8_t> &image, const SongInfo &song);

}  // namespace kelvora::host
