// The event stream interpreter: plays every event of the selected block whose
// time has come and returns at the first one that lies in the future.
//
// The stream is read in place through the data's extent. An event, length or
// body that would run past the end of the data is a stream error: one
// "playEnv" line, the read position parked at the end of the data (so a
// resume fails the same way instead of reading a half event), result 0.
#include "frame/env.h"
#include "midi/player.h"
#include "platform/console.h"

namespace kv {

namespace {

constexpr int kGoOn = 1;
constexpr int kStop = 0;
constexpr int kPastEnd = -1;

bool takeByte(PlayerState &ps, const DataExtent &data, uint8_t &b) {
  if (!data.holdsByte(ps.readPos)) return false;
  b = *ps.readPos++;
  return true;
}

bool skipBytes(PlayerState &ps, const DataExtent &data, uint32_t n) {
  if (!data.holds(ps.readPos, n)) return false;
  ps.readPos += n;
  return true;
}

int32_t offsetIn(const DataExtent &data, const uint8_t *p) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p) -
                              reinterpret_cast<uintptr_t>(data.begin));
}

int pastEnd(PlayerState &ps, const DataExtent &data, const uint8_t *item) {
  consolePrintf("playEnv event past end of data at %d\n", offsetIn(data, item));
  ps.readPos = data.end;
  return 0;
}

// 0xF7: the length follows the status directly, so step back over the byte
// that playEnv took as a first data byte.
bool skipEscapeEvent(PlayerState &ps, const DataExtent &data) {
  --ps.readPos;
  uint32_t length;
  return readVarLen(ps, data, length) && skipBytes(ps, data, length);
}

// 0xFF: readPos stands on the length, the type already taken.
int parseMetaEvent(MidiEnv &env, const DataExtent &data, uint8_t type) {
  PlayerState &ps = env.player;
  uint32_t length;
  if (!readVarLen(ps, data, length) || !data.holds(ps.readPos, length)) return kPastEnd;
  if (env.metaCallback != nullptr &&
      env.metaCallback(type, ps.readPos, length, env.metaUser) == 0) {
    ps.readPos += length;
    return type == 0x2F ? kStop : kGoOn;
  }
  if (type == 0x2F) {
    env.flags |= MIDI_END;
    return kStop;
  }
  if (type == 0x51) {
    if (length != 3) {
      consolePrintf("parseMetaEvent tempo length error %d\n", static_cast<int32_t>(length));
      return kStop;
    }
    const uint8_t *t = ps.readPos;
    ps.usecPerBeat = (uint32_t{t[0]} << 16) | (uint32_t{t[1]} << 8) | t[2];
    // A tempo of 0 has no beats per minute: the line shows 0, as midiGetTempo
    // answers 0 for it, and the clock stands still (tickPeriod 0).
    uint32_t bpm = ps.usecPerBeat == 0 ? 0 : 60000000u / ps.usecPerBeat;
    consolePrintf("TEMPO = %d\n", static_cast<int32_t>(bpm));
    ps.readPos += 3;
    updateTickPeriod(ps);
    return kGoOn;
  }
  ps.readPos += length;
  return kGoOn;
}

// 0xF0: one byte stands between the status and the length (playEnv has
// taken it as a first data byte); it is neither used nor written.
bool paesExcEvent(MidiEnv &env, const SystemTable *ports, const DataExtent &data) {
  PlayerState &ps = env.player;
  uint32_t length;
  if (!readVarLen(ps, data, length) || !data.holds(ps.readPos, length)) return false;
  sendExcMsg(env, ports, ps.readPos, length);
  ps.readPos += length;
  return true;
}

void storeController(PlayerState &ps, uint32_t n, uint8_t number, uint8_t value) {
  ChannelShadow &sh = ps.chShadow[n];
  switch (number) {
    case 0:
      sh.bank = value;
      break;
    case 1:
      sh.modulation = value;
      break;
    case 2:
      sh.breath = value;
      break;
    case 5:
      sh.portaTime = value;
      break;
    case 10:
      sh.pan = value;
      break;
    case 11:
      sh.expression = value;
      break;
    case 64:
      sh.sustain = value;
      break;
    case 65:
      sh.portamento = value;
      break;
    default:
      break;
  }
}

