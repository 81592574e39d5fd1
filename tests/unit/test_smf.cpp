// Standard MIDI File reading, writing and merging: hand-made files for the
// details, a table of broken files, and python3-mido as an oracle on real music.
#include <gtest/gtest.h>

#include "host/formats/smf.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

using host::InputError;
using host::Smf;
using host::SmfEvent;

// Takes the low n bytes of v, most significant first: be(480, 2) shifts by 8 and then by 0 and
// gives 01 E0. Bits above the n bytes are dropped by the cast. n must not exceed 4, since a shift
// of 32 or more on a 32-bit value is undefined.
std::vector<uint8_t> be(uint32_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Builds a file from raw track bytes, adding neither deltas nor an end of track, so a test can put
// broken data in a chunk. A negative declared writes the real number of tracks; any other value
// goes into the header as it is, even when it disagrees with the chunks that follow. The first
// track's data starts at byte 22: 14 bytes of header chunk, then 8 of tag and length.
std::vector<uint8_t> fileOf(uint16_t format, uint16_t division,
                            const std::vector<std::vector<uint8_t>> &tracks, int declared = -1) {
  std::vector<uint8_t> f{'M', 'T', 'h', 'd', 0, 0, 0, 6};
  for (auto v :
       {be(format, 2), be(declared < 0 ? tracks.size() : static_cast<uint32_t>(declared), 2),
        be(division, 2)})
    f.insert(f.end(), v.begin(), v.end());
  for (const auto &t : tracks) {
    f.insert(f.end(), {'M', 'T', 'r', 'k'});
    auto len = be(static_cast<uint32_t>(t.size()), 4);
    f.insert(f.end(), len.begin(), len.end());
    f.insert(f.end(), t.begin(), t.end());
  }
  return f;
}

// Event data in place up to 12 bytes, on the heap beyond: every way the
// tools fill, grow, copy and move it keeps the bytes, on both sides of the
// boundary.
TEST(EventBytes, KeepsItsBytesInPlaceAndOnTheHeap) {
  for (size_t n : {0u, 1u, 11u, 12u, 13u, 40u, 300u}) {
    std::vector<uint8_t> want(n);
    // Neighbouring bytes differ, so a lost, doubled or shifted byte shows up in the comparison.
    for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint8_t>(i * 7 + 1);
    host::EventBytes pushed;
    for (uint8_t b : want) pushed.push_back(b);
    EXPECT_EQ(pushed, want) << n;
    // The one byte already there moves the boundary into the insert: 11 more bytes end at exactly
    // 12, and 12 more end at 13.
    host::EventBytes appended{0xAA};
    appended.insert(appended.end(), want.begin(), want.end());
    ASSERT_EQ(appended.size(), n + 1) << n;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), appended.begin() + 1)) << n;
    host::EventBytes copy = pushed, assigned{1, 2, 3};
    assigned = copy;
    // Assigning through this reference is a copy of the value onto itself, which must not free or
    // clear the bytes before reading them.
    const host::EventBytes &same = assigned;
    assigned = same;
    EXPECT_EQ(copy, want) << n;
    EXPECT_EQ(assigned, want) << n;
    // Covers both the move constructor and move assignment, the latter onto a value that is still
    // empty.
    host::EventBytes moved = std::move(copy), moveAssigned;
    moveAssigned = std::move(assigned);
    EXPECT_EQ(moved, want) << n;
    EXPECT_EQ(moveAssigned, want) << n;
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from value is empty
    EXPECT_EQ(std::vector<uint8_t>(moved), want) << n;
  }
}

// Delta 0, then the end of track meta event with length 0. Tracks built by hand need it appended,
// because fileOf adds none.
const std::vector<uint8_t> kEnd = {0x00, 0xFF, 0x2F, 0x00};

