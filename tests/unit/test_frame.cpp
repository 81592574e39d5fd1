// The module frame, the environment and loading: slot lookup, seqInit's
// checks in their order, the tick period, the chunk trace and seqLoad.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/env.h"
#include "platform/console.h"
#include "platform/registry.h"
#include "support/harness.h"

using kelvora::host::BlockSpec;
using kelvora::host::ImageOptions;
using kelvora::host::writeSequenceData;
using kelvora::test::endOnlyBlock;
using kelvora::test::Harness;

namespace {

// One block that only ends, with or without a Song chunk of one song.
kelvora::host::DataImage withSong(bool song = true) {
  // The option and the song list go together: either a Song chunk with one song or neither. The
  // returned image also holds the chunk offsets, which the tests below use to find the words they
  // patch.
  ImageOptions o;
  o.songChunk = song;
  std::vector<kelvora::host::SongSpec> songs;
  if (song) songs.push_back({{0, 0, 0}, true});
  return writeSequenceData({endOnlyBlock()}, songs, o);
}

std::vector<uint8_t> simpleImage(bool song = true) { return withSong(song).bytes; }

// Stores the word lowest byte first, so 0x40000000 becomes 00 00 00 40. There is no bounds check;
// at + 4 must lie within the image.
void putWord(std::vector<uint8_t> &img, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// A slot owns two consecutive entries, so slot n is present only if the count is at least 2 * n +
// 2: slot 2 needs 6, and 5 is not enough.
TEST(SlotLookup, SlotExistsOnlyWhenItsPairFitsTheCount) {
  MidiEnv envs[3];
  SizedRef pairs[6] = {};
  // The environment is the second entry of each pair. The first stays empty, since the lookup is
  // expected to succeed without data.
  for (int i = 0; i < 3; ++i) pairs[2 * i + 1] = {sizeof(MidiEnv), &envs[i]};
  SystemTable table{4, pairs, 0, nullptr};
  MidiSystem system{2, &table};
  // The large slot numbers probe 32-bit wrap-around. 0x80000001 doubled wraps to 2 and would pass
  // for slot 1, and 2 * 0xFFFFFFFF + 2 wraps to 0, which would fit any count. 0x3FFFFFFF needs
  // 0x80000000 entries, one more than the largest count. Negative counts must not be taken for
  // huge unsigned ones.
  struct Case {
    int32_t count;
    uint32_t slot;
    bool found;
  } cases[] = {{4, 0, true},
               {4, 1, true},
               {4, 2, false},
               {5, 2, false},
               {6, 2, true},
               {7, 2, true},
               {6, 0x80000001u, false},
               {-1, 0, false},
               {1, 0, false},
               {INT32_MIN, 0, false},
               {4, 0xFFFFFFFFu, false},
               {0x7FFFFFFF, 0x3FFFFFFFu, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    table.slotPairCount = c.count;
    kv::Slot s = kv::lookupEnv(&system, c.slot);
    EXPECT_EQ(static_cast<bool>(s), c.found) << "count " << c.count << " slot " << c.slot;
    // The addresses are compared only for slots that should exist; for the others envs[c.slot]
    // would lie outside the array.
    if (c.found) {
      EXPECT_EQ(s.env, &envs[c.slot]);
      EXPECT_EQ(s.ps, &envs[c.slot].player);
    }
  }
  EXPECT_FALSE(kv::lookupEnv(nullptr, 0));
}

TEST(DataExtent, AtGivesBaseAndOffsetOnlyWhenAllNBytesLieInside) {
  static const uint8_t bytes[8] = {};
  // Covers bytes 2 to 5; the end pointer is one past the last byte.
  const kv::DataExtent some{bytes + 2, bytes + 6};
  const kv::DataExtent empty{};
  // Zero bytes exactly at the end are allowed, one step further is not. Offset 0xFFFFFFFF with
  // length 1, and the reverse, add up to 0 in 32 bits and must still be refused. The base itself
  // has to lie in the extent: bytes + 1 with offset 1 would land inside, yet gives null. An empty
  // extent gives null even for zero bytes.
  struct Case {
    const kv::DataExtent &extent;
    const uint8_t *base;
    uint32_t offset, n;
    const uint8_t *at;
  } cases[] = {{some, bytes + 2, 0, 4, bytes + 2},
               {some, bytes + 2, 1, 3, bytes + 3},
               {some, bytes + 2, 1, 4, nullptr},
               {some, bytes + 6, 0, 0, bytes + 6},
               {some, bytes + 6, 1, 0, nullptr},
               {some, bytes + 3, 0xFFFFFFFFu, 1, nullptr},
               {some, bytes + 3, 1, 0xFFFFFFFFu, nullptr},
               {some, bytes + 1, 1, 1, nullptr},
               {some, bytes + 7, 0, 0, nullptr},
               {some, nullptr, 3, 0, nullptr},
               {empty, nullptr, 0, 0, nullptr},
               {empty, nullptr, 1, 0, nullptr},
               {empty, bytes, 0, 0, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    EXPECT_EQ(c.extent.at(c.base, c.offset, c.n), c.at);
  }
}

// The period is in 1/128 microsecond, with 256 as normal speed, and fractions are cut off. 500000
// * 128 / 96 = 666666.67 gives 666666; scale 512 halves it to 333333, and scale 300 gives 568888.
// A division or scale of 0 yields 0 instead of a division by zero.
TEST(TickPeriod, FollowsTempoDivisionAndScale) {
  struct Case {
    uint32_t division, scale, expected;
  } cases[] = {{96, 256, 666666},  {96, 512, 333333}, {96, 300, 568888},
               {480, 256, 133333}, {0, 256, 0},       {96, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - &cases[0]));
    PlayerState ps{};
    ps.division = c.division;
    ps.usecPerBeat = 500000;
    ps.tempoScale = c.scale;
    kv::updateTickPeriod(ps);
    EXPECT_EQ(ps.tickPeriod, c.expected) << c.division << "/" << c.scale;
  }
}

// The interval is stored ahead of the checks, so even the refused call with a null system leaves
// 1000 * 128 = 128000 behind. It is a global, not part of the system passed in.
TEST(SeqInit, SetsIntervalEvenWhenRefused) {
  EXPECT_EQ(seqInit(nullptr, 1000), -1);
  EXPECT_EQ(kv::tickIntervalX128, 128000u);
  Harness h({simpleImage()});
  EXPECT_EQ(h.init(2000), 0);
  EXPECT_EQ(kv::tickIntervalX128, 256000u);
}

TEST(SeqInit, InitialisesSlotsKeepsUserWordsClearsCallbacks) {
  Harness h({simpleImage(), simpleImage()}, 2);
  h.env(1).chMsgUser = 77;
  h.env(1).repeatUser = 78;
  // The value 1 is no callable address; it only has to be non-null so that clearing it can be
  // seen. The user words next to it must survive.
  h.env(1).chMsgCallback = reinterpret_cast<ChMsgCallback>(uintptr_t{1});
  h.env(1).repeatCallback = reinterpret_cast<RepeatCallback>(uintptr_t{1});
  ASSERT_EQ(h.init(), 0);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(h.env(s).flags, static_cast<uint32_t>(LOADED));
    EXPECT_EQ(h.env(s).selectedMidi, -1);
    EXPECT_EQ(h.env(s).selectedSong, -1);
    EXPECT_EQ(h.env(s).excPortMask, 1);
    for (uint16_t m : h.env(s).chPortMask) EXPECT_EQ(m, 1);
    EXPECT_EQ(h.ps(s).masterVolume, 128);
    for (uint8_t v : h.ps(s).chVolumeScale) EXPECT_EQ(v, 128);
  }
  EXPECT_EQ(h.env(1).chMsgUser, 77u);
  EXPECT_EQ(h.env(1).repeatUser, 78u);
  EXPECT_EQ(h.env(1).chMsgCallback, nullptr);
  EXPECT_EQ(h.env(1).repeatCallback, nullptr);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_EQ(h.buffer(1)->used, 0u);
}

// Each step breaks one entry, checks how far seqInit got, and repairs it before the next. Marker
// values in flags and used tell a field that was left alone from one that was written again.
TEST(SeqInit, RefusesBrokenTablesInOrder) {
  Harness h({simpleImage(), simpleImage()}, 3);
  SystemTable &t = h.table();

  // slotPairCount 3 holds slot 0 only.
  t.slotPairCount = 3;
  // An odd count leaves slot 1 with half a pair. It is skipped without an error, and the marker
  // shows that it was not written.
  h.env(1).flags = 0xABCD;
  EXPECT_EQ(h.init(), 0);
  EXPECT_EQ(h.env(1).flags, 0xABCDu);
  t.slotPairCount = 4;

  // Slot 1 without a MidiEnv: slot 0 is loaded, no buffer touched.
  void *env1 = t.slotPairs[3].pointer;
  // Index 3 is 2 * 1 + 1, the environment entry of slot 1.
  t.slotPairs[3].pointer = nullptr;
  h.buffer(0)->used = 9;
  // Overwrites the state left by the earlier call, so LOADED afterwards can only come from this
  // one.
  std::memset(&h.env(0), 0xCD, sizeof(MidiEnv));
  EXPECT_EQ(h.init(), -1);
  EXPECT_EQ(h.env(0).flags, static_cast<uint32_t>(LOADED));
  EXPECT_EQ(h.buffer(0)->used, 9u);
  t.slotPairs[3].pointer = env1;

  // No buffers: slots initialised, refused. A negative count: accepted, untouched.
  t.bufferCount = 0;
  EXPECT_EQ(h.init(), -1);
  // Zero buffers are refused but a negative count passes, and since no buffer is visited the 9 set
  // above remains.
  t.bufferCount = -1;
  EXPECT_EQ(h.init(), 0);
  EXPECT_EQ(h.buffer(0)->used, 9u);

  // A null third buffer: the first two are reset, the call refused.
  t.bufferCount = 3;
  SizedRef third = t.buffers[2];
  t.buffers[2].pointer = nullptr;
  h.buffer(1)->used = 5;
  // Buffers are reset in order up to the null one, so a refused call has already emptied the first
  // two.
  EXPECT_EQ(h.init(), -1);
  EXPECT_EQ(h.buffer(0)->used, 0u);
  EXPECT_EQ(h.buffer(1)->used, 0u);
  t.buffers[2] = third;

  // The system must announce at least two tables, even when the table pointer is good.
  MidiSystem oneTable{1, &t};
  EXPECT_EQ(seqInit(&oneTable, 1000), -1);
  MidiSystem noTable{2, nullptr};
  EXPECT_EQ(seqInit(&noTable, 1000), -1);
  // One entry cannot hold even slot 0, which is refused, unlike the odd count of 3 above.
  t.slotPairCount = 1;
  EXPECT_EQ(h.init(), -1);
}

TEST(SeqInit, SlotWithBadDataStaysUnloadedButInitSucceeds) {
  std::vector<uint8_t> bad = simpleImage();
  // Byte 4 belongs to the name of the version chunk, so the load fails at its first check. Bad
  // data costs only its own slot; the return value of seqInit does not show it.
  bad[4] = 'X';
  Harness h({bad, simpleImage()});
  EXPECT_EQ(h.init(), 0);
  EXPECT_EQ(h.env(0).flags, 0u);
  EXPECT_EQ(h.env(1).flags, static_cast<uint32_t>(LOADED));
}

TEST(SeqLoad, TracesEveryChunkChecked) {
  Harness h({simpleImage()});
  ASSERT_EQ(h.init(), 0);
  // Tag and name are stored with their letters reversed and printed back in reading order, one
  // line per chunk looked at.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n",
                                                 "[HUVO] [Song]\n", "[HUVO] [Midi]\n"}));
  EXPECT_NE(h.ps().songChunk, nullptr);
  // The player keeps pointers into the loaded data. A freshly built image has the same layout, so
  // its offset can be used here.
  EXPECT_EQ(h.ps().sequChunk, h.data() + withSong().sequOffset);

  Harness noSong({simpleImage(false)});
  ASSERT_EQ(noSong.init(), 0);
  EXPECT_EQ(noSong.lines().size(), 3u);
  EXPECT_EQ(noSong.lines()[2], "[HUVO] [Midi]\n");
  EXPECT_EQ(noSong.ps().songChunk, nullptr);
  EXPECT_EQ(noSong.env().flags, static_cast<uint32_t>(LOADED));
}

