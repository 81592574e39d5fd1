// What the readers of other formats (RIFF MIDI, MUS, XMI) must do with any
// bytes: refuse with one line naming the file and the byte offset, or give
// sequences whose events are well formed and time ordered, which the
// builder turns into blocks that decode to their end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/builder/build.h"
#include "host/formats/disasm.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"
#include "host/formats/seqdata.h"

namespace kelvora::fuzz {

[[noreturn]] inline void formatBroken(const std::string &what) {
  std::fprintf(stderr, "\nfuzz formats: %s\n", what.c_str());
  std::abort();
}

template <typename Read>
void checkFormatReader(const uint8_t *data, size_t size, const std::string &name, Read read) {
  const std::vector<uint8_t> bytes(data, data + size);  // exactly size bytes on the heap
  std::vector<host::Smf> sequences;
  try {
    sequences = read(bytes, name);
  } catch (const host::InputError &e) {
    std::string m = e.what();
    if (m.rfind(name + ": ", 0) != 0) formatBroken("refusal does not name the file: " + m);
    if (m.find('\n') != std::string::npos) formatBroken("refusal is not one line: " + m);
    if (m.find("byte offset ") == std::string::npos)
      formatBroken("refusal does not say where: " + m);
    return;
  }
  if (sequences.empty()) formatBroken("no sequence and no refusal");
  for (const host::Smf &smf : sequences) {
    if (smf.division == 0 || (smf.division & 0x8000)) formatBroken("bad division");
    for (const host::SmfTrack &t : smf.tracks) {
      uint32_t tick = 0;
      for (const host::SmfEvent &e : t.events) {
        if (e.tick < tick) formatBroken("ticks go backwards within a track");
        tick = e.tick;
        if (e.isChannel()) {
          if (e.data.size() != static_cast<size_t>(host::smfDataBytes(e.status)))
            formatBroken("channel event with the wrong number of data bytes");
          for (uint8_t d : e.data)
            if (d & 0x80) formatBroken("channel data byte with bit 7 set");
        } else if (e.status != 0xF0 && e.status != 0xF7 && e.status != 0xFF) {
          formatBroken("event of a kind a track cannot hold");
        }
      }
    }
    // Built with the defaults, the block decodes to its end of track.
    host::BuiltBlock b = host::buildBlock(smf, {}, name);
    std::vector<uint8_t> image = host::writeSequenceData({b.spec}, {}, {.songChunk = false}).bytes;
    host::SequenceInfo info = host::inspectSequenceData(image);
    if (!info.loaded || info.blocks.size() != 1) formatBroken("built block does not load");
    host::DecodedBlock d = host::decodeBlock(image, info.blocks[0]);
    if (!d.ended || !d.error.empty()) formatBroken("built block does not decode: " + d.error);
  }
}

}  // namespace kelvora::fuzz
