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
    consolePrintf("TEMPO = %d\n", static_cast<int32_t>(bpm));
    updateTickPeriod(ps);
  }
  return true;
}

// The shadow field of controllers 0 to 11 (0: none; volume, 7, is kept
// apart with its scaled value); 64 and 65 are sustain and portamento.
constexpr uint8_t kShadowField[12] = {offsetof(ChannelShadow, bank),
                                      offsetof(ChannelShadow, modulation),
                                      offsetof(ChannelShadow, breath),
                                      0,
                                      0,
                                      offsetof(ChannelShadow, portaTime),
                                      0,
                                      0,
                                      0,
                                      0,
                                      offsetof(ChannelShadow, pan),
                                      offsetof(ChannelShadow, expression)};

void storeController(PlayerState &ps, uint32_t n, uint32_t number, uint8_t value) {
  uint32_t field;
  if (number < 12)
    field = kShadowField[number];
  else if (number - 64 < 2)
    field = offsetof(ChannelShadow, sustain) + (number - 64);
  else
    return;
  if (field != 0) reinterpret_cast<uint8_t *>(&ps.chShadow[n])[field] = value;
}

// Data bytes a channel status takes from the stream beyond the first: 1, or
// 0 for note off (no velocity), program change, channel pressure and a
// table-compressed event.
[[gnu::always_inline]] inline bool takesSecondByte(uint32_t status, const PlayerState &ps) {
  switch (status & 0xF0) {
    case 0x80:
    case 0xC0:
    case 0xD0:
      return false;
    case 0xA0:
      return ps.comprTable == nullptr;
    default:
      return true;
  }
}

// A loop marker: a control change 6, 38, 98 or 99, which loopControl acts on.
[[gnu::always_inline]] inline bool isLoopMarker(uint32_t status, uint32_t data1) {
  return (status & 0xF0) == 0xB0 && (data1 == 6 || data1 == 38 || data1 == 98 || data1 == 99);
}

// channelStep's result when a compressed event's table or entry lies past
// the end of the data (no message has 0xFF in the length byte).
constexpr uint32_t kTablePastEnd = UINT32_MAX;

// A table-compressed event: one byte c stands for a whole message, entry
// (c & 0xF0) | n of the block's table, with velocity (c & 0x0F) x 8 + 7.
// channelStep's result for it: the message with length 3, 0 when the entry
// is not in the table, kTablePastEnd when the table's size or the entry lies
// past the end of the data.
[[gnu::noinline]] uint32_t compressedStep(const uint8_t *table, const DataExtent &data, uint32_t n,
                                          uint32_t c) {
  const uint8_t *size = data.at(table, comprSizeFromMode, 2);
  if (size == nullptr) return kTablePastEnd;
  uint32_t k = comprEntryIndex(c, n);
  if (!comprEntryValid(k, loadU16(size))) return 0;
  const uint8_t *entry =
      data.at(table, comprEntriesFromMode + comprEntryBytes * k, comprEntryBytes);
  if (entry == nullptr) return kTablePastEnd;
  return entry[0] | (uint32_t{entry[1]} << 8) | (comprVelocity(c) << 16) | 3u << 24;
}

// The bytes of a channel message: 2 for note off (no velocity), program
// change and channel pressure, 3 for the others.
[[gnu::always_inline]] inline uint32_t messageLength(uint32_t status) {
  uint32_t type = status & 0xF0;
  return type == 0x80 || type == 0xC0 || type == 0xD0 ? 2 : 3;
}

// The one channel-event step of both decoders: the event's state changes
// (channel shadow, volume, routing; a loop marker is left to the caller,
// which calls loopControl) and the message to send, from the status and both
// data bytes as read (data2 0 where the event has none), a table-compressed
// event included. Returns the message (status, then the data bytes, least
// significant byte first) with its length in the top byte, 0 when there is
// nothing to send; or kTablePastEnd. One call for every kind, so that the
// fast loop calls out from one place.
inline uint32_t channelStep(MidiEnv &env, const DataExtent &data, uint32_t status, uint32_t data1,
                            uint32_t data2) {
  PlayerState &ps = env.player;
  uint32_t n = status & 0x0Fu;
  uint32_t message = status | (data1 << 8) | (data2 << 16);
  switch (status & 0xF0) {
    case 0xA0:
      if (ps.comprTable != nullptr) return compressedStep(ps.comprTable, data, n, data1);
      break;
    case 0xC0:
      ps.chShadow[n].program = static_cast<uint8_t>(data1 & 0x7F);
      break;
    case 0xB0:
      if (data1 < 100) {  // a controller byte with the marker set is not acted on
        auto value = static_cast<uint8_t>(data2 & 0x7F);
        if (data1 == 7) {
          ps.chVolume[n] = value;
          ps.chShadow[n].volume = value;
          message = (message & 0xFFFFu) | (uint32_t(scaledVolume(ps, n) | (data2 & 0x80)) << 16);
        } else if (data1 == 32) {
          env.chPortMask[n] = static_cast<uint16_t>(1u << (value & 0x0F));
        } else {
          storeController(ps, n, data1, value);
        }
      }
      break;
    case 0xE0:
      ps.chShadow[n].pitchBend = static_cast<uint16_t>((data1 & 0x7F) | ((data2 & 0x7F) << 8));
      break;
    default:  // note off and on, channel pressure: no state
      break;
  }
  return message | messageLength(status) << 24;
}

