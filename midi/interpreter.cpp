// The event stream interpreter: plays every event of the selected block whose
// time has come and returns at the first one that lies in the future.
//
// The stream is read in place through the data's extent. An event, length or
// body that would run past the end of the data is a stream error: one
// "playEnv" line, the read position parked at the end of the data (so a
// resume fails the same way instead of reading a half event), result 0.
#include <cstddef>

#include "frame/env.h"
#include "frame/format.h"
#include "midi/midi.h"
#include "midi/player.h"
#include "platform/console.h"

namespace kv {

namespace {

int32_t offsetIn(const DataExtent &data, const uint8_t *p) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p) -
                              reinterpret_cast<uintptr_t>(data.begin));
}

int pastEnd(PlayerState &ps, const DataExtent &data, const uint8_t *item) {
  consolePrintf("playEnv event past end of data at %d\n", offsetIn(data, item));
  ps.readPos = data.end;
  return 0;
}

// A meta event of this type whose body, length bytes, lies inside the data
// at readPos. False when the stream stops here. On going on, the caller moves
// readPos behind the body.
bool metaEvent(MidiEnv &env, uint8_t type, uint32_t length) {
  PlayerState &ps = env.player;
  if (env.metaCallback != nullptr &&
      env.metaCallback(type, ps.readPos, length, env.metaUser) == 0) {
    if (type != 0x2F) return true;
    ps.readPos += length;
    return false;
  }
  if (type == 0x2F) {
    env.flags |= MIDI_END;
    return false;
  }
  if (type == 0x51) {
    if (length != 3) {
      consolePrintf("parseMetaEvent tempo length error %d\n", static_cast<int32_t>(length));
      return false;
    }
    const uint8_t *t = ps.readPos;
    ps.usecPerBeat = (uint32_t{t[0]} << 16) | (uint32_t{t[1]} << 8) | t[2];
    // A tempo of 0 has no beats per minute: the line shows 0, as midiGetTempo
    // answers 0 for it, and the clock stands still (tickPeriod 0).
    uint32_t bpm = ps.usecPerBeat == 0 ? 0 : 60000000u / ps.usecPerBeat;
    eventLine(kTempoLine, static_cast<int32_t>(bpm));
    updateTickPeriod(ps);
  }
  return true;
}

// What a channel status does, by its high nibble: one byte per status 0x8n
// to 0xFn (kStatusKinds). Bits 0-1: the bytes of its message (3 for
// a table-compressed event, whose entry may still send nothing); bit 2: a
// second data byte follows the first in the stream; bits 3-7: what the
// event changes, one bit each (none for notes and pressures), so that each
// is told by one bit test. Both decoders take every one of these facts
// from here.
enum StatusKind : uint8_t {
  kLengthMask = 0x03,
  kSecondByte = 0x04,
  kController = 0x08,  // by controller number: kControllerActions
  kProgram = 0x10,     // the shadow's program
  kPitchBend = 0x20,   // the shadow's pitch bend
  kCompressed = 0x40,  // one byte for a whole message of the block's table
  kSystem = 0x80,      // exclusive, escape, meta: the checked path alone
};

// One row per block kind, indexed by the status's high nibble itself, so
// that the lookup is one shift; 0x0 to 0x7 are data bytes, never a status.
constexpr uint8_t kStatusKinds[2][16] = {
    // Without a compression table: 0xAn is key pressure.
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 3 | kSecondByte, 3 | kSecondByte, 3 | kSecondByte | kController,
     2 | kProgram, 2, 3 | kSecondByte | kPitchBend, kSystem},
    // With one: 0xAn is a table-compressed event.
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 3 | kSecondByte, 3 | kCompressed, 3 | kSecondByte | kController,
     2 | kProgram, 2, 3 | kSecondByte | kPitchBend, kSystem},
};

// A kind by the status's high nibble, where a path of the fast loop knows
// the nibble: the same table, read when the code is built. The fast loop
// relies on these facts of it.
constexpr uint32_t kindAt(uint32_t nib) { return kStatusKinds[0][nib]; }
constexpr uint32_t lengthAt(uint32_t nib) { return kindAt(nib) & kLengthMask; }
constexpr bool hasSecondByte(uint32_t nib) { return (kindAt(nib) & kSecondByte) != 0; }
static_assert(hasSecondByte(0xB) && hasSecondByte(0xE) && hasSecondByte(0xA) &&
              !hasSecondByte(0xC) && !hasSecondByte(0xD) && kindAt(0xD) == lengthAt(0xD) &&
              kindAt(0xA) == (lengthAt(0xA) | kSecondByte) && (kindAt(0xF) & kSystem) != 0);

