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

// The most events one seqTick call plays, over all its slots: 1024, or one
// for every 4 us of the interval where that is more. The target runs about
// 33 instructions a microsecond and a channel event other than a note costs
// it about 130, so one event per 4 us is what an interval affords; 1024 is
// twice the densest real tick (a set-up tick of about 500 events) and four
// times the corpus's (246). Data that asks for more (a loop one tick long at
// a tick period of 1/128 us asks for 128,000 events a millisecond) is held
// to it, however many slots play such data: the worst call costs what this
// many events cost (docs/target.md has the figure).
inline uint32_t boundForInterval(uint32_t intervalX128) {
  uint32_t scaled = intervalX128 >> 9;
  return scaled > 1024 ? scaled : 1024;
}
// The events left to the seqTick call that runs, shared between its slots.
// While the bound holds slots back (it stopped one in the last call that had
// events due), each slot with events due may take an equal share of what is
// left among the playing slots not yet served: left / (contenders - busy),
// contenders being the slots that played when the bound last stopped one.
// So every slot that asks for more than the bound gets its part in every
// call, and a slot that asks for little next to ones that ask for much gets
// at least the bound over the number of playing slots. What a slot leaves of
// its share passes to the slots behind it. Where the bound stopped no slot,
// contenders is 0 and each slot may take all that is left (as on any real
// music). 0 after seqInit.
struct CallEvents {
  uint32_t bound;  // boundForInterval of seqInit's interval
  uint32_t left;
  uint32_t busy;         // slots of this call that had events due
  uint32_t stopped;      // slots of this call that the bound stopped
  uint32_t waitingTick;  // the tick of the first of them
  uint32_t contenders;   // playing slots when the bound last stopped one
};
extern CallEvents callEvents;
inline uint32_t eventsPerCall() { return callEvents.bound; }
// At least one event while any is left, so that more playing slots than
// the bound has events still move on, the first ones in slot order.
inline uint32_t slotShare() {
  const CallEvents &c = callEvents;
  if (c.contenders <= c.busy) return c.left;
  uint32_t share = c.left / (c.contenders - c.busy);
  return share != 0 ? share : uint32_t{c.left != 0};
}
// The slots whose block plays, counted at the end of a call in which the
// bound stopped one.
uint32_t playingSlots(const SystemTable &table);
// The end of a seqTick call that had work: the shares for the next call, and
// the bound's one line ("tickMidi N events in one call: tick T waits", or
// "...: S slots wait" when it stopped more than one).
void endTickCall(const SystemTable &table);

// Console lines that an event prints each time it is met, which a loop can
// repeat thousands of times in one call: the first of a kind in a slot's
// part of a library call is printed at once, the others are counted and
// printed as one line at the part's end, with the value of the last and
// " x N" for the N lines of that kind in all.
enum EventLine : uint32_t {
  kTempoLine,           // "TEMPO = %d"
  kLoopDuplicateLine,   // "loop start duplext %d"
  kLoopOverflowLine,    // "loop table overflow"
  kLoopNotFoundLine,    // "not found loop start %d"
  kZeroLengthLoopLine,  // "zero length loop %d"
  kEventLineKinds
};
void eventLine(EventLine kind, int32_t value);
// Bit k set: a line of kind k was printed in this part of the call.
extern uint32_t shownEventLines;
// Prints the counted lines and starts a new part.
void flushEventLines();
// The end of a library call: the counted lines, then the overrun lines.
void flushCallLines();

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
