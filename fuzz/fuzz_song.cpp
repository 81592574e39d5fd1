// songSelect, songSwitch, songLocate and ticks, with the song setters and
// the client's own MIDI calls in between, on any data image.
#include "fuzz/support.h"

using kelvora::fuzz::Action;

namespace {
constexpr Action actions[16] = {Action::songSelect,
                                Action::songSwitch,
                                Action::tick,
                                Action::songLocate,
                                Action::songSetMasterVolume,
                                Action::songSetVolume,
                                Action::songSetTempo,
                                Action::songSetTempoScale,
                                Action::midiSwitch,
                                Action::midiSelect,
                                Action::seqLoad,
                                Action::drain,
                                Action::setPlan,
                                Action::seqInit,
                                Action::midiLocate,
                                Action::tickBurst};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kelvora::fuzz::runPlayer(data, size, actions);
  return 0;
}