TEST(SeqLoad, SongOffsetAtTheMidiChunkLoadsWithoutSongs) {
  auto image = withSong();
  // The word at 16 in the Sequ chunk is the Song offset and the one at 20 the Midi offset. The
  // trace prints the name found there, so Midi turns up where Song is expected; the songs are
  // given up but the load goes on.
  putWord(image.bytes, image.sequOffset + 16, image.midiOffset);
  Harness h({image.bytes});
  ASSERT_EQ(h.init(), 0);
  ASSERT_EQ(h.lines().size(), 4u);
  EXPECT_EQ(h.lines()[2], "[HUVO] [Midi]\n");
  EXPECT_EQ(h.ps().songChunk, nullptr);
  EXPECT_EQ(h.env().flags, static_cast<uint32_t>(LOADED));
}

// The expected lines show where loading stops. A Midi offset of 0xFFFFFFFF means that there is no
// such chunk and ends the load without a message, whereas 0xFFFFFFF0 is taken as an offset and
// reported as outside the data.
TEST(SeqLoad, RefusesBadChunks) {
  auto image = withSong();
  struct Case {
    const char *what;
    size_t at;
    uint32_t word;
    std::vector<std::string> lines;
  } cases[] = {
      {"version name off by a letter", 4, 0x56657273u ^ 0x01u, {"[HUVO] [Verr]\n"}},
      {"tag in reading order", 0, 0x4F565548u, {"[OVUH] [Vers]\n"}},
      {"no Midi chunk",
       image.sequOffset + 20u,
       0xFFFFFFFFu,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "[HUVO] [Song]\n"}},
      {"Sequ offset past the end",
       8,
       0x10000u,
       {"[HUVO] [Vers]\n", "seqLoad Sequ chunk outside data\n"}},
      {"Midi offset past the end",
       image.sequOffset + 20u,
       0xFFFFFFF0u,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "[HUVO] [Song]\n",
        "seqLoad Midi chunk outside data\n"}},
  };
  // The tag words as stored: the file holds the letters reversed.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = image.bytes;
    // The two name cases change letters directly; c.word is written to the image only in the last
    // branch.
    if (c.at == 0 && c.word == 0x4F565548u) {
      bytes[0] = 'H', bytes[1] = 'U', bytes[2] = 'V', bytes[3] = 'O';
    } else if (c.at == 4) {
      bytes[4] = 'r';  // "Vers" is stored s, r, e, V: the last letter becomes r
    } else {
      putWord(bytes, c.at, c.word);
    }
    Harness h({bytes});
    // A leftover selection must be reset even though the load fails.
    h.env().selectedMidi = 5;
    ASSERT_EQ(h.init(), 0) << c.what;
    EXPECT_EQ(h.env().flags, 0u) << c.what;
    EXPECT_EQ(h.env().selectedMidi, -1) << c.what;
    EXPECT_EQ(h.lines(), c.lines) << c.what;
    // Comes after the comparison of the lines, because a second load would add its own trace.
    EXPECT_EQ(seqLoad(h.system(), 0), -1) << c.what;
  }
}

