// The module frame: the entry table the loader reads, the start routine that
// publishes it, and the module's identification.
#include <cstdint>

#include "kelvora/kelvora.h"

extern "C" {

KELVORA_API void moduleEmpty(void) {}

const KelvoraEntryTable kelvoraEntryTable = {
    0x41C00000u,
    0,
    KELVORA_LIBRARY_VERSION,
    0,
    {'k', 'e', 'l', 'v', 'o', 'r', 'a', '\0'},
    moduleStart,
    moduleEmpty,
    moduleEmpty,
    moduleEmpty,
    seqInit,
    seqTick,
    seqLoad,
    songSelect,
    songSwitch,
    songSetMasterVolume,
    songSetVolume,
    songSetTempo,
    songSetTempoScale,
    songLocate,
    midiSelect,
    midiSwitch,
    midiLocate,
    midiSetVolumeScale,
    midiSetChannelVolume,
    midiSetTempo,
    midiGetTempo,
    midiSetTempoScale,
    midiGetTempoScale,
    0,
};

const KelvoraModuleInfo kelvoraModuleInfo = {"Orvanta", KELVORA_LIBRARY_VERSION};

// Identifies the build in the module image; nothing reads it.
__attribute__((used)) const char kelvoraModuleStamp[16] = {'T', 'a', 'v', 'u', 'k', 'e', 'l', 'v',
                                                           'o', 'r', 'a', ' ', '1', '6', '0', '0'};

KELVORA_API int32_t moduleStart(void) { return registerLibrary(&kelvoraEntryTable) == 0 ? 0 : 1; }

}  // extern "C"
