// Malformed input that every change must keep handling: each row gives the
// damage, the result, the console lines and the state the slot is left in.
// The data sits in a heap block of exactly its size, so a read past its end
// is an AddressSanitizer error in the sanitizer build.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "platform/console.h"
#include "support/harness.h"

using kelvora::host::BlockSpec;
using kelvora::host::DataImage;
using kelvora::host::SongSpec;
using kelvora::host::writeSequenceData;
using kelvora::test::endOnlyBlock;
using kelvora::test::Harness;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

namespace {

void putWord(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Slot `slot` of h gets its data from a heap block holding exactly `size`
// bytes (default: all of them), starting `shift` bytes into the block.
class ExactData {
 public:
  ExactData(Harness &h, const Bytes &bytes, int slot = 0, unsigned shift = 0,
            std::optional<uint32_t> size = std::nullopt) {
    uint32_t n = size.value_or(static_cast<uint32_t>(bytes.size()));
    block_.reset(new uint8_t[shift + n]);
    std::memcpy(block_.get() + shift, bytes.data(), std::min<size_t>(n, bytes.size()));
    h.table().slotPairs[2 * slot] = {n, block_.get() + shift};
  }
  const uint8_t *data() const { return block_.get(); }

 private:
  std::unique_ptr<uint8_t[]> block_;
};

// A good image: two blocks, two songs.
DataImage goodImage() {
  return writeSequenceData(
      {endOnlyBlock(), endOnlyBlock()},
      {{{0xA0, 0x00, 0x00, 0xA0, 0x7F, 0x7F}, true}, {{0xA0, 0x00, 0x01, 0xA0, 0x7F, 0x7F}, true}});
}

const Lines fullTrace = {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "[HUVO] [Song]\n",
                         "[HUVO] [Midi]\n"};

}  // namespace

// ---------------------------------------------------------------------------
// Loading: the container itself

TEST(Malformed, LoadingTable) {
  const DataImage good = goodImage();
  const uint32_t sequ = good.sequOffset, song = good.songOffset, midi = good.midiOffset;
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
    std::optional<uint32_t> size;  // the size word, when it says less than the bytes
    unsigned shift;                // the data's start, bytes past a 4-byte boundary
    int32_t result;
    Lines lines;
    uint32_t flags;
    bool songs;
  } cases[] = {
      {"good data", nullptr, {}, 0, 0, fullTrace, LOADED, true},
      {"size word 0", nullptr, 0u, 0, -1, {"seqLoad Vers chunk outside data\n"}, 0, false},
      {"cut inside the version header",
       nullptr,
       7u,
       0,
       -1,
       {"seqLoad Vers chunk outside data\n"},
       0,
       false},
      {"cut before the Sequ offset",
       nullptr,
       10u,
       0,
       -1,
       {"[HUVO] [Vers]\n", "seqLoad Vers chunk outside data\n"},
       0,
       false},
      {"cut inside the Sequ chunk",
       nullptr,
       sequ + 20,
       0,
       -1,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "seqLoad Sequ chunk outside data\n"},
       0,
       false},
      {"Sequ offset wraps round the address space",
       [&](Bytes &b) { putWord(b, 8, 0xFFFFFFFCu); },
       {},
       0,
       -1,
       {"[HUVO] [Vers]\n", "seqLoad Sequ chunk outside data\n"},
       0,
       false},
      {"Sequ offset names the version chunk",
       [&](Bytes &b) { putWord(b, 8, 0); },
       {},
       0,
       -1,
       {"[HUVO] [Vers]\n", "[HUVO] [Vers]\n"},
       0,
       false},
      {"Song offset past the end",
       [&](Bytes &b) { putWord(b, sequ + 16, 0x7FFFFFF0u); },
       {},
       0,
       0,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "seqLoad Song chunk outside data\n",
        "[HUVO] [Midi]\n"},
       LOADED,
       false},
      {"Song table longer than the data",
       [&](Bytes &b) { putWord(b, song + 12, 0xFFFFFFFFu); },
       {},
       0,
       0,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "[HUVO] [Song]\n",
        "seqLoad Song table outside data\n", "[HUVO] [Midi]\n"},
       LOADED,
       false},
      {"Midi offset names the Sequ chunk",
       [&](Bytes &b) { putWord(b, sequ + 20, sequ); },
       {},
       0,
       -1,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "[HUVO] [Song]\n", "[HUVO] [Sequ]\n"},
       0,
       false},
      {"Midi table one byte too long for the data",
       nullptr,
       midi + 16 + 8 - 1,
       0,
       -1,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "[HUVO] [Song]\n", "[HUVO] [Midi]\n",
        "seqLoad Midi table outside data\n"},
       0,
       false},
      {"Midi table exactly at the end of the data", nullptr, midi + 16 + 8, 0, 0, fullTrace, LOADED,
       true},
      {"Midi table count that wraps 4 x (h + 1)",
       [&](Bytes &b) { putWord(b, midi + 12, 0x3FFFFFFFu); },
       {},
       0,
       -1,
       {"[HUVO] [Vers]\n", "[HUVO] [Sequ]\n", "[HUVO] [Song]\n", "[HUVO] [Midi]\n",
        "seqLoad Midi table outside data\n"},
       0,
       false},
      {"control bytes in a chunk name stay on one line",
       [&](Bytes &b) {
         b[7] = 0x00;
         b[6] = '\n';
       },
       {},
       0,
       -1,
       {"[HUVO] [??rs]\n"},
       0,
       false},
      {"data that starts off a 4-byte boundary", nullptr, {}, 1, 0, fullTrace, LOADED, true},
      {"data that starts 3 bytes off a boundary", nullptr, {}, 3, 0, fullTrace, LOADED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = good.bytes;
    if (c.damage) c.damage(bytes);
    Harness h({good.bytes});
    ASSERT_EQ(h.init(), 0);
    ExactData data(h, bytes, 0, c.shift, c.size);
    h.clearLines();
    EXPECT_EQ(seqLoad(h.system(), 0), c.result) << c.what;
    EXPECT_EQ(h.lines(), c.lines) << c.what;
    EXPECT_EQ(h.env().flags, c.flags) << c.what;
    EXPECT_EQ(h.env().selectedMidi, -1) << c.what;
    EXPECT_EQ(h.env().selectedSong, -1) << c.what;
    EXPECT_EQ(h.ps().songChunk != nullptr, c.songs) << c.what;
  }
}