// Takes a by value, so the caller's vector stays as it was and calls can be nested inside fileOf's
// arguments.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SmfRead, RunningStatusMetaAndExclusiveEvents) {
  // Running status survives a meta event and an exclusive event in between,
  // as files in the wild expect; a two-byte delta; note on and program change.
  std::vector<uint8_t> track =
      cat({0x00, 0x90, 0x3C, 0x64,                    // note on
           0x60, 0x3E, 0x50,                          // running status
           0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo
           0x81, 0x00, 0x40, 0x00,                    // delta 128, running status note on
           0x00, 0xF0, 0x03, 0x7E, 0x09, 0xF7, 0x00, 0xF7, 0x02, 0xF8, 0xFA, 0x05, 0xC2, 0x10},
          kEnd);
  // Ticks add up over the deltas: 0, 96, 96, then 96 + 128 = 224 for the third note on, the
  // exclusive event and the F7 event, and 224 + 5 = 229 for the program change.
  Smf smf = host::readSmf(fileOf(0, 480, {track}), "t.mid");
  EXPECT_EQ(smf.format, 0);
  EXPECT_EQ(smf.division, 480);
  ASSERT_EQ(smf.tracks.size(), 1u);
  const auto &e = smf.tracks[0].events;
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[1].status, 0x90);
  EXPECT_EQ(e[1].tick, 96u);
  EXPECT_EQ(e[1].data, (std::vector<uint8_t>{0x3E, 0x50}));
  EXPECT_TRUE(e[2].isMeta(host::kMetaTempo));
  EXPECT_EQ(e[2].data, (std::vector<uint8_t>{0x07, 0xA1, 0x20}));
  EXPECT_EQ(e[3].status, 0x90);
  EXPECT_EQ(e[3].tick, 224u);
  EXPECT_EQ(e[4].status, 0xF0);
  // The length byte is not part of the data, but the closing F7 is, because the length counts it.
  EXPECT_EQ(e[4].data, (std::vector<uint8_t>{0x7E, 0x09, 0xF7}));
  EXPECT_EQ(e[5].status, 0xF7);
  // Inside an F7 event the bytes are plain data, so F8 and FA are kept and not taken for status
  // bytes.
  EXPECT_EQ(e[5].data, (std::vector<uint8_t>{0xF8, 0xFA}));
  EXPECT_EQ(e[6].status, 0xC2);
  EXPECT_EQ(e[6].data, (std::vector<uint8_t>{0x10}));
  EXPECT_EQ(e[6].tick, 229u);
  EXPECT_TRUE(e[7].isMeta(host::kMetaEndOfTrack));
}

