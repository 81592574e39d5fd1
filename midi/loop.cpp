// Loop points: controller 99 chooses a loop start (0) or end (1), controller
// 6 names the loop, controller 38 gives a loop end its repeat count (0 =
// endless). A loop start records where the stream goes on behind it; a loop
// end sends the read position, the tick clock and the running status back
// there, a counted number of times, asking repeatCallback before each repeat.
#include "frame/env.h"
#include "midi/midi.h"
#include "midi/player.h"

namespace kv {

namespace {

constexpr uint8_t noId = 255;
constexpr uint8_t armed = 255;

// The first entry with this id, or null. One copy for its two callers.
[[gnu::noinline]] LoopEntry *findLoop(LoopEntry (&loops)[8], uint8_t id) {
  for (LoopEntry &e : loops)
    if (e.id == id) return &e;
  return nullptr;
}

// A loop start with the id ps.loopId; e is its entry, or null.
void loopStart(PlayerState &ps, LoopEntry *e, uint8_t marker) {
  const uint8_t id = ps.loopId;
  if (e != nullptr && e->remaining != armed) eventLine(kLoopDuplicateLine, id);
  if (e == nullptr) e = findLoop(ps.loops, noId);
  if (e == nullptr) {
    eventLine(kLoopOverflowLine, 0);
    return;
  }
  e->id = id;
  e->remaining = armed;
  e->savedStatus = ps.runningStatus;
  // What stands at savedReadPos: a delta time unless the loop-start event
  // carried the zero-delta marker. A jump restores this, so the position and
  // the way it is read always agree, whatever marker the loop end carries.
  e->savedNoDelta = marker;
  e->savedNextEventTick = ps.nextEventTick;
  e->savedReadPos = ps.readPos;
}

// A loop end with the repeat count count for ps.loopId; e is its entry, or
// null.
bool loopEnd(MidiEnv &env, LoopEntry *e, uint8_t count) {
  PlayerState &ps = env.player;
  if (e == nullptr) {
    eventLine(kLoopNotFoundLine, ps.loopId);
    return false;
  }
  // A section that takes no time would replay within this very tick, and an
  // endless one would never let the tick return: such a loop end is passed
  // by. Every jump thus goes to an earlier tick, and the events of the
  // restored position lie in the future or at that earlier tick.
  if (e->savedNextEventTick >= ps.nextEventTick) {
    eventLine(kZeroLengthLoopLine, e->id);
    e->remaining = armed;
    return false;
  }
  if (e->remaining == armed) e->remaining = count;  // first arrival since the start
  if (count != 0 && e->remaining == 0) {
    e->remaining = armed;  // count used up: play on, ready for the next pass
    return false;
  }
  if (env.repeatCallback != nullptr) {
    loopInfo.count = count;
    loopInfo.iteration = static_cast<uint8_t>(count - e->remaining + 1);
    loopInfo.position = e->id;
    if (env.repeatCallback(&loopInfo, env.repeatUser) == 0) {
      e->remaining = armed;
      return false;
    }
  }
  ps.readPos = e->savedReadPos;
  env.currentTick = e->savedNextEventTick;
  ps.nextEventTick = e->savedNextEventTick;
  ps.noDeltaFlag = e->savedNoDelta;
  ps.runningStatus = e->savedStatus;
  if (count != 0) --e->remaining;
  return true;
}

}  // namespace

bool loopControl(MidiEnv &env, uint8_t controller, uint8_t value, uint8_t marker,
                 const SystemTable *ports) {
  PlayerState &ps = env.player;
  if (controller == 99) {
    ps.nrpnSelect = value;
    ps.loopId = noId;
    return false;
  }
  // A loop start (6) and a loop end (38) look up the entry of loopId alike.
  const bool start = controller == 6;
  if (start) {
    ps.loopId = value;
    if (ps.nrpnSelect != 0) return false;
  } else if (controller != 38 || ps.nrpnSelect != 1 || ps.loopId == noId ||
             (env.flags & LOOPS_OFF) || ports == nullptr) {
    return false;  // 98, and a loop end that is passed by
  }
  LoopEntry *e = findLoop(ps.loops, ps.loopId);
  if (start) {
    loopStart(ps, e, marker);
    return false;
  }
  return loopEnd(env, e, value);
}

}  // namespace kv
