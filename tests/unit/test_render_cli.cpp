// The render and play commands as people run them: exit status, the one
// line an error gives, what is written and what is not.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "host/outputs/fluid_out.h"

namespace fs = std::filesystem;
using namespace kelvora::host;

namespace {

// What one run of the command left behind. The status is its exit code, or -1 when it did not exit
// normally; both streams are held as text, so a result stays valid after the next run overwrites
// the capture files.
struct CliRun {
  int status;
  std::string out, err;
};

// GoogleTest builds a new fixture for each test, so each starts with just good.kvd and bad.kvd in
// an empty-handed directory. The process id in its name keeps test processes running side by side
// apart, and TearDown runs even after a failed ASSERT, so nothing is carried into the next test.
class RenderCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvora_cli_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // A block of two quarter notes at 120 bpm: 1 s.
    BlockSpec b;
    // Each event follows its delta time. 0x60 is 96 ticks, one quarter note, so the two notes take
    // 192 ticks. The note offs are two bytes, with no velocity, as the block format has them.
    b.events = {0x00, 0x90, 60,   100,  0x60, 0x80, 60,   0x00, 0x90,
                62,   100,  0x60, 0x80, 62,   0x00, 0xFF, 0x2F, 0x00};
    ImageOptions o;
    // With no songs in the file, asking it for song 0 has to fail, which the error cases rely on.
    o.songChunk = false;
    write("good.kvd", writeSequenceData({b}, {}, o).bytes);
    write("bad.kvd", {'n', 'o', 't', ' ', 'd', 'a', 't', 'a'});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  // The stream is a temporary, closed at the end of the statement, so the bytes are on file before
  // a command reads them.
  void write(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // A file that cannot be opened gives an empty string, so two missing files would compare equal.
  static std::string slurp(const std::string &p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The arguments go through the shell unquoted, so paths must hold no spaces or shell characters.
  // Standard error goes to a file, which is why no progress bar is expected here.
  CliRun kelvora(const std::string &args) {
    std::string out = path("stdout.txt"), err = path("stderr.txt");
    std::string command = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora " + args + " >" + out +
                          " 2>" + err + " </dev/null";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
  // Counts newlines, not pieces of text: "error" gives 0 and "error\n" gives 1. A check for one
  // line therefore also requires that the line is ended.
  static size_t lines(const std::string &s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(RenderCli, RendersOneFileAndSaysWhatItWrote) {
  CliRun r = kelvora("render " + path("good.kvd") + " --block 0 -o " + path("good.mid"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no progress bar when standard error is no terminal";
  EXPECT_NE(r.out.find("good.mid: 1.000 s, "), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(path("good.mid")));
  EXPECT_FALSE(fs::exists(path("good.mid.part")));
}

TEST_F(RenderCli, ErrorsAreOneLineAndWriteNothing) {
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"render " + path("good.kvd") + " -o " + path("x.mid"),
       "kelvora: give --song N or --block N\n"},
      {"render " + path("none.kvd") + " --block 0 -o " + path("x.mid"),
       "none.kvd: no such file or directory"},
      {"render " + path("bad.kvd") + " --block 0 -o " + path("x.mid"),
       "bad.kvd: text, not sequence data"},
      {"render " + path("good.kvd") + " --block 4 -o " + path("x.mid"),
       "good.kvd: there is no playable block 4"},
      {"render " + path("good.kvd") + " --song 0 -o " + path("x.mid"),
       "good.kvd: there is no song 0"},
      {"render " + path("good.kvd") + " --block 0 --interval 0 -o " + path("x.mid"), "--interval"},
      {"play " + path("good.kvd") + " --block 0 --wav " + path("x.wav") + " --soundfont " +
           path("bad.kvd"),
       "bad.kvd: not a soundfont"},
  };
  // The cases share one directory and the same output names, so a file written by one case would
  // fail the later ones too. In the play case the sequence data is good and bad.kvd stands in as
  // the soundfont, so the error can only come from there.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CliRun r = kelvora(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(lines(r.err), 1u) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(path("x.mid"))) << c.args;
    EXPECT_FALSE(fs::exists(path("x.wav"))) << c.args;
  }
}

// The bad file stands between the good ones, so good2.mid shows that the command went on after the
// failure. The exit status is still 1.
TEST_F(RenderCli, SeveralFilesRenderIntoADirectoryAndOneBadFileFailsAlone) {
  fs::copy_file(path("good.kvd"), path("good2.kvd"), fs::copy_options::overwrite_existing);
  CliRun r = kelvora("render " + path("good.kvd") + " " + path("bad.kvd") + " " +
                     path("good2.kvd") + " --block 0 -o " + path("out") + "/");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("bad.kvd: text, not sequence data"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(path("out/good.mid")));
  EXPECT_TRUE(fs::exists(path("out/good2.mid")));
  EXPECT_FALSE(fs::exists(path("out/bad.mid")));
  EXPECT_EQ(fs::file_size(path("out/good.mid")), fs::file_size(path("out/good2.mid")));

  // With several inputs -o must be a directory.
  CliRun f = kelvora("render " + path("good.kvd") + " " + path("good2.kvd") + " --block 0 -o " +
                     path("good.kvd"));
  EXPECT_NE(f.status, 0);
  EXPECT_NE(f.err.find("-o names a directory"), std::string::npos) << f.err;
}

// On a terminal (script gives the command one) the bar is drawn at most ten
// times a second, whatever the number of files and lines, and is gone when
// the command ends.
TEST_F(RenderCli, TheProgressBarIsThrottledAndClearedOnATerminal) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1)";
  std::string inputs;
  for (int i = 0; i < 60; ++i) {
    std::string name = "copy" + std::to_string(i) + ".kvd";
    fs::copy_file(path("good.kvd"), path(name), fs::copy_options::overwrite_existing);
    inputs += " " + path(name);
  }
  // The quoted command runs under script, whose -e passes on its exit status. The typescript goes
  // to /dev/null, while tty.txt catches what the terminal would show.
  std::string command = "script -qfec '" + std::string(KELVORA_BINARY_DIR) + "/bin/kelvora render" +
                        inputs + " --block 0 -o " + path("bar") + "/' /dev/null >" +
                        path("tty.txt") + " 2>&1";
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(command.c_str()), 0);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::string tty = slurp(path("tty.txt"));
  size_t draws = 0;
  for (size_t at = 0; (at = tty.find(" files, ", at)) != std::string::npos; ++at) ++draws;
  EXPECT_GE(draws, 1u) << tty;
  // One first draw, ten for each second, and one more for the fraction cut off by the cast. A run
  // of 0.5 s may draw 1 + 5 + 1 = 7 times, where a draw for each file would give 60.
  EXPECT_LE(draws, 1 + static_cast<size_t>(10 * elapsed) + 1) << elapsed << " s\n" << tty;
  // This also holds the bar to redrawing in place, since a newline from it would be counted here.
  EXPECT_EQ(lines(tty), 60u) << "one summary line per file";
  // Without a newline rfind gives npos, and adding 1 wraps to 0, so the whole text is the tail.
  // The erase sequence is four bytes: carriage return, escape, [ and K.
  std::string tail = tty.substr(tty.rfind('\n') + 1);
  // After the last line: nothing, or a bar drawn and then erased.
  bool cleared = tail.empty() || (tail.size() >= 4 && tail.substr(tail.size() - 4) == "\r\033[K");
  EXPECT_TRUE(cleared) << "the bar is cleared: [" << tail << "]";
}

TEST_F(RenderCli, PlayToWavWritesAudioOfTheRenderedLength) {
  CliRun r = kelvora("play " + path("good.kvd") + " --block 0 --wav " + path("good.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  WavInfo w = readWav(path("good.wav"));
  AudioOptions defaults;
  // The expected length comes from the default options, so the command must use the same tail and
  // sample rate when none is given.
  EXPECT_EQ(w.frames, audioFrames(1000000, defaults)) << "1 s of music and the tail";
  EXPECT_GT(w.peak, 0.03);
}

// This machine may have no ALSA sequencer; then both fail with one line.
TEST_F(RenderCli, PlayWithoutASequencerFailsWithOneLine) {
  if (fs::exists("/dev/snd/seq")) GTEST_SKIP() << "an ALSA sequencer is present";
  for (std::string args :
       {std::string("play --list-ports"), "play " + path("good.kvd") + " --block 0"}) {
    CliRun r = kelvora(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(lines(r.err), 1u) << args << "\n" << r.err;
    EXPECT_NE(r.err.find("no ALSA sequencer"), std::string::npos) << r.err;
  }
}

// A Standard MIDI File is told by its content, whatever its name, and
// renders as the file built from it with the default options renders.
TEST_F(RenderCli, AMidiFileRendersAsItsBuildDoes) {
  Smf smf;
  smf.format = 0;
  smf.division = 96;
  smf.tracks.resize(1);
  for (uint8_t k : {60, 64, 67}) {
    SmfEvent on, off;
    // The keys start at ticks 0, 96 and 168 and last 96 each, so 67 starts before 64 ends at 192.
    // Pushed in pairs, the events are out of time order, hence the sort below.
    on.tick = (k - 60u) * 24;
    on.status = 0x90;
    on.data = {k, 100};
    off.tick = on.tick + 96;
    off.status = 0x80;
    off.data = {k, 0};
    smf.tracks[0].events.push_back(on);
    smf.tracks[0].events.push_back(off);
  }
  std::sort(smf.tracks[0].events.begin(), smf.tracks[0].events.end(),
            [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
  write("theme.data", writeSmf(smf));  // no .mid: the content says what it is
  ASSERT_EQ(kelvora("build -o " + path("theme.kv") + " " + path("theme.data")).status, 0);
  CliRun direct = kelvora("render " + path("theme.data") + " -o " + path("direct.mid"));
  ASSERT_EQ(direct.status, 0) << direct.err;
  CliRun built = kelvora("render " + path("theme.kv") + " --block 0 -o " + path("built.mid"));
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(slurp(path("direct.mid")), slurp(path("built.mid")));
  // Guards the comparison above, which two empty files would also pass.
  EXPECT_GT(fs::file_size(path("direct.mid")), 60u);
  // --song asks for what a MIDI file has not.
  CliRun song = kelvora("render " + path("theme.data") + " --song 0 -o " + path("x.mid"));
  EXPECT_NE(song.err.find("theme.data: there is no song 0"), std::string::npos) << song.err;
}
