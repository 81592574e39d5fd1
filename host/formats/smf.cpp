/*
 * Reads Standard MIDI Files into tracks of events with absolute ticks, writes them back, and
 * merges tracks into one time order. Reader checks the header, then walks the chunks and passes
 * each MTrk body to scanTrack, which runs twice: once to count and once to store. All its reads go
 * through one cursor, whose end is narrowed to the current track. writeSmf does the reverse,
 * turning ticks into deltas and repeating status bytes only where running status cannot stand in.
 */
#include "host/formats/smf.h"

#include <algorithm>
#include <cstdio>

#include "host/formats/cursor.h"
#include "host/formats/inspect.h"
#include "host/formats/seqdata.h"

namespace kelvora::host {

namespace {

// Reads one file; every failure names the file, the place and the byte offset.
class Reader {
 public:
  // `base` is where `bytes` begins in the named file; readRmi passes the offset of its data
  // chunk's content.
  Reader(const std::vector<uint8_t> &bytes, const std::string &name, size_t base)
      : c_(bytes, name, base) {
    c_.place = "header";
    c_.runsOut = [](const char *) {
      return std::string("event runs past the end of the track chunk");
    };
  }

  Smf read() {
    Smf smf;
    // Kept apart from the cursor, since scanTrack moves c_.end to the end of a track while the
    // chunk checks need the file's end.
    const size_t size = c_.end;
    if (size < 8 || !c_.tag(0, "MThd")) c_.fail(0, "not a Standard MIDI File (no MThd chunk)");
    uint32_t headerLength = c_.be32(4);
    if (headerLength < 6)
      c_.fail(4, "header length " + std::to_string(headerLength) + ", expected 6");
    // With at least 6 bytes declared and present, the three fields at 8, 10 and 12 can be read. A
    // longer header is accepted and its extra bytes are skipped.
    if (8 + static_cast<uint64_t>(headerLength) > size)
      c_.fail(4, "header chunk of " + std::to_string(headerLength) +
                     " bytes runs past the end of the file (" + std::to_string(size) + " bytes)");
    smf.format = c_.be16(8);
    uint16_t tracks = c_.be16(10);
    uint16_t division = c_.be16(12);
    if (smf.format > 2)
      c_.fail(8, "format " + std::to_string(smf.format) + " is not supported (only 0, 1 and 2)");
    if (division & 0x8000)
      c_.fail(12, "SMPTE timing is not supported (only ticks per quarter note)");
    if (division == 0) c_.fail(12, "division 0 ticks per quarter note");
    smf.division = division;

    size_t at = 8 + headerLength;
    // Counts tracks read, not chunks passed, so a foreign chunk does not use up a track. Whatever
    // follows the last declared track is not looked at.
    while (smf.tracks.size() < tracks) {
      track_ = static_cast<uint16_t>(smf.tracks.size());
      c_.place = "track " + std::to_string(track_);
      if (at + 8 > size)
        c_.fail(at, "truncated: the file ends before this track's chunk (" +
                        std::to_string(smf.tracks.size()) + " of " + std::to_string(tracks) +
                        " tracks read)");
      uint32_t length = c_.be32(at + 4);
      // Summed in 64 bits, so a length near 2^32 cannot wrap and pass.
      if (at + 8 + static_cast<uint64_t>(length) > size)
        c_.fail(at + 4, "truncated chunk: length " + std::to_string(length) +
                            " runs past the end of the file (" + std::to_string(size) + " bytes)");
      if (c_.tag(at, "MTrk")) smf.tracks.push_back(readTrack(at + 8, at + 8 + length));
      // Chunks of other types are skipped, as the file format asks of readers.
      at += 8 + length;
    }
    return smf;
  }

 private:
  // Two passes: the first counts the events, so that the track takes
  // exactly their room and is never grown (a grown vector briefly holds
  // three times its events). Both throw the same messages.
  SmfTrack readTrack(size_t pos, size_t end) {
    SmfTrack track;
    // The counting pass throws on malformed data before anything is stored.
    track.events.reserve(scanTrack(pos, end, nullptr));
    scanTrack(pos, end, &track);
    return track;
  }

  // Reads the events into track, or only counts them when it is null.
  size_t scanTrack(size_t pos, size_t end, SmfTrack *track) {
    // Both passes start from the same state: position, end, tick and running status are all set
    // afresh here.
    c_.pos = pos;
    c_.end = end;
    size_t count = 0;
    uint32_t tick = 0;
    // 0 means no status yet; a real one is at least 0x80.
    uint8_t running = 0;
    while (c_.pos < c_.end) {
      SmfEvent e;
      uint32_t delta = c_.varLen(4, "a delta time");
      if (tick + static_cast<uint64_t>(delta) > 0xFFFFFFFFu)
        c_.fail(c_.pos, "track longer than 2^32 ticks");
      tick += delta;
      size_t eventAt = c_.pos;
      uint8_t first = c_.u8("an event");
      e.tick = tick;
      e.track = track_;
      ++count;
      if (first < 0x80) {
        // Running status. Meta and exclusive events are read as leaving it
        // in place, which is what files in the wild rely on.
        if (running == 0)
          c_.fail(eventAt, "data byte 0x" + hex2(first) + " with no running status");
        // The byte just read is already the first data byte, so at most one more is taken. After
        // 90 3C 40, the bytes 00 3E 40 are a delta of 0 and another 0x90 event with data 3E 40.
        e.status = running;
        e.data.push_back(first);
        if (smfDataBytes(running) == 2) e.data.push_back(dataByte());
      } else if (first < 0xF0) {
        running = first;
        e.status = first;
        for (int i = 0; i < smfDataBytes(first); ++i) e.data.push_back(dataByte());
      } else if (first == 0xFF) {
        e.status = 0xFF;
        e.metaType = c_.u8("a meta type");
        if (e.metaType >= 0x80)
          c_.fail(eventAt + 1, "meta type 0x" + hex2(e.metaType) + " above 0x7f");
        takeBody(e);
      } else if (first == 0xF0 || first == 0xF7) {
        e.status = first;
        takeBody(e);
      } else {
        c_.fail(eventAt, "status 0x" + hex2(first) + " is not allowed in a track");
      }
      // Asked before the event is moved into the track, after which its fields can no longer be
      // relied on. A track that lacks this event simply ends with its chunk.
      bool last = e.isMeta(kMetaEndOfTrack);
      if (track != nullptr) EventSink(*track).put(std::move(e));
      if (last) break;  // bytes behind the end of track are not part of it
    }
    return count;
  }

