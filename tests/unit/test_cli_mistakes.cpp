// The mistakes a user makes with the kelvora command, each with the exact
// line it answers and its exit status: 2 for usage, 1 for a file or its
// data, 0 where a warning is enough. Run through the built binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "support/format_writers.h"
#include "support/scratch.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

namespace fs = std::filesystem;

// The binary's directory is a macro fixed when the tests are built, so the tests run the tool of
// their own build tree and not one found through PATH.
const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";

// One run of the tool and what it must answer. The rows are filled in by position, so the order of
// the fields is part of every table below, and a new field belongs at the end with a default.
struct Mistake {
  const char *what;
  // Pasted into a shell command as it stands, without quoting. A row can therefore use shell
  // syntax such as "$(printf ...)" to make odd bytes, and must do its own quoting where an
  // argument needs it.
  std::string args;    // run in the fixture directory
  // When empty, the tool reads /dev/null, so a run that turns to standard input meets its end at
  // once instead of waiting on a terminal. The underscore is needed because stdin is a macro of
  // the C library.
  std::string stdin_;  // a fixture file for standard input, or empty
  int status;
  std::string err;            // standard error, exactly
  // Null leaves standard output unchecked, while "" demands that it be empty. The pointer is
  // borrowed: a row in a table that takes c_str() needs a string that outlives the loop over the
  // table, hence the named strings below.
  const char *out = nullptr;  // standard output, exactly, when given
};