// A channel event by the byte-checked readers, its status and first data
// byte taken. False when a further byte lies past the end of the data.
bool playChannelEvent(MidiEnv &env, const SystemTable *ports, const DataExtent &data,
                      uint8_t status, uint8_t data1) {
  PlayerState &ps = env.player;
  ps.runningStatus = status;
  uint8_t data2 = 0;
  // Bit t set: status type t (0x8 to 0xE) has a second data byte.
  uint32_t types = ps.comprTable == nullptr ? 0x4E00u : 0x4A00u;
  if ((types >> (status >> 4)) & 1) {
    if (ps.readPos >= data.end) return false;
    data2 = *ps.readPos++;
  }
  uint32_t step = channelStep(env, data, status, data1, data2);
  if (step == kTablePastEnd) return false;
  // What the delta time's reader finds: this event's marker, or after a jump
  // what stands at the restored position (the loop start's marker), which
  // loopControl has put back.
  uint8_t noDelta = static_cast<uint8_t>((data1 | data2) & 0x80);
  if (isLoopMarker(status, data1) &&
      loopControl(env, data1, data2 & 0x7F, static_cast<uint8_t>(data2 & 0x80), ports))
    noDelta = ps.noDeltaFlag;
  if (step >> 24 != 0) sendChMsg(env, ports, step & 0xFFFFFFu, step >> 24);
  ps.noDeltaFlag = noDelta;
  return true;
}

}  // namespace