// The table of the selected block: fixed from its selection on.
[[gnu::always_inline]] inline const uint8_t *statusKinds(const PlayerState &ps) {
  return kStatusKinds[ps.comprTable != nullptr];
}

// status is a status byte, 0x80 to 0xFF.
[[gnu::always_inline]] inline uint32_t kindOf(const uint8_t *kinds, uint32_t status) {
  return kinds[(status >> 4) & 15];
}

// The usual note's path tells note on from note off by bit 4 of the status,
// which is the table's second data byte.
static_assert((kStatusKinds[0][8] & kSecondByte) == 0 && (kStatusKinds[0][9] & kSecondByte) != 0 &&
              kStatusKinds[1][8] == kStatusKinds[0][8] && kStatusKinds[1][9] == kStatusKinds[0][9]);
[[gnu::always_inline]] inline bool noteHasVelocity(uint32_t status) { return (status & 0x10) != 0; }

// What a control change below 100 does, by its number: 1 to 15 store the
// value in the channel shadow's byte at that offset; the rest by name. A
// controller byte of 100 or more (the marker bit included) only sends. The
// volume, the most frequent, is the one action with bit 7 set, so that the
// fast loop tells it by the sign of the byte.
enum ControllerAction : uint8_t {
  kSendOnly = 0,
  kPort = 16,        // controller 32: the channel to one port
  kLoopId = 17,      // controller 6: names a loop, and may start it
  kLoopEnd = 18,     // controller 38: may end a loop
  kLoopSelect = 19,  // controller 99: start or end follows
  kVolume = 0x80,    // chVolume and the shadow, and the message's value scaled
};
// An action that loopControl may act on.
[[gnu::always_inline]] inline bool isLoopMarker(uint32_t action) {
  return action - kLoopId <= kLoopSelect - kLoopId;
}

constexpr auto kControllerActions = [] {
  struct {
    uint8_t at[100];
  } a{};
  a.at[0] = offsetof(ChannelShadow, bank);
  a.at[1] = offsetof(ChannelShadow, modulation);
  a.at[2] = offsetof(ChannelShadow, breath);
  a.at[5] = offsetof(ChannelShadow, portaTime);
  a.at[10] = offsetof(ChannelShadow, pan);
  a.at[11] = offsetof(ChannelShadow, expression);
  a.at[64] = offsetof(ChannelShadow, sustain);
  a.at[65] = offsetof(ChannelShadow, portamento);
  a.at[7] = kVolume;
  a.at[32] = kPort;
  a.at[6] = kLoopId;
  a.at[38] = kLoopEnd;
  a.at[99] = kLoopSelect;
  return a;
}();
static_assert(offsetof(ChannelShadow, program) == 0 && offsetof(ChannelShadow, portamento) < 16,
              "shadow bytes are actions 1 to 15");

// The controller action of a control change, kSendOnly for any other event.
[[gnu::always_inline]] inline uint32_t controllerAction(uint32_t kind, uint32_t data1) {
  if ((kind & kController) == 0 || data1 >= 100) return kSendOnly;
  return kControllerActions.at[data1];
}

// The loop markers that leave the fast path for loopControl, as bits of
// their actions, from the selection: every 99 (it changes the selection), a
// 6 while it starts a loop, a 38 while it can end one (whether LOOPS_OFF or
// a locate passes it by is left to loopControl, as a client may change the
// flag between two messages). loopControl passes the others by (a 6 then
// only names the loop, which channelStep does), so they stay on the fast
// path. Only the checked path changes the selection, so this is worked out
// at the start of playEnv and behind each checked event.
[[gnu::always_inline]] inline uint32_t actingMarkers(const PlayerState &ps) {
  uint32_t bits = 1u << kLoopSelect;
  if (ps.nrpnSelect == 0) bits |= 1u << kLoopId;
  if (ps.nrpnSelect == 1) bits |= 1u << kLoopEnd;
  return bits;
}

// channelStep's result when a compressed event's table or entry lies past
// the end of the data (no message has 0xFF in the length byte).
constexpr uint32_t kTablePastEnd = UINT32_MAX;

// A table-compressed event: one byte c stands for a whole message, entry
// (c & 0xF0) | n of the block's table, with velocity (c & 0x0F) x 8 + 7.
// channelStep's result for it: the message with length 3, 0 when the entry
// is not in the table, kTablePastEnd when the table's size or the entry lies
// past the end of the data.
// The message of table entry entry (inside the data) for compressed byte c,
// its velocity in the third byte.
[[gnu::always_inline]] inline uint32_t comprMessage(const uint8_t *entry, uint32_t c) {
  return entry[0] | (uint32_t{entry[1]} << 8) | (comprVelocity(c) << 16);
}

