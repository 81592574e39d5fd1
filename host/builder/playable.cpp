#include "host/builder/playable.h"

#include <fstream>
#include <stdexcept>

#include "host/builder/build.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"

namespace kelvora::host {

bool isMidiFile(const std::string &path) {
  if (path == "-") return false;  // standard input is read once, by readPlayable
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(12);
  in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return isMidiKind(sniffFileKind(head));
}

Playable readPlayable(const std::string &path) {
  // Read once: standard input cannot be looked at and then read again.
  Playable p;
  p.image = readFile(path);
  FileKind kind = sniffFileKind(p.image);
  if (kind == FileKind::SequenceData) return p;
  // Anything else that is no MIDI file is no music to play: say what it is
  // rather than what it lacks.
  if (!isMidiKind(kind)) refuseOtherKind(path, kind);
  BuildResult built = buildSequenceBytes(p.image, inputName(path), BuildOptions{});
  p.image = std::move(built.image.bytes);
  p.fromSmf = true;
  p.notes = std::move(built.notes);
  return p;
}

}  // namespace kelvora::host
