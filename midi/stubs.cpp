// Placeholder until the MIDI player lands: every operation refuses.
#include "midi/midi.h"

namespace kv {
void tickMidi(MidiEnv &, const SystemTable *, const DataExtent &) {}
// Nothing is sent and nothing is returned, so a caller cannot tell that its message was dropped.
void sendToAllChannels(const MidiSystem *, uint32_t, uint32_t, uint32_t) {}
}  // namespace kv

extern "C" {
KELVORA_API int32_t midiSelect(const MidiSystem *, uint32_t, uint32_t) { return -1; }
// Mode 0 fails too, though stopping an idle slot otherwise counts as success: callers must not
// take -1 to mean that a start failed.
KELVORA_API int32_t midiSwitch(const MidiSystem *, uint32_t, int32_t) { return -1; }
KELVORA_API int32_t midiLocate(const MidiSystem *, uint32_t, uint32_t) { return -1; }
KELVORA_API int32_t midiSetVolumeScale(const MidiSystem *, uint32_t, uint32_t, uint32_t) { return -1; }
KELVORA_API int32_t midiSetChannelVolume(const MidiSystem *, uint32_t, uint32_t, uint32_t) { return -1; }
KELVORA_API int32_t midiSetTempo(const MidiSystem *, uint32_t, uint32_t) { return -1; }
// Both getters answer 0 instead of -1, so a check for a negative result does not notice the
// refusal.
KELVORA_API int32_t midiGetTempo(const MidiSystem *, uint32_t) { return 0; }
KELVORA_API int32_t midiSetTempoScale(const MidiSystem *, uint32_t, uint32_t) { return -1; }
KELVORA_API int32_t midiGetTempoScale(const MidiSystem *, uint32_t) { return 0; }
}