[[gnu::noinline]] uint32_t compressedStep(const uint8_t *table, const DataExtent &data, uint32_t n,
                                          uint32_t c) {
  const uint8_t *size = data.at(table, comprSizeFromMode, 2);
  if (size == nullptr) return kTablePastEnd;
  uint32_t k = comprEntryIndex(c, n);
  if (!comprEntryValid(k, loadU16(size))) return 0;
  const uint8_t *entry =
      data.at(table, comprEntriesFromMode + comprEntryBytes * k, comprEntryBytes);
  if (entry == nullptr) return kTablePastEnd;
  return comprMessage(entry, c) | 3u << 24;
}

// The block's compression table for the fast loop: its entries and its
// size when the size and every entry it allows lie inside the data, so
// that an entry is read with no test of the extent; else no entries, and
// each compressed event takes compressedStep, which tests each read. The
// table is fixed while the block plays.
struct FastTable {
  const uint8_t *entries = nullptr;
  uint32_t size = 0;
};
FastTable fastTableOf(const PlayerState &ps, const DataExtent &data) {
  FastTable t;
  if (ps.comprTable == nullptr) return t;
  const uint8_t *size = data.at(ps.comprTable, comprSizeFromMode, 2);
  if (size == nullptr) return t;
  uint32_t bytes = loadU16(size);
  // Entry k is valid while 2k < size: the last one ends at size rounded up.
  const uint8_t *entries = data.at(ps.comprTable, comprEntriesFromMode, (bytes + 1) & ~1u);
  if (entries == nullptr) return t;
  t.entries = entries;
  t.size = bytes;
  return t;
}

// Controller 7's step: the channel's volume and its shadow, and the scaled
// volume that its message carries.
[[gnu::always_inline]] inline uint32_t channelVolume(PlayerState &ps, uint32_t n, uint8_t value) {
  // The target waits two instructions between taking a product out of the
  // multiplier and starting the next multiply. The two statements (they emit
  // nothing) hold the stores between the product of the scales and the
  // second multiply, where they fill that wait; left to itself the compiler
  // moves them ahead, and two empty instructions take their place. Not
  // volatile: a volatile one measured as leaving delay slots of other
  // functions of the module empty (two instructions a seqTick call).
  uint32_t scales = volumeScales(ps, n);
  if constexpr (kDelaySlots) asm("" : "+r"(scales)::"memory");
  ps.chVolume[n] = value;
  ps.chShadow[n].volume = value;
  if constexpr (kDelaySlots) asm("" : "+r"(scales)::"memory");
  return scaleVolume(scales, value);
}

// The one channel-event step of both decoders, for every kind but a
// table-compressed event: the event's state changes (channel shadow, volume,
// routing, the loop id; a loop start or end is left to the caller, which
// calls loopControl), from its kind, its controller action, the status and
// both data bytes as read (data2 0 where the event has none). Returns the
// second data byte to send: data2, or for controller 7 the scaled volume
// with data2's marker. A change of routing clears route, the fast path's
// channels on its port.
[[gnu::always_inline]] inline uint32_t channelStep(MidiEnv &env, uint32_t kind, uint32_t action,
                                                   uint32_t status, uint32_t data1, uint32_t data2,
                                                   uint32_t &route) {
  PlayerState &ps = env.player;
  uint32_t n = status & 0x0Fu;
  auto value = static_cast<uint8_t>(data2 & 0x7F);
  if (kind & kController) {
    if (action == kSendOnly) return data2;
    if (action < kPort) {
      reinterpret_cast<uint8_t *>(&ps.chShadow[n])[action] = value;
    } else if (action == kVolume) {
      return channelVolume(ps, n, value) | (data2 & 0x80);
    } else if (action == kPort) {
      env.chPortMask[n] = static_cast<uint16_t>(1u << (value & 0x0F));
      route = 0;
    } else if (action == kLoopId) {
      ps.loopId = value;
    }
  } else if (kind & kProgram) {
    ps.chShadow[n].program = static_cast<uint8_t>(data1 & 0x7F);
  } else if (kind & kPitchBend) {
    ps.chShadow[n].pitchBend = static_cast<uint16_t>((data1 & 0x7F) | (uint32_t{value} << 8));
  }
  return data2;
}