// googletest makes a new object and calls SetUp for each TEST_F, so every test starts with the
// full set of fixtures written again, whatever an earlier one did to them. Within one test, all
// runs share the directory and see each other's outputs.
class CliMistakes : public ScratchTest {
 protected:
  CliMistakes() : ScratchTest("kelvora_mistakes_") {}
  // A failed ASSERT here keeps the test body from running. Without it, a missing binary would show
  // up as a shell error in every single row.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
    // Serves twice: as an input that is a directory, and as an existing directory to write into.
    fs::create_directories(dir_ / "adir");
    writeFixtures();
  }

  // Writes an input for each kind of answer. The names matter as much as the contents, since the
  // expected lines quote them, and offsets or lengths in those lines follow from the bytes written
  // here.
  void writeFixtures() {
    // One note from tick 0 to tick 96. At the division of 96 that info reports, this is one
    // quarter note, and at 120 bpm it lasts 500000 us: the 0.500 s found in the expected
    // summaries.
    write("theme.mid", host::writeSmf(smfOf({{ch(0, 0x90, {60, 100}), ch(96, 0x80, {60, 0})}})));
    // With division 1 a tick is a whole quarter note, 500000 us, well beyond the 131071 us that
    // the expected warning gives as the longest tick.
    write("div1.mid", host::writeSmf(smfOf({{ch(0, 0x90, {60, 100}), ch(10, 0x80, {60, 0})}}, 1)));
    // The three data bytes of the tempo event are the microseconds in a quarter note, here 0, so
    // time does not advance after it.
    write("tempo0.mid", host::writeSmf(smfOf({{meta(0, host::kMetaTempo, {0, 0, 0}),
                                               ch(0, 0x90, {60, 100}), ch(10, 0x80, {60, 0})}})));
    // The length is passed because the text holds zero bytes: built from the bare literal, the
    // string would end at the first of them, after five bytes. The same goes for data.gz and
    // junk.bin below.
    write("x.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
    write("level.mus", musEveryEvent());
    write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
    write("data.gz", std::string("\x1f\x8b\x08\0\0\0\0\0", 8));
    write("junk.bin", std::string("\x00\x01\x02\x03\xfe\xff\x00\x00", 8));
    write("empty.kv", "");
    // Created empty first because resize_file changes the size of an existing file and does not
    // make one.
    write("huge.kv", "");
    // The 64-bit operand is needed: 5 << 30 is 5368709120, too large for a 32-bit integer.
    fs::resize_file(dir_ / "huge.kv", uint64_t{5} << 30);  // sparse: nothing is written

    // The block shared by good.kv and badname.kv, and the starting point for div0.kv. It plays one
    // note in 0.500 s, the figures the roll to standard output reports.
    host::BlockSpec note;
    note.events = {0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x00, 0xFF, 0x2F, 0x00};
    write("good.kv", host::writeSequenceData({note}, {}, {.songChunk = false}).bytes);
    // A copy of the note block with division and events replaced. Ticks can still be counted, 96
    // of them, but have no duration, so info must say "no length" and not divide by zero.
    host::BlockSpec div0 = note;
    div0.division = 0;
    div0.events = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x60, 0xFF, 0x2F, 0x00};
    write("div0.kv", host::writeSequenceData({div0}, {}, {.songChunk = false}).bytes);
    // A Song chunk whose name is no text at all: the loader goes on without
    // it, and its trace line holds bytes that are not UTF-8.
    host::DataImage named = host::writeSequenceData({note}, {{{0xA0, 0x7F, 0x7F}}});
    // Overwrites four bytes inside the Song chunk's header with 0xFC, 0xFD, 0xFE and 0xFF, in that
    // order. The trace shows them last to first, as \xff\xfe\xfd\xfc, so the expected text in the
    // JSON test reads backwards compared with this loop.
    for (int i = 4; i < 8; ++i) named.bytes[named.songOffset + i] = static_cast<uint8_t>(0xF8 + i);
    write("badname.kv", named.bytes);

    // 4294967396 is 2^32 + 100. A parser that cut the number to 32 bits would see 100, a valid
    // volume, and accept the line. In the next script 2^32 itself would likewise turn into block
    // 0.
    write("volume.song", "song 0\n  volume 4294967396\n  end\n");
    write("play.song", "song 0\n  play 4294967296\n  end\n");
    std::string deep = "song 0\n";
    for (int i = 0; i < 9; ++i) deep += "l" + std::to_string(i) + ": play 0\n";
    // The test runs before the decrement takes effect in the body, so i goes from 8 down to 0 and
    // every label is used once.
    for (int i = 9; i-- > 0;) deep += "  repeat 1 to l" + std::to_string(i) + "\n";
    write("deep.song", deep + "  end\n");
    // A token of 1048576 letters with an escape byte at its end. The expected error quotes just a
    // short run of the leading letters followed by "...", so neither the bulk nor the escape byte
    // reaches the terminal.
    write("token.song", "song 0\n  play " + std::string(1 << 20, 'x') + "\x1b\n  end\n");
  }

  // Runs the tool in the fixture directory; standard output and error apart.
  void check(const Mistake &m) const {
    // All rows fail on the same few lines below, so the trace is what tells which row and which
    // command line a failure belongs to.
    SCOPED_TRACE(std::string(m.what) + ": kelvora " + m.args);
    // Changing into the fixture directory lets rows and messages use bare file names. The
    // redirections belong to the tool and not to cd, and the shell truncates out.txt and err.txt
    // on each run, so both hold the latest run's output when a test reads them after check
    // returns.
    std::string cmd = "cd " + quoted(dir_.string()) + " && " + quoted(kTool) + " " + m.args +
                      (m.stdin_.empty() ? " </dev/null" : " <" + m.stdin_) + " >out.txt 2>err.txt";
    // system gives a wait status and not the exit code, so WIFEXITED has to hold before
    // WEXITSTATUS means anything. The ASSERT leaves check alone and not the calling test, so later
    // rows still run after a failure.
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), m.status);
    EXPECT_EQ(slurp("err.txt"), m.err);
    // Rows that leave out unset can still have their output looked at afterwards, by reading
    // out.txt before the next call of check overwrites it.
    if (m.out != nullptr) {
      EXPECT_EQ(slurp("out.txt"), m.out);
    }
  }
  // Reads in binary mode, so pictures and MIDI files come back byte for byte. A file that cannot
  // be opened gives an empty string and no error; a test that compares two files must also show
  // that they exist or are not empty.
  std::string slurp(const std::string &name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Has to stand above kDiv0Verbose: strings at namespace scope in one source file are constructed
// from top to bottom, and the second is built from the first. Both live to the end of the run, so
// the rows may hold their c_str().
const std::string kDiv0Info =
    "blocks: 1\n"
    "  block 0: division 0, 2 events, 96 ticks, no length: division 0\n"
    "    compression table: none\n"
    "    warning: division 0: the player's clock stands still, nothing after tick 0 plays\n"
    "songs: none\n";
// With -v the report stays the same and the trace follows it, on standard output as well; the rows
// that use these two strings expect nothing on standard error.
const std::string kDiv0Verbose =
    kDiv0Info + "loading trace:\n  [HUVO] [Vers]\n  [HUVO] [Sequ]\n  [HUVO] [Midi]\n";

// The seven names in the order the tool prints them. A new command changes this list and also the
// line count at the end of the help test.
const std::string kCommands = "info, build, disasm, render, play, roll, help";
// Stands without the "kelvora: " prefix, which the row adds. The suggested output is the input's
// name with its ending replaced, as in level.mus and level.kv further down.
const std::string kBuildHint =
    "theme.mid: a Standard MIDI File, not sequence data (build it first: kelvora build -o "
    "theme.kv theme.mid)\n";

// Usage rows come first, then files, song scripts and warnings. Some rows carry more than their
// label says: /dev/zero has no end, so that row finishes only if the tool stops reading at its
// limit; x.SVG and x.MID show that upper-case endings are recognised and quoted as typed; 1e999 is
// too large for a double and must be refused as out of range.
TEST_F(CliMistakes, EachMistakeHasItsLineAndStatus) {
  // Error rows mostly leave standard output unset and so unchecked. Among the warnings, -q must
  // empty standard error while the status stays 0, and -v splits its text: the description of the
  // input goes to standard error, the line on what was written to standard output.
  const Mistake mistakes[] = {
      // The command line.
      {"no command", "", "", 2, "kelvora: give a command: " + kCommands + " (kelvora --help)\n"},
      {"options but no command", "-q", "", 2,
       "kelvora: give a command: " + kCommands + " (kelvora --help)\n"},
      {"unknown command", "inf good.kv", "", 2,
       "kelvora: unknown command 'inf' (did you mean info?); the commands are " + kCommands + "\n"},
      {"a command nothing like any", "frobnicate", "", 2,
       "kelvora: unknown command 'frobnicate'; the commands are " + kCommands + "\n"},
      {"a mistyped option of kelvora's own", "--verbos", "", 2,
       "kelvora: unknown option '--verbos'; did you mean --verbose?\n"},
      {"a mistyped option", "render good.kv --blok 0 -o o.mid", "", 2,
       "kelvora: render: unknown option '--blok'; did you mean --block?\n"},
      {"an option given twice", "render good.kv --block 0 --block 1 -o o.mid", "", 2,
       "kelvora: --block: given more than once\n"},
      {"an option without its value", "render good.kv -o o.mid --block", "", 2,
       "kelvora: --block: needs a value\n"},
      {"no output", "render good.kv --block 0", "", 2, "kelvora: render: give --output\n"},
      {"one argument too many", "info good.kv more", "", 2,
       "kelvora: info: unexpected argument 'more'\n"},
      {"an audio option without --wav", "play good.kv --block 0 --gain 2", "", 2,
       "kelvora: --gain: only with --wav\n"},
      {"a sample rate out of range", "play good.kv --block 0 --wav o.wav --rate 5", "", 2,
       "kelvora: --rate: expected a sample rate 8000-96000, got 5\n"},
      {"a gain out of range", "play good.kv --block 0 --wav o.wav --gain 11", "", 2,
       "kelvora: --gain: expected a gain 0-10, got 11\n"},
      {"a width that is no number", "roll good.kv --block 0 --width wide -o o.svg", "", 2,
       "kelvora: --width: expected a number, got wide\n"},
      {"a value not among the choices", "build --nrpn fold -o o.kv theme.mid", "", 2,
       "kelvora: --nrpn: expected keep or drop, got fold\n"},
      {"quiet and verbose", "info -q good.kv -v", "", 2,
       "kelvora: -q: prints errors only, -v more than usual: give one of them\n"},
      {"quiet and verbose on both sides", "-v info good.kv -q", "", 2,
       "kelvora: -q: prints errors only, -v more than usual: give one of them\n"},
      // play has a -v of its own.
      {"quiet and verbose to play", "play -q good.kv --block 0 -v", "", 2,
       "kelvora: -q: prints errors only, -v more than usual: give one of them\n"},
      {"quiet and verbose to play on both sides", "-q play good.kv --block 0 -v", "", 2,
       "kelvora: -q: prints errors only, -v more than usual: give one of them\n"},
      {"a MIDI render named as audio", "render good.kv --block 0 -o x.flac", "", 2,
       "kelvora: x.flac: the name says audio, and render writes a Standard MIDI File (audio is "
       "made by kelvora play FILE --wav x.flac)\n"},
      {"a MIDI render named as a picture", "render good.kv --block 0 -o x.SVG", "", 2,
       "kelvora: x.SVG: the name says a picture, and render writes a Standard MIDI File (a "
       "picture is made by kelvora roll FILE -o x.SVG)\n"},
      {"audio named as a MIDI file", "play good.kv --block 0 --wav x.MID", "", 2,
       "kelvora: x.MID: the name says a Standard MIDI File, and --wav writes audio (a Standard "
       "MIDI File is made by kelvora render FILE -o x.MID)\n"},
      {"a roll to standard output of no format", "roll good.kv --block 0 -o -", "", 2,
       "kelvora: -o: standard output takes --format svg, png or html\n"},
      {"listing ports and naming one", "play -l -p foo", "", 2,
       "kelvora: --list-ports: lists the ports and plays nothing, --port names one to play to: "
       "give one of them\n"},
      {"help for an unknown command", "help nope", "", 2,
       "kelvora: help: unknown command 'nope'; the commands are " + kCommands + "\n"},
      {"an option value out of range", "render good.kv --block -1 -o o.mid", "", 2,
       "kelvora: --block: expected a block number 0-255, got -1\n"},
      {"a song number that is no number", "disasm good.kv --song two", "", 2,
       "kelvora: --song: expected a song number 0-255, got two\n"},
      {"no interval", "render good.kv --block 0 --interval 0 -o o.mid", "", 2,
       "kelvora: --interval: expected an interval in microseconds 1-1000000, got 0\n"},
      {"seconds that are no number", "render good.kv --block 0 --max-seconds 1e999 -o o.mid", "", 2,
       "kelvora: --max-seconds: expected seconds 0-1000000, got 1e999\n"},
      {"a loop count out of range", "build --loop-count 128 -o o.kv theme.mid", "", 2,
       "kelvora: --loop-count: expected a repeat count 0-127, got 128\n"},
      {"an unknown option with a control byte", "info \"--nope$(printf '\\033')\" good.kv", "", 2,
       "kelvora: info: unknown option '--nope\\x1b'\n"},
      {"no target", "render good.kv -o o.mid", "", 2, "kelvora: give --song N or --block N\n"},
      {"a song and a block", "render good.kv --song 0 --block 0 -o o.mid", "", 2,
       "kelvora: --song: plays a song, --block a block: give one of them\n"},
      {"disasm of nothing", "disasm good.kv", "", 2, "kelvora: give --block N or --song N\n"},
      {"a port and a WAV file", "play good.kv --block 0 --port 1 --wav o.wav", "", 2,
       "kelvora: --port: plays to a MIDI port, --wav renders to a file: give one of them\n"},
      {"a fade with no cut", "render good.kv --block 0 --fade-out 2 --max-seconds 0 -o o.mid", "",
       2, "kelvora: --fade-out: fades before the cut, and --max-seconds 0 asks for none\n"},
      {"standard input twice", "build -o o.kv - -", "theme.mid", 2,
       "kelvora: -: standard input can be read once: give '-' for one input only\n"},

      // Files.
      {"a directory", "info adir", "", 1, "kelvora: adir: is a directory\n"},
      {"a missing file", "disasm nothere.kv --block 0", "", 1,
       "kelvora: nothere.kv: no such file or directory\n"},
      {"a missing soundfont", "play good.kv --block 0 --wav o.wav --soundfont missing.sf2", "", 1,
       "kelvora: missing.sf2: no such file or directory (install fluid-soundfont-gm, or pass "
       "--soundfont)\n"},
      {"an endless input", "info /dev/zero", "", 1,
       "kelvora: /dev/zero: larger than 16 MiB, the limit for an input\n"},
      {"a 5 GB file", "build -o o.kv huge.kv", "", 1,
       "kelvora: huge.kv: larger than 16 MiB, the limit for an input\n"},
      {"a MIDI file for disasm", "disasm theme.mid --block 0", "", 1, "kelvora: " + kBuildHint},
      {"a WAV file", "info x.wav", "", 1, "kelvora: x.wav: a WAV file, not sequence data\n"},
      {"a WAV file to render", "render x.wav --block 0 -o o.mid", "", 1,
       "kelvora: x.wav: a WAV file, not sequence data\n"},
      {"a WAV file on standard input", "info -", "x.wav", 1,
       "kelvora: standard input: a WAV file, not sequence data\n"},
      {"text", "info passwd", "", 1, "kelvora: passwd: text, not sequence data\n"},
      {"text on standard input", "disasm - --block 0", "passwd", 1,
       "kelvora: standard input: text, not sequence data\n"},
      {"gzip", "info data.gz", "", 1,
       "kelvora: data.gz: gzip-compressed data, not sequence data\n"},
      {"an empty file", "info empty.kv", "", 1,
       "kelvora: empty.kv: an empty file, not sequence data\n"},
      {"binary of no known kind", "info junk.bin", "", 1,
       "kelvora: junk.bin: not sequence data (it does not begin with a chunk header)\n"},
      {"a MUS file for disasm", "disasm level.mus --block 0", "", 1,
       "kelvora: level.mus: a MUS file, not sequence data (build it first: kelvora build -o "
       "level.kv level.mus)\n"},
      {"text to render", "render passwd --block 0 -o o.mid", "", 1,
       "kelvora: passwd: text, not sequence data\n"},
      {"text to render from standard input", "render - --block 0 -o o.mid", "passwd", 1,
       "kelvora: standard input: text, not sequence data\n"},
      {"gzip on standard input", "roll - --block 0 -o o.svg", "data.gz", 1,
       "kelvora: standard input: gzip-compressed data, not sequence data\n"},
      {"an output that cannot be written", "build -o nodir/o.kv theme.mid", "", 1,
       "kelvora: nodir/o.kv: no such directory: nodir\n"},

      // Song scripts.
      {"a volume of ten digits", "build -o o.kv --song volume.song theme.mid", "", 1,
       "kelvora: volume.song:2:10: expected a volume 0-128 or +N/-N, found '4294967396'\n"},
      {"a block of ten digits", "build -o o.kv --song play.song theme.mid", "", 1,
       "kelvora: play.song:2:8: expected a block number 0-255, found '4294967296'\n"},
      {"repeats nested nine deep", "build -o o.kv --song deep.song theme.mid", "", 1,
       "kelvora: deep.song:11:3: repeat nested 9 deep: the player keeps 8 counted repeats in "
       "progress, and stops the song here\n"},
      {"a 1 MB token", "build -o o.kv --song token.song theme.mid", "", 1,
       "kelvora: token.song:2:8: expected a block number 0-255, found "
       "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'...\n"},

      // Timing the player cannot keep: a warning, and the work is done.
      {"division 1", "build -o o.kv div1.mid", "", 0,
       "kelvora: warning: div1.mid: tempo 500000 us a quarter at division 1 from tick 0: a tick "
       "of 500000 us is longer than the player can count (131071 us), so it plays at the wrong "
       "speed\n"},
      {"tempo 0", "build -o o.kv tempo0.mid", "", 0,
       "kelvora: warning: tempo0.mid: tempo 0 at tick 0: the player's clock stands still there, "
       "nothing later plays\n"},
      {"warnings kept back by -q", "build -q -o o.kv tempo0.mid", "", 0, ""},
      {"-q before the command", "-q build -o o.kv tempo0.mid", "", 0, ""},
      {"-v says what was written", "build -v -o o.kv theme.mid", "", 0,
       "kelvora: theme.mid: Standard MIDI File, format 0; block 0 loops by none\n",
       "theme.mid -> o.kv: 1 MIDI block, 76 bytes\n"},
      {"a fade with the default cut", "render good.kv --block 0 --fade-out 2 -o o.mid", "", 0,
       "kelvora render: warning: --fade-out fades only a render cut by --max-seconds, and none "
       "was given (it would fade at the default cut, 3600 s)\n"},
      {"the same, quiet", "render good.kv --block 0 --fade-out 2 -q -o o.mid", "", 0, "", ""},
      {"division 0 in info", "info div0.kv", "", 0, "", kDiv0Info.c_str()},
      {"the loading trace with -v, last", "info -v div0.kv", "", 0, "", kDiv0Verbose.c_str()},
  };
  // Failures inside check do not end this loop, so one run reports every row that is off.
  for (const Mistake &m : mistakes) check(m);
}

// Every input build reads, from a file or standard input, to info, render,
// roll and play: described or played, named "standard input" for "-".
TEST_F(CliMistakes, StandardInputAndBuildsInputsForEveryCommand) {
  // The same text is expected with and without -v, so for a MIDI file the option must add nothing.
  // Both strings must outlive the table, which holds pointers into them.
  const std::string themeInfo =
      "theme.mid: Standard MIDI File, format 0, input for kelvora build\n"
      "  block 0: 1 track, division 96, loops by none, 0.500 s, tempo 120 bpm\n"
      "build it: kelvora build -o theme.kv theme.mid\n";
  // Standard input has no name to derive an output from, so the build line shows OUT.kv and
  // FILE.mid as placeholders where the file's report gives theme.kv and theme.mid.
  const std::string stdinInfo =
      "standard input: Standard MIDI File, format 0, input for kelvora build\n"
      "  block 0: 1 track, division 96, loops by none, 0.500 s, tempo 120 bpm\n"
      "build it: kelvora build -o OUT.kv FILE.mid\n";
  // Standard error must be empty in every row. The 4 messages are the note on, the note off, and
  // the two releases, sustain off and all notes off, sent for the one channel at the block's end.
  // Both render rows write o.mid, so the comparison after the loop sees the one in which block 0
  // was implied.
  const Mistake uses[] = {
      {"info of a MIDI file", "info theme.mid", "", 0, "", themeInfo.c_str()},
      {"the same with -v", "info -v theme.mid", "", 0, "", themeInfo.c_str()},
      {"the same from standard input", "info -", "theme.mid", 0, "", stdinInfo.c_str()},
      {"info of a MUS file", "info level.mus", "", 0, "",
       "level.mus: MUS, input for kelvora build\n"
       "  block 0: 1 track, division 70, loops by none, 146.407 s, tempo 120 bpm\n"
       "build it: kelvora build -o level.kv level.mus\n"},
      {"render from standard input", "render - --block 0 -o o.mid", "theme.mid", 0, "",
       "standard input -> o.mid: 0.500 s, 4 messages (port 0: 4)\n"},
      {"render from standard input, block 0 implied", "render - -o o.mid", "theme.mid", 0, "",
       "standard input -> o.mid: 0.500 s, 4 messages (port 0: 4)\n"},
      {"roll from standard input", "roll - --block 0 -o o.svg", "theme.mid", 0, "",
       "standard input -> o.svg: 0.500 s, 1 notes, 0 loop and repeat marks, 1 blocks\n"},
      {"play to a WAV file from standard input", "play - --block 0 --wav o.wav", "theme.mid", 0, "",
       "o.wav: 0.500 s of music + 2.0 s tail, 44100 Hz stereo, 4 messages\n"},
  };
  for (const Mistake &m : uses) check(m);
  // What standard input gives is what the file gives.
  check({"render the file itself", "render theme.mid --block 0 -q -o f.mid", "", 0, "", ""});
  // o.mid was last written from standard input and f.mid from the file, so equal bytes mean that
  // the way in leaves no mark on the output.
  EXPECT_EQ(slurp("o.mid"), slurp("f.mid"));
  // Needed beside the comparison above, since slurp gives "" for a missing file and two missing
  // files would compare equal.
  EXPECT_FALSE(slurp("o.mid").empty());
  check({"standard input into a directory", "render - --block 0 -o into/", "theme.mid", 0, "",
         "standard input -> into/stdin.mid: 0.500 s, 4 messages (port 0: 4)\n"});
  // The directory did not exist before: the trailing slash alone marks it as one. With no input
  // name to use, the file is called stdin.mid.
  EXPECT_EQ(slurp("into/stdin.mid"), slurp("f.mid"));
}

// One input into a directory lands where several would; a picture on
// standard output is the picture alone, the summary on standard error.
TEST_F(CliMistakes, OutputsIntoADirectoryAndToStandardOutput) {
  // Here the slash says that new/ is a directory to be made, while adir below has no slash and is
  // taken as a directory because it exists. In both the output is named after the input, good.kv
  // giving good.mid.
  check({"one input into a new directory", "render -q good.kv --block 0 -o new/", "", 0, ""});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new" / "good.mid"));
  check({"one input into an existing one", "render -q good.kv --block 0 -o adir", "", 0, ""});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "adir" / "good.mid"));
  // The destination must not influence the bytes. The checks above that both files exist keep this
  // from passing on two empty strings.
  EXPECT_EQ(slurp("new/good.mid"), slurp("adir/good.mid"));

  // The summary line is expected on standard error, and standard output is left out of check
  // because it holds the picture, read from out.txt afterwards.
  for (const char *format : {"svg", "html", "png"}) {
    SCOPED_TRACE(format);
    check({"a roll to standard output",
           std::string("roll good.kv --block 0 -o - --format ") + format, "", 0,
           "good.kv -> -: 0.500 s, 1 notes, 0 loop and repeat marks, 1 blocks\n"});
    std::string out = slurp("out.txt");
    // SVG and HTML both begin with "<", PNG with its signature. Matching from the first byte shows
    // that no summary or other text comes before the picture.
    std::string start = std::string(format) == "png" ? "\x89PNG" : "<";
    EXPECT_EQ(out.substr(0, start.size()), start);
  }
}

