// Placeholder until the song player lands: every operation refuses.
#include "song/song.h"

namespace kv {
// Defines the same function as song/transport.cpp, so a program links one or the other; here fade,
// flags and songPos stay untouched.
void tickSong(const MidiSystem *, uint32_t, MidiEnv &) {}
}  // namespace kv

extern "C" {
KELVORA_API int32_t songSelect(const MidiSystem *, uint32_t, uint32_t) { return -1; }
// Even a stop (mode 0) returns -1 and halts no block.
KELVORA_API int32_t songSwitch(const MidiSystem *, uint32_t, int32_t) { return -1; }
KELVORA_API int32_t songSetMasterVolume(const MidiSystem *, uint32_t, uint32_t) { return -1; }
KELVORA_API int32_t songSetVolume(const MidiSystem *, uint32_t, uint32_t) { return -1; }
KELVORA_API int32_t songSetTempo(const MidiSystem *, uint32_t, uint32_t) { return -1; }
KELVORA_API int32_t songSetTempoScale(const MidiSystem *, uint32_t, uint32_t) { return -1; }
// No argument is read, so a null system gives -1 too.
KELVORA_API int32_t songLocate(const MidiSystem *, uint32_t, uint32_t, uint32_t) { return -1; }
}