// A channel event's message: status, then the data bytes, least significant
// byte first, with its length in the top byte; 0 when there is nothing to
// send; or kTablePastEnd for a compressed event whose table lies past the
// end of the data.
[[gnu::always_inline]] inline uint32_t channelMessage(MidiEnv &env, const DataExtent &data,
                                                      uint32_t kind, uint32_t action,
                                                      uint32_t status, uint32_t data1,
                                                      uint32_t data2, uint32_t &route) {
  if (kind & kCompressed) return compressedStep(env.player.comprTable, data, status & 0x0Fu, data1);
  uint32_t send2 = channelStep(env, kind, action, status, data1, data2, route);
  return status | (data1 << 8) | (send2 << 16) | (kind & kLengthMask) << 24;
}

// The one reader of a variable-length quantity from p, which lies inside the
// data: 7 bits a byte, most significant first, to the first byte with bit 7
// clear; no limit on the number of bytes but end, and bits shifted past bit
// 31 are lost. False, with p unchanged, when it runs past end.
[[gnu::always_inline]] inline bool takeVarLen(const uint8_t *&p, const uint8_t *end,
                                              uint32_t &value) {
  const uint8_t *q = p;
  uint32_t b = *q++;
  uint32_t v = b & 0x7F;
  while (b & 0x80) {
    if (q >= end) return false;
    b = *q++;
    v = (v << 7) | (b & 0x7F);
  }
  p = q;
  value = v;
  return true;
}

// A channel event by the byte-checked readers, its status and first data
// byte taken. False when a further byte lies past the end of the data.
bool playChannelEvent(MidiEnv &env, const SystemTable *ports, const DataExtent &data,
                      uint8_t status, uint8_t data1) {
  PlayerState &ps = env.player;
  ps.runningStatus = status;
  uint8_t data2 = 0;
  uint32_t kind = kindOf(statusKinds(ps), status);
  if (kind & kSecondByte) {
    if (ps.readPos >= data.end) return false;
    data2 = *ps.readPos++;
  }
  uint32_t route = 0;  // the fast path's, learnt afresh behind this event
  uint32_t action = controllerAction(kind, data1);
  uint32_t step = channelMessage(env, data, kind, action, status, data1, data2, route);
  if (step == kTablePastEnd) return false;
  // What the delta time's reader finds: this event's marker, or after a jump
  // what stands at the restored position (the loop start's marker), which
  // loopControl has put back.
  uint8_t noDelta = static_cast<uint8_t>((data1 | data2) & 0x80);
  if (isLoopMarker(action) && loopControl(env, static_cast<uint8_t>(data1), data2 & 0x7F,
                                          static_cast<uint8_t>(data2 & 0x80), ports))
    noDelta = ps.noDeltaFlag;
  if (step >> 24 != 0) sendChMsg(env, ports, step & 0xFFFFFFu, step >> 24);
  ps.noDeltaFlag = noDelta;
  return true;
}

}  // namespace

bool readVarLen(PlayerState &ps, const DataExtent &data, uint32_t &value) {
  return data.holdsByte(ps.readPos) && takeVarLen(ps.readPos, data.end, value);
}

bool readDeltaTime(PlayerState &ps, const DataExtent &data) {
  if (ps.noDeltaFlag != 0) {
    ps.noDeltaFlag = 0;
    return true;
  }
  uint32_t d;
  if (!readVarLen(ps, data, d)) return false;
  ps.nextEventTick += d;
  return true;
}

namespace {

// One event by the byte-checked readers: anything the fast path in playEnv
// does not take (system and meta events, compressed aftertouch, loop
// markers, a running status error) and every event within a few bytes of the
// data's end. 1: go on; 0: playEnv returns 0.
int playEventChecked(MidiEnv &env, const SystemTable *ports, const DataExtent &data) {
  PlayerState &ps = env.player;
  const uint8_t *event = ps.readPos;
  if (!data.holdsByte(event)) return pastEnd(ps, data, event);
  // From here on readPos lies inside the data, so only its end bounds a read.
  uint8_t status = event[0];
  uint8_t data1;
  if (status & 0x80) {
    if (event + 1 >= data.end) return pastEnd(ps, data, event);
    data1 = event[1];
    ps.readPos = event + 2;
  } else {
    ps.readPos = event + 1;  // taken, also when it is reported
    if (ps.runningStatus == 0) {
      consolePrintf("playEnv running status error %02x %02x\n", status, ps.runningStatus);
      return 0;
    }
    data1 = status;
    status = ps.runningStatus;
  }

  if (status >= 0xF0) {
    ps.noDeltaFlag = 0;
    // A length and a body follow: behind the status for 0xF7 (so step back
    // over the byte taken as a first data byte), behind one more byte for
    // 0xF0 (neither used nor written) and 0xFF (the type).
    if (status == 0xF7) {
      --ps.readPos;
    } else if (status != 0xF0 && status != 0xFF) {
      consolePrintf("playEnv unknown status %02x\n", status);
      return 0;
    }
    uint32_t length;
    if (!readVarLen(ps, data, length) || !data.holds(ps.readPos, length))
      return pastEnd(ps, data, event);
    const uint8_t *body = ps.readPos;
    if (status == 0xF0) sendExcMsg(env, ports, body, length);
    if (status == 0xFF && !metaEvent(env, data1, length)) return 0;
    ps.readPos = body + length;
  } else if (!playChannelEvent(env, ports, data, status, data1)) {
    return pastEnd(ps, data, event);
  }

  const uint8_t *delta = ps.readPos;
  if (!readDeltaTime(ps, data)) return pastEnd(ps, data, delta);
  return 1;
}

// A port's buffer as the fast path writes it: the next free byte, the end of
// the bytes it may fill, and the routing mask that selects it alone (one no
// channel has when no buffer is open).
struct FastPort {
  OutputBuffer *buffer = nullptr;
  uint8_t *out = nullptr;
  uint8_t *limit = nullptr;
  uint32_t mask = 0x10000;

