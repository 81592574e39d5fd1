// RIFF MIDI: "RIFF" <length, little-endian> "RMID", then chunks, one of
// them "data" holding a whole Standard MIDI File. Other chunks (LIST INFO,
// DISP) carry no music and are skipped.
#include <algorithm>
#include <string>

#include "host/input.h"

namespace kelvora::host {

namespace {

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

Smf readRmi(const std::vector<uint8_t> &bytes, const std::string &name) {
  auto fail = [&](size_t at, const std::string &why) { inputError(name, at, why); };
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
      std::string(bytes.begin() + 8, bytes.begin() + 12) != "RMID")
    fail(0, "expected a RIFF RMID header");
  // The RIFF length may overstate what is there; the file's end bounds it.
  uint64_t end = std::min<uint64_t>(8 + static_cast<uint64_t>(le32(bytes, 4)), bytes.size());
  size_t at = 12;
  while (at + 8 <= end) {
    std::string id = chunkId(bytes.data() + at);
    uint32_t length = le32(bytes, at + 4);
    if (at + 8 + static_cast<uint64_t>(length) > bytes.size())
      fail(at + 4, "chunk \"" + id + "\" of " + std::to_string(length) +
                       " bytes runs past the end of the file (" + std::to_string(bytes.size()) +
                       " bytes)");
    if (id == "data") {
      std::vector<uint8_t> smf(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
      Smf out = readSmf(smf, name, at + 8);
      out.origin = Origin::Rmi;
      return out;
    }
    at += 8 + length + (length & 1);  // RIFF chunks are padded to an even length
  }
  inputError(name, at, "expected a \"data\" chunk holding the Standard MIDI File, found none");
}

}  // namespace kelvora::host