TEST(SeqLoad, TablesOutsideTheDataAreRefused) {
  auto image = withSong();
  // A song table that claims more songs than the data holds: no songs.
  std::vector<uint8_t> bytes = image.bytes;
  // The word at 12 is the number of table entries, here and in the Midi chunk below. A bad song
  // table only costs the songs, while a bad Midi table leaves the slot unloaded.
  putWord(bytes, image.songOffset + 12, 0x40000000u);
  Harness songs({bytes});
  ASSERT_EQ(songs.init(), 0);
  EXPECT_EQ(songs.env().flags, static_cast<uint32_t>(LOADED));
  EXPECT_EQ(songs.ps().songChunk, nullptr);
  EXPECT_EQ(songs.lines()[3], "seqLoad Song table outside data\n");

  bytes = image.bytes;
  putWord(bytes, image.midiOffset + 12, 0xFFFFFFFFu);
  Harness midi({bytes});
  ASSERT_EQ(midi.init(), 0);
  EXPECT_EQ(midi.env().flags, 0u);
  EXPECT_EQ(midi.lines().back(), "seqLoad Midi table outside data\n");

  // Data shorter than a version chunk.
  Harness tiny({{0x4F, 0x56, 0x55, 0x48}});
  // The data holds the four tag bytes and nothing more, so the bounds check must refuse it before
  // the name is read.
  ASSERT_EQ(tiny.init(), 0);
  EXPECT_EQ(tiny.env().flags, 0u);
  EXPECT_EQ(tiny.lines(), (std::vector<std::string>{"seqLoad Vers chunk outside data\n"}));
}