  void open(OutputBuffer *b, uint32_t m) {
    buffer = b;
    mask = m;
    // In two steps, so that a used count near 2^32 cannot wrap into room.
    uint32_t cap = b->size >= KELVORA_OUTPUT_HEADER ? b->size - KELVORA_OUTPUT_HEADER : 0;
    out = kelvoraOutputData(b) + b->used;
    limit = out + (cap >= b->used ? cap - b->used : 0);
  }
  // The events that may write here with no test of the room: 4 bytes each,
  // more than any message takes. Any number when no buffer is open, as
  // then no message is written here.
  [[gnu::always_inline]] uint32_t sureEvents() const {
    if (buffer == nullptr) return UINT32_MAX;
    return static_cast<uint32_t>(static_cast<uintptr_t>(limit - out) >> 2);
  }
  // A channel message from its bytes, markers cleared. Each kind's path
  // knows its length, so the test of it costs nothing; nothing is written
  // behind the message.
  [[gnu::always_inline]] void put(uint32_t status, uint32_t data1, uint32_t data2,
                                  uint32_t length) {
    out[0] = static_cast<uint8_t>(status);
    out[1] = static_cast<uint8_t>(data1 & 0x7F);
    if (length > 2) out[2] = static_cast<uint8_t>(data2 & 0x7F);
    out += length;
  }
  [[gnu::always_inline]] void close() const {
    if (buffer != nullptr) buffer->used = static_cast<uint32_t>(out - kelvoraOutputData(buffer));
  }
};

// The fast path writes a message itself when sendChMsg would take it to one
// port and nothing else: no callback, the channel routed to a single port
// that has a buffer. One such port is open at a time: port 0 (as seqInit
// routes every channel) at the start, and after a message that took
// another single port, that port, so music routed to any one port plays on
// the fast path. Only one buffer is written through locals, so two ports
// that share a buffer keep their messages in order.
FastPort openFastPort(const MidiEnv &env, const SystemTable *ports, uint32_t mask) {
  FastPort f;
  if (env.chMsgCallback != nullptr || ports == nullptr || mask == 0 || (mask & (mask - 1)) != 0)
    return f;
  uint32_t p = 0;
  while ((mask >> p) != 1) ++p;
  // Compared signed, so that a count of 0 or below holds no port.
  if (static_cast<int32_t>(p) >= ports->bufferCount) return f;
  f.open(static_cast<OutputBuffer *>(ports->buffers[p].pointer), mask);
  return f;
}

}  // namespace

// Whether route (see playEnv) holds the channel of a message whose status
// is the low byte of m.
[[gnu::always_inline]] inline bool routedFast(uint32_t route, uint32_t m) {
  return static_cast<int32_t>(route << (m & 31)) < 0;
}

// The MIDI tick's step to the next event, d ticks on, as tickMidiFrom takes
// it: when the time left covers all d tick periods (a period of 0 is a clock
// that stands still, and time under one period reaches no tick).
[[gnu::always_inline]] inline bool clockReaches(const PlayerState &ps, uint32_t &time, uint32_t d) {
  uint32_t period = ps.tickPeriod;
  if (period == 0 || time < period || uint64_t{d} * period > time) return false;
  time -= d * period;
  return true;
}

namespace {

// The interpreter's state while the fast loop runs: read at the start of a
// run (load) and written back before any code outside the loop runs
// (store), as one pair at every exit.
struct FastState {
  const uint8_t *p;
  uint32_t next;
  uint32_t rs;

