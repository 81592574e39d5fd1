// The one symbol the outputs module exports: its table.
#include "host/outputs/module/module.h"
#include "outputs_build_id.h"

namespace {

// Entries are matched to OutputsModule's fields by position, so both must change together; the
// loader compares the first three before it hands the table out.
const kelvora::host::OutputsModule table = {
    KELVORA_OUTPUTS_ABI,
    KELVORA_OUTPUTS_BUILD_ID,
    sizeof(kelvora::host::OutputsModule),
    kelvora::host::moduleCheckSoundfont,
    kelvora::host::moduleNewSynth,
    kelvora::host::moduleNewWav,
    kelvora::host::moduleReadWav,
    kelvora::host::moduleMidiApiAvailable,
    kelvora::host::moduleListMidiPorts,
    kelvora::host::moduleOpenMidi,
    kelvora::host::moduleRollPng,
};

}  // namespace

// C linkage keeps the name unmangled, as the dlsym lookup needs.
extern "C" __attribute__((visibility("default"))) const kelvora::host::OutputsModule *
kelvora_outputs_module() {
  return &table;
}
