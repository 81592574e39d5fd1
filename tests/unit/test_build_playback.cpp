// End to end: Standard MIDI Files built into sequence data and played back
// through the library's MIDI player; what it sends must be what the file says.
#include <gtest/gtest.h>

#include "host/builder/build.h"
#include "support/harness.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

using host::BuildOptions;

// What the player sent, one line per message: "TICK ch HEX" or "TICK sysex HEX".
struct Recorder {
  std::vector<std::string> lines;
  // Read for currentTick at the moment a message is sent, which is how a line gets its tick.
  const MidiEnv *env = nullptr;
  // Gates both recording callbacks. playAll turns it on for each block, and stopAtEnd turns it
  // off.
  bool on = false;
};
// The callbacks are plain functions, so they reach the recorder through this pointer. It has to be
// set before the player runs, and it points to a local of playAll.
Recorder *gRecorder = nullptr;

// The message is packed with the status in the low byte, the first data byte in bits 8 to 15 and
// the second in bits 16 to 23: 0x643C90 gives "90 3c 64".
uint32_t recordChannel(uint32_t msg, uint32_t, const SystemTable *, uint32_t) {
  if (!gRecorder->on) return 0;
  uint8_t status = static_cast<uint8_t>(msg);
  std::vector<uint8_t> b{status, static_cast<uint8_t>(msg >> 8)};
  // A note off is recorded without its velocity, because the stream does not store one and the
  // expected lines leave it out too.
  if (host::smfDataBytes(status) == 2 && (status & 0xF0) != 0x80)
    b.push_back(static_cast<uint8_t>(msg >> 16));
  gRecorder->lines.push_back(std::to_string(gRecorder->env->currentTick) + " ch " + hexBytes(b));
  return 0;  // taken care of: the buffers stay empty
}

// The body starts after the 0xF0 and includes the closing 0xF7, so the expected lines hold the
// 0xF7 but no 0xF0.
uint32_t recordExclusive(const uint8_t *body, uint32_t length, uint32_t, uint32_t) {
  if (gRecorder->on)
    gRecorder->lines.push_back(std::to_string(gRecorder->env->currentTick) + " sysex " +
                               hexBytes(std::vector<uint8_t>(body, body + length)));
  return 0;
}

// Returns 1 and not the 0 that means taken care of, as this callback merely watches for the end of
// track.
uint32_t stopAtEnd(uint32_t type, const uint8_t *, uint32_t, uint32_t) {
  if (type == 0x2F) gRecorder->on = false;  // what follows is the player silencing the channels
  return 1;
}

// Plays each block of the image to its end, and returns what each sent.
std::vector<std::vector<std::string>> playAll(const std::vector<uint8_t> &image, size_t blocks,
                                              uint32_t maxTicks = 2000000) {
  Harness h({image});
  EXPECT_EQ(h.init(100000), 0);  // many MIDI ticks per seqTick, each played in turn
  Recorder rec;
  rec.env = &h.env();
  gRecorder = &rec;
  h.env().chMsgCallback = recordChannel;
  h.env().excCallback = recordExclusive;
  h.env().metaCallback = stopAtEnd;
  std::vector<std::vector<std::string>> out;
  // Drops what start-up wrote, so that the console check at the end covers playing alone.
  h.clearLines();
  for (size_t b = 0; b < blocks; ++b) {
    rec.lines.clear();
    EXPECT_EQ(midiSelect(h.system(), 0, static_cast<uint32_t>(b)), 0);
    EXPECT_EQ(midiSwitch(h.system(), 0, 1), 0);
    // Set again for each block, because the end of track of the block before turned it off. It
    // comes after midiSwitch, so messages sent while starting are not recorded.
    rec.on = true;
    // Bounds the loop, so a block that never ends fails the next check and does not hang the test.
    uint32_t n = 0;
    while ((h.env().flags & MIDI_PLAYING) && n++ < maxTicks) h.tick();
    EXPECT_FALSE(h.env().flags & MIDI_PLAYING) << "block " << b << " did not end";
    EXPECT_TRUE(h.env().flags & MIDI_END) << "block " << b;
    out.push_back(rec.lines);
  }
  // Tempo lines and lines that open with a bracket are expected while playing. Any other output,
  // such as an error from the player, fails the test.
  for (const auto &l : h.lines())
    EXPECT_TRUE(l.rfind("TEMPO = ", 0) == 0 || l.front() == '[') << "console: " << l;
  // The recorder is about to go out of scope, so the pointer must not outlive it.
  gRecorder = nullptr;
  return out;
}