// A channel event whose status and first data byte are taken. False when a
// further byte lies past the end of the data.
bool playChannelEvent(MidiEnv &env, const SystemTable *ports, const DataExtent &data,
                      uint8_t status, uint8_t data1) {
  PlayerState &ps = env.player;
  ps.runningStatus = status;
  uint32_t n = status & 0x0Fu;
  uint32_t message = status | (uint32_t{data1} << 8);
  uint8_t data2 = 0;
  uint32_t length = 3;
  bool jumped = false;
  switch (status & 0xF0) {
    case 0x80:  // note off carries no velocity
      length = 2;
      break;
    case 0x90:
      if (!takeByte(ps, data, data2)) return false;
      message |= uint32_t{data2} << 16;
      break;
    case 0xA0:
      if (ps.comprTable != nullptr) {
        // One byte c stands for a whole message: entry (c & 0xF0) | n of the
        // block's table, with velocity (c & 0x0F) x 8 + 7.
        uint32_t k = (data1 & 0xF0u) | n;
        uint16_t size = 0;
        length = 0;
        if (!readU16(data, ps.comprTable, 2, size)) return false;
        if (2 * k < size) {
          const uint8_t *entry = data.at(ps.comprTable, 4 + 2 * k, 2);
          if (entry == nullptr) return false;
          message = entry[0] | (uint32_t{entry[1]} << 8) | (((data1 & 0x0Fu) * 8 + 7) << 16);
          length = 3;
        }
      } else {
        if (!takeByte(ps, data, data2)) return false;
        message |= uint32_t{data2} << 16;
      }
      break;
    case 0xB0:
      if (!takeByte(ps, data, data2)) return false;
      message |= uint32_t{data2} << 16;
      if (data1 < 100) {  // a controller byte with the marker set is not acted on
        uint8_t value = data2 & 0x7F;
        switch (data1) {
          case 7:
            ps.chVolume[n] = value;
            ps.chShadow[n].volume = value;
            message = (message & 0xFFFFu) | (uint32_t(scaledVolume(ps, n) | (data2 & 0x80)) << 16);
            break;
          case 32:
            env.chPortMask[n] = static_cast<uint16_t>(1u << (value & 0x0F));
            break;
          case 6:
          case 38:
          case 98:
          case 99:
            jumped = loopControl(env, data1, value, static_cast<uint8_t>(data2 & 0x80), ports);
            break;
          default:
            storeController(ps, n, data1, value);
            break;
        }
      }
      break;
    case 0xC0:
      ps.chShadow[n].program = data1 & 0x7F;
      length = 2;
      break;
    case 0xD0:
      length = 2;
      break;
    default:  // 0xE0 pitch bend
      if (!takeByte(ps, data, data2)) return false;
      message |= uint32_t{data2} << 16;
      ps.chShadow[n].pitchBend = static_cast<uint16_t>((data1 & 0x7F) | ((data2 & 0x7F) << 8));
      break;
  }
  if (length != 0) sendChMsg(env, ports, message, length);
  // After a jump the flag says what stands at the restored position (the
  // loop start's marker), which loopControl has put back.
  if (!jumped) ps.noDeltaFlag = (data1 | data2) & 0x80;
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
  uint8_t b;
  if (!takeByte(ps, data, b)) return pastEnd(ps, data, event);
  uint8_t status;
  uint8_t data1;
  if (b & 0x80) {
    status = b;
    if (!takeByte(ps, data, data1)) return pastEnd(ps, data, event);
  } else {
    if (ps.runningStatus == 0) {
      consolePrintf("playEnv running status error %02x %02x\n", b, ps.runningStatus);
      return 0;
    }
    status = ps.runningStatus;
    data1 = b;
  }

  if (status >= 0xF0) {
    ps.noDeltaFlag = 0;
    switch (status) {
      case 0xF0:
        if (!paesExcEvent(env, ports, data)) return pastEnd(ps, data, event);
        break;
      case 0xF7:
        if (!skipEscapeEvent(ps, data)) return pastEnd(ps, data, event);
        break;
      case 0xFF: {
        int r = parseMetaEvent(env, data, data1);
        if (r == kPastEnd) return pastEnd(ps, data, event);
        if (r == kStop) return 0;
        break;
      }
      default:
        consolePrintf("playEnv unknown status %02x\n", status);
        return 0;
    }
  } else if (!playChannelEvent(env, ports, data, status, data1)) {
    return pastEnd(ps, data, event);
  }

  const uint8_t *delta = ps.readPos;
  if (!readDeltaTime(ps, data)) return pastEnd(ps, data, delta);
  return 1;
}

// Port 0's buffer while sendChMsg's usual case can hold (no callback, a
// port table with a port 0), else null. Only code outside playEnv's loop can
// change what it depends on, so it is worked out again after any such code.
OutputBuffer *usualBuffer(const MidiEnv &env, const SystemTable *ports) {
  if (env.chMsgCallback != nullptr || ports == nullptr || ports->bufferCount <= 0) return nullptr;
  return static_cast<OutputBuffer *>(ports->buffers[0].pointer);
}

}  // namespace

// The usual event is a channel message with its data bytes and a delta time
// of one byte: four bytes at most. Where four bytes are left, playEnv reads
// such an event with no further test of the extent and keeps the read
// position in a local. A message in sendChMsg's usual case (no callback, the
// channel on port 0 alone, room in the buffer) is written here, with no
// code outside this loop running, and the state is stored once behind the
// event's delta time. Anything else goes through sendChMsg with the state
// stored first (a callback sees what it always saw); a callback must not
// call into the library, so the read position stays in the local across it.
// Every other event, and every event near the end, goes through
// playEventChecked before anything is changed.
//
// The zero-delta marker: noDeltaFlag is 0 at the start of every event (the
// delta read of the event before, or rewindMidi, has consumed it), and an
// event with the marker sets it only for the delta read right behind, which
// clears it again. So the usual case skips the delta read and leaves the
// flag as it is.
int playEnv(MidiEnv &env, const SystemTable *ports, const DataExtent &data) {
  uint32_t unlimited = UINT32_MAX;
  return playEnv(env, ports, data, unlimited);
}