TEST(SeqLoad, NullDataAndMissingSlot) {
  Harness h({simpleImage(), {}});
  ASSERT_EQ(h.init(), 0);
  // Drops the trace of slot 0 from seqInit, so that the empty list below speaks for seqLoad alone.
  h.clearLines();
  EXPECT_EQ(seqLoad(h.system(), 1), -1);
  EXPECT_TRUE(h.lines().empty());
  EXPECT_EQ(h.env(1).selectedMidi, -1);
  EXPECT_EQ(h.env(1).selectedSong, -1);

  // Slot 1 now lies beyond the count, so unlike the slot with null data it must not be written at
  // all.
  h.table().slotPairCount = 3;
  h.env(1).flags = 0x55;
  EXPECT_EQ(seqLoad(h.system(), 1), -1);
  EXPECT_EQ(h.env(1).flags, 0x55u);
  EXPECT_TRUE(h.lines().empty());
  EXPECT_EQ(seqLoad(nullptr, 0), -1);
}

TEST(SeqTick, IdleSlotsChangeNothing) {
  Harness h({simpleImage(), simpleImage()});
  ASSERT_EQ(h.init(), 0);
  MidiEnv before[2];
  // Copies both environments in one go, which relies on the harness keeping them next to each
  // other.
  std::memcpy(before, &h.env(0), sizeof before);
  EXPECT_EQ(seqTick(h.system()), 0);
  // Every byte, padding included: a call with nothing to do writes nothing.
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): see above
  EXPECT_EQ(std::memcmp(before, &h.env(0), sizeof before), 0);
  EXPECT_EQ(h.buffer()->used, 0u);
  // A null system is no error here, whereas seqInit and seqLoad return -1 for it.
  EXPECT_EQ(seqTick(nullptr), 0);
}

