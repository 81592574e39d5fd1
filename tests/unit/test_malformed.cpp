// Malformed input that every change must keep handling: each row gives the
// damage, the result, the console lines and the state the slot is left in.
// The data sits in a heap block of exactly its size, so a read past its end
// is an AddressSanitizer error in the sanitizer build.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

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
  const KelvoraEntryTable &t = kelvoraEntryTable;
  return {
      {"seqLoad", [&t](const MidiSystem *s) { return t.seqLoad(s, 0); }, -1},
      {"songSelect", [&t](const MidiSystem *s) { return t.songSelect(s, 0, 0); }, -1},
      {"songSwitch", [&t](const MidiSystem *s) { return t.songSwitch(s, 0, 2); }, -1},
      {"songSetMasterVolume", [&t](const MidiSystem *s) { return t.songSetMasterVolume(s, 0, 64); },
       -1},
      {"songSetVolume", [&t](const MidiSystem *s) { return t.songSetVolume(s, 0, 64); }, -1},
      {"songSetTempo", [&t](const MidiSystem *s) { return t.songSetTempo(s, 0, 100); }, -1},
      {"songSetTempoScale", [&t](const MidiSystem *s) { return t.songSetTempoScale(s, 0, 256); },
       -1},
      {"songLocate", [&t](const MidiSystem *s) { return t.songLocate(s, 0, 0, 0); }, -1},
      {"midiSelect", [&t](const MidiSystem *s) { return t.midiSelect(s, 0, 0); }, -1},
      {"midiSwitch", [&t](const MidiSystem *s) { return t.midiSwitch(s, 0, 1); }, -1},
      {"midiLocate", [&t](const MidiSystem *s) { return t.midiLocate(s, 0, 10); }, -1},
      {"midiSetVolumeScale",
       [&t](const MidiSystem *s) { return t.midiSetVolumeScale(s, 0, 255, 64); }, -1},
      {"midiSetChannelVolume",
       [&t](const MidiSystem *s) { return t.midiSetChannelVolume(s, 0, 255, 64); }, -1},
      {"midiSetTempo", [&t](const MidiSystem *s) { return t.midiSetTempo(s, 0, 120); }, -1},
      {"midiGetTempo", [&t](const MidiSystem *s) { return t.midiGetTempo(s, 0); }, 0},
      {"midiSetTempoScale", [&t](const MidiSystem *s) { return t.midiSetTempoScale(s, 0, 256); },
       -1},
      {"midiGetTempoScale", [&t](const MidiSystem *s) { return t.midiGetTempoScale(s, 0); }, 0},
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
      EXPECT_EQ(std::memcmp(&before, &h.env(), sizeof before), 0) << c.what;
      EXPECT_TRUE(h.lines().empty()) << c.what;
    }
  }
}