TEST(SmfRead, SkipsUnknownChunksAndStopsAtEndOfTrack) {
  std::vector<uint8_t> f = fileOf(1, 96, {});
  // The track count fills bytes 10 and 11, high byte first, and fileOf wrote 0 there for its empty
  // list.
  f[11] = 1;  // one track declared
  // The reader has to step over this chunk by its length of 2, and must not count it as the one
  // declared track.
  f = cat(f, {'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xAA, 0xBB});
  // Bytes behind the end of track are not events.
  f = cat(f, {'M', 'T', 'r', 'k', 0, 0, 0, 10, 0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00, 0x99,
              0x99});
  Smf smf = host::readSmf(f, "t.mid");
  ASSERT_EQ(smf.tracks.size(), 1u);
  // The note on and the end of track; the two 0x99 bytes lie within the chunk's length of 10 and
  // are still ignored.
  EXPECT_EQ(smf.tracks[0].events.size(), 2u);
}

// Each key number is used once and serves as a label. At tick 10 track 0 gives 1 and 2, track 1
// gives 5 and 6, and track 2 gives 7; a sort by tick that did not keep equal elements in order
// could mix them.
TEST(SmfMerge, SameTickKeepsTrackOrderThenFileOrder) {
  Smf smf = smfOf({{ch(10, 0x90, {1, 1}), ch(10, 0x90, {2, 1}), ch(20, 0x90, {3, 1})},
                   {ch(0, 0x91, {4, 1}), ch(10, 0x91, {5, 1}), ch(10, 0x91, {6, 1})},
                   {ch(10, 0x92, {7, 1})}});
  std::vector<uint8_t> keys;
  for (const SmfEvent &e : host::mergeTracks(smf)) keys.push_back(e.data[0]);
  EXPECT_EQ(keys, (std::vector<uint8_t>{4, 1, 2, 5, 6, 7, 3}));
}

// Ticks in the Smf are absolute and the written deltas are differences: 200 - 96 = 104 is the 0x68
// below. A note on with velocity 0 stays a note on, so it can share the running status of the one
// before it.
TEST(SmfWrite, RunningStatusAndRoundTrip) {
  Smf smf = smfOf({{meta(0, host::kMetaTempo, {0x07, 0xA1, 0x20}), ch(0, 0x90, {60, 100}),
                    ch(96, 0x90, {60, 0}), ch(96, 0x80, {62, 64}), ch(200, 0x80, {62, 0}),
                    sysex(200, 0xF0, {0x7E, 0xF7}), ch(200, 0x80, {64, 0})}},
                  240);
  std::vector<uint8_t> bytes = host::writeSmf(smf);
  // Header, then one track: running status within channel events, cancelled by
  // meta and exclusive events, and an end of track added.
  std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90,
                                60,   100,  0x60, 60,   0,    0x00, 0x80, 62,   64,
                                0x68, 62,   0,    0x00, 0xF0, 0x02, 0x7E, 0xF7, 0x00,
                                0x80, 64,   0,    0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(hexBytes(bytes), hexBytes(fileOf(0, 240, {track})));
  Smf back = host::readSmf(bytes, "w.mid");
  ASSERT_EQ(back.tracks[0].events.size(), 8u);
  // Only the seven given events are compared; the eighth is the end of track that the writer
  // added.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(back.tracks[0].events[i].tick, smf.tracks[0].events[i].tick) << i;
    EXPECT_EQ(back.tracks[0].events[i].status, smf.tracks[0].events[i].status) << i;
    EXPECT_EQ(back.tracks[0].events[i].data, smf.tracks[0].events[i].data) << i;
  }
}

TEST(SmfRead, BrokenFilesAreRefusedWithFileTrackAndOffset) {
  std::vector<uint8_t> good = cat({0x00, 0x90, 0x3C, 0x64}, kEnd);
  std::vector<uint8_t> truncatedChunk = fileOf(1, 96, {good, good});
  // Two 8-byte tracks make 14 + 16 + 16 = 46 bytes, so 43 remain. The second chunk starts at 30
  // and its length field at 34, the offset the message names.
  truncatedChunk.resize(truncatedChunk.size() - 3);
  std::vector<uint8_t> shortHeader = {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1};
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    std::string message;
  };
  // Offsets count from the start of the file, so track 0's first delta is byte 22 and its first
  // status byte 23. In the case of the event past the chunk end, the three bytes fill 22 to 24,
  // and the missing one is reported at 25.
  const Case cases[] = {
      {"not a MIDI file",
       {'R', 'I', 'F', 'F', 0, 0, 0, 0},
       "header, byte offset 0: not a Standard MIDI File (no MThd chunk)"},
      {"short header length", shortHeader, "header, byte offset 4: header length 4, expected 6"},
      {"SMPTE timing", fileOf(0, 0xE728, {good}),
       "header, byte offset 12: SMPTE timing is not supported"},
      {"format 3", fileOf(3, 96, {good}),
       "header, byte offset 8: format 3 is not supported (only 0, 1 and 2)"},
      {"division 0", fileOf(0, 0, {good}), "header, byte offset 12: division 0"},
      {"truncated chunk", truncatedChunk,
       "track 1, byte offset 34: truncated chunk: length 8 runs past the end of the file (43 "
       "bytes)"},
      {"missing track", fileOf(1, 96, {good}, 2),
       "track 1, byte offset 30: truncated: the file ends before"},
      {"event past chunk end", fileOf(0, 96, {{0x00, 0x90, 0x3C}}),
       "track 0, byte offset 25: event runs past the end of the track chunk"},
      {"bad meta length", fileOf(0, 96, {{0x00, 0xFF, 0x01, 0x09, 'a', 'b'}}),
       "track 0, byte offset 25: bad length 9: only 2 bytes left in the track chunk"},
      {"bad exclusive length", fileOf(0, 96, {{0x00, 0xF0, 0x81, 0x00, 0x7E, 0xF7}}),
       "track 0, byte offset 24: bad length 128: only 2 bytes left"},
      {"running status with none", fileOf(0, 96, {cat({0x00, 0x3C, 0x64}, kEnd)}),
       "track 0, byte offset 23: data byte 0x3c with no running status"},
      {"status inside an event", fileOf(0, 96, {cat({0x00, 0x90, 0x3C, 0x94}, kEnd)}),
       "track 0, byte offset 25: status byte 0x94 where a data byte was expected"},
      {"system common status", fileOf(0, 96, {cat({0x00, 0xF2, 0x00, 0x00}, kEnd)}),
       "track 0, byte offset 23: status 0xf2 is not allowed in a track"},
      {"five-byte delta",
       fileOf(0, 96, {cat({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 0x3C, 0x64}, kEnd)}),
       "track 0, byte offset 22: a delta time longer than 4 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      host::readSmf(c.file, "bad.mid");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const InputError &e) {
      std::string m = e.what();
      // Only the start of the message has to match, so an entry may stop early, as the missing
      // track's does.
      EXPECT_EQ(m.rfind("bad.mid: " + c.message, 0), 0u) << c.what << ": " << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << c.what;
    }
  }
}

