// The Standard MIDI File reader on any bytes. A refusal is one line naming
// the file and the place; a file that reads writes back to a file that
// reads to the same events, and its merged tracks are in time order.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/formats/smf.h"

using namespace kelvora::host;

namespace {

[[noreturn]] void broken(const std::string &what) {
  std::fprintf(stderr, "\nfuzz smf: %s\n", what.c_str());
  std::abort();
}

bool sameEvent(const SmfEvent &a, const SmfEvent &b) {
  return a.tick == b.tick && a.status == b.status && a.metaType == b.metaType && a.data == b.data;
}

void checkTrack(const SmfTrack &t, size_t index) {
  uint32_t tick = 0;
  for (size_t i = 0; i < t.events.size(); ++i) {
    const SmfEvent &e = t.events[i];
    if (e.tick < tick) broken("ticks go backwards within a track");
    tick = e.tick;
    if (e.track != index || e.order != i) broken("track or order index wrong");
    if (e.status < 0x80) broken("event without a status");
    if (e.isChannel()) {
      if (e.data.size() != static_cast<size_t>(smfDataBytes(e.status)))
        broken("channel event with the wrong number of data bytes");
      for (uint8_t d : e.data)
        if (d & 0x80) broken("channel data byte with bit 7 set");
    } else if (e.status != 0xF0 && e.status != 0xF7 && e.status != 0xFF) {
      broken("system event of a kind a track cannot hold");
    }
    if (e.isMeta(kMetaEndOfTrack) && i + 1 != t.events.size()) broken("events behind end of track");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exactly size bytes on the heap
  Smf smf;
  try {
    smf = readSmf(bytes, "fuzz.mid");
  } catch (const InputError &e) {
    std::string m = e.what();
    if (m.rfind("fuzz.mid: ", 0) != 0) broken("refusal does not name the file: " + m);
    if (m.find('\n') != std::string::npos) broken("refusal is not one line: " + m);
    if (m.find("byte offset ") == std::string::npos) broken("refusal does not say where: " + m);
    return 0;
  }
  if (smf.format > 2 || smf.division == 0 || (smf.division & 0x8000))
    broken("header accepted wrongly");
  size_t total = 0;
  for (size_t t = 0; t < smf.tracks.size(); ++t) {
    checkTrack(smf.tracks[t], t);
    total += smf.tracks[t].events.size();
  }

  std::vector<SmfEvent> merged = mergeTracks(smf);
  if (merged.size() != total) broken("merge lost or added events");
  for (size_t i = 1; i < merged.size(); ++i)
    if (merged[i].tick < merged[i - 1].tick ||
        (merged[i].tick == merged[i - 1].tick && merged[i].track < merged[i - 1].track))
      broken("merged events out of order");

  // Written back and read again: the same events, plus an end of track on
  // each track that had none.
  Smf again;
  try {
    again = readSmf(writeSmf(smf), "again.mid");
  } catch (const InputError &e) {
    broken(std::string("written file does not read: ") + e.what());
  }
  if (again.format != smf.format || again.division != smf.division ||
      again.tracks.size() != smf.tracks.size())
    broken("written header differs");
  for (size_t t = 0; t < smf.tracks.size(); ++t) {
    const auto &a = smf.tracks[t].events, &b = again.tracks[t].events;
    bool ended = !a.empty() && a.back().isMeta(kMetaEndOfTrack);
    if (b.size() != a.size() + (ended ? 0 : 1)) broken("written track has a different length");
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameEvent(a[i], b[i])) broken("written track reads back differently");
    if (!ended && !b.back().isMeta(kMetaEndOfTrack)) broken("written track lacks its end");
  }
  return 0;
}