bool readVarLen(PlayerState &ps, const DataExtent &data, uint32_t &value) {
  // No limit on the number of bytes but the data's end; bits shifted past
  // bit 31 are lost.
  const uint8_t *p = ps.readPos;
  uint32_t v = 0;
  for (;;) {
    if (!data.holdsByte(p)) return false;
    uint8_t b = *p++;
    v = (v << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) break;
  }
  ps.readPos = p;
  value = v;
  return true;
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

// The MIDI tick's step to the next event, d ticks on, as tickMidiFrom takes
// it: when the time left covers all d tick periods (a period of 0 is a clock
// that stands still, and time under one period reaches no tick).
[[gnu::always_inline]] inline bool clockReaches(const PlayerState &ps, uint32_t &time, uint32_t d) {
  uint32_t period = ps.tickPeriod;
  if (period == 0 || time < period || uint64_t{d} * period > time) return false;
  time -= d * period;
  return true;
}

// The usual event is a channel message with its data bytes and a delta time
// of one byte: four bytes at most. Where four bytes are left, playEnv reads
// an event with no further test of the extent, with the interpreter's state
// in locals: the read position, the next event's tick, the running status
// and the fast port's next free byte. A note whose channel the loop may
// write is written straight from its bytes; other channel events take the
// same step as the checked path (channelStep). A message in sendChMsg's
// usual case (no callback, the channel routed to the fast port alone, room
// in the buffer) is written here. Before any code outside this loop runs
// (sendChMsg for the callback or other routing; the checked path for loop
// markers, system and meta events, a nearly full buffer and every event near
// the end) the locals are stored, so that code and the callbacks see the
// state they always saw, and they are read again behind it. A callback must
// not call into the library, so only the checked path can move the read
// position or the clock.
//
// Three tests of the usual note (budget, room, routing with the used
// channels) are folded into two values worked out off the usual path:
// - run counts the events the loop may take with no test of the budget or of
//   the room: at most the budget left and a quarter of the fast port's free
//   bytes. When it runs out, the budget and the room are looked at again;
//   with under four bytes free the events take the checked path, which
//   tests each message's room exactly.
// - route has bit ch and bit 16 + ch set for a channel that is routed to the
//   fast port alone and already among the used channels, so that a note's
//   routing is one bit, picked by its status byte (0x8n: n, 0x9n: 16 + n;
//   the shift takes the low five bits on both machines). A channel's bits
//   are set by its first message on the fast port and cleared with every
//   change of routing (controller 32), port or used channels.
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
  // Positions below fastTop have at least 4 bytes behind them.
  const uintptr_t fastTop = top >= base && top - base >= 4 ? top - 3 : base;
  // While the loop runs, what is left of the budget is budget + run (run is
  // the part taken for the current run): kept in the caller's word, as only
  // the start of a run and the exits look at it.
  FastPort fast = openFastPort(env, ports, 1);
  uint32_t route = 0;
  for (;;) {
    const uint8_t *p = ps.readPos;
    uint32_t next = ps.nextEventTick;
    const uint32_t tick = env.currentTick;
    uint32_t rs = ps.runningStatus;
    uint32_t run = 0;
    // The fast loop only moves forward, so a position that starts inside
    // the extent stays above its start; one outside it takes the checked
    // path at once.
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t fastEnd = start >= base && start < fastTop ? fastTop : start;
    auto store = [&]() __attribute__((always_inline)) {
      ps.readPos = p;
      ps.nextEventTick = next;
      ps.runningStatus = static_cast<uint8_t>(rs);
      fast.close();
    };
    while (tick >= next) {
      if (run == 0) {
        // Each event, fast or checked, takes one of the budget when it is
        // played; what is left of it is budget + run.
        if (budget == 0) break;
        run = fast.sureEvents();
        // Under four bytes free: the checked path tests each message's room.
        if (run == 0) break;
        if (run > budget) run = budget;
        budget -= run;
      }
    event:
      if (reinterpret_cast<uintptr_t>(p) >= fastEnd) break;
      uint32_t status = p[0];
      uint32_t data1 = p[1];
      const uint8_t *q = p + 2;
      if ((status & 0x80) == 0) {
        data1 = status;
        status = rs;
        q = p + 1;
        if (status == 0) break;  // no running status yet: the checked path reports it
      }
      uint32_t data2 = 0;
      if ((status & 0xE0) == 0x80 && ((route >> (status & 31)) & 1) != 0) [[likely]] {
        // The usual note: on or off, its channel on the fast port and used.
        // Note on and off change no state (channelStep has nothing for them).
        uint8_t *out = fast.out;
        out[0] = static_cast<uint8_t>(status);
        out[1] = static_cast<uint8_t>(data1 & 0x7F);
        if (status & 0x10) {
          data2 = *q++;
          out[2] = static_cast<uint8_t>(data2 & 0x7F);
          fast.out = out + 3;
        } else {
          fast.out = out + 2;
        }
      } else {
        uint32_t message;
        uint32_t length;
        // A note whose route bits are not set: its channel's first on the
        // fast port (which sets them below) or one for sendChMsg. No state.
        // Spelt unlike the usual note's test, which GCC for x86 otherwise
        // merges with this one, at a cost to the usual note.
        if ((status >> 5) == 4) {
          message = status | (data1 << 8);
          length = 2;
          if (status & 0x10) {
            data2 = *q++;
            message |= data2 << 16;
            length = 3;
          }
        } else {
          if (status >= 0xF0 || isLoopMarker(status, data1)) break;
          if (takesSecondByte(status, ps)) data2 = *q++;
          uint32_t step = channelStep(env, data, status, data1, data2);
          if (step == kTablePastEnd) break;
          if ((status & 0xF0) == 0xB0 && data1 == 32) route = 0;  // the routing changed
          message = step & 0xFFFFFFu;
          length = step >> 24;
        }
        if (length != 0) {
          // The message's channel: a table entry may name another.
          uint32_t ch = message & 0x0Fu;
          if (((route >> ch) & 1) == 0) {
            if (env.chPortMask[ch] == fast.mask) {
              ps.usedChMask = static_cast<uint16_t>(ps.usedChMask | (1u << ch));
              route |= 0x10001u << ch;
            } else {
              // The callback or other routing. Behind it only what sendChMsg
              // and the client may change is read again, and the channel's
              // port becomes the fast port when it is a single one (its
              // room must hold the rest of the run, or the run ends here).
              p = q;
              rs = status;
              store();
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
      }
      p = q;
      rs = status;
      --run;
    played:
      if ((data1 | data2) & 0x80) {
        // No delta time follows: the next event is due at once.
        if (run == 0) continue;
        goto event;
      }
      // The delta time: its first byte lies inside the four bytes the event
      // was read from; a longer one is read with each byte tested.
      uint32_t d = *p++;
      if (d & 0x80) {
        const uint8_t *delta = p - 1;
        d &= 0x7F;
        for (;;) {
          if (reinterpret_cast<uintptr_t>(p) >= top) {
            store();
            return pastEnd(ps, data, delta);
          }
          uint32_t b = *p++;
          d = (d << 7) | (b & 0x7F);
          if ((b & 0x80) == 0) break;
        }
      }
      next += d;
    }
    store();
    budget += run;
    if (tick < next) {
      if (!clockReaches(ps, limits.time, next - tick)) return 1;
      // On at the next event's tick. Nothing ran outside the loop, so the
      // fast port (its buffer's count just stored) and the routes hold.
      env.currentTick = next;
      continue;
    }
    if (budget == 0) return kEventsDue;
    // An event for the checked path, with its share of the budget: it reads
    // the event again from its first byte.
    --budget;
    if (playEventChecked(env, ports, data) == 0) return 0;
    fast = openFastPort(env, ports, 1);
    route = 0;
  }
}

}  // namespace kv