// A name holding an escape sequence and a byte that is no UTF-8 reaches
// the terminal escaped, in warnings, errors and summaries alike.
TEST_F(CliMistakes, NamesReachTheTerminalEscaped) {
  // raw holds the real bytes, an escape sequence and 0xff, for naming files on disk; shown holds
  // the same name as printed, with each of those two bytes spelled as a backslash, x and two hex
  // digits. The printable "[31m" stays as it is.
  const std::string raw = "t\x1b[31m\xff", shown = "t\\x1b[31m\\xff";
  // The copies are made through the library and not the shell, so the bytes go into the name
  // unchanged. Linux file names are plain bytes and need not be valid UTF-8.
  fs::copy_file(dir_ / "tempo0.mid", dir_ / (raw + ".mid"));
  fs::copy_file(dir_ / "good.kv", dir_ / (raw + ".kv"));
  // The same name as the shell must build it. Octal is the form POSIX printf understands: \033 is
  // 0x1b and \377 is 0xff. The double quotes keep the result one word, and an ending such as
  // ".mid" joins directly onto it.
  const std::string name = "\"$(printf 't\\033[31m\\377')\"";
  // The order matters. The last row renders onto the very .mid file that the first row builds
  // from, so it has to come after it, and it must stay last because its out.txt is read when the
  // loop is done.
  const Mistake cases[] = {
      {"a build warning", "build -o o.kv " + name + ".mid", "", 0,
       "kelvora: warning: " + shown +
           ".mid: tempo 0 at tick 0: the player's clock stands still there, nothing later "
           "plays\n"},
      {"no such file", "info " + name + ".none", "", 1,
       "kelvora: " + shown + ".none: no such file or directory\n"},
      {"a render error", "render " + name + ".kv --block 9 -o o.mid", "", 1,
       "kelvora: " + shown + ".kv: there is no playable block 9\n"},
      {"an output that cannot be made", "build -o " + name + "/o.kv good.kv", "", 1,
       "kelvora: " + shown + "/o.kv: no such directory: " + shown + "\n"},
      {"a render summary", "render " + name + ".kv --block 0 -o " + name + ".mid", "", 0, "",
       nullptr},
  };
  for (const Mistake &m : cases) check(m);
  // Just the start of the summary is compared, up to the colon, since the two names are what this
  // test is about and not the times and counts after them.
  const std::string summary = shown + ".kv -> " + shown + ".mid: ";
  EXPECT_EQ(slurp("out.txt").substr(0, summary.size()), summary);
}

