// The outputs module's own functions, gathered into its table by table.cpp.
// Only the table is exported: the module is loaded by the command
// (host/outputs/outputs.h) and linked against nothing of it.
#pragma once

#include "host/outputs/outputs.h"

namespace kelvora::host {

void moduleCheckSoundfont(const std::string &path);
std::unique_ptr<SynthEngine> moduleNewSynth(const AudioOptions &options, int ports);
std::unique_ptr<WavEncoder> moduleNewWav(FILE *stream, const AudioOptions &options, int *error,
                                         std::string *why);
WavInfo moduleReadWav(const std::string &path);
bool moduleMidiApiAvailable(MidiApi api, std::string *why);
std::vector<MidiPortInfo> moduleListMidiPorts(MidiApi api);
std::unique_ptr<MidiSender> moduleOpenMidi(const MidiRoute &route, MidiLayout &layout);
std::vector<uint8_t> moduleRollPng(const Drawing &drawing);

}  // namespace kelvora::host
