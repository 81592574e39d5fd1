// Reading the files a command is given: whole, bounded, with one-line errors
// that name the file and the reason, and a look at the first bytes to tell
// the user what a file is when it is not what the command expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/io/text.h"

namespace kelvora::host {

// No input of ours comes near this: sequence data is meant for a small
// target, and a Standard MIDI File of 16 MiB holds hours of dense music
// (the corpus files are tens of kilobytes). The commands hold an input's
// events decoded, at some 20 to 70 times the file's size, so a larger input
// (or an endless one such as /dev/zero) is refused before it can take the
// machine's memory.
inline constexpr size_t kMaxInputBytes = size_t{16} << 20;

// Reads a whole file, or standard input for "-". Throws std::runtime_error
// with "FILE: reason" (strerror's reason, lower case): "adir: is a
// directory", "big.mid: larger than 16 MiB, the limit for an input".
std::vector<uint8_t> readFile(const std::string &path, size_t limit = kMaxInputBytes);

// The name of an input in messages: the path, or "standard input" for "-".
std::string inputName(const std::string &path);

// What the first bytes of a file say it is: the one sniffer of the tools.
// The MIDI kinds are those build reads; the others are named so that a file
// given in the wrong place can be described in words.
enum class FileKind {
  SequenceData,
  StandardMidi,
  RiffMidi,
  Mus,
  Xmi,
  Wav,
  Gzip,
  Zip,
  Executable,
  Text,
  Empty,
  Unknown
};

FileKind sniffFileKind(std::span<const uint8_t> bytes);

// Whether build reads files of this kind (SMF, RIFF MIDI, MUS, XMI).
bool isMidiKind(FileKind kind);

// The kind in words, as the messages say it: "a Standard MIDI File",
// "text", "gzip-compressed data"; empty for SequenceData and Unknown.
std::string kindWords(FileKind kind);

// The line for a file given where sequence data is needed and that is
// something else, with what to do about it:
//   "theme.mid: a Standard MIDI File, not sequence data (build it first:
//    kelvora build -o theme.kv theme.mid)"
//   "x.wav: a WAV file, not sequence data"
//   "notes: text, not sequence data"
//   "junk: not sequence data (it does not begin with a chunk header)"
// Empty for FileKind::SequenceData, where the loader's own reason says more.
std::string notSequenceData(const std::string &path, FileKind kind);
// Throws that line as a FileError when there is one.
void refuseOtherKind(const std::string &path, FileKind kind);

// The one-line way to build a MIDI file: "kelvora build -o theme.kv theme.mid".
std::string buildCommand(const std::string &path);

}  // namespace kelvora::host