TEST(EntryTable, RegistersAndResolvesByEntryNumber) {
  // The registry is global, so it is emptied before and after the test to keep other tests
  // independent of it.
  kelvoraResetRegistry();
  EXPECT_EQ(moduleStart(), 0);
  EXPECT_EQ(moduleStart(), 1);  // the same library twice: refused
  EXPECT_EQ(registerLibrary(nullptr), -1);

  auto init = reinterpret_cast<int32_t (*)(const MidiSystem *, uint32_t)>(
      kelvoraLookupEntry("kelvora", 0x0104, KV_ENTRY_SEQ_INIT));
  ASSERT_NE(init, nullptr);
  // Calling the resolved pointer shows that it is seqInit: it refuses the null system yet sets the
  // interval to 500 * 128 = 64000.
  EXPECT_EQ(init(nullptr, 500), -1);
  EXPECT_EQ(kv::tickIntervalX128, 64000u);
  EXPECT_EQ(reinterpret_cast<void *>(kelvoraLookupEntry("kelvora", 0x0104, 0)),
            reinterpret_cast<void *>(&moduleStart));
  EXPECT_EQ(kelvoraLookupEntry("kelvora", 0x0104, 23), nullptr);
  EXPECT_EQ(kelvoraLookupEntry("kelvora", 0x0103, 4), nullptr);
  EXPECT_EQ(kelvoraLookupEntry("other", 0x0104, 4), nullptr);

  // Entries 1 to 3 are one routine that does nothing.
  EXPECT_EQ(kelvoraEntryTable.empty1, kelvoraEntryTable.empty2);
  EXPECT_EQ(kelvoraEntryTable.empty2, kelvoraEntryTable.empty3);
  kelvoraEntryTable.empty1();
  // The name is a field of 8 bytes, so the terminator is compared along with the seven letters.
  EXPECT_EQ(std::memcmp(kelvoraEntryTable.name, "kelvora\0", 8), 0);
  EXPECT_EQ(kelvoraEntryTable.marker, 0x41C00000u);
  EXPECT_EQ(kelvoraEntryTable.version, 0x0104);
  EXPECT_EQ(std::memcmp(kelvoraModuleStamp, "Tavukelvora 1600", 16), 0);
  EXPECT_STREQ(kelvoraModuleInfo.name, "Orvanta");
  kelvoraResetRegistry();
}