int playEnv(MidiEnv &env, const SystemTable *ports, const DataExtent &data, uint32_t &budget) {
  PlayerState &ps = env.player;
  uint32_t left = budget;
  const auto base = reinterpret_cast<uintptr_t>(data.begin);
  const auto top = reinterpret_cast<uintptr_t>(data.end);
  const uintptr_t size = top >= base ? top - base : 0;
  // Offsets below fastSpan have at least 4 bytes behind them; a position
  // outside the extent wraps to a large offset and fails the same test.
  const uintptr_t fastSpan = size >= 4 ? size - 3 : 0;
  OutputBuffer *out0 = usualBuffer(env, ports);
  while (env.currentTick >= ps.nextEventTick) {
    if (left == 0) {
      budget = 0;
      return kEventsDue;
    }
    --left;
    const uint8_t *p = ps.readPos;
    if (reinterpret_cast<uintptr_t>(p) - base >= fastSpan) {
      if (playEventChecked(env, ports, data) == 0) return 0;
      out0 = usualBuffer(env, ports);
      continue;
    }
    uint32_t status = p[0];
    uint32_t data1;
    if (status & 0x80) {
      data1 = p[1];
      p += 2;
    } else {
      data1 = status;
      status = ps.runningStatus;
      p += 1;
    }
    uint32_t type = status & 0xF0;
    uint32_t n = status & 0x0Fu;
    uint32_t data2 = 0;
    uint32_t length = 3;
    if (type == 0x90) {
      data2 = *p++;
    } else if (type == 0x80) {  // note off carries no velocity
      length = 2;
    } else {
      // Running status 0 (an error), the system and meta events, compressed
      // aftertouch and the loop markers take the checked path.
      bool checked = false;
      switch (type) {
        case 0xA0:
          checked = ps.comprTable != nullptr;
          data2 = *p++;
          break;
        case 0xB0:
          data2 = *p++;
          if (data1 < 100) {  // a controller byte with the marker set is not acted on
            uint8_t value = static_cast<uint8_t>(data2 & 0x7F);
            switch (data1) {
              case 7:
                ps.chVolume[n] = value;
                ps.chShadow[n].volume = value;
                data2 = scaledVolume(ps, n) | (data2 & 0x80);
                break;
              case 32:
                env.chPortMask[n] = static_cast<uint16_t>(1u << (value & 0x0F));
                break;
              case 6:
              case 38:
              case 98:
              case 99:  // loop markers
                checked = true;
                break;
              default:
                storeController(ps, n, static_cast<uint8_t>(data1), value);
                break;
            }
          }
          break;
        case 0xC0:
          ps.chShadow[n].program = static_cast<uint8_t>(data1 & 0x7F);
          length = 2;
          break;
        case 0xD0:
          length = 2;
          break;
        case 0xE0:  // pitch bend
          data2 = *p++;
          ps.chShadow[n].pitchBend = static_cast<uint16_t>((data1 & 0x7F) | ((data2 & 0x7F) << 8));
          break;
        default:
          checked = true;
          break;
      }
      if (checked) {
        if (playEventChecked(env, ports, data) == 0) return 0;
        out0 = usualBuffer(env, ports);
        continue;
      }
    }
    ps.runningStatus = static_cast<uint8_t>(status);
    uint32_t message = status | (data1 << 8) | (data2 << 16);
    uint32_t marker = (data1 | data2) & 0x80;
    if (out0 != nullptr && env.chPortMask[n] == 1 &&
        storeMessage(*out0, message & 0x7F7FFFu, length)) {
      ps.usedChMask = static_cast<uint16_t>(ps.usedChMask | (1u << n));
    } else {
      // The callback, other routing or an overrun, with the state stored
      // first as the callback always saw it. A callback must not call into
      // the library, so the read position is still p behind it; it may
      // change its own fields (callbacks, port masks), hence port 0's buffer
      // is worked out again.
      ps.readPos = p;
      if (env.chMsgCallback != nullptr)
        sendChMsgRouted(env, ports, message, message & 0x7F7FFFu, length);
      else
        sendChMsg(env, ports, message, length);
      out0 = usualBuffer(env, ports);
    }
    if (marker != 0) {  // no delta time follows
      ps.readPos = p;
      continue;
    }
    uint32_t d = *p;
    if (d < 0x80) {
      ps.nextEventTick += d;
      ps.readPos = p + 1;
      continue;
    }
    ps.readPos = p;
    if (!readDeltaTime(ps, data)) return pastEnd(ps, data, p);
  }
  budget = left;
  return 1;
}

}  // namespace kv
