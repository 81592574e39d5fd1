// The kelvora program: build from SMF files and a song script, then info and
// disasm on the result; broken input refused with its message, a non-zero
// exit and no output file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/formats/inspect.h"
#include "host/formats/smf.h"
#include "host/formats/songscript.h"
#include "support/scratch.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";
// The script is passed to the program and also assembled directly for comparison. The expected
// output below depends on its line numbers and commands, so an edit to it means updating those
// texts.
const std::string kScript = std::string(KELVORA_SOURCE_DIR) + "/tests/fixtures/every_command.song";

// Fixture for tests that run the built program on files in a scratch directory, which ScratchTest
// provides through write, path and dir_. Tests check the exit status and the output text together.
class Cli : public ScratchTest {
 protected:
  Cli() : ScratchTest("kelvora_cli_") {}
  // A fatal failure in SetUp keeps the test body from running, so a missing program gives this one
  // message and not a string of failed commands.
  void SetUp() override { ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built"; }

  // Runs the tool with stdout and stderr together.
  CommandResult run(const std::string &args) const {
    // The arguments go to the shell as they are, so callers put each path through quoted. With
    // both outputs merged, a test can compare warnings and the summary line in one string.
    return runCommand(quoted(kTool) + " " + args + " 2>&1");
  }

  // Two small files: a melody with a loop and a tempo change, and a chord.
  void writeInputs() {
    // The tempo halves to 60 bpm at tick 192, in the middle of the loop from 96 to 288. At 96
    // ticks a quarter note, one straight run takes two quarters at 0.5 s and one at 1 s, the 2.000
    // s that info reports.
    write("a.mid", host::writeSmf(smfOf(
                       {{meta(0, host::kMetaTempo, {0x07, 0xA1, 0x20}), text(0, 0x03, "melody"),
                         ch(0, 0xC0, {5}), ch(0, 0x90, {60, 100}),
                         text(96, host::kMetaMarker, "loopStart"), ch(96, 0x80, {60, 0}),
                         ch(96, 0x90, {62, 100}), meta(192, host::kMetaTempo, {0x0F, 0x42, 0x40}),
                         ch(288, 0x80, {62, 0}), text(288, host::kMetaMarker, "loopEnd")}})));
    // The note-ons and note-offs are in separate tracks, so the build has to merge them. The
    // division of 48 differs from that of a.mid, which shows that each block keeps its own. With
    // no tempo event, 48 ticks last one quarter at 120 bpm, 0.5 s.
    write("b.mid", host::writeSmf(smfOf(
                       {{ch(0, 0x91, {60, 80}), ch(0, 0x91, {64, 80}), ch(0, 0x91, {67, 80})},
                        {ch(48, 0x81, {60, 0}), ch(48, 0x81, {64, 0}), ch(48, 0x81, {67, 0})}},
                       48)));
  }
};

TEST_F(Cli, BuildThenInfoAndDisasmOnASongScript) {
  writeInputs();
  // The order of the inputs sets the block numbers: a.mid is block 0 and b.mid block 1, as the
  // script's play commands expect.
  CommandResult b = run("build -o " + quoted(path("out.kv")) + " --song " + quoted(kScript) +
                        " --loop-count 3 " + quoted(path("a.mid")) + " " + quoted(path("b.mid")));
  ASSERT_EQ(b.status, 0) << b.out;
  // Song 0 sets a tempo before playing block 0, whose stream sets its own at tick 0.
  EXPECT_EQ(b.out, "kelvora: warning: " + kScript +
                       ":11: tempo has no effect on block 0 (played at line 13): " + path("a.mid") +
                       " sets its own tempo at tick 0 (see docs/song-script.md)\n" +
                       "2 inputs -> " + path("out.kv") + ": 2 MIDI blocks, 3 songs, 240 bytes\n");

  // The Song chunk holds the assembled commands byte for byte.
  auto image = host::readFile(path("out.kv"));
  auto info = host::inspectSequenceData(image);
  ASSERT_TRUE(info.loaded);
  // Assembled here apart from the build, to compare the stored bytes against. The sizes used below
  // come from this result and not from what the image says about itself.
  auto songs = host::assembleSongScriptFile(kScript);
  ASSERT_EQ(info.songs.size(), 3u);
  // A number the script leaves out still takes a place in the list, so song 2 stays at index 2.
  EXPECT_FALSE(info.songs[1].present);
  for (size_t s : {0u, 2u}) {
    std::vector<uint8_t> stored(
        image.begin() + info.songs[s].offset,
        image.begin() + info.songs[s].offset + static_cast<long>(songs.commands[s].size()));
    EXPECT_EQ(hexBytes(stored), hexBytes(songs.commands[s])) << "song " << s;
  }

  CommandResult i = run("info " + quoted(path("out.kv")));
  ASSERT_EQ(i.status, 0) << i.out;
  // The 28.500 s of song 0 can be worked out. Block 0 takes 2 s for its first pass and 2 s for
  // each of 3 repeats, which run at 60 bpm throughout because the tempo stays set after the jump:
  // 8 s. Block 1 plays 3 times at 0.5 s: 1.5 s. The endless repeat is followed twice, so the 9.5 s
  // come 3 times. The block lines above give the time without repeats.
  EXPECT_EQ(
      i.out,
      "blocks: 2\n"
      "  block 0: division 96, 13 events, 288 ticks, 2.000 s\n"
      "    loop 0: ticks 96-288, 3 repeats\n"
      "    compression table: none\n"
      "  block 1: division 48, 7 events, 48 ticks, 0.500 s\n"
      "    compression table: none\n"
      "songs: 3\n"
      "  song 0: at 0x40, 18 commands, 28.500 s as played (endless repeats followed 2 times)\n"
      "    0000  volume 100\n    0003  volume +10\n    0006  volume -5\n"
      "    0009  pan 64\n    000c  pan +3\n    000f  pan -3\n"
      "    0012  tempo 120\n    0015  tempo +8\n    0018  tempo -8\n"
      "    001b  fade-length 25\n    001e  play 0\n    0021  play 1\n"
      "    0024  repeat 2 to 0021\n    002a  fade 0\n    002d  repeat 0 to 001e\n"
      "    0033  silence\n    0036  halt\n    0039  end\n"
      "  song 1: absent\n"
      "  song 2: at 0x7c, 2 commands, 0.500 s as played (endless repeats followed 2 times)\n"
      "    0000  play 1\n    0003  end\n");

  CommandResult ds = run("disasm " + quoted(path("out.kv")) + " --song 2");
  ASSERT_EQ(ds.status, 0) << ds.out;
  EXPECT_EQ(ds.out, "song 2\n  0000  play 1\n  0003  end\n");

  CommandResult db = run("disasm " + quoted(path("out.kv")) + " --block 0");
  ASSERT_EQ(db.status, 0) << db.out;
  // Thirteen events, counting the five loop controllers and the end of track. The track name is
  // missing because the build ran without --keep-meta.
  EXPECT_EQ(db.out,
            "block 0: division 96, 13 events, 288 ticks\n"
            "         0  tempo 500000 (120 bpm)\n"
            "         0  ch 0 program 5\n"
            "         0  ch 0 note-on 60 100\n"
            "        96  ch 0 note-off 60\n"
            "        96  ch 1 control 99 0\n"
            "        96  ch 1 control 6 0  ; loop 0 start\n"
            "        96  ch 0 note-on 62 100\n"
            "       192  tempo 1000000 (60 bpm)\n"
            "       288  ch 0 note-off 62\n"
            "       288  ch 1 control 99 1\n"
            "       288  ch 1 control 6 0\n"
            "       288  ch 1 control 38 3  ; loop 0 end, 3 repeats\n"
            "       288  end-of-track\n");

  CommandResult j = run("info --json " + quoted(path("out.kv")));
  ASSERT_EQ(j.status, 0) << j.out;
  auto json = nlohmann::json::parse(j.out);
  EXPECT_EQ(json["blocks"][0]["loops"][0]["count"], 3);
  EXPECT_EQ(json["blocks"][0]["loops"][0]["endTick"], 288);
  EXPECT_EQ(json["blocks"][1]["division"], 48);
  EXPECT_DOUBLE_EQ(json["blocks"][0]["seconds"].get<double>(), 2.0);
  // Command 12, counted from 0, is "repeat 2 to 0021" in the listing above. Its target is an
  // offset from the start of the song, not from the start of the image.
  EXPECT_EQ(json["songs"][0]["commands"][12]["target"], 0x21);
  // An absent song stays in the array with null for its commands, so a reader can tell it from a
  // song that is there.
  EXPECT_TRUE(json["songs"][1]["commands"].is_null());
}

TEST_F(Cli, CompressAndKeepMetaShowInInfo) {
  std::vector<host::SmfEvent> t;
  // Two keys take turns, 20 note-ons each, so the table gets exactly the entries 90 3c and 90 3d.
  for (uint32_t n = 0; n < 40; ++n) {
    t.push_back(ch(n * 10, 0x90, {static_cast<uint8_t>(60 + n % 2), 100}));
    t.push_back(ch(n * 10 + 5, 0x80, {static_cast<uint8_t>(60 + n % 2), 0}));
  }
  t.push_back(text(400, 0x01, "x"));
  write("c.mid", host::writeSmf(smfOf({t})));
  CommandResult b =
      run("build --compress --keep-meta -o " + quoted(path("c.kv")) + " " + quoted(path("c.mid")));
  ASSERT_EQ(b.status, 0) << b.out;
  CommandResult i = run("info " + quoted(path("c.kv")));
  EXPECT_NE(i.out.find("    compression table: 2 entries\n        0: 90 3c\n        1: 90 3d\n"),
            std::string::npos)
      << i.out;
  CommandResult d = run("disasm --block 0 " + quoted(path("c.kv")));
  // Velocity 100 comes out as 103, the nearest step of the table, and the listing names the entry
  // used.
  EXPECT_NE(d.out.find("         0  ch 0 note-on 60 103  ; table 0\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("       400  text 'x'\n"), std::string::npos) << d.out;
  // A note held over the loop end is reported by build and by info.
  write("hold.mid",
        host::writeSmf(smfOf({{ch(0, 0x90, {60, 100}), text(0, host::kMetaMarker, "loopStart"),
                               text(96, host::kMetaMarker, "loopEnd"), ch(120, 0x80, {60, 0})}})));
  CommandResult hb = run("build -o " + quoted(path("hold.kv")) + " " + quoted(path("hold.mid")));
  // The file is still built: a loop that would sound wrong is a warning and not an error.
  EXPECT_EQ(hb.status, 0);
  const std::string warning =
      "note 60 on channel 0 (from tick 0) still sounds when loop 0 jumps back at tick 96: it would "
      "hang or be cut";
  EXPECT_EQ(hb.out, "kelvora: warning: " + path("hold.mid") + ": " + warning + "\n" +
                        path("hold.mid") + " -> " + path("hold.kv") + ": 1 MIDI block, 92 bytes\n");
  // Info finds the same fault from the finished block alone, with the same words behind a
  // different lead.
  EXPECT_NE(run("info " + quoted(path("hold.kv"))).out.find("    warning: " + warning + "\n"),
            std::string::npos);
  CommandResult h = run("build --help");
  EXPECT_NE(h.out.find("quantises"), std::string::npos) << h.out;
}

TEST_F(Cli, BadInputIsRefusedAndNothingIsWritten) {
  writeInputs();
  std::vector<uint8_t> smpte = host::writeSmf(smfOf({{ch(0, 0x90, {60, 1})}}));
  // Byte 12 is the high byte of the division field, after the 4-byte tag, the 4-byte length, the
  // format and the track count. Its top bit marks SMPTE timing, and 0xE7 is -25, for 25 frames a
  // second.
  smpte[12] = 0xE7;
  std::vector<uint8_t> truncated =
      host::writeSmf(smfOf({{ch(0, 0x90, {60, 1})}, {ch(0, 0x90, {62, 1})}}));
  // The whole file is 46 bytes: a header of 14 and two tracks of 16. Track 1 starts at 30, so its
  // length field is at 34, the offset in the message. Its body of 8 bytes from 38 would end at 46,
  // but only 44 are left.
  truncated.resize(truncated.size() - 2);
  write("smpte.mid", smpte);
  write("truncated.mid", truncated);
  write("text.mid", std::string("hello there"));
  write("bad.song", std::string("song 0\n  play 0\n  volume loud\n  end\n"));
  write("nosuch.song", std::string("song 0\n  play 7\n  end\n"));
  // The fault is that something is missing, so there is no bad word to point to, and the message
  // gives the line where the song starts.
  write("noend.song", std::string("song 0\n  play 0\n"));
  struct Case {
    std::string args;
    std::string message;  // the whole output: one line
  };
  const std::string a = quoted(path("a.mid"));
  const Case cases[] = {
      {quoted(path("smpte.mid")),
       "kelvora: " + path("smpte.mid") +
           ": header, byte offset 12: SMPTE timing is not supported (only ticks per "
           "quarter note)\n"},
      {a + " " + quoted(path("truncated.mid")),
       "kelvora: " + path("truncated.mid") +
           ": track 1, byte offset 34: truncated chunk: length 8 runs past the "
           "end of the file (44 bytes)\n"},
      {quoted(path("text.mid")),
       "kelvora: " + path("text.mid") +
           ": byte offset 0: not a MIDI file: expected a Standard MIDI File (MThd), RIFF MIDI "
           "(RIFF RMID), MUS (MUS 0x1a) or XMI (FORM XDIR, FORM XMID or CAT XMID)\n"},
      {quoted(path("missing.mid")),
       "kelvora: " + path("missing.mid") + ": no such file or directory\n"},
      {"--song " + quoted(path("bad.song")) + " " + a,
       "kelvora: " + path("bad.song") + ":3:10: expected a volume 0-128 or +N/-N, found 'loud'\n"},
      {"--song " + quoted(path("nosuch.song")) + " " + a,
       "kelvora: " + path("nosuch.song") +
           ":2:8: expected a block number 0-0 (the build has 1 MIDI block), "
           "found 7\n"},
      {"--song " + quoted(path("noend.song")) + " " + a,
       "kelvora: " + path("noend.song") + ":1:1: expected 'end' as the last command of song 0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // Clears the output name first, so that finding the file afterwards can only mean that this
    // run wrote it.
    fs::remove(path("out.kv"));
    CommandResult r = run("build -o " + quoted(path("out.kv")) + " " + c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_EQ(r.out, c.message) << c.args;
    EXPECT_FALSE(fs::exists(path("out.kv"))) << c.args;
  }
  // A failed build leaves an existing output as it was, and no stray file.
  write("out.kv", std::string("keep"));
  EXPECT_NE(run("build -o " + quoted(path("out.kv")) + " " + quoted(path("smpte.mid"))).status, 0);
  // Four bytes is the length of "keep", so the old file was neither emptied nor replaced.
  EXPECT_EQ(host::readFile(path("out.kv")).size(), 4u);
  // Nine entries: two MIDI inputs, three broken ones, three scripts and out.kv. A leftover
  // temporary file would make ten. A file added earlier in this test changes the number.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 9);

  // Out of range options and the other commands' bad input.
  EXPECT_NE(run("build --loop-count 128 -o " + quoted(path("o.kv")) + " " + a).status, 0);
  EXPECT_FALSE(fs::exists(path("o.kv")));
  // A MIDI file is described as build's input, with how to build it.
  CommandResult input = run("info " + quoted(path("a.mid")));
  // Naming a MIDI file here is no error: info explains what the file is for and exits with 0,
  // unlike for the text file below.
  EXPECT_EQ(input.status, 0) << input.out;
  EXPECT_NE(
      input.out.find(path("a.mid") + ": Standard MIDI File, format 0, input for kelvora build"),
      std::string::npos)
      << input.out;
  EXPECT_NE(input.out.find("build it: kelvora build -o " + path("a.kv") + " " + path("a.mid")),
            std::string::npos)
      << input.out;
  CommandResult notData = run("info " + quoted(path("text.mid")));
  EXPECT_NE(notData.status, 0);
  EXPECT_EQ(notData.out, "kelvora: " + path("text.mid") + ": text, not sequence data\n");
  ASSERT_EQ(run("build -o " + quoted(path("ok.kv")) + " " + a).status, 0);
  CommandResult noBlock = run("disasm --block 5 " + quoted(path("ok.kv")));
  EXPECT_NE(noBlock.status, 0);
  EXPECT_EQ(noBlock.out, "kelvora: " + path("ok.kv") + ": no block 5 (it has 1)\n");
  // Without --block or --song there is nothing chosen to list, and the command is refused.
  EXPECT_NE(run("disasm " + quoted(path("ok.kv"))).status, 0);
}

// 2,048 notes held (every key of every channel) across many one-tick loops:
// one warning line per loop end, naming a few notes, and a cap per block.
TEST_F(Cli, LoopWarningsOverHeldNotesAreBounded) {
  std::vector<host::SmfEvent> t;
  // 16 channels times 128 keys, with no note off anywhere, so all 2,048 notes are sounding at each
  // loop end.
  for (uint8_t c = 0; c < 16; ++c)
    for (uint8_t k = 0; k < 128; ++k) t.push_back(ch(0, static_cast<uint8_t>(0x90 | c), {k, 100}));
  constexpr uint32_t kLoops = 1000;
  for (uint32_t i = 0; i < kLoops; ++i) {
    // Loop i covers ticks 2i + 1 to 2i + 2. The loops follow one another without nesting, so each
    // has id 0, and there are 1,000 loop ends to warn about.
    t.push_back(text(1 + 2 * i, host::kMetaMarker, "loopStart"));
    t.push_back(text(2 + 2 * i, host::kMetaMarker, "loopEnd"));
  }
  const std::string mid = write("held.mid", host::writeSmf(smfOf({t})));
  CommandResult b = run("build -o " + quoted(path("held.kv")) + " " + test::quoted(mid));
  ASSERT_EQ(b.status, 0) << b.out.substr(0, 2000);
  size_t lines = static_cast<size_t>(std::count(b.out.begin(), b.out.end(), '\n'));
  // Sixteen warnings in full, one line that counts the other 984, and the summary. Failure
  // messages show the first 2,000 characters so that a broken cap does not flood the log.
  EXPECT_EQ(lines, 18u) << b.out.substr(0, 2000);  // 17 warnings and the summary
  EXPECT_EQ(b.out.substr(0, b.out.find('\n') + 1),
            "kelvora: warning: " + mid +
                ": 2048 notes still sound when loop 0 jumps back at tick 2: they would hang or be "
                "cut: note 0 on channel 0 (from tick 0), note 1 on channel 0 (from tick 0), note "
                "2 on channel 0 (from tick 0), and 2045 more\n");
  EXPECT_NE(b.out.find("kelvora: warning: " + mid + ": ... and " + std::to_string(kLoops - 16) +
                       " more\n"),
            std::string::npos)
      << b.out.substr(0, 2000);

  CommandResult i = run("info " + quoted(path("held.kv")));
  ASSERT_EQ(i.status, 0);
  size_t warnings = 0;
  // Stepping one past each match makes find move on to the next one.
  for (size_t at = 0; (at = i.out.find("    warning: ", at)) != std::string::npos; ++at) ++warnings;
  // Info works from the finished file and keeps to the same cap: sixteen warnings and the line
  // that counts the rest.
  EXPECT_EQ(warnings, 17u);

  // The builder's own notes are capped per input file too.
  std::vector<host::SmfEvent> empty{ch(0, 0x90, {60, 100}), ch(200, 0x80, {60, 0})};
  for (uint32_t i = 0; i < 100; ++i) {
    // Start and end on the same tick make a loop of no length, which the builder drops with a
    // note, 100 times here.
    empty.push_back(text(1 + i, host::kMetaMarker, "loopStart"));
    empty.push_back(text(1 + i, host::kMetaMarker, "loopEnd"));
  }
  const std::string none = write("none.mid", host::writeSmf(smfOf({empty})));
  CommandResult e = run("build -o " + quoted(path("none.kv")) + " " + test::quoted(none));
  ASSERT_EQ(e.status, 0) << e.out.substr(0, 2000);
  // This cap is higher than the one for loop warnings: 32 notes in full, then one line for the
  // other 68, then the summary.
  EXPECT_EQ(std::count(e.out.begin(), e.out.end(), '\n'), 34)  // 33 warnings, the summary
      << e.out.substr(0, 2000);
  EXPECT_EQ(e.out.rfind("kelvora: warning: " + none + ": loop at tick ", 0), 0u) << e.out;
  EXPECT_NE(e.out.find("kelvora: warning: " + none + ": ... and 68 more\n"), std::string::npos)
      << e.out.substr(0, 2000);
}

}  // namespace
}  // namespace kelvora::test
