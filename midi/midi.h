// The MIDI player's routines that other subsystems call.
#pragma once

#include <cstdint>

#include "frame/bytes.h"
#include "frame/env.h"
#include "kelvora/kelvora.h"

namespace kv {

// One seqTick call's worth of playback for a slot whose block plays. data is
// the reference to the slot's sequence data: the interpreter reads nothing
// outside it. Taken as the reference, so that a call with nothing to play
// does not work out the extent.
void tickMidi(MidiEnv &env, const SystemTable *ports, const SizedRef &data);

// The target (MIPS I) waits one instruction after every load and every
// branch, and the compiler fills those waits only with work that is safe on
// both paths. The quiet call is shaped for it there: the slot scan reads the
// clock words beside the flags, where they fill the waits of the flags' load
// and of the idle test, and the carry adds its three tests into one compare,
// so that it takes one branch. Elsewhere a read ahead of the idle test costs
// every idle slot, and a compare and branch costs less than the sums.
#if defined(__mips__)
inline constexpr bool kDelaySlots = true;
#else
inline constexpr bool kDelaySlots = false;
#endif
// The target's carry adds two tests (at most 3 with its second look) and
// compares the sum with the flags: that stands for "a block alone" only
// because MIDI_PLAYING is 2 and a song's flag lies above every sum.
static_assert(MIDI_PLAYING == 2 && SONG_PLAYING > 3);

// The MIDI tick's usual call, inline in the slot scan: nothing is due now
// and the time runs out before the next event, so the clock moves by the
// ticks the time covers (none, one, or a 60 Hz client's three) and the rest
// is carried. playing is the slot's flags masked to MIDI_PLAYING |
// SONG_PLAYING, not 0 (only a block alone, MIDI_PLAYING, is carried here);
// tick and next are its currentTick and nextEventTick. False, with nothing
// changed, for any other call, which tickMidiFrom then runs.
inline bool tickMidiCarry(MidiEnv &env, uint32_t playing, uint32_t interval, uint32_t tick,
                          uint32_t next) {
  PlayerState &ps = env.player;
  uint32_t accum = ps.tickAccum;
  uint32_t period = ps.tickPeriod;
  uint32_t a = accum + interval;
  if constexpr (kDelaySlots) {
    // playing is 2 for a block alone, 0x100 or 0x102 with a song; the sum
    // is 2 only when nothing is due and the time stays within the tick.
    uint32_t waits = uint32_t{tick < next};
    uint32_t sum = waits + uint32_t{a < period};
    ps.tickAccum = a;  // the usual outcome, stored in the branch's wait
    if (sum == playing) return true;
    // A block alone with nothing due whose time covers a tick: 2 again.
    if (period == 0 || sum + waits != playing) {
      ps.tickAccum = accum;
      return false;
    }
  } else {
    if (playing != MIDI_PLAYING || tick >= next) return false;
    // Laid out to fall through to the next slot: a quiet playing slot then
    // takes one branch, the scan's own; a call that covers a tick (every
    // call of a 60 Hz client) falls through to the division.
    if (__builtin_expect(a < period, 1)) {
      ps.tickAccum = a;
      return true;
    }
    if (__builtin_expect(period == 0, 0)) return false;
  }
  // The whole ticks a covers: an event falls due when they reach it, that
  // is when d x period <= a, or q >= d.
  uint32_t q = a / period;
  if (q >= next - tick) {
    if constexpr (kDelaySlots) ps.tickAccum = accum;
    return false;
  }
  env.currentTick = tick + q;
  ps.tickAccum = a % period;
  return true;
}

// Held by every exported operation that can send, for its whole run: the
// overrun lines counted inside it are printed once, when the outermost one
// ends (an operation may call others). The two words are module-wide.
extern uint32_t callDepth;
extern uint32_t overrunPorts;
// The end of a library call: its overrun lines, when it is the outermost.
void leaveCall();
class CallScope {
 public:
  CallScope() { ++callDepth; }
  ~CallScope() { leaveCall(); }
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;
};

// An exported operation's CallScope and slot in one: env is the slot's
// MidiEnv, null when lookupEnv finds none. The count and the lookup are one
// call out of line (enterCall), not two in every operation.
MidiEnv *enterCall(const MidiSystem *system, uint32_t slot);
class SlotCall {
 public:
  SlotCall(const MidiSystem *system, uint32_t slot) : env(enterCall(system, slot)) {}
  ~SlotCall() { leaveCall(); }
  SlotCall(const SlotCall &) = delete;
  SlotCall &operator=(const SlotCall &) = delete;
  MidiEnv *const env;
};

// Sends a controller message (channel nibble ignored) on all 16 channels of
// the slot, in channel order.
void sendToAllChannels(const MidiSystem *system, uint32_t slot, uint32_t message, uint32_t length);

}  // namespace kv
