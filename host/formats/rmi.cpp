// RIFF MIDI: "RIFF" <length, little-endian> "RMID", then chunks, one of
// them "data" holding a whole Standard MIDI File. Other chunks (LIST INFO,
// DISP) carry no music and are skipped.
#include <algorithm>
#include <string>

#include "host/formats/cursor.h"
#include "host/formats/input.h"

namespace kelvora::host {

Smf readRmi(const std::vector<uint8_t> &bytes, const std::string &name) {
  Cursor c(bytes, name);
  if (bytes.size() < 12 || !c.tag(0, "RIFF") || !c.tag(8, "RMID"))
    c.fail(0, "expected a RIFF RMID header");
  // The RIFF length may overstate what is there; the file's end bounds it.
  uint64_t end = std::min<uint64_t>(8 + static_cast<uint64_t>(c.le32(4)), bytes.size());
  size_t at = 12;
  while (at + 8 <= end) {
    std::string id = c.id(at);
    uint32_t length = c.le32(at + 4);
    if (at + 8 + static_cast<uint64_t>(length) > bytes.size())
      c.fail(at + 4, "chunk \"" + id + "\" of " + std::to_string(length) +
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
  c.fail(at, "expected a \"data\" chunk holding the Standard MIDI File, found none");
}

}  // namespace kelvora::host
