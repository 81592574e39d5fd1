// What play, render and roll take: built sequence data, or a MIDI file that
// build reads (Standard MIDI File, RIFF MIDI, MUS, XMI), told apart by
// content, not by name. A MIDI file is built in memory with the default build
// options, as `kelvora build` with this one input would build it, so it plays
// as the device would play it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::host {

struct Playable {
  std::vector<uint8_t> image;      // sequence data
  bool fromSmf = false;            // built from a MIDI file here
  std::vector<std::string> notes;  // the build's warnings, one line each
};

// Whether the file at path begins as a MIDI file that build reads (a
// Standard MIDI File, RIFF MIDI, MUS or XMI); false when it cannot be read
// (reading it properly says why) and for standard input, which only
// readPlayable reads.
bool isMidiFile(const std::string &path);

// Reads the file ("-": standard input) once and tells its kind from its
// bytes; throws std::runtime_error (or the build's errors) with one line
// naming it ("standard input" for "-"). A file of a kind that is neither
// sequence data nor a MIDI file is refused in words ("notes.txt: text, not
// sequence data").
Playable readPlayable(const std::string &path);

}  // namespace kelvora::host