TEST(Malformed, LoadingEveryTruncation) {
  // Cut the data at every length: the load succeeds exactly when the Midi
  // table is whole, and a refusal always ends with a line that says where.
  const DataImage good = goodImage();
  const uint32_t tableEnd = good.midiOffset + 16 + 8;
  for (uint32_t n = 0; n < good.bytes.size(); ++n) {
    Harness h({good.bytes});
    ASSERT_EQ(h.init(), 0);
    ExactData data(h, good.bytes, 0, 0, n);
    h.clearLines();
    int32_t r = seqLoad(h.system(), 0);
    EXPECT_EQ(r, n >= tableEnd ? 0 : -1) << "cut at " << n;
    for (const std::string &l : h.lines()) EXPECT_EQ(l.find('\n'), l.size() - 1) << "cut at " << n;
    if (r != 0) {
      ASSERT_FALSE(h.lines().empty()) << "cut at " << n;
      EXPECT_EQ(h.lines().back().rfind("seqLoad ", 0), 0u)
          << "cut at " << n << ": " << h.lines().back();
      EXPECT_EQ(h.env().flags, 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// A MidiSystem with missing tables

namespace {

// Every per-slot entry of the table, called for slot 0 with harmless
// arguments; the result each gives when the slot is not found.
struct EntryCall {
  const char *name;
  std::function<int32_t(const MidiSystem *)> call;
  int32_t failure;
};

std::vector<EntryCall> perSlotEntries() {
  return {
      {"seqLoad", [](const MidiSystem *s) { return kelvoraEntryTable.seqLoad(s, 0); }, -1},
      {"songSelect", [](const MidiSystem *s) { return kelvoraEntryTable.songSelect(s, 0, 0); }, -1},
      {"songSwitch", [](const MidiSystem *s) { return kelvoraEntryTable.songSwitch(s, 0, 2); }, -1},
      {"songSetMasterVolume",
       [](const MidiSystem *s) { return kelvoraEntryTable.songSetMasterVolume(s, 0, 64); }, -1},
      {"songSetVolume",
       [](const MidiSystem *s) { return kelvoraEntryTable.songSetVolume(s, 0, 64); }, -1},
      {"songSetTempo",
       [](const MidiSystem *s) { return kelvoraEntryTable.songSetTempo(s, 0, 100); }, -1},
      {"songSetTempoScale",
       [](const MidiSystem *s) { return kelvoraEntryTable.songSetTempoScale(s, 0, 256); }, -1},
      {"songLocate", [](const MidiSystem *s) { return kelvoraEntryTable.songLocate(s, 0, 0, 0); },
       -1},
      {"midiSelect", [](const MidiSystem *s) { return kelvoraEntryTable.midiSelect(s, 0, 0); }, -1},
      {"midiSwitch", [](const MidiSystem *s) { return kelvoraEntryTable.midiSwitch(s, 0, 1); }, -1},
      {"midiLocate", [](const MidiSystem *s) { return kelvoraEntryTable.midiLocate(s, 0, 10); },
       -1},
      {"midiSetVolumeScale",
       [](const MidiSystem *s) { return kelvoraEntryTable.midiSetVolumeScale(s, 0, 255, 64); }, -1},
      {"midiSetChannelVolume",
       [](const MidiSystem *s) { return kelvoraEntryTable.midiSetChannelVolume(s, 0, 255, 64); },
       -1},
      {"midiSetTempo",
       [](const MidiSystem *s) { return kelvoraEntryTable.midiSetTempo(s, 0, 120); }, -1},
      {"midiGetTempo", [](const MidiSystem *s) { return kelvoraEntryTable.midiGetTempo(s, 0); }, 0},
      {"midiSetTempoScale",
       [](const MidiSystem *s) { return kelvoraEntryTable.midiSetTempoScale(s, 0, 256); }, -1},
      {"midiGetTempoScale",
       [](const MidiSystem *s) { return kelvoraEntryTable.midiGetTempoScale(s, 0); }, 0},
  };
}

}  // namespace

TEST(Malformed, SystemWithMissingTables) {
  // Each row breaks one part of a good system. seqInit refuses all of them;
  // where slot 0 cannot be found, every per-slot entry gives its failure
  // value, and seqTick returns 0 without touching anything.
  struct Case {
    const char *what;
    std::function<const MidiSystem *(Harness &, MidiSystem &, SystemTable &)> make;
    bool slotFound;
  } cases[] = {
      {"null system",
       [](Harness &, MidiSystem &, SystemTable &) -> const MidiSystem * { return nullptr; }, false},
      {"table count 1",
       [](Harness &h, MidiSystem &m, SystemTable &) {
         m = {1, &h.table()};
         return &m;
       },
       true},
      {"no system table",
       [](Harness &, MidiSystem &m, SystemTable &) {
         m = {2, nullptr};
         return &m;
       },
       false},
      {"no slot pairs",
       [](Harness &h, MidiSystem &m, SystemTable &t) {
         t = h.table();
         t.slotPairs = nullptr;
         m = {2, &t};
         return &m;
       },
       false},
      {"slot pair count 1",
       [](Harness &h, MidiSystem &m, SystemTable &t) {
         t = h.table();
         t.slotPairCount = 1;
         m = {2, &t};
         return &m;
       },
       false},
      {"negative slot pair count",
       [](Harness &h, MidiSystem &m, SystemTable &t) {
         t = h.table();
         t.slotPairCount = -2;
         m = {2, &t};
         return &m;
       },
       false},
      {"no MidiEnv for slot 0",
       [](Harness &h, MidiSystem &m, SystemTable &) {
         h.table().slotPairs[1].pointer = nullptr;
         m = {2, &h.table()};
         return &m;
       },
       false},
      {"no output buffers",
       [](Harness &h, MidiSystem &m, SystemTable &) {
         h.table().bufferCount = 0;
         m = {2, &h.table()};
         return &m;
       },
       true},
      {"null buffer table",
       [](Harness &h, MidiSystem &m, SystemTable &) {
         h.table().buffers = nullptr;
         m = {2, &h.table()};
         return &m;
       },
       true},
      {"null buffer pointer",
       [](Harness &h, MidiSystem &m, SystemTable &) {
         h.table().buffers[0].pointer = nullptr;
         m = {2, &h.table()};
         return &m;
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({goodImage().bytes});
    MidiSystem m{};
    SystemTable t{};
    const MidiSystem *sys = c.make(h, m, t);
    h.clearLines();
    EXPECT_EQ(seqInit(sys, 1000), -1) << c.what;
    EXPECT_EQ(seqTick(sys), 0) << c.what;
    if (!c.slotFound) {
      MidiEnv before;
      std::memcpy(&before, &h.env(), sizeof before);
      for (const EntryCall &e : perSlotEntries())
        EXPECT_EQ(e.call(sys), e.failure) << c.what << ": " << e.name;
      // Every byte, padding included: a refused call writes nothing.
      // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): see above
      EXPECT_EQ(std::memcmp(&before, &h.env(), sizeof before), 0) << c.what;
      EXPECT_TRUE(h.lines().empty()) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Event streams: the block plays from its start through seqTick

namespace {

using Table = std::vector<std::pair<uint8_t, uint8_t>>;

// The read position a stream error leaves: parked at the end of the data.
constexpr int32_t kAtEnd = -1;

// One block whose stream is the last thing in the data: the data ends
// exactly where the stream's bytes end, so "past the end" is exact. The
// defaults are a block that selects, plays, stops on an error with the
// position parked at the end, and keeps the default tempo.
struct StreamCase {
  const char *what;
  Bytes stream;
  int32_t past = -1;         // the stream offset of an item that runs past the data's end
  Lines lines = {};          // or else the lines printed from the select on
  uint32_t flags = 0;        // MIDI_PLAYING | MIDI_END after 50 ticks
  int32_t readPos = kAtEnd;  // from the stream start, when the select succeeds
  Bytes played = {};         // the first bytes written to port 0
  uint32_t tick = 0;         // currentTick after 50 ticks
  uint32_t usecPerBeat = 500000;
  Table table = {};  // the compression table
  uint16_t division = 96;
  std::function<void(BlockSpec &)> header = nullptr;                 // raw header fields
  std::function<void(Bytes &, const DataImage &)> damage = nullptr;  // to the bytes afterwards
  int32_t select = 0;                                                // midiSelect's result
};

std::string at(uint32_t offset) { return std::to_string(offset) + "\n"; }

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Malformed, EventStreamTable) {
  // Every error stops the block with one line and leaves MIDI_END clear; a
  // position past a fault stays parked at the end of the data, so a restart
  // reports it again instead of reading on.
  const Lines outside = {"midiSelect block 0 outside data\n"};
  const uint32_t playing = MIDI_PLAYING, ended = MIDI_END;
  const Bytes eot = {0x00, 0xFF, 0x2F, 0x00};
  const Bytes note = {0x90, 0x3C, 0x64}, note0 = cat({0x00}, note);
  // One or two lines a case: the defaults say the rest.
  // clang-format off
  const std::vector<StreamCase> cases = {
    {.what = "good stream", .stream = cat(note0, eot), .flags = ended, .played = note},
    // Reads that run past the end of the data, each kind of item.
    {.what = "no end of track", .stream = note0, .past = 4, .played = note},
    {.what = "status at the end", .stream = cat(note0, {0x00}), .past = 5, .played = note},
    {.what = "first data byte", .stream = {0x00, 0x90}, .past = 1},
    {.what = "event cut after its first data byte", .stream = {0x00, 0x90, 0x3C}, .past = 1},
    {.what = "first delta time that runs on", .stream = {0x80, 0x80}, .past = 2},
    {.what = "delta time that runs on to the end", .stream = cat(note0, {0x81, 0x82, 0x83}),
     .past = 4, .played = note},
    {.what = "delta time behind a note off", .stream = {0x00, 0x80, 0x3C, 0x81, 0x82},
     .past = 3, .played = {0x80, 0x3C}},
    {.what = "delta behind running status", .stream = cat(note0, {0x00, 0x3E, 0x64, 0x81, 0x82}),
     .past = 7, .played = cat(note, {0x90, 0x3E, 0x64})},
    {.what = "exclusive cut before its length", .stream = {0x00, 0xF0, 0x00}, .past = 1},
    {.what = "exclusive length that runs on", .stream = {0x00, 0xF0, 0x00, 0xFF, 0xFF},
     .past = 1},
    {.what = "exclusive body longer than the data", .stream = {0x00, 0xF0, 0x00, 0x7F, 0x01, 0x02},
     .past = 1},
    {.what = "escape longer than the data", .stream = {0x00, 0xF7, 0x10, 0x01}, .past = 1},
    {.what = "meta event cut before its length", .stream = {0x00, 0xFF, 0x51}, .past = 1},
    {.what = "meta length that runs on", .stream = {0x00, 0xFF, 0x01, 0x82}, .past = 1},
    {.what = "meta data longer than the data", .stream = {0x00, 0xFF, 0x01, 0x20, 'a'},
     .past = 1},
    {.what = "tempo cut in its data", .stream = {0x00, 0xFF, 0x51, 0x03, 0x07}, .past = 1},
    {.what = "compressed event cut before its byte", .stream = {0x00, 0xA1}, .past = 1,
     .table = {{0x91, 0x3C}}},
    // Statuses and meta events the player refuses.
    {.what = "unknown status", .stream = {0x00, 0xF8, 0x00},
     .lines = {"playEnv unknown status f8\n"}},
    {.what = "unknown system common status", .stream = cat({0x00, 0xF1, 0x00}, eot),
     .lines = {"playEnv unknown status f1\n"}, .readPos = 3},
    {.what = "running status before any status", .stream = {0x00, 0x3C, 0x64},
     .lines = {"playEnv running status error 3c 00\n"}, .readPos = 2},
    {.what = "tempo with 2 data bytes", .stream = cat({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}, eot),
     .lines = {"parseMetaEvent tempo length error 2\n"}, .readPos = 4},
    // Values that would divide by zero, and loops that go nowhere.
    {.what = "tempo of 0 stands the clock still",
     .stream = cat({0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00, 0x10, 0x90, 0x3C, 0x64}, eot),
     .lines = {"TEMPO = 0\n"}, .flags = playing, .readPos = 8, .usecPerBeat = 0},
    {.what = "division 0 plays what is due, then stands still",
     .stream = cat(note0, cat({0x10, 0x80, 0x3C}, eot)), .flags = playing, .readPos = 5,
     .played = note, .division = 0},
    {.what = "endless loop that takes no time is passed by",
     .stream = cat({0x00, 0xB0, 0x63, 0x00, 0x00, 0xB0, 0x06, 0x01, 0x00, 0xB0, 0x63, 0x01,
                    0x00, 0xB0, 0x06, 0x01, 0x00, 0xB0, 0x26, 0x00}, eot),
     .lines = {"zero length loop 1\n"}, .flags = ended},
    {.what = "loop end with no loop start",
     .stream = cat({0x00, 0xB0, 0x63, 0x01, 0x00, 0xB0, 0x06, 0x05, 0x00, 0xB0, 0x26, 0x02}, eot),
     .lines = {"not found loop start 5\n"}, .flags = ended},
    // The compression table.
    {.what = "compression entry beyond the table is not sent",
     .stream = cat({0x00, 0xA1, 0x15}, eot), .flags = ended, .table = {{0x90, 0x3C}, {0x91, 0x40}}},
    // Blocks that cannot be selected.
    {.what = "stream offset past the data", .stream = eot, .lines = outside,
     .damage = [](Bytes &b, const DataImage &i) { putWord(b, i.blockOffsets[0], 0x10000); },
     .select = -1},
    {.what = "block table entry past the data", .stream = eot, .lines = outside,
     .damage = [](Bytes &b, const DataImage &i) { putWord(b, i.midiOffset + 16, 0xFFFFFFF0u); },
     .select = -1},
    {.what = "block header cut by the data's end", .stream = {}, .lines = outside, .select = -1},
    {.what = "compression table longer than the data", .stream = eot, .lines = outside,
     .header = [](BlockSpec &b) { b.mode = 1, b.tableSize = 0x400, b.streamOffset = 12; },
     .select = -1},
  };
  // clang-format on
  for (const StreamCase &c : cases) {
    SCOPED_TRACE(c.what);
    BlockSpec block{c.division, c.stream, c.table, {}, {}, {}};
    if (c.header) c.header(block);
    DataImage image = writeSequenceData({block}, {}, {false});
    if (c.damage) c.damage(image.bytes, image);
    const uint32_t start = image.streamOffsets[0];
    // Cut the writer's padding: the data ends with the stream.
    const uint32_t size = c.stream.empty() ? image.blockOffsets[0] + 6
                                           : start + static_cast<uint32_t>(c.stream.size());
    Harness h({image.bytes});
    ExactData data(h, image.bytes, 0, 0,
                   std::min<uint32_t>(size, static_cast<uint32_t>(image.bytes.size())));
    ASSERT_EQ(h.init(), 0);
    h.clearLines();
    EXPECT_EQ(midiSelect(h.system(), 0, 0), c.select);
    midiSwitch(h.system(), 0, 1);
    h.tick(50);
    const std::string pastEnd = "playEnv event past end of data at ";
    EXPECT_EQ(h.lines(), c.past < 0 ? c.lines : Lines{pastEnd + at(start + uint32_t(c.past))});
    EXPECT_EQ(h.env().flags & (MIDI_PLAYING | MIDI_END), c.flags);
    EXPECT_EQ(h.env().currentTick, c.tick);
    Bytes out = h.take();
    out.resize(std::min(out.size(), c.played.size()));
    EXPECT_EQ(out, c.played);
    if (c.select != 0) {
      EXPECT_EQ(h.env().selectedMidi, -1);
      continue;
    }
    EXPECT_EQ(h.ps().usecPerBeat, c.usecPerBeat);
    const auto *base = static_cast<const uint8_t *>(h.table().slotPairs[0].pointer);
    const int32_t readPos = c.readPos == kAtEnd ? static_cast<int32_t>(c.stream.size()) : c.readPos;
    EXPECT_EQ(h.ps().readPos - (base + start), readPos);
    // A restart after a read past the end reports the end once more (where
    // it is parked) and reads nothing new.
    if (c.past >= 0) {
      h.clearLines();
      const uint8_t *parked = h.ps().readPos;
      if (midiSwitch(h.system(), 0, 1) == 0) {
        h.tick();
        EXPECT_EQ(h.ps().readPos, parked);
        EXPECT_LE(h.lines().size(), 1u);
        if (!h.lines().empty()) {
          EXPECT_EQ(h.lines()[0].rfind(pastEnd, 0), 0u);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Songs: select, play through seqTick, or locate

namespace {

// Block 0 ends at once; the song's commands stand at the very end of the
// data (the table entry of song 0 points there), so the data ends exactly
// where the song's bytes end.
struct SongImage {
  DataImage image;
  uint32_t songAt;  // the song's first command, from the data start
  uint32_t size;    // where the data ends
};

SongImage songAtTheEnd(const Bytes &commands) {
  BlockSpec carrier{96, commands, {}, {}, {}, {}};
  DataImage image = writeSequenceData({endOnlyBlock(), carrier}, {{{0xA0, 0x7F, 0x7F}, true}});
  uint32_t songAt = image.streamOffsets[1];
  putWord(image.bytes, image.songOffset + 16, songAt - image.songOffset);
  return {image, songAt, songAt + static_cast<uint32_t>(commands.size())};
}

enum class SongRun { play, locate5, playZeroInterval };

}  // namespace

TEST(Malformed, SongTable) {
  // An error in the song's form stops the song (back at songStart, all song
  // bits clear) with one line; the locate scan ends the song (SONG_END).
  const uint32_t songBits = SONG_PLAYING | SONG_MIDI | SONG_END;
  struct Case {
    const char *what;
    Bytes song;
    SongRun run;
    int32_t result;  // songSwitch play or songLocate
    Lines lines;
    uint32_t flags;  // song bits after 20 ticks
  } cases[] = {
      {"good song", {0xA0, 0x00, 0x00, 0xA0, 0x7F, 0x7F}, SongRun::play, 0, {}, SONG_END},
      {"no end command",
       {0xA0, 0x01, 0x40},
       SongRun::play,
       0,
       {"playSong command outside data at 3\n"},
       0},
      {"command cut short",
       {0xA0, 0x00},
       SongRun::play,
       0,
       {"playSong command outside data at 0\n"},
       0},
      {"endless repeat to itself",
       {0xA0, 0x11, 0x00, 0xA1, 0x00, 0x00},
       SongRun::play,
       0,
       {"playSong no block after 65536 commands\n"},
       0},
      {"endless repeat of a block that cannot start",
       {0xA0, 0x00, 0x09, 0xA0, 0x11, 0x00, 0xA1, 0x00, 0x00},
       SongRun::play,
       0,
       {"playSong no block after 65536 commands\n"},
       0},
      {"counted repeat to itself runs out",
       {0xA0, 0x11, 0x03, 0xA1, 0x00, 0x00, 0xA0, 0x7F, 0x7F},
       SongRun::play,
       0,
       {},
       SONG_END},
      {"repeat target past the data",
       {0xA0, 0x11, 0x02, 0xA1, 0x7F, 0xFF, 0xA0, 0x7F, 0x7F},
       SongRun::play,
       0,
       {"playSong repeat target 32767 outside data\n"},
       0},
      {"repeat target onto the last two bytes",
       {0xA0, 0x11, 0x02, 0xA1, 0x00, 0x07, 0xA0, 0x7F, 0x7F},
       SongRun::play,
       0,
       {"playSong repeat target 7 outside data\n"},
       0},
      {"repeat record missing at the end",
       {0xA0, 0x11, 0x02},
       SongRun::play,
       0,
       {"playSong repeat record outside data at 3\n"},
       0},
      {"repeat record with the wrong marker",
       {0xA0, 0x11, 0x02, 0xA2, 0x00, 0x00},
       SongRun::play,
       0,
       {"songRepeat Status Error a2\n"},
       0},
      {"unknown status", {0xA2, 0x00, 0x00}, SongRun::play, 0, {"playSong unknown status a2\n"}, 0},
      {"unknown operation",
       {0xA0, 0x09, 0x00},
       SongRun::play,
       0,
       {"playSong unknown operation 09\n"},
       0},
      {"fade with a zero tick interval sets the volume at once",
       {0xA0, 0x07, 0x0A, 0xA0, 0x08, 0x00, 0xA0, 0x7F, 0x7F},
       SongRun::playZeroInterval,
       0,
       {},
       SONG_END},
      {"locate scan runs off the end",
       {0xA0, 0x00, 0x00},
       SongRun::locate5,
       -1,
       {"searchPlay command outside data at 3\n"},
       SONG_END},
      {"locate scan finds no repeat record",
       {0xA0, 0x11, 0x01},
       SongRun::locate5,
       -1,
       {"searchPlay repeat record outside data at 3\n"},
       SONG_END},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SongImage si = songAtTheEnd(c.song);
    Harness h({si.image.bytes});
    ExactData data(h, si.image.bytes, 0, 0, si.size);
    ASSERT_EQ(h.init(c.run == SongRun::playZeroInterval ? 0 : 1000), 0) << c.what;
    ASSERT_EQ(songSelect(h.system(), 0, 0), 0) << c.what;
    const auto *base = static_cast<const uint8_t *>(h.table().slotPairs[0].pointer);
    ASSERT_EQ(h.ps().songStart, base + si.songAt) << c.what;
    h.clearLines();
    int32_t r = c.run == SongRun::locate5 ? songLocate(h.system(), 0, 5, SONG_LOCATE_DIRECT)
                                          : songSwitch(h.system(), 0, 2);
    EXPECT_EQ(r, c.result) << c.what;
    h.tick(20);
    EXPECT_EQ(h.lines(), c.lines) << c.what;
    EXPECT_EQ(h.env().flags & songBits, c.flags) << c.what;
    if (c.flags == 0) {
      EXPECT_EQ(h.ps().songPos, h.ps().songStart) << c.what;
    }
    if (c.run == SongRun::playZeroInterval) {
      EXPECT_EQ(h.ps().songVolume, 0) << c.what;
    }
  }

  // A song whose start lies outside the data cannot be selected.
  SongImage si = songAtTheEnd({0xA0, 0x7F, 0x7F});
  putWord(si.image.bytes, si.image.songOffset + 16, 0x7FFFFFF0u);
  Harness h({si.image.bytes});
  ASSERT_EQ(h.init(), 0);
  h.clearLines();
  EXPECT_EQ(songSelect(h.system(), 0, 0), -1);
  EXPECT_EQ(h.lines(), Lines{"songSelect song 0 starts outside data\n"});
  EXPECT_EQ(h.env().selectedSong, -1);
}

// ---------------------------------------------------------------------------
// Arguments that would divide by zero or read where nothing is selected

TEST(Malformed, ArgumentTable) {
  // Block 0: a note at tick 0, its end at tick 10, end of track at 20.
  const Bytes stream = {0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x0A, 0xFF, 0x2F, 0x00};
  struct Case {
    const char *what;
    bool start;  // select and start block 0 first
    std::function<int32_t(const MidiSystem *)> call;
    int32_t result;
    uint32_t flags;  // MIDI_PLAYING | MIDI_END after 200 more ticks
    uint32_t tick;
    Bytes out;  // bytes written after the call
  } cases[] = {
      {"tempo of 0 beats per minute (256 cut to 8 bits) stands still",
       true,
       [](const MidiSystem *s) { return midiSetTempo(s, 0, 256); },
       0,
       MIDI_PLAYING,
       0,
       {}},
      {"tempo scale 0 (65536 cut to 16 bits) stands still",
       true,
       [](const MidiSystem *s) { return midiSetTempoScale(s, 0, 0x10000); },
       0,
       MIDI_PLAYING,
       0,
       {}},
      {"song tempo scale 0 on a block the song does not own only stores",
       true,
       [](const MidiSystem *s) { return songSetTempoScale(s, 0, 0); },
       0,
       MIDI_END,
       20,
       {0x80, 0x3C, 0xB0, 0x40, 0x00, 0xB0, 0x7B, 0x00}},
      {"locate with no block selected",
       false,
       [](const MidiSystem *s) { return midiLocate(s, 0, 5); },
       -1,
       0,
       0,
       {}},
      {"locate past the end of a playing block stops it",
       true,
       [](const MidiSystem *s) { return midiLocate(s, 0, 1000); },
       -1,
       MIDI_END,
       20,
       {0xB0, 0x40, 0x00, 0xB0, 0x7B, 0x00}},
      {"start after the end is refused",
       true,
       [](const MidiSystem *s) {
         midiLocate(s, 0, 1000);
         return midiSwitch(s, 0, 1);
       },
       -1,
       MIDI_END,
       20,
       {0xB0, 0x40, 0x00, 0xB0, 0x7B, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({writeSequenceData({{96, stream, {}, {}, {}, {}}}, {}, {false}).bytes});
    ASSERT_EQ(h.init(), 0) << c.what;
    if (c.start) {
      ASSERT_EQ(midiSelect(h.system(), 0, 0), 0) << c.what;
      ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0) << c.what;
      h.tick();
      EXPECT_EQ(h.take(), (Bytes{0x90, 0x3C, 0x64})) << c.what;
    }
    h.clearLines();
    EXPECT_EQ(c.call(h.system()), c.result) << c.what;
    h.tick(200);
    EXPECT_EQ(h.env().flags & (MIDI_PLAYING | MIDI_END), c.flags) << c.what;
    EXPECT_EQ(h.env().currentTick, c.tick) << c.what;
    EXPECT_EQ(h.take(), c.out) << c.what;
    EXPECT_TRUE(h.lines().empty()) << c.what;
  }
}

// ---------------------------------------------------------------------------
// The console formatter given a format it does not know

TEST(Malformed, ConsoleFormats) {
  // An unknown conversion is printed as it stands, and a '%' at the very end
  // stops the line there: nothing is read past the format's terminator and
  // no argument is taken for either.
  struct Case {
    const char *format;
    std::string line;
  } cases[] = {{"unknown %q conversion\n", "unknown %q conversion\n"},
               {"lone percent at the end %", "lone percent at the end "},
               {"%5q%d\n", "%q7\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    kelvora::host::ConsoleCapture capture;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    kv::consolePrintf(c.format, 7);
#pragma GCC diagnostic pop
    ASSERT_EQ(capture.lines().size(), 1u) << c.format;
    EXPECT_EQ(capture.lines()[0], c.line) << c.format;
  }
  // With no sink installed a line goes to standard error.
  testing::internal::CaptureStderr();
  kv::consolePrintf("to stderr %d\n", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 5\n");
}

// ---------------------------------------------------------------------------
// A client that shrinks the data's size word after loading

TEST(Malformed, ExtentShrunkAfterLoading) {
  // Every later read is held to the size word as it stands at the call, so
  // tables that passed the load but now lie outside are not read.
  const DataImage good = goodImage();
  struct Case {
    const char *what;
    uint32_t size;
    std::function<int32_t(const MidiSystem *)> call;
    Lines lines;
  } cases[] = {
      {"block table entry now outside",
       good.midiOffset + 16 + 2,
       [](const MidiSystem *s) { return midiSelect(s, 0, 0); },
       {"midiSelect block 0 outside data\n"}},
      {"Midi chunk header now outside",
       good.midiOffset + 8,
       [](const MidiSystem *s) { return midiSelect(s, 0, 1); },
       {}},
      {"song table entry now outside",
       good.songOffset + 16 + 2,
       [](const MidiSystem *s) { return songSelect(s, 0, 0); },
       {}},
      {"Song chunk header now outside",
       good.songOffset + 8,
       [](const MidiSystem *s) { return songSelect(s, 0, 1); },
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({good.bytes});
    ExactData data(h, good.bytes);
    ASSERT_EQ(h.init(), 0) << c.what;
    ExactData shrunk(h, good.bytes, 0, 0, c.size);
    h.table().slotPairs[0].pointer = const_cast<uint8_t *>(data.data());  // same data, smaller size
    h.clearLines();
    EXPECT_EQ(c.call(h.system()), -1) << c.what;
    EXPECT_EQ(h.lines(), c.lines) << c.what;
  }
}

TEST(Malformed, BlockIndexWhoseTableEntryLiesPast32BitsIsRefused) {
  // The client raises the Midi chunk's highest index after loading: the
  // entry of a huge index lies beyond 2^32 bytes, and 16 + 4 x index taken
  // in 32 bits would wrap round to a real entry (0x40000000 to block 0's).
  const DataImage good = goodImage();
  Harness h({good.bytes});
  ExactData data(h, good.bytes);
  ASSERT_EQ(h.init(), 0);
  auto *highest = const_cast<uint8_t *>(data.data()) + good.midiOffset + 12;
  std::memset(highest, 0xFF, 4);
  for (uint32_t index : {0x3FFFFFFCu, 0x40000000u, 0x40000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    h.clearLines();
    EXPECT_EQ(midiSelect(h.system(), 0, index), -1);
    EXPECT_EQ(h.lines(), Lines{"midiSelect block " + std::to_string(static_cast<int32_t>(index)) +
                               " outside data\n"});
    EXPECT_EQ(h.env().selectedMidi, -1);
  }
  EXPECT_EQ(midiSelect(h.system(), 0, 1), 0);  // the real entries still serve
}

// ---------------------------------------------------------------------------
// Channel events in the last bytes of the data

namespace {

// Starts block 0 of the harness's data, its console lines cleared.
testing::AssertionResult startBlock(Harness &h) {
  if (h.init() != 0) return testing::AssertionFailure() << "seqInit refused the data";
  if (midiSelect(h.system(), 0, 0) != 0) return testing::AssertionFailure() << "midiSelect failed";
  if (midiSwitch(h.system(), 0, 1) != 0) return testing::AssertionFailure() << "midiSwitch failed";
  h.clearLines();
  return testing::AssertionSuccess();
}

// Block 0 of data that ends exactly behind the block's event stream, the
// block started.
struct EndOfData {
  explicit EndOfData(const BlockSpec &block)
      : image(writeSequenceData({block}, {}, {false})),
        size(image.streamOffsets[0] + static_cast<uint32_t>(block.events.size())),
        h({image.bytes}),
        data(h, image.bytes, 0, 0, size) {}
  DataImage image;
  uint32_t size;
  Harness h;
  ExactData data;
};

}  // namespace

TEST(Malformed, EventsAtTheVeryEndOfTheData) {
  // Near the data's end every event is read byte by byte with the extent
  // tested at each: each kind still plays whole and changes what it changes,
  // and the read behind it reports the end.
  struct Case {
    const char *what;
    Bytes event;  // stands last in the data, after a delta of 0
    Bytes table;  // compression table entries as pairs, or empty
    Bytes out;    // written to port 0
    std::function<bool(const PlayerState &, const MidiEnv &)> state;
  } cases[] = {
      {"note off", {0x80, 0x3C}, {}, {0x80, 0x3C}, nullptr},
      {"key pressure", {0xA0, 0x3C, 0x40}, {}, {0xA0, 0x3C, 0x40}, nullptr},
      {"compressed key pressure",
       {0xA1, 0x05},
       {0x90, 0x3C, 0x91, 0x40},
       {0x91, 0x40, 0x2F},
       nullptr},
      {"channel volume",
       {0xB2, 0x07, 0x64},
       {},
       {0xB2, 0x07, 0x64},
       [](const PlayerState &ps, const MidiEnv &) {
         return ps.chVolume[2] == 100 && ps.chShadow[2].volume == 100;
       }},
      {"port select",
       {0xB3, 0x20, 0x00},
       {},
       {0xB3, 0x20, 0x00},
       [](const PlayerState &, const MidiEnv &e) { return e.chPortMask[3] == 1; }},
      {"pan",
       {0xB0, 0x0A, 0x20},
       {},
       {0xB0, 0x0A, 0x20},
       [](const PlayerState &ps, const MidiEnv &) { return ps.chShadow[0].pan == 0x20; }},
      {"program change",
       {0xC4, 0x05},
       {},
       {0xC4, 0x05},
       [](const PlayerState &ps, const MidiEnv &) { return ps.chShadow[4].program == 5; }},
      {"channel pressure", {0xD0, 0x30}, {}, {0xD0, 0x30}, nullptr},
      {"pitch bend",
       {0xE5, 0x00, 0x40},
       {},
       {0xE5, 0x00, 0x40},
       [](const PlayerState &ps, const MidiEnv &) { return ps.chShadow[5].pitchBend == 0x4000; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream{0x00};
    stream.insert(stream.end(), c.event.begin(), c.event.end());
    BlockSpec block{96, stream, {}, {}, {}, {}};
    for (size_t i = 0; i + 1 < c.table.size(); i += 2)
      block.table.emplace_back(c.table[i], c.table[i + 1]);
    EndOfData end(block);
    Harness &h = end.h;
    const uint32_t size = end.size;
    ASSERT_TRUE(startBlock(h)) << c.what;
    h.tick();
    Bytes out = h.take();
    // The message, then the release of the channel the stream's end stops.
    ASSERT_GE(out.size(), c.out.size()) << c.what;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.out.size())), c.out) << c.what;
    EXPECT_EQ(h.lines(), Lines{"playEnv event past end of data at " + at(size)}) << c.what;
    EXPECT_EQ(h.env().flags & (MIDI_PLAYING | MIDI_END), 0u) << c.what;
    if (c.state) {
      EXPECT_TRUE(c.state(h.ps(), h.env())) << c.what;
    }
  }

  // An event in the last bytes whose delta time lies inside: play goes on,
  // and the end is reported only when the next event falls due.
  Bytes stream{0x00, 0x90, 0x3C, 0x64, 0x00, 0xC0, 0x05, 0x10};
  EndOfData end({96, stream, {}, {}, {}, {}});
  Harness &h = end.h;
  const uint32_t size = end.size;
  ASSERT_TRUE(startBlock(h));
  h.tick();
  EXPECT_EQ(h.take(), (Bytes{0x90, 0x3C, 0x64, 0xC0, 0x05}));
  EXPECT_TRUE(h.lines().empty());
  EXPECT_EQ(h.env().flags & MIDI_PLAYING, static_cast<uint32_t>(MIDI_PLAYING));
  h.tick(200);
  EXPECT_EQ(h.lines(), Lines{"playEnv event past end of data at " + at(size)});
  EXPECT_EQ(h.env().currentTick, 16u);
}

TEST(Malformed, LongDeltaTimesRunUpToTheEndOfTheData) {
  // Events whose delta times of 0 are written in four bytes take seven bytes
  // each, more than the interpreter counts ahead for an event: it must still
  // stop at the data's end, having played each of them once, and report it
  // there.
  constexpr int kNotes = 12;
  Bytes stream{0x00};
  Bytes expected;
  for (int i = 0; i < kNotes; ++i) {
    const Bytes note{0x90, static_cast<uint8_t>(0x30 + i), 0x64};
    stream.insert(stream.end(), note.begin(), note.end());
    expected.insert(expected.end(), note.begin(), note.end());
    if (i + 1 < kNotes) stream.insert(stream.end(), {0x80, 0x80, 0x80, 0x00});
  }
  EndOfData end({96, stream, {}, {}, {}, {}});
  Harness &h = end.h;
  const uint32_t size = end.size;
  ASSERT_TRUE(startBlock(h));
  h.tick();
  Bytes out = h.take();
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(h.lines(), Lines{"playEnv event past end of data at " + at(size)});
  EXPECT_EQ(h.env().flags & (MIDI_PLAYING | MIDI_END), 0u);
}