// A fixture whose calls are known: the first sets up four channels
// (program, volume, pan and a note on each: 16 messages, 44 bytes), a
// later one sends a 60-byte exclusive message alone, and the last ends the
// notes (4 note offs, and the block's end releases each channel with
// sustain off and all notes off: 12 messages, 32 bytes).
TEST_F(CliMistakes, RenderStatsFindTheBusiestCall) {
  // Events are added in time order, at ticks 0, 48 and 96, so that each group falls into a call of
  // its own.
  std::vector<host::SmfEvent> events;
  // The low four bits of a status byte select the channel, so c is merged into each one. A channel
  // gets 2 bytes of program change and three messages of 3 bytes, 11 in all, and four channels
  // make the 44.
  for (uint8_t c = 0; c < 4; ++c) {
    events.push_back(ch(0, static_cast<uint8_t>(0xC0 | c), {c}));
    events.push_back(ch(0, static_cast<uint8_t>(0xB0 | c), {7, 100}));
    events.push_back(ch(0, static_cast<uint8_t>(0xB0 | c), {10, 64}));
    events.push_back(ch(0, static_cast<uint8_t>(0x90 | c), {60, 100}));
  }
  // 58 data bytes and the closing 0xF7 are 59; with the 0xF0 that starts the message it is 60
  // bytes long. Data bytes within an exclusive message must stay below 0x80, as 0x11 does.
  std::vector<uint8_t> body(58, 0x11);
  body.push_back(0xF7);
  // Tick 48 lies halfway between the two groups of notes, so the message shares its call with
  // nothing else.
  events.push_back(sysex(48, 0xF0, body));
  for (uint8_t c = 0; c < 4; ++c) events.push_back(ch(96, static_cast<uint8_t>(0x80 | c), {60, 0}));
  write("busy.mid", host::writeSmf(smfOf({events})));
  // 39 for the call, and per channel 37 + 49 + 45 + 34: 699 of the
  // 33,000 instructions of a 1 ms interval at 33 MHz.
  auto report = [](const char *at, const char *share, const char *interval) {
    // The two maxima in the first line come from different calls: 60 bytes from the exclusive
    // message, 16 messages from the first call. Busiest means most messages, so the second line
    // names the first call although it sends fewer bytes.
    return std::string("  stats: port 0: at most 60 bytes and 16 messages in one call\n") +
           "  stats: busiest call at " + at + ": 16 messages (port 0: 16)\n" +
           "  stats: its device cost, estimated: 699 MIPS I instructions, " + share + " of a " +
           interval +
           " us interval at 33 MHz (per-event figures of docs/target.md; events that write "
           "nothing not counted)\n";
  };
  // The first call is reported at the end of one interval, 0.001 s here. 699 of 33000 instructions
  // is 2.12 percent, printed as 2.1. The statistics must appear even though -q silences the usual
  // summary.
  std::string at1ms = report("0.001 s", "2.1 %", "1000");
  check({"--stats", "render -q --stats busy.mid -o o.mid", "", 0, "", at1ms.c_str()});
  // Four times the interval gives 132000 instructions, of which 699 is 0.53 percent, printed as
  // 0.5. The cost itself does not change, because the first call still carries the same 16
  // messages.
  std::string at4ms = report("0.004 s", "0.5 %", "4000");
  check({"--stats at 4 ms", "render -q --stats --interval 4000 busy.mid -o o.mid", "", 0, "",
         at4ms.c_str()});
}

