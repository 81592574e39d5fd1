// The Standard MIDI File of a finished render, built from its messages: the
// reference the spooling writer (host/render/render_smf.h), which writes the
// file as the render runs, is held to. Format 1, one track per output port
// that carried a message (in port order; a render with no message gives one
// empty track), each named "port N"; one file tick is one tick interval, at
// smfDivision(interval) ticks per quarter note and a tempo of that many
// intervals per quarter, set once at the start of the first track; every
// track ends at the render's duration.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "host/formats/smf.h"
#include "host/render/render.h"

namespace kelvora::test {

// Message counts per port.
inline std::vector<size_t> messagesPerPort(const std::vector<host::MidiMessage> &messages) {
  std::vector<size_t> counts;
  for (const host::MidiMessage &m : messages) {
    if (m.port >= counts.size()) counts.resize(m.port + 1u, 0);
    ++counts[m.port];
  }
  return counts;
}

inline host::Smf renderToSmf(const host::RenderResult &result) {
  using host::SmfEvent;
  host::Smf smf;
  smf.format = 1;
  smf.division = host::smfDivision(result.intervalUsec);
  auto ticksOf = [&](uint64_t usec) { return static_cast<uint32_t>(usec / result.intervalUsec); };

  std::vector<size_t> counts = messagesPerPort(result.messages);
  std::vector<int> trackOfPort(counts.size(), -1);
  for (size_t p = 0; p < counts.size(); ++p) {
    if (counts[p] == 0) continue;
    trackOfPort[p] = static_cast<int>(smf.tracks.size());
    smf.tracks.emplace_back();
    // The name, the tempo on the first track, the messages and the end.
    smf.tracks.back().events.reserve(counts[p] + 3);
    std::string name = "port " + std::to_string(p);
    SmfEvent e;
    e.status = 0xFF;
    e.metaType = 0x03;  // track name
    e.data.assign(name.begin(), name.end());
    smf.tracks.back().events.push_back(e);
  }
  if (smf.tracks.empty()) smf.tracks.emplace_back();

  uint32_t tempo = static_cast<uint32_t>(smf.division) * result.intervalUsec;
  SmfEvent t;
  t.status = 0xFF;
  t.metaType = host::kMetaTempo;
  t.data = {static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>(tempo >> 8),
            static_cast<uint8_t>(tempo)};
  auto &first = smf.tracks.front().events;
  first.insert(first.begin(), t);

  for (const host::MidiMessage &m : result.messages) {
    SmfEvent e;
    e.tick = ticksOf(m.timeUsec);
    e.status = m.bytes[0];
    e.data.assign(m.bytes.begin() + 1, m.bytes.end());
    smf.tracks[static_cast<size_t>(trackOfPort[m.port])].events.push_back(std::move(e));
  }
  for (auto &track : smf.tracks) {
    SmfEvent end;
    end.tick = ticksOf(result.durationUsec);
    end.status = 0xFF;
    end.metaType = host::kMetaEndOfTrack;
    if (!track.events.empty()) end.tick = std::max(end.tick, track.events.back().tick);
    track.events.push_back(end);
  }
  return smf;
}

}  // namespace kelvora::test