// Damaged files are refused with an InputError or read, never anything worse.
TEST(SmfRead, DamagedFilesNeverCrash) {
  std::vector<uint8_t> base = host::writeSmf(
      smfOf({{meta(0, host::kMetaTempo, {0x07, 0xA1, 0x20}), ch(0, 0x90, {60, 100}),
              sysex(4, 0xF0, {1, 2, 0xF7}), ch(96, 0x80, {60, 0}), text(100, 0x03, "abc")},
             {ch(0, 0xB1, {7, 100}), ch(300, 0xE1, {0, 64})}}));
  // The fixed seed gives the same damage on every run, so a failing round can be repeated. The
  // generator relies on unsigned arithmetic wrapping at 32 bits.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> f = base;
    // One to four bytes are overwritten per round. The new value comes from bits 8 to 15, since
    // the lowest bits of such a generator repeat after a short cycle.
    for (int k = 0; k < 1 + round % 4; ++k)
      f[next() % f.size()] = static_cast<uint8_t>(next() >> 8);
    // Every third round also cuts the file, possibly down to nothing. This has to follow the
    // overwriting, which takes a remainder by the size and would divide by zero on an empty file.
    if (round % 3 == 0) f.resize(next() % f.size());
    try {
      host::readSmf(f, "d.mid");
    } catch (const InputError &e) {
      ++refused;
      EXPECT_EQ(std::string(e.what()).rfind("d.mid: ", 0), 0u);
    }
  }
  // Shows that some of the damage reached the reader's checks; without it the test would also pass
  // if nothing were ever refused.
  EXPECT_GT(refused, 0);
}

// The reader's merged events against python3-mido's, for every event but end of track.
TEST(SmfOracle, CorpusMatchesMido) {
  std::vector<std::string> files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "openttd-openmsx corpus not installed";
  if (!midoAvailable()) GTEST_SKIP() << "python3-mido not available under /usr/bin/python3";
  auto oracle = midoDump(files);
  size_t compared = 0;
  for (const std::string &path : files) {
    const auto &expected = oracle[path];
    if (!expected.empty() && expected[0].rfind("!!", 0) == 0) continue;  // mido cannot read it
    std::vector<std::string> got;
    for (const SmfEvent &e : host::mergeTracks(host::readSmfFile(path))) {
      if (e.isMeta(host::kMetaEndOfTrack)) continue;
      std::vector<uint8_t> bytes;
      std::string kind = "ch";
      // Each event becomes one line of text, its tick, kind and bytes in hex, to be compared with
      // the dump's line at the same index.
      if (e.status == 0xFF) {
        kind = "meta";
        bytes = {0xFF, e.metaType};
        std::vector<uint8_t> len;
        uint32_t n = static_cast<uint32_t>(e.data.size());
        // Rebuilds the variable-length size, which the event does not keep as bytes. The low seven
        // bits go in first and later groups in front of them with the top bit set: 200 gives 48,
        // then 81 before it, so 81 48. The loop runs at least once, so an empty event still gets
        // its 00.
        do {
          len.insert(len.begin(), static_cast<uint8_t>((n & 0x7F) | (len.empty() ? 0 : 0x80)));
          n >>= 7;
        } while (n != 0);
        bytes.insert(bytes.end(), len.begin(), len.end());
        bytes.insert(bytes.end(), e.data.begin(), e.data.end());
      } else if (e.status == 0xF0 || e.status == 0xF7) {
        kind = "sysex";
        bytes = e.data;
        // The closing F7 is left out of the comparison, so an exclusive event with it and one
        // without it give the same text. The status is left out too, which makes F0 and F7 events
        // look alike here.
        if (!bytes.empty() && bytes.back() == 0xF7) bytes.pop_back();
      } else {
        bytes = {e.status};
        bytes.insert(bytes.end(), e.data.begin(), e.data.end());
      }
      got.push_back(std::to_string(e.tick) + " " + kind + " " + hexBytes(bytes));
    }
    // Must come before the loop, which indexes expected by the number of events in got.
    ASSERT_EQ(got.size(), expected.size()) << path;
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], expected[i]) << path << " event " << i;
    ++compared;
  }
  // Files that mido cannot read are passed over, so this fails the test if that happened to all of
  // them.
  EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace kelvora::test
