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

// The MIDI tick's usual call, inline in the slot scan: nothing is due now
// and the time runs out before the next event, so the clock moves by the
// ticks the time covers (none, one, or a 60 Hz client's three) and the rest
// is carried. False, with nothing changed, for any other call, which
// tickMidiFrom then runs.
inline bool tickMidiCarry(MidiEnv &env) {
  PlayerState &ps = env.player;
  uint32_t a = ps.tickAccum + tickIntervalX128;
  uint32_t period = ps.tickPeriod;
  if (env.currentTick >= ps.nextEventTick) return false;
  if (a < period) {
    ps.tickAccum = a;
    return true;
  }
  if (period == 0) return false;
  // The whole ticks a covers: an event falls due when they reach it, that
  // is when d x period <= a, or q >= d.
  uint32_t q = a / period;
  if (q >= ps.nextEventTick - env.currentTick) return false;
  env.currentTick += q;
  ps.tickAccum = a % period;
  return true;
}

// The MIDI tick from its first playEnv on, with a = tickAccum + the interval.
void tickMidiFrom(MidiEnv &env, const SystemTable *ports, const DataExtent &data, uint32_t a);

// Held by every exported operation that can send, for its whole run: the
// overrun lines counted inside it are printed once, when the outermost one
// ends (an operation may call others). The two words are module-wide.
extern uint32_t callDepth;
extern uint32_t overrunPorts;
void flushOverruns();
// The end of a library call: its overrun lines, when it is the outermost.
void leaveCall();
class CallScope {
 public:
  CallScope() { ++callDepth; }
  ~CallScope() { leaveCall(); }
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;
};

// Sends a controller message (channel nibble ignored) on all 16 channels of
// the slot, in channel order.
void sendToAllChannels(const MidiSystem *system, uint32_t slot, uint32_t message, uint32_t length);

}  // namespace kv
