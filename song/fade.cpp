// The song volume fade: its length, its set-up, one step per song tick and
// its completion.
#include "frame/env.h"
#include "song/internal.h"

namespace kv {

// t tenths of a second are t x 100,000 us; over the tick interval (x 128 on
// both sides) that is the number of song ticks. The product stays below
// 2^32 for every t. A zero interval (no seqInit, or one given 0) knows no
// tick length: the fade then takes no ticks and a fade command sets the
// volume at once.
void setFadeLength(PlayerState &ps, uint8_t tenths) {
  ps.fadeLength = tickIntervalX128 == 0 ? 0 : (tenths * 12800000u) / tickIntervalX128;
}

void setUpFade(PlayerState &ps, uint8_t target) {
  ps.fadeLeft = target == ps.songVolume ? 0 : ps.fadeLength;
  if (ps.fadeLeft != 0) {
    ps.fadeTarget = target;  // songVolume stays: it is where the fade starts
  } else {
    setSongVolume(ps, target);
  }
}

void stepFade(const MidiSystem *system, uint32_t slot, PlayerState &ps) {
  if (ps.fadeLeft == 0) return;
  if (--ps.fadeLeft == 0) ps.songVolume = ps.fadeTarget;  // unclamped: the fade's own end
  applySongVolume(system, slot, ps);
}

void completeFade(PlayerState &ps) {
  if (ps.fadeLeft == 0) return;
  ps.songVolume = ps.fadeTarget;
  ps.fadeLeft = 0;
}

}  // namespace kv