  uint8_t dataByte() {
    size_t at = c_.pos;
    uint8_t c = c_.u8("a data byte");
    if (c & 0x80) c_.fail(at, "status byte 0x" + hex2(c) + " where a data byte was expected");
    return c;
  }

  void takeBody(SmfEvent &e) {
    size_t lengthAt = c_.pos;
    uint32_t length = c_.varLen(4, "a length");
    // Checked before the bytes are taken, so the message can point at the length field and tell
    // how many bytes are left.
    if (length > c_.left())
      c_.fail(lengthAt, "bad length " + std::to_string(length) + ": only " +
                            std::to_string(c_.left()) + " bytes left in the track chunk");
    std::span<const uint8_t> body = c_.take(length);
    // Copies the bytes out of the span, so the event does not depend on the input buffer.
    e.data.assign(body.begin(), body.end());
  }

  Cursor c_;
  uint16_t track_ = 0;
};

}  // namespace

// Meant for channel statuses, 0x80 to 0xEF: kinds 0xC0 and 0xD0 carry one data byte, the others
// two.
int smfDataBytes(uint8_t status) {
  uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

Smf readSmf(const std::vector<uint8_t> &bytes, const std::string &name, size_t base) {
  return Reader(bytes, name, base).read();
}

Smf readSmfFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = readFile(path);
  } catch (const FileError &e) {
    throw InputError(e.path, e.reason);
  }
  return readSmf(bytes, path);
}

std::vector<uint8_t> writeSmf(const Smf &smf) {
  std::vector<uint8_t> out{'M', 'T', 'h', 'd'};
  appendBe(out, 6, 4);
  appendBe(out, smf.format, 2);
  appendBe(out, static_cast<uint32_t>(smf.tracks.size()), 2);
  appendBe(out, smf.division, 2);
  for (const SmfTrack &track : smf.tracks) {
    std::vector<uint8_t> body;
    uint32_t tick = 0;
    uint8_t running = 0;
    bool ended = false;
    for (const SmfEvent &e : track.events) {
      if (ended) break;
      // An event earlier than the one before it gets delta 0, as a delta cannot be negative, and
      // the clock does not go back: ticks 10, 5, 20 are written as deltas 10, 0, 10.
      appendVarLen(body, e.tick >= tick ? e.tick - tick : 0);
      tick = std::max(tick, e.tick);
      if (e.isChannel()) {
        // The status is left out when it repeats. `running` starts at 0 in each track, so the
        // first channel event writes its own.
        if (e.status != running) body.push_back(e.status);
        running = e.status;
        // Cut to 7 bits, because a set high bit would be read back as a status byte.
        for (size_t i = 0; i < e.data.size() && i < 2; ++i)
          body.push_back(static_cast<uint8_t>(e.data[i] & 0x7F));
        continue;
      }
      // Meta and exclusive events cancel running status here, so the next channel event spells out
      // its status. The reader above is looser and accepts both.
      running = 0;
      body.push_back(e.status);
      if (e.status == 0xFF) body.push_back(e.metaType);
      appendVarLen(body, static_cast<uint32_t>(e.data.size()));
      body.insert(body.end(), e.data.begin(), e.data.end());
      ended = e.isMeta(kMetaEndOfTrack);
    }
    // Gives a track without an end its End of Track at delta 0. Events behind an existing one were
    // dropped by the loop.
    if (!ended) body.insert(body.end(), {0x00, 0xFF, kMetaEndOfTrack, 0x00});
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    // The length comes before the events in the file, which is why the body is built in its own
    // vector first.
    appendBe(out, static_cast<uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// Returns pointers into `smf`, valid while it lives and its event vectors stay unchanged. Each
// event's track number must be right, as it decides ties: at tick 96, an event of track 0 comes
// before one of track 1.
std::vector<const SmfEvent *> mergeOrder(const Smf &smf) {
  size_t n = 0;
  for (const SmfTrack &t : smf.tracks) n += t.events.size();
  std::vector<const SmfEvent *> all;
  all.reserve(n);
  for (const SmfTrack &t : smf.tracks)
    for (const SmfEvent &e : t.events) all.push_back(&e);
  auto before = [](const SmfEvent *a, const SmfEvent *b) {
    if (a->tick != b->tick) return a->tick < b->tick;
    return a->track < b->track;  // order within a track is kept by the stable sort
  };
  // One track in order, the usual case, needs no sorting (nor its buffer).
  if (!std::is_sorted(all.begin(), all.end(), before))
    std::stable_sort(all.begin(), all.end(), before);
  return all;
}

// Same order as mergeOrder, but the events are copied, so the result may outlive `smf`.
std::vector<SmfEvent> mergeTracks(const Smf &smf) {
  std::vector<SmfEvent> all;
  std::vector<const SmfEvent *> order = mergeOrder(smf);
  all.reserve(order.size());
  for (const SmfEvent *e : order) all.push_back(*e);
  return all;
}

}  // namespace kelvora::host