TEST(EntryTable, RegistryOfOtherTables) {
  // Tables of other libraries: names that fill all 8 bytes with no
  // terminator, an entry list that ends early, a table without the marker.
  kelvoraResetRegistry();
  // One table more than the registry holds: the first eight return 0 and the ninth returns 2.
  // Entries left null by the initialiser end the list at entry 2.
  KelvoraEntryTable tables[9] = {};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    KelvoraEntryTable &t = tables[i];
    t.marker = 0x41C00000u;
    t.version = 7;
    std::memcpy(t.name, "library0", 8);
    t.name[7] = static_cast<char>('0' + i);
    t.moduleStart = moduleStart;
    t.empty1 = moduleEmpty;
    EXPECT_EQ(registerLibrary(&t), i < 8 ? 0 : 2);
  }
  // The registry is full by now, so the results 1 and -1 show that the duplicate and marker checks
  // come before the check for room.
  EXPECT_EQ(registerLibrary(&tables[3]), 1);  // already there
  KelvoraEntryTable unmarked = tables[8];
  unmarked.marker = 0x41C00001u;
  EXPECT_EQ(registerLibrary(&unmarked), -1);
  EXPECT_EQ(kelvoraLookupEntry("library3", 7, 1),
            reinterpret_cast<KelvoraEntryPoint>(&moduleEmpty));
  EXPECT_EQ(kelvoraLookupEntry("library3", 7, 2), nullptr);  // the list ends at entry 2
  EXPECT_EQ(kelvoraLookupEntry("library3", 7, 5), nullptr);
  EXPECT_EQ(kelvoraLookupEntry("library3", 6, 1), nullptr);
  EXPECT_EQ(kelvoraLookupEntry("library8", 7, 0), nullptr);  // refused when full
  // A shorter name must not match as a prefix, while letters after the eighth are ignored.
  EXPECT_EQ(kelvoraLookupEntry("library", 7, 0), nullptr);
  EXPECT_EQ(kelvoraLookupEntry("library33", 7, 0),  // only 8 bytes count
            reinterpret_cast<KelvoraEntryPoint>(&moduleStart));
  EXPECT_EQ(kelvoraLookupEntry(nullptr, 7, 0), nullptr);
  kelvoraResetRegistry();
  EXPECT_EQ(kelvoraLookupEntry("library3", 7, 0), nullptr);
}

TEST(Console, FormatsConversionsIntoOneLine) {
  kelvora::host::ConsoleCapture capture;
  kv::consolePrintf("a%db%02xc%c%s%%%u\n", -12, 0x7, 'Z', "str", 4000000000u);
  // The width is a minimum: 0x100 under %02x keeps its three digits.
  kv::consolePrintf("%02x%02x|%5d|%x\n", 0xAB, 0x100, 42, 0xBEEFu);
  // The sign goes in front of zeros that pad and behind spaces.
  kv::consolePrintf("%05d|%5d|%d|%3u|%10x\n", -12, -12, INT32_MIN, 1234u, 0xABCu);
  std::string longLine(400, 'x');
  // Has no newline, yet it must arrive as a line of its own.
  kv::consolePrintf("%s", longLine.c_str());
  ASSERT_EQ(capture.lines().size(), 4u);
  EXPECT_EQ(capture.lines()[0], "a-12b07cZstr%4000000000\n");
  EXPECT_EQ(capture.lines()[1], "ab100|   42|beef\n");
  EXPECT_EQ(capture.lines()[2], "-0012|  -12|-2147483648|1234|       abc\n");
  EXPECT_LT(capture.lines()[3].size(), 400u);  // cut, never overrun
  EXPECT_EQ(capture.lines()[3].substr(0, 10), "xxxxxxxxxx");
}
