// seqLoad, midiSelect, midiSwitch, many seqTick calls and midiLocate, with
// the controls in between, on any data image.
#include "fuzz/support.h"

using kelvora::fuzz::Action;

namespace {
// Gives the player fuzzer its sixteen actions and passes each input, with this table, to
// runPlayer, which does the work. The explicit size rejects a seventeenth entry, but a removed one
// would leave a zero-valued Action at the end without an error.
constexpr Action actions[16] = {Action::midiSelect,
                                Action::midiSwitch,
                                Action::tick,
                                Action::midiLocate,
                                Action::midiSetTempo,
                                Action::midiSetTempoScale,
                                Action::midiSetVolumeScale,
                                Action::midiSetChannelVolume,
                                Action::midiGetters,
                                Action::seqLoad,
                                Action::toggleLoopsOff,
                                Action::drain,
                                Action::setPortMasks,
                                Action::setPlan,
                                Action::seqInit,
                                Action::tickBurst};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kelvora::fuzz::runPlayer(data, size, actions);
  // libFuzzer takes 0 as a normal run, whose input may join the corpus; -1 would keep it out.
  return 0;
}
