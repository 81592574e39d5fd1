// Every input format the builder reads, recognised from the file's content,
// not its name: Standard MIDI Files (formats 0, 1 and 2), RIFF MIDI (an SMF
// inside a RIFF RMID chunk), MUS and XMI. Each reader turns its sequences
// into Smf values with metrical timing, so that one builder serves them all.
// A refusal is an InputError: "FILE: byte offset N: what was expected".
// The readers share one bounded cursor and event sink (host/formats/cursor.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/smf.h"

namespace kelvora::host {

struct InputFile {
  std::string format;          // what the file is, as --verbose and info say it
  std::vector<Smf> sequences;  // one MIDI block each, in order
};

InputFile readInput(const std::vector<uint8_t> &bytes, const std::string &name);
InputFile readInputFile(const std::string &path);

// The readers behind readInput, for the tests and fuzz targets.
Smf readRmi(const std::vector<uint8_t> &bytes, const std::string &name);
Smf readMus(const std::vector<uint8_t> &bytes, const std::string &name);
std::vector<Smf> readXmi(const std::vector<uint8_t> &bytes, const std::string &name);

// The tempo event at tick 0 of every MUS and XMI sequence: kReaderTempo.
SmfEvent readerTempoEvent();

// A format-2 file's tracks as format-0 files of their own; any other file as it is.
// Taken by value: a caller done with the file moves it in, and it is not copied.
std::vector<Smf> splitSequences(Smf smf);

// Timing the MUS and XMI readers give their sequences: one quarter note of
// 500000 us (the SMF default, written at tick 0 all the same) divided so
// that one tick is one tick of the format.
inline constexpr uint16_t kMusDivision = 70;  // 140 Hz
inline constexpr uint16_t kXmiDivision = 60;  // 120 Hz
inline constexpr uint32_t kReaderTempo = 500000;

}  // namespace kelvora::host