TEST(BuildPlayback, CorpusPlaysBackAsMidoReadsIt) {
  std::vector<std::string> files = corpusFiles();
  if (files.empty()) GTEST_SKIP() << "openttd-openmsx corpus not installed";
  if (!midoAvailable()) GTEST_SKIP() << "python3-mido not available under /usr/bin/python3";
  auto oracle = midoDump(files);
  host::BuildResult built = host::buildSequenceFiles(files, "", {});
  // All files are in one image, and playAll runs the blocks on one player in turn. State left over
  // from one block would therefore show up as a difference in the next.
  auto played = playAll(built.image.bytes, files.size());
  for (size_t f = 0; f < files.size(); ++f) {
    std::vector<std::string> want;
    for (std::string l : oracle[files[f]]) {
      if (l.find(" ch ") == std::string::npos) continue;
      // Matches recordChannel, which leaves the velocity of a note off out: the last three
      // characters are a space and two hex digits.
      if (l.substr(l.find(" ch ") + 4, 1) == "8")
        l = l.substr(0, l.size() - 3);  // note off: no velocity
      want.push_back(l);
    }
    ASSERT_EQ(played[f].size(), want.size()) << files[f];
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(played[f][i], want[i]) << files[f] << " message " << i;
  }
}

TEST(BuildPlayback, LoopsExclusiveAndTempoPlayAsWritten) {
  // The tempo 0x03D090 is 250000 microseconds per quarter note, 240 bpm. The note off at tick 48
  // follows the loopStart marker in the file but must play before the loop, so it appears once in
  // the result and not in each pass.
  host::Smf smf =
      smfOf({{meta(0, host::kMetaTempo, {0x03, 0xD0, 0x90}),
              sysex(0, 0xF0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}), ch(0, 0x90, {60, 100}),
              text(48, host::kMetaMarker, "loopStart"), ch(48, 0x80, {60, 0}),
              ch(48, 0x90, {62, 90}), ch(96, 0x80, {62, 0}), text(96, host::kMetaMarker, "loopEnd"),
              ch(96, 0x90, {64, 80}), ch(144, 0x80, {64, 0})}});
  BuildOptions o;
  // Two repeats after the first pass make the three passes expected below.
  o.loopCount = 2;
  auto block = host::buildBlock(smf, o, "t.mid");
  auto image = host::writeSequenceData({block.spec}, {}, {.songChunk = false}).bytes;
  auto played = playAll(image, 1);
  // The loop controllers reach the output too; the section plays three
  // times. Controller 38 goes out after the jump, with the clock already
  // back at the loop start, except on the last pass.
  std::vector<std::string> section = {"48 ch 90 3e 5a", "96 ch 80 3e", "96 ch b1 63 01",
                                      "96 ch b1 06 00", "48 ch b1 26 02"};
  std::vector<std::string> want = {"0 sysex 7e 7f 09 01 f7", "0 ch 90 3c 64", "48 ch 80 3c",
                                   "48 ch b1 63 00", "48 ch b1 06 00"};
  for (int pass = 0; pass < 3; ++pass) want.insert(want.end(), section.begin(), section.end());
  // Corrects the last line added by the loop: the final pass makes no jump, so the clock still
  // reads 96.
  want.back() = "96 ch b1 26 02";
  want.insert(want.end(), {"96 ch 90 40 50", "144 ch 80 40"});
  EXPECT_EQ(played[0], want);
}

