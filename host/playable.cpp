#include "host/playable.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "host/build.h"
#include "host/inspect.h"

namespace kelvora::host {

bool isSmfFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  return in.read(head, 4) && std::memcmp(head, "MThd", 4) == 0;
}

Playable readPlayable(const std::string &path) {
  Playable p;
  if (!isSmfFile(path)) {
    p.image = readFile(path);
    // Audio is no music to play: say what it is rather than what it lacks.
    if (sniffFileKind(p.image) == FileKind::Wav)
      throw std::runtime_error(notSequenceData(path, FileKind::Wav));
    return p;
  }
  BuildResult built = buildSequenceFiles({path}, "", BuildOptions{});
  p.image = std::move(built.image.bytes);
  p.fromSmf = true;
  p.notes = std::move(built.notes);
  return p;
}

}  // namespace kelvora::host
