/*
 * Turns a path into bytes or into a one-line refusal. Reading checks the size before and during
 * the loop, so no caller holds more than its limit, and failures leave as a FileError carrying the
 * input's display name. A separate path classifies bytes already in memory by their first few,
 * words the result, and throws when it is something other than sequence data. The two halves share
 * only the naming of inputs and the error type, and no state is kept between calls.
 */
#include "host/io/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Only whole mebibytes are shortened: 16777216 gives "16 MiB", 1572864 gives "1572864 bytes".
  // The first test keeps a limit of 0 out of the MiB form.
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

// Printable ASCII, white space and well-formed UTF-8; a character cut by
// the end of the bytes looked at counts as whole.
bool looksLikeText(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t c = b[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) return false;
      continue;
    }
    // Counts the continuation bytes the lead byte asks for. A stray continuation byte (0x80 to
    // 0xBF), 0xC0, 0xC1 and anything above 0xF4 cannot start a character, so they give 0 and end
    // the test.
    size_t more = c >= 0xC2 && c <= 0xDF   ? 1
                  : c >= 0xE0 && c <= 0xEF ? 2
                  : c >= 0xF0 && c <= 0xF4 ? 3
                                           : 0;
    if (more == 0) return false;
    // E2 82 at the very end passes: 82 is checked, then the bound stops the loop with one byte
    // still owed.
    for (; more != 0 && i + 1 < b.size(); --more)
      if ((b[++i] & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::string inputName(const std::string &path) { return path == "-" ? "standard input" : path; }

std::vector<uint8_t> readFile(const std::string &path, size_t limit) {
  bool stdinput = path == "-";
  int fd = stdinput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, systemError(errno));
  // Made only after the open succeeded, so the destructor never sees -1; from here each throw
  // closes the file.
  Fd guard{fd, !stdinput};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path, systemError(errno));
  if (S_ISDIR(st.st_mode)) fail(path, systemError(EISDIR));
  // A regular file says its size: one too large (a sparse one included) is
  // refused before a byte is read. Anything else is read up to the limit.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) tooLarge(path, limit);
  std::vector<uint8_t> bytes;
  // Bounded by the limit check above. The size is only a hint: the loop reads until end of file,
  // whatever fstat said.
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, systemError(errno));
    }
    if (n == 0) break;
    // The subtraction cannot wrap, since bytes never grows past limit. With a limit of 100 and 90
    // held, a read of 10 is kept and one of 11 is refused. This also catches a regular file that
    // grows after fstat.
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
  // RIFF and FORM are general containers, so the type at byte 8 decides; bytes 4 to 7 are not
  // looked at.
  if (tag(0, "RIFF") && tag(8, "RMID")) return FileKind::RiffMidi;
  if (tag(0, "MUS\x1a")) return FileKind::Mus;
  if ((tag(0, "FORM") && (tag(8, "XDIR") || tag(8, "XMID"))) || (tag(0, "CAT ") && tag(8, "XMID")))
    return FileKind::Xmi;
  if ((tag(0, "RIFF") || tag(0, "RF64")) && tag(8, "WAVE")) return FileKind::Wav;
  if (b.size() >= 2 && b[0] == 0x1F && b[1] == 0x8B) return FileKind::Gzip;
  if (tag(0, "PK\x03\x04")) return FileKind::Zip;
  // Split in two because E is a hex digit and would otherwise be taken into the \x7f escape.
  if (tag(0,
          "\x7f"
          "ELF"))
    return FileKind::Executable;
  // Must come before the text test, which returns true for no bytes.
  if (b.empty()) return FileKind::Empty;
  return looksLikeText(b.first(std::min<size_t>(b.size(), 1024))) ? FileKind::Text
                                                                  : FileKind::Unknown;
}

bool isMidiKind(FileKind kind) {
  return kind == FileKind::StandardMidi || kind == FileKind::RiffMidi || kind == FileKind::Mus ||
         kind == FileKind::Xmi;
}

std::string kindWords(FileKind kind) {
  switch (kind) {
    case FileKind::StandardMidi:
      return "a Standard MIDI File";
    case FileKind::RiffMidi:
      return "an RMI file (a Standard MIDI File in RIFF)";
    case FileKind::Mus:
      return "a MUS file";
    case FileKind::Xmi:
      return "an XMI file";
    case FileKind::Wav:
      return "a WAV file";
    case FileKind::Gzip:
      return "gzip-compressed data";
    case FileKind::Zip:
      return "a ZIP archive";
    case FileKind::Executable:
      return "an executable program";
    case FileKind::Text:
      return "text";
    case FileKind::Empty:
      return "an empty file";
    case FileKind::SequenceData:
    case FileKind::Unknown:
      break;
  }
  return {};
}

std::string buildCommand(const std::string &path) {
  std::string in = path == "-" ? "FILE.mid" : path;
  std::string out =
      path == "-" ? "OUT.kv" : std::filesystem::path(path).replace_extension(".kv").string();
  return "kelvora build -o " + out + " " + in;
}

std::string notSequenceData(const std::string &path, FileKind kind) {
  std::string name = inputName(path);
  if (kind == FileKind::SequenceData) return {};
  if (kind == FileKind::Unknown)
    return name + ": not sequence data (it does not begin with a chunk header)";
  std::string line = name + ": " + kindWords(kind) + ", not sequence data";
  if (isMidiKind(kind)) line += " (build it first: " + buildCommand(path) + ")";
  return line;
}

void refuseOtherKind(const std::string &path, FileKind kind) {
  std::string line = notSequenceData(path, kind);
  // Both forms of the line start with the name and ": ", which FileError is given separately. For
  // "x.wav: a WAV file, not sequence data" the first 7 characters go.
  if (!line.empty()) throw FileError(inputName(path), line.substr(inputName(path).size() + 2));
}

}  // namespace kelvora::host
