#include "host/io/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "frame/format.h"

namespace kelvora::host {

namespace {

[[noreturn]] void fail(const std::string &path, const std::string &why) {
  throw FileError(inputName(path), why);
}

std::string limitText(size_t limit) {
  if (limit >= (size_t{1} << 20) && limit % (size_t{1} << 20) == 0)
    return std::to_string(limit >> 20) + " MiB";
  return std::to_string(limit) + " bytes";
}

[[noreturn]] void tooLarge(const std::string &path, size_t limit) {
  fail(path, "larger than " + limitText(limit) + ", the limit for an input");
}

// Closes the descriptor on every way out, standard input excepted.
struct Fd {
  int fd;
  bool own;
  ~Fd() {
    if (own) ::close(fd);
  }
};

}  // namespace

std::string inputName(const std::string &path) { return path == "-" ? "standard input" : path; }

std::vector<uint8_t> readFile(const std::string &path, size_t limit) {
  bool stdinput = path == "-";
  int fd = stdinput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, systemError(errno));
  Fd guard{fd, !stdinput};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path, systemError(errno));
  if (S_ISDIR(st.st_mode)) fail(path, systemError(EISDIR));
  // A regular file says its size: one too large (a sparse one included) is
  // refused before a byte is read. Anything else is read up to the limit.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) tooLarge(path, limit);
  std::vector<uint8_t> bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, systemError(errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - bytes.size()) tooLarge(path, limit);
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

FileKind sniffFileKind(std::span<const uint8_t> b) {
  auto tag = [&](size_t at, const char *t) {
    return b.size() >= at + 4 && std::memcmp(b.data() + at, t, 4) == 0;
  };
  // Chunk tags of sequence data are stored reversed: "HUVO" reads "OVUH".
  const char stored[4] = {kv::chunkTag[3], kv::chunkTag[2], kv::chunkTag[1], kv::chunkTag[0]};
  if (b.size() >= 4 && std::memcmp(b.data(), stored, 4) == 0) return FileKind::SequenceData;
  if (tag(0, "MThd")) return FileKind::StandardMidi;
  if (tag(0, "RIFF") && tag(8, "RMID")) return FileKind::RiffMidi;
  if ((tag(0, "RIFF") || tag(0, "RF64")) && tag(8, "WAVE")) return FileKind::Wav;
  return FileKind::Unknown;
}

std::string notSequenceData(const std::string &path, FileKind kind) {
  std::string name = inputName(path);
  auto buildHint = [&](const char *what) {
    std::string in = path == "-" ? "FILE.mid" : path;
    std::string out =
        path == "-" ? "OUT.kv" : std::filesystem::path(path).replace_extension(".kv").string();
    return name + ": " + what + ", not sequence data (build it first: kelvora build -o " + out +
           " " + in + ")";
  };
  switch (kind) {
    case FileKind::StandardMidi:
      return buildHint("a Standard MIDI File");
    case FileKind::RiffMidi:
      return buildHint("an RMI file (a Standard MIDI File in RIFF)");
    case FileKind::Wav:
      return name + ": a WAV file, not sequence data";
    case FileKind::SequenceData:
    case FileKind::Unknown:
      break;
  }
  return {};
}

void refuseOtherKind(const std::string &path, FileKind kind) {
  std::string line = notSequenceData(path, kind);
  if (!line.empty()) throw FileError(inputName(path), line.substr(inputName(path).size() + 2));
}

}  // namespace kelvora::host
