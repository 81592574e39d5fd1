// The RIFF MIDI reader on any bytes (see format_checks.h).
#include "fuzz/format_checks.h"

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::checkFormatReader(data, size, "fuzz.rmi",
                          [](const std::vector<uint8_t> &b, const std::string &n) {
                            return std::vector<host::Smf>{host::readRmi(b, n)};
                          });
  return 0;
}