TEST(BuildPlayback, CompressedBlockPlaysQuantisedVelocities) {
  std::vector<host::SmfEvent> track;
  // Velocities run from 40 to 71, so several steps of the table are used, with each of the three
  // keys coming back often enough for an entry.
  for (uint32_t i = 0; i < 32; ++i) {
    track.push_back(
        ch(i * 4, 0x90, {static_cast<uint8_t>(60 + i % 3), static_cast<uint8_t>(40 + i)}));
    track.push_back(ch(i * 4 + 2, 0x80, {static_cast<uint8_t>(60 + i % 3), 0}));
  }
  host::Smf smf = smfOf({track});
  BuildOptions o;
  o.compress = true;
  auto block = host::buildBlock(smf, o, "t.mid");
  ASSERT_TRUE(block.compressed);
  auto played = playAll(host::writeSequenceData({block.spec}, {}, {.songChunk = false}).bytes, 1);
  ASSERT_EQ(played[0].size(), 64u);
  for (uint32_t i = 0; i < 32; ++i) {
    int v = 40 + static_cast<int>(i);
    // The steps are 7, 15, 23 up to 127. Velocity 42 gives 39 / 8 = 4 and so 39, while 43 gives 40
    // / 8 = 5 and so 47. The clamp keeps the step within 0 to 15.
    int q = std::clamp((v - 3) / 8, 0, 15) * 8 + 7;
    // Steps are 8 apart, so the nearest is at most 4 away, as with 43 and 47.
    EXPECT_LE(std::abs(q - v), 4) << i;
    char want[64];
    std::snprintf(want, sizeof want, "%u ch 90 %02x %02x", i * 4, 60 + i % 3, q);
    // Note-ons and note-offs alternate, which puts the note on of round i at index 2 * i.
    EXPECT_EQ(played[0][2 * i], want);
  }
}

std::vector<uint8_t> gKeys;
uint32_t recordNoteOn(uint32_t msg, uint32_t, const SystemTable *, uint32_t) {
  // A note on of velocity 0 acts as a note off and is not counted. The shift binds tighter than
  // the mask, so this tests the second data byte.
  if ((msg & 0xF0) == 0x90 && (msg >> 16 & 0x7F) != 0)
    gKeys.push_back(static_cast<uint8_t>(msg >> 8));
  return 0;
}

TEST(BuildPlayback, SongScriptPlaysItsBlocksThroughTheSongPlayer) {
  std::string dir = ::testing::TempDir();
  std::string script = dir + "/kelvora_song_playback.song";
  FILE *f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The repeat jumps back to the label once, so block 0 plays twice before block 1.
  std::fputs(
      "song 0\ntop:  play 0        # twice\n      repeat 1 to top\n      play 1\n      end\n", f);
  std::fclose(f);
  std::vector<std::string> inputs;
  // The order of the keys fixes the block numbers used in the script: 60 becomes block 0 and 72
  // block 1.
  for (uint8_t key : {60, 72}) {
    std::string mid = dir + "/kelvora_song_playback_" + std::to_string(key) + ".mid";
    auto bytes = host::writeSmf(smfOf({{ch(0, 0x90, {key, 100}), ch(48, 0x80, {key, 0})}}));
    FILE *m = std::fopen(mid.c_str(), "wb");
    ASSERT_NE(m, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), m);
    std::fclose(m);
    inputs.push_back(mid);
  }
  auto built = host::buildSequenceFiles(inputs, script, {});
  // The image is in memory by now, so the files can go before playing starts, and a later fatal
  // check does not leave them behind.
  std::remove(script.c_str());
  for (const auto &mid : inputs) std::remove(mid.c_str());
  Harness h({built.image.bytes});
  ASSERT_EQ(h.init(1000), 0);
  h.env().chMsgCallback = recordNoteOn;
  gKeys.clear();
  ASSERT_EQ(songSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(songSwitch(h.system(), 0, 2), 0);
  // The limit stops a song that never ends; the check after the loop then reports it.
  for (int n = 0; n < 10000 && !(h.env().flags & SONG_END); ++n) h.tick();
  EXPECT_TRUE(h.env().flags & SONG_END);
  // One key per block played, in order: the two plays of block 0, then block 1.
  EXPECT_EQ(gKeys, (std::vector<uint8_t>{60, 60, 72}));
}

}  // namespace
}  // namespace kelvora::test