  [[gnu::always_inline]] void load(const PlayerState &ps) {
    p = ps.readPos;
    next = ps.nextEventTick;
    rs = ps.runningStatus;
  }
  [[gnu::always_inline]] void store(PlayerState &ps, const FastPort &fast) const {
    ps.readPos = p;
    ps.nextEventTick = next;
    ps.runningStatus = static_cast<uint8_t>(rs);
    fast.close();
  }
};

}  // namespace

// The usual event is a channel message with its data bytes and a delta time
// of one byte: four bytes at most. Where four bytes are left, playEnv reads
// an event with no further test of the extent, with the interpreter's state
// in locals (FastState). Each kind of channel event has its own short path,
// picked by the status's high nibble (on the target controllers first, on
// the host notes first), which takes the same step as the checked path
// (channelStep) with its kind known, loop markers included where
// loopControl would pass them by (actingMarkers), and writes an event whose
// channel the loop may write straight from its bytes. Every other message
// in sendChMsg's usual case (no callback, the channel routed to the fast
// port alone, room in the buffer) is written here too. Before any code
// outside this loop runs (sendChMsg for the callback or other routing; the
// checked path for the loop markers that act, system and meta events, a
// nearly full buffer and every event near the end) the locals are stored,
// so that code and the callbacks see the state they always saw, and they
// are read again behind it. A callback must not call into the library, so
// only the checked path can move the read position or the clock.
//
// Four tests of the usual note (budget, room, end of the data, routing with
// the used channels) are folded into two values worked out off the usual
// path:
// - run counts the events the loop may take with no test of the budget, the
//   room or the extent: at most the budget left, a quarter of the fast
//   port's free bytes and a quarter of the data's bytes left (an event with
//   a one-byte delta time takes four at most; a longer delta time ends the
//   run). When it runs out, they are looked at again; with under four bytes
//   free or left the events take the checked path, which tests each
//   message's room and each byte exactly.
// - route has bit 31 - ch and bit 15 - ch set for a channel that is routed
//   to the fast port alone and already among the used channels, so that a
//   message's routing is the sign of route shifted left by its status byte
//   (0xn0 with n even: by ch, n odd: by 16 + ch; the shift takes the low
//   five bits on both machines), one shift and a branch on the sign
//   (routedFast). A channel's bits are set by its first message on the fast
//   port and cleared with every change of routing (controller 32), port or
//   used channels.
//
// The zero-delta marker: noDeltaFlag is 0 at the start of every event (the
// delta read of the event before, or rewindMidi, has consumed it), and an
// event with the marker sets it only for the delta read right behind, which
// clears it again. So the fast path skips the delta read and leaves the flag
// as it is.
//
// One function on purpose: the interpreter's state lives in registers for the
// whole loop; split into steps it measured 2.5 instructions a message more.
// NOLINTNEXTLINE(readability-function-size)
int playEnv(MidiEnv &env, const SystemTable *ports, const DataExtent &data, PlayLimits &limits) {
  PlayerState &ps = env.player;
  uint32_t &budget = limits.budget;
  const auto base = reinterpret_cast<uintptr_t>(data.begin);
  const auto top = reinterpret_cast<uintptr_t>(data.end);
  // The controller table, read as signed bytes (see ControllerAction), its
  // address in a register for the whole call as a value the compiler cannot
  // see through (the statement emits nothing): else, under -Os on the
  // target, it builds the address again for every controller, two
  // instructions more.
  const auto *actions = reinterpret_cast<const int8_t *>(kControllerActions.at);
  if constexpr (kDelaySlots) asm("" : "+r"(actions));
  // The controllers' high nibble, held in a register on the target the same
  // way, so that the first test of every event needs no constant built.
  uint32_t controlNib = 0xB;
  if constexpr (kDelaySlots) asm("" : "+r"(controlNib));
  const FastTable table = fastTableOf(ps, data);
  // While the loop runs, what is left of the budget is budget + run (run is
  // the part taken for the current run): kept in the caller's word, as only
  // the start of a run and the exits look at it.
  FastPort fast = openFastPort(env, ports, 1);
  uint32_t route = 0;
  uint32_t markers = actingMarkers(ps);
  for (;;) {
    FastState s;
    s.load(ps);
    // The tick played up to, which the clock step below moves: a local on
    // the target; on the host read where it lies, as a register held for it
    // costs the loop another.
    uint32_t tick = kDelaySlots ? env.currentTick : 0;
    auto now = [&] { return kDelaySlots ? tick : env.currentTick; };
    uint32_t run = 0;
  events:
    while (now() >= s.next) {
    // A marked event's next one is due at the same tick: it comes here
    // with no look at the clock.
    event:
      if (run == 0) {
        // Each event, fast or checked, takes one of the budget when it is
        // played; what is left of it is budget + run.
        if (budget == 0) break;
        run = fast.sureEvents();
        // The events that surely have four bytes of the data behind their
        // start: an event with a delta time of one byte takes four bytes at
        // most, and a longer delta time ends the run. A position outside the
        // extent takes the checked path.
        const auto at = reinterpret_cast<uintptr_t>(s.p);
        const uint32_t reach = at >= base && at < top ? static_cast<uint32_t>((top - at) >> 2) : 0;
        if (run > reach) run = reach;
        // Under four bytes free, or the end of the data within four bytes:
        // the checked path tests each message's room and each byte.
        if (run == 0) break;
        if (run > budget) run = budget;
        budget -= run;
      }
      const uint8_t *p = s.p;
      uint32_t status = p[0];
      uint32_t data1 = p[1];
      const uint8_t *q = p + 2;
      if ((status & 0x80) == 0) {
        data1 = status;
        status = s.rs;
        q = p + 1;
        if (status == 0) break;  // no running status yet: the checked path reports it
      }
      uint32_t data2 = 0;
      uint32_t message;
      uint32_t length;
      // Whether its channel is on the fast port and used (fastRoute): then
      // the event is written from its bytes, with its length known on each
      // kind's path. The byte behind the first data byte (second) lies
      // inside the event's four bytes: the second data byte of the kinds
      // that have one. On the target both are worked out ahead of the first
      // test, where they fill the waits of its load and branch; on the host
      // where they are used, as there they would only hold registers.
      const uint32_t routeAhead = kDelaySlots ? route << (status & 31) : 0;
      const uint32_t secondAhead = kDelaySlots ? *q : 0;
      auto fastRoute = [&] {
        return kDelaySlots ? static_cast<int32_t>(routeAhead) < 0 : routedFast(route, status);
      };
      auto second = [&] { return kDelaySlots ? secondAhead : *q; };
      // By the status's high nibble, the most frequent first: on the target
      // controllers (a set-up tick is mostly controllers), then notes; on
      // the host notes first, as music is mostly notes. Each kind's path
      // knows its kind, so that channelStep keeps only its own part there.
      const uint32_t nib = status >> 4;
      uint32_t send2;
      if constexpr (!kDelaySlots) {
        if (nib < 0xA) goto note;
      }
      if (nib == controlNib) {
        data2 = second();
        ++q;
        send2 = data2;
        length = lengthAt(0xB);
        // The action read as a signed byte: below 0 only for the volume.
        const int32_t action = data1 < 100 ? actions[data1] : int32_t{kSendOnly};
        const uint32_t n = status & 0x0Fu;
        static_assert(int8_t(kVolume) < 0 && kLoopSelect < 0x80);
        if (action < 0) {
          // channelStep's volume part, the marker left to data2.
          send2 = channelVolume(ps, n, static_cast<uint8_t>(data2 & 0x7F));
          if (fastRoute()) {
            fast.put(status, data1, send2, lengthAt(0xB));
            goto written;
          }
          send2 |= data2 & 0x80;
        } else if (action >= kPort) {
          // A loop marker that loopControl acts on.
          if ((markers >> action) & 1) break;
          channelStep(env, kindAt(0xB), static_cast<uint32_t>(action), status, data1, data2, route);
          // Controller 32 routes the channel anew (and clears route): its
          // own message goes where the channel now goes.
          if (routedFast(route, status)) {
            fast.put(status, data1, data2, lengthAt(0xB));
            goto written;
          }
        } else {
          // A shadow byte, or nothing to keep: sent as it stands.
          if (action != kSendOnly)
            channelStep(env, kindAt(0xB), static_cast<uint32_t>(action), status, data1, data2,
                        route);
          if (fastRoute()) {
            fast.put(status, data1, data2, lengthAt(0xB));
            goto written;
          }
        }
      } else if (nib < 0xA) {
      note:
        // Note on and off change no state.
        if (noteHasVelocity(status)) {
          data2 = second();
          ++q;
          if (fastRoute()) {
            fast.put(status, data1, data2, lengthAt(0x9));
            goto written;
          }
          length = lengthAt(0x9);
        } else {
          if (fastRoute()) {
            fast.put(status, data1, 0, lengthAt(0x8));
            goto written;
          }
          length = lengthAt(0x8);
        }
        send2 = data2;
        // Its channel's first on the fast port (which sets its route bits
        // below), or one for sendChMsg.
      } else if (nib == 0xC) {
        send2 = channelStep(env, kindAt(0xC), kSendOnly, status, data1, 0, route);
        length = lengthAt(0xC);
        if (fastRoute()) {
          fast.put(status, data1, 0, lengthAt(0xC));
          goto written;
        }
      } else if (nib == 0xE) {
        data2 = second();
        ++q;
        send2 = channelStep(env, kindAt(0xE), kSendOnly, status, data1, data2, route);
        length = lengthAt(0xE);
        if (fastRoute()) {
          fast.put(status, data1, data2, lengthAt(0xE));
          goto written;
        }
      } else if (nib == 0xD) {
        send2 = 0;
        length = lengthAt(0xD);
        if (fastRoute()) {
          fast.put(status, data1, 0, lengthAt(0xD));
          goto written;
        }
      } else if (nib == 0xF) {
        break;  // system and meta events
      } else if (ps.comprTable == nullptr) {
        data2 = second();  // key pressure
        ++q;
        send2 = data2;
        length = lengthAt(0xA);
        if (fastRoute()) {
          fast.put(status, data1, data2, lengthAt(0xA));
          goto written;
        }
      } else if (table.entries != nullptr) {
        // A table-compressed event: one byte for an entry's message.
        const uint32_t k = comprEntryIndex(data1, status & 0x0Fu);
        if (!comprEntryValid(k, table.size)) goto written;  // no entry: nothing sent
        message = comprMessage(table.entries + comprEntryBytes * k, data1);
        // The entry's channel may be another one than the status's.
        if (routedFast(route, message)) {
          fast.put(message, message >> 8, message >> 16, 3);
          goto written;
        }
        length = 3;
        goto general;
      } else {
        uint32_t step = compressedStep(ps.comprTable, data, status & 0x0Fu, data1);
        if (step == kTablePastEnd) break;
        message = step & 0xFFFFFFu;
        length = step >> 24;
        if (length == 0) goto written;
        goto general;
      }
      message = status | (data1 << 8) | (send2 << 16);
    general : {
      // The message's channel: a table entry may name another.
      uint32_t ch = message & 0x0Fu;
      if (!routedFast(route, message)) {
        if (env.chPortMask[ch] == fast.mask) {
          ps.usedChMask = static_cast<uint16_t>(ps.usedChMask | (1u << ch));
          route |= 0x80008000u >> ch;
        } else {
          // The callback or other routing. Behind it only what sendChMsg
          // and the client may change is read again, and the channel's
          // port becomes the fast port when it is a single one (its
          // room must hold the rest of the run, or the run ends here).
          s.p = q;
          s.rs = status;
          s.store(ps, fast);
          sendChMsg(env, ports, message, length);
          fast = openFastPort(env, ports, env.chPortMask[ch]);
          route = 0;
          --run;
          if (fast.sureEvents() < run) {
            budget += run;
            run = 0;
          }
          goto played;
        }
      }
      // The stream's zero-delta marker is no MIDI.
      fast.out = putMessage(fast.out, message & 0x7F7FFFu, length);
    }
    written:
      s.p = q;
      s.rs = status;
      --run;
      // No delta time follows a marked event: the next one is due at once.
      // Apart from the path behind sendChMsg, so that the written events
      // keep the loop's values in the registers they entered with.
      if ((data1 | data2) & 0x80) goto event;
      goto delta;
    played:
      if ((data1 | data2) & 0x80) goto event;
    delta:
      // The delta time: its first byte lies inside the four bytes the event
      // was read from; a longer one is read with each byte tested, and it
      // ends the run, whose reach was counted at four bytes an event.
      uint32_t d = *s.p++;
      if (d & 0x80) {
        --s.p;
        if (!takeVarLen(s.p, data.end, d)) {
          const uint8_t *delta = s.p;
          s.store(ps, fast);
          return pastEnd(ps, data, delta);
        }
        budget += run;
        run = 0;
      }
      s.next += d;
    }
    const uint32_t at = now();
    if (at < s.next && clockReaches(ps, limits.time, s.next - at)) {
      // On at the next event's tick, with the state, the run, the fast
      // port and the routes as they are: nothing ran outside the loop.
      env.currentTick = s.next;
      if constexpr (kDelaySlots) tick = s.next;
      goto events;
    }
    s.store(ps, fast);
    budget += run;
    if (at < s.next) return 1;
    if (budget == 0) return kEventsDue;
    // An event for the checked path, with its share of the budget: it reads
    // the event again from its first byte.
    --budget;
    if (playEventChecked(env, ports, data) == 0) return 0;
    fast = openFastPort(env, ports, 1);
    route = 0;
    markers = actingMarkers(ps);
  }
}

}  // namespace kv