// A song's length is what the player plays: its repeats counted, an
// endless one followed --loops times. theme.mid lasts 0.5 s.
TEST_F(CliMistakes, InfoGivesEachSongsLengthAsPlayed) {
  // Three cases on a block of 0.5 s: played once; repeated without end; repeated twice, which
  // makes three plays and 1.5 s. Only the second depends on --loops, lasting one play plus the
  // followed repeats: 0.5, 1.0 or 1.5 s for 0, 1 or 2.
  write("songs.song",
        "song 0\n  play 0\n  end\n"
        "song 1\ntop: play 0\n  repeat forever to top\n  end\n"
        "song 2\nl: play 0\n  repeat 2 to l\n  end\n");
  check({"songs", "build -q -o songs.kv --song songs.song theme.mid", "", 0, "", ""});
  // Each line is searched for on its own in the output, so a case may list just the songs of
  // interest. The lines include the offset and command count of each song, so a change in how
  // songs are encoded shows up here too.
  struct Case {
    const char *args;
    std::vector<std::string> lines;
  } cases[] = {
      {"info songs.kv",
       {"  song 0: at 0x40, 2 commands, 0.500 s as played (endless repeats followed 2 times)\n",
        "  song 1: at 0x46, 3 commands, 1.500 s as played (endless repeats followed 2 times)\n",
        "  song 2: at 0x52, 3 commands, 1.500 s as played (endless repeats followed 2 times)\n"}},
      {"info --loops 1 songs.kv",
       {"  song 1: at 0x46, 3 commands, 1.000 s as played (endless repeats followed once)\n",
        "  song 2: at 0x52, 3 commands, 1.500 s as played (endless repeats followed once)\n"}},
      {"info --loops 0 songs.kv",
       {"  song 1: at 0x46, 3 commands, 0.500 s as played (endless repeats followed 0 times)\n"}},
  };
  // check covers the status and an empty standard error and leaves the output in out.txt, which
  // must be read before the next case runs.
  for (const Case &c : cases) {
    check({"a song's length", c.args, "", 0, ""});
    std::string out = slurp("out.txt");
    for (const std::string &line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  check({"the same in JSON", "info --json --loops 1 songs.kv", "", 0, ""});
  // The text spans line breaks and indentation, so the three keys must stay next to each other in
  // this order. With one loop followed, 1.0 s can belong to song 1 alone: song 0 lasts 0.5 s and
  // song 2 lasts 1.5 s.
  EXPECT_NE(slurp("out.txt").find("\"loops\": 1,\n      \"seconds\": 1.0,\n      \"cut\": false"),
            std::string::npos)
      << slurp("out.txt");
}

// The damaged Song chunk in badname.kv is no error: info must finish with status 0 and print
// nothing on standard error, in both forms of output.
TEST_F(CliMistakes, InfoJsonEscapesBytesThatAreNotText) {
  check({"a chunk name that is not UTF-8", "info --json badname.kv", "", 0, ""});
  std::string out = slurp("out.txt");
  // In this raw string both backslashes are really in the output: JSON writes one backslash as
  // two. Decoded, the value is the same \xff\xfe\xfd\xfc that the text form prints with single
  // backslashes. The outer quotes belong to the match, so it is the complete JSON string.
  EXPECT_NE(out.find(R"("[HUVO] [\\xff\\xfe\\xfd\\xfc]")"), std::string::npos) << out;
  check({"the same as text", "info -v badname.kv", "", 0, ""});
  std::string text = slurp("out.txt");
  // Matching the whole trace also fixes the order: the Midi chunk is listed after the unreadable
  // one, which shows that the loader went on past it.
  EXPECT_NE(text.find("loading trace:\n  [HUVO] [Vers]\n  [HUVO] [Sequ]\n  "
                      "[HUVO] [\\xff\\xfe\\xfd\\xfc]\n  [HUVO] [Midi]\n"),
            std::string::npos)
      << text;
}

TEST_F(CliMistakes, VersionHelpAndTheExitCodesTable) {
  // KELVORA_VERSION is joined to the text around it by the compiler, so the macro has to expand to
  // a string literal and not to a number or a variable.
  check({"version", "--version", "", 0, "", "kelvora " KELVORA_VERSION "\n"});
  check({"version, short", "-V", "", 0, "", "kelvora " KELVORA_VERSION "\n"});
  check({"help of help", "help help", "", 0, ""});
  EXPECT_NE(slurp("out.txt").find("Usage: kelvora help [OPTIONS] [COMMAND]"), std::string::npos);
  check({"help of a command", "help info", "", 0, ""});
  std::string help = slurp("out.txt");
  // 29 is the length of the expected text and must change along with it. If "Usage:" were missing,
  // find would return npos and substr would throw, which googletest reports as a failure of this
  // test.
  EXPECT_EQ(help.substr(help.find("Usage:"), 29), "Usage: kelvora info [OPTIONS]") << help;
  EXPECT_NE(help.find("-q,--quiet"), std::string::npos) << help;
  check({"the same as --help", "info --help", "", 0, ""});
  // help was read before this run, so it still holds the output of "help info" although out.txt
  // now has that of "info --help".
  EXPECT_EQ(slurp("out.txt"), help);
  // The exit table once, in kelvora's own help, not in each command's.
  EXPECT_EQ(help.find("  0    success"), std::string::npos) << help;
  check({"the exit codes", "--help", "", 0, ""});
  std::string top = slurp("out.txt");
  EXPECT_NE(top.find("Exit status:\n  0    success\n  1    a file or its data"), std::string::npos);
  // One line a command.
  size_t from = top.find("Subcommands:\n") + 13, to = top.find("\n\n", from);
  // from skips the 13 characters of the heading with its newline, and to is the blank line that
  // ends the list. The newline after the last command lies outside the range.
  std::string list = top.substr(from, to - from);
  // Six newlines separate seven lines, one for each name in kCommands. A description long enough
  // to wrap onto a second line would raise the count and fail here.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
}

}  // namespace
}  // namespace kelvora::test
