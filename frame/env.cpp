// Environment: slot lookup, the tick period and the module-wide state.
#include "frame/env.h"

namespace kv {

uint32_t tickIntervalX128 = 0;
RepeatInfo loopInfo = {0, 0, 0, 0};
RepeatInfo songRepeatInfo = {1, 0, 0, 0};

namespace {

// Slot i exists when 2i + 1 < slotPairCount, so there are slotPairCount / 2
// of them: none for a count below 2, negative ones included. Tested as
// slot < count / 2, which no slot index can wrap round.
bool slotExists(const SystemTable &table, uint32_t slot) {
  return table.slotPairs != nullptr && table.slotPairCount > 1 &&
         slot < static_cast<uint32_t>(table.slotPairCount) / 2;
}

}  // namespace

MidiEnv *slotEnv(const MidiSystem *system, uint32_t slot) {
  if (system == nullptr || system->table == nullptr || !slotExists(*system->table, slot))
    return nullptr;
  return static_cast<MidiEnv *>(
      system->table->slotPairs[2 * static_cast<size_t>(slot) + 1].pointer);
}

DataExtent slotExtent(const MidiSystem *system, uint32_t slot) {
  return extentOf(system->table->slotPairs[2 * static_cast<size_t>(slot)]);
}

void updateTickPeriod(PlayerState &ps) {
  if (ps.division == 0 || ps.tempoScale == 0) {
    ps.tickPeriod = 0;
    return;
  }
  uint32_t t = (ps.usecPerBeat << 7) / ps.division;
  ps.tickPeriod = (t << 8) / ps.tempoScale;
}

}  // namespace kv
