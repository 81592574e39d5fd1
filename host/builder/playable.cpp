#include "host/builder/playable.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "host/builder/build.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"

namespace kelvora::host {

bool isMidiFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(12);
  in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return isMidiInput(head);
}

Playable readPlayable(const std::string &path) {
  Playable p;
  if (!isMidiFile(path)) {
    p.image = readFile(path);
    // Audio is no music to play: say what it is rather than what it lacks.
    if (sniffFileKind(p.image) == FileKind::Wav) refuseOtherKind(path, FileKind::Wav);
    return p;
  }
  BuildResult built = buildSequenceFiles({path}, "", BuildOptions{});
  p.image = std::move(built.image.bytes);
  p.fromSmf = true;
  p.notes = std::move(built.notes);
  return p;
}

}  // namespace kelvora::host
