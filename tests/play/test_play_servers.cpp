// kelvora play against a real MIDI server - a private JACK server with the
// dummy backend per test, or ALSA's sequencer where the machine has one -, a
// recording client of our own on its ports, and
// the recording held against `kelvora render` of the same input - the same
// bytes in the same order, each at its render time give or take the
// scheduling of a real-time player.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/builder/build.h"
#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "host/formats/songscript.h"
#include "tests/support/hex.h"

namespace fs = std::filesystem;
using namespace kelvora::host;
using kelvora::test::hex;
using namespace std::chrono_literals;

namespace {

const std::string kelvoraBin = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";
const std::string jackRecorder = std::string(KELVORA_BINARY_DIR) + "/tests/kelvora_jack_record";
const std::string alsaRecorder = std::string(KELVORA_BINARY_DIR) + "/tests/kelvora_alsa_record";

constexpr uint32_t intervalUsec = 1000;
constexpr int sampleRate = 48000, periodFrames = 64;
// The timing the player controls. Each message is placed at the frame of its
// render time (plus a fixed lead), and the recorder stamps it with the time
// of that frame on CLOCK_MONOTONIC; a tick's messages are stamped with the
// tick's time, so lined up every message is where the render put it within
// the interval. What the machine's load does to the player - a tick sent
// after the lead, so that its messages fall in a later period - the player
// counts and reports ("late"); the timing is judged only when it reports
// none and the server reports no xrun of its own, and losses always.
constexpr uint64_t timeBound = intervalUsec + 500;
// Starts argv[0] with the rest as arguments; standard output and error go to
// the files named (empty: /dev/null). The child dies with the test process.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out = "",
            const std::string &err = "", int stdoutPipe = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  int o = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = err.empty() ? null : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(stdoutPipe >= 0 ? stdoutPipe : o, 1);
  dup2(e, 2);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Waits for pid; kills it when it takes longer than limit. The exit status,
// or 128 + the signal that ended it.
int await(pid_t pid, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end in time";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Message {
  int port = 0;
  uint64_t usec = 0;
  std::vector<uint8_t> bytes;
};

std::string show(const std::vector<uint8_t> &b) { return hex(b); }

// The messages of a render, per library port, at tick x interval.
std::map<int, std::vector<Message>> readRender(const std::string &path) {
  Smf smf = readSmfFile(path);
  std::map<int, std::vector<Message>> out;
  for (const SmfTrack &t : smf.tracks) {
    int port = -1;
    for (const SmfEvent &e : t.events)
      if (e.isMeta(0x03)) port = std::stoi(std::string(e.data.begin() + 5, e.data.end()));
    for (const SmfEvent &e : t.events) {
      if (!e.isChannel()) continue;
      Message m{port, uint64_t{e.tick} * intervalUsec, {e.status}};
      m.bytes.insert(m.bytes.end(), e.data.begin(), e.data.end());
      out[port].push_back(m);
    }
  }
  return out;
}

// The recorder's file, per recorder port.
std::map<int, std::vector<Message>> readRecording(const std::string &path) {
  std::map<int, std::vector<Message>> out;
  std::istringstream in(slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Message m;
    l >> m.port >> m.usec;
    std::string b;
    while (l >> b) m.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    out[m.port].push_back(m);
  }
  return out;
}

// A test of kelvora play through one MIDI server: a private JACK server,
// or the ALSA sequencer where there is one.
class ServerTest {
 protected:
  virtual ~ServerTest() = default;
  virtual std::string api() const = 0;

  void setUpServer() {
    static int serial = 0;
    std::string id = "kelvora-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    // The turn first, the scratch directory after it: a test that never gets
    // its turn leaves nothing.
    if (api() == "jack" && !takeJackTurn())
      GTEST_SKIP() << "no turn at a private JACK server within 150 s: other builds on this "
                      "machine held it";
    dir_ = fs::temp_directory_path() / id;
    fs::create_directories(dir_);
    if (api() == "jack") startJack(id);
  }

  // One private server at a time on the machine: jackd servers started and
  // stopped side by side (ctest -j, other build trees) remove each other's
  // sockets now and then. The lock goes with the process. Every build tree
  // on the machine queues here, and a queue that outlasts ctest's timeout
  // would fail the test for the machine's sake: after turnWait it is
  // skipped, saying so.
  bool takeJackTurn() {
    constexpr auto turnWait = 150s;
    lock_ = open("/tmp/kelvora-jack-tests.lock", O_RDWR | O_CREAT, 0666);
    EXPECT_GE(lock_, 0) << std::strerror(errno);
    if (lock_ < 0) return false;
    auto until = std::chrono::steady_clock::now() + turnWait;
    while (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  void startJack(const std::string &name) {
    server_ = name;
    setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // Synchronous (-S): each cycle waits for every client, so a late
    // client's messages come late instead of being dropped with the cycle
    // (an xrun); the test is of the player, not of the machine's load.
    jackd_ = spawn({"jackd", "-S", "-n", server_, "-d", "dummy", "-r", std::to_string(sampleRate),
                    "-p", std::to_string(periodFrames)},
                   path("jackd.out"), path("jackd.log"));
    jack_set_error_function([](const char *) {});
    jack_set_info_function([](const char *) {});
    // Up to 20 s for the server to take clients, on a loaded machine.
    for (int i = 0; i < 400 && !up_; ++i) {
      jack_status_t st;
      jack_client_t *c = jack_client_open("kelvora-test-probe", JackNoStartServer, &st);
      if (c != nullptr) {
        jack_client_close(c);
        up_ = true;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(up_) << "jackd did not start: " << slurp(path("jackd.log"));
  }

  void tearDownServer() {
    if (recorder_ > 0) stopRecorder();
    // The server is stopped by its id whatever the test did.
    if (jackd_ > 0) {
      kill(jackd_, SIGTERM);
      await(jackd_, 10s);
    }
    // Nothing is left behind, failed or not: the logs a failure needs are
    // in its messages.
    if (::testing::Test::HasFailure())
      std::printf("jackd's log:\n%s\n", slurp(path("jackd.log")).c_str());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    if (lock_ >= 0) close(lock_);
  }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  void write(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // The recorder, with input ports recPort(0) .. recPort(ports - 1): for
  // JACK rec:in0 ..., for ALSA CLIENT:0 ...
  void startRecorder(int ports = 1) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> argv =
        api() == "jack"
            ? std::vector<std::string>{jackRecorder, "rec", std::to_string(ports), path("rec.txt")}
            : std::vector<std::string>{alsaRecorder, std::to_string(ports), path("rec.txt")};
    recorder_ = spawn(argv, "", path("rec.err"), fds[1]);
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    ASSERT_EQ(line.rfind("ready", 0), 0u) << slurp(path("rec.err"));
    alsaClient_ = line.size() > 6 ? line.substr(6) : "";
  }
  std::string recPort(int i) const {
    return api() == "jack" ? "rec:in" + std::to_string(i) : alsaClient_ + ":" + std::to_string(i);
  }
  std::map<int, std::vector<Message>> stopRecorder() {
    kill(recorder_, SIGTERM);
    int status = await(recorder_, 10s);
    recorder_ = -1;
    EXPECT_EQ(status, 0) << slurp(path("rec.err"));
    return readRecording(path("rec.txt"));
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome kelvora(const std::vector<std::string> &args,
                  std::chrono::milliseconds interruptAfter = 0ms, int signo = SIGINT) {
    std::vector<std::string> argv{kelvoraBin};
    argv.insert(argv.end(), args.begin(), args.end());
    // Every play says what it lost and what came late, for expectAsRendered.
    const bool plays = args[0] == "play" &&
                       std::find(args.begin(), args.end(), "-l") == args.end() &&
                       std::find(args.begin(), args.end(), "--list-ports") == args.end();
    if (plays && std::find(args.begin(), args.end(), "--stats") == args.end())
      argv.push_back("--stats");
    pid_t pid = spawn(argv, path("k.out"), path("k.err"));
    if (interruptAfter > 0ms) {
      std::this_thread::sleep_for(interruptAfter);
      kill(pid, signo);
    }
    int status = await(pid);
    Outcome o{status, slurp(path("k.out")), slurp(path("k.err"))};
    if (plays) lastPlay_ = o.out;
    return o;
  }

  // Renders the same input as the play, and checks that the recording on
  // recorder port recPort holds library port libPort's messages: the same
  // bytes in the same order, each within timeBound of its render time once
  // the two clocks are lined up (the player's start is when it is), and the
  // player's count of lost messages is lost. Returns the time from the
  // first message to the last, as recorded, when the timing is judged.
  std::optional<uint64_t> expectAsRendered(const std::vector<std::string> &renderArgs,
                                           const std::map<int, std::vector<Message>> &recording,
                                           int recPort = 0, int libPort = 0, size_t lost = 0) {
    std::vector<std::string> args{"render"};
    args.insert(args.end(), renderArgs.begin(), renderArgs.end());
    args.insert(args.end(), {"-o", path("render.mid")});
    Outcome r = kelvora(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto rendered = readRender(path("render.mid"));
    const auto &want = rendered[libPort];
    auto found = recording.find(recPort);
    EXPECT_NE(found, recording.end()) << "nothing recorded on in" << recPort;
    if (found == recording.end()) return std::nullopt;
    const auto &got = found->second;
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
      if (got[i].bytes != want[i].bytes) {
        ADD_FAILURE() << "message " << i << ": recorded " << show(got[i].bytes) << ", rendered "
                      << show(want[i].bytes) << " at " << want[i].usec << " us";
        return std::nullopt;
      }
    if (got.empty() || got.size() != want.size()) return std::nullopt;
    // The player's own count of what it could not place, or not in time.
    unsigned long long reported = 0, late = 0;
    size_t at = lastPlay_.find(" lost, ");
    EXPECT_NE(at, std::string::npos) << "no --stats in " << lastPlay_;
    if (at != std::string::npos) {
      size_t from = lastPlay_.rfind(": ", at);
      reported = std::stoull(lastPlay_.substr(from + 2));
      late = std::stoull(lastPlay_.substr(at + 7));
    }
    EXPECT_EQ(reported, lost) << lastPlay_;
    // d = recorded - rendered for every message; lined up, every message is
    // as late as any other give or take the bound.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < got.size(); ++i) {
      int64_t d = static_cast<int64_t>(got[i].usec) - static_cast<int64_t>(want[i].usec);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    // A server that itself ran late (its driver logs an xrun: on a loaded
    // machine the dummy driver, which stands in for a sound card, missed
    // its cycles) stamps frames with times they do not stand for: then the
    // timing is not the player's, and it is not judged either.
    const bool serverLate =
        api() == "jack" && slurp(path("jackd.log")).find("XRun") != std::string::npos;
    const bool judged = late == 0 && !serverLate;
    if (judged) {
      EXPECT_LE(static_cast<uint64_t>(hi - lo), timeBound)
          << "the timing spread of " << got.size() << " messages";
    }
    std::printf("%zu messages recorded as rendered; timing spread %lld us (bound %llu us%s)\n",
                got.size(), static_cast<long long>(hi - lo),
                static_cast<unsigned long long>(timeBound),
                late != 0    ? ", not judged: the player reports messages late"
                : serverLate ? ", not judged: the server reports an xrun"
                             : "");
    if (!judged) return std::nullopt;
    return got.back().usec - got.front().usec;
  }

  std::string server_;
  std::string lastPlay_;  // standard output of the last kelvora play
  fs::path dir_;
  pid_t jackd_ = -1, recorder_ = -1;
  int lock_ = -1;
  std::string alsaClient_;
  bool up_ = false;
};

// Tests of the JACK server alone: ports, names, the virtual port.
class JackPlay : public ServerTest, public ::testing::Test {
 protected:
  std::string api() const override { return "jack"; }
  void SetUp() override { setUpServer(); }
  void TearDown() override {
    if (!dir_.empty()) tearDownServer();
  }
};

// The same playback through either server. ALSA needs its sequencer device.
class ServerPlay : public ServerTest, public ::testing::TestWithParam<const char *> {
 protected:
  std::string api() const override { return GetParam(); }
  void SetUp() override {
    if (api() == "alsa" && !fs::exists("/dev/snd/seq"))
      GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq is missing: the snd-seq module is "
                      "not loaded or the device is not passed to this container)";
    setUpServer();
  }
  void TearDown() override {
    if (!dir_.empty()) tearDownServer();
  }
};

SmfEvent ev(uint32_t tick, uint8_t status, std::vector<uint8_t> data) {
  SmfEvent e;
  e.tick = tick;
  e.status = status;
  e.data = std::move(data);
  return e;
}

SmfEvent marker(uint32_t tick, const std::string &text) {
  SmfEvent e = ev(tick, 0xFF, {text.begin(), text.end()});
  e.metaType = kMetaMarker;
  return e;
}

// Division 96 at 120 bpm: a quarter note is 0.5 s. Eight eighth notes on
// channel 0, keys from key up, over a chord held on channel 1 for 1.5 s:
// 2 s in all.
Smf melody(uint8_t key = 60) {
  Smf smf;
  smf.format = 0;
  smf.division = 96;
  SmfTrack t;
  t.events.push_back(ev(0, 0xC1, {48}));
  for (uint8_t k : {48, 52, 55}) t.events.push_back(ev(0, 0x91, {k, 80}));
  for (uint32_t i = 0; i < 8; ++i) {
    t.events.push_back(ev(i * 48, 0x90, {static_cast<uint8_t>(key + i), 100}));
    t.events.push_back(ev(i * 48 + 40, 0x80, {static_cast<uint8_t>(key + i), 0}));
  }
  for (uint8_t k : {48, 52, 55}) t.events.push_back(ev(288, 0x81, {k, 0}));
  t.events.push_back(ev(384, 0xFF, {}));
  t.events.back().metaType = kMetaEndOfTrack;
  std::stable_sort(t.events.begin(), t.events.end(),
                   [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
  smf.tracks.push_back(t);
  return smf;
}

}  // namespace

TEST_P(ServerPlay, ABlockPlaysAsRendered) {
  write("melody.mid", writeSmf(melody()));
  startRecorder();
  Outcome r = kelvora({"play", "--api", api(), "-p", recPort(0), path("melody.mid"), "--stats"});
  auto rec = stopRecorder();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ticks: largest"), std::string::npos) << r.out;
  // To the end of the block at 2 s, on the tick that ends it.
  if (auto span = expectAsRendered({path("melody.mid")}, rec)) {
    EXPECT_NEAR(static_cast<double>(*span), 1.999e6, static_cast<double>(timeBound));
  }
}

// A song: block 0 with an endless loop (followed once), block 1 repeated, and
// a fade over the last block.
TEST_P(ServerPlay, ASongWithALoopARepeatAndAFadePlaysAsRendered) {
  Smf looped = melody(60);
  looped.tracks[0].events.insert(looped.tracks[0].events.begin() + 1, marker(96, "loopStart"));
  looped.tracks[0].events.insert(looped.tracks[0].events.end() - 1, marker(288, "loopEnd"));
  std::stable_sort(looped.tracks[0].events.begin(), looped.tracks[0].events.end(),
                   [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
  Smf shortOne = melody(72);
  shortOne.tracks[0].events.erase(
      std::remove_if(shortOne.tracks[0].events.begin(), shortOne.tracks[0].events.end(),
                     [](const SmfEvent &e) { return e.tick >= 192 && !e.isMeta(kMetaEndOfTrack); }),
      shortOne.tracks[0].events.end());
  for (SmfEvent &e : shortOne.tracks[0].events)
    if (e.tick > 192) e.tick = 192;  // 1 s, the chord cut by the end
  std::vector<BlockSpec> blocks;
  for (const Smf &s : {looped, shortOne}) blocks.push_back(buildBlock(s, {}, "t.mid").spec);
  AssembledSongs songs = assembleSongScript(
      "song 0\n"
      "        play 0\n"
      "again:  play 1\n"
      "        repeat 1 to again\n"
      "        fade-length 8\n"
      "        fade 0\n"
      "        play 1\n"
      "        end\n",
      "t.song");
  write("song.kv", writeSequenceData(blocks, {{songs.commands[0], true}}).bytes);
  startRecorder();
  Outcome r = kelvora(
      {"play", "--api", api(), "-p", recPort(0), path("song.kv"), "--song", "0", "--loops", "1"});
  auto rec = stopRecorder();
  ASSERT_EQ(r.status, 0) << r.err;
  // Block 0 with its loop section once more (3 s), block 1 three times.
  if (auto span = expectAsRendered({path("song.kv"), "--song", "0", "--loops", "1"}, rec)) {
    EXPECT_GT(*span, 5500000u);
  }
}

// Stopped halfway, by SIGINT or SIGTERM: what was played is the render's
// beginning, and every note that started has ended by the end of the
// recording, followed by sustain off and all notes off on every channel.
TEST_P(ServerPlay, AStoppedPlayEndsEveryNoteItStarted) {
  write("melody.mid", writeSmf(melody()));
  struct Case {
    int signo, status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signo);
    startRecorder();
    Outcome r =
        kelvora({"play", "--api", api(), "-p", recPort(0), path("melody.mid")}, 1000ms, c.signo);
    auto rec = stopRecorder();
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto &got = rec[0];
    ASSERT_FALSE(got.empty());
    std::map<int, bool> sounding;  // channel x 128 + key
    bool chordStarted = false;
    for (const Message &m : got) {
      int kind = m.bytes[0] & 0xF0, ch = m.bytes[0] & 0x0F;
      if (kind == 0x90 || kind == 0x80) {
        sounding[ch * 128 + m.bytes[1]] = kind == 0x90 && m.bytes[2] != 0;
        chordStarted |= ch == 1 && kind == 0x90;
      }
    }
    EXPECT_TRUE(chordStarted);
    for (const auto &[note, on] : sounding)
      EXPECT_FALSE(on) << "channel " << note / 128 << " key " << note % 128;
    // The chord was still sounding at the stop: its own note offs prove the
    // loop ended it, not only the controllers.
    int chordOffs = 0;
    for (const Message &m : got) chordOffs += m.bytes[0] == 0x81;
    EXPECT_EQ(chordOffs, 3);
    for (int ch = 0; ch < 16; ++ch) {
      bool sustainOff = false, allNotesOff = false;
      for (const Message &m : got) {
        sustainOff |= m.bytes == std::vector<uint8_t>{static_cast<uint8_t>(0xB0 | ch), 64, 0};
        allNotesOff |= m.bytes == std::vector<uint8_t>{static_cast<uint8_t>(0xB0 | ch), 123, 0};
      }
      EXPECT_TRUE(sustainOff && allNotesOff) << "channel " << ch;
    }
  }
}

TEST_P(ServerPlay, SpeedTwoPlaysInHalfTheTime) {
  write("melody.mid", writeSmf(melody()));
  startRecorder();
  Outcome r =
      kelvora({"play", "--api", api(), "-p", recPort(0), path("melody.mid"), "--speed", "2"});
  auto rec = stopRecorder();
  ASSERT_EQ(r.status, 0) << r.err;
  if (auto span = expectAsRendered({path("melody.mid"), "--speed", "2"}, rec)) {
    EXPECT_NEAR(static_cast<double>(*span), 0.999e6, static_cast<double>(timeBound));
  }
}

// --start 1: the fifth eighth note (key 64, at 1 s) is the first note heard;
// the chord, started before, is not played again.
TEST_P(ServerPlay, StartBeginsAtTheRightNote) {
  write("melody.mid", writeSmf(melody()));
  startRecorder();
  Outcome r =
      kelvora({"play", "--api", api(), "-p", recPort(0), path("melody.mid"), "--start", "1"});
  auto rec = stopRecorder();
  ASSERT_EQ(r.status, 0) << r.err;
  const Message *first = nullptr;
  for (const Message &m : rec[0])
    if ((m.bytes[0] & 0xF0) == 0x90) {
      first = &m;
      break;
    }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(show(first->bytes), "90 40 64");
  // The program of channel 1 set before the start is sent again first.
  EXPECT_EQ(show(rec[0].front().bytes), "c1 30");
  expectAsRendered({path("melody.mid"), "--start", "1"}, rec);
}

// -l lists the recorder's ports; -p takes a full name, a client name and a
// list, and names the ports there are when it finds none.
TEST_F(JackPlay, PortsAreListedAndChosen) {
  Outcome empty = kelvora({"play", "--api", "jack", "-l"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("has no MIDI port"), std::string::npos) << empty.out;
  write("melody.mid", writeSmf(melody()));
  Outcome none = kelvora({"play", "--api", "jack", path("melody.mid")});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no MIDI port to play to"), std::string::npos) << none.err;

  startRecorder(2);
  Outcome list = kelvora({"play", "--api", "jack", "--list-ports"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(" rec:in0 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" rec:in1 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("past the list plays to A"), std::string::npos) << list.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: plays
  } cases[] = {
      {{"-p", "rec:nosuch"}, "no JACK MIDI input port 'rec:nosuch'; ports: rec:in0, rec:in1"},
      {{"-p", "rec"}, "no JACK MIDI input port 'rec'"},  // two ports: which?
      {{}, "which port? give -p (ports: rec:in0, rec:in1)"},
      {{"-p", "rec:in0,"}, "empty port name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"play", "--api", "jack", path("melody.mid")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = kelvora(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // A list: library port 0 to in1. The block uses port 0 only, so in0 has
  // nothing; the mapping shows in what plays where.
  Outcome r = kelvora({"play", "--api", "jack", "-p", "rec:in1,rec:in0", "-v", path("melody.mid")});
  auto rec = stopRecorder();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("rec:in1 <- library port 0 and every port past the list (2-15)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("rec:in0 <- library port 1"), std::string::npos) << r.out;
  EXPECT_EQ(rec.count(0), 0u);
  expectAsRendered({path("melody.mid")}, rec, 1, 0);

  // A client with one MIDI input is named by the client alone; with no -p,
  // its one port is the only choice and is taken.
  for (std::vector<std::string> p : {std::vector<std::string>{"-p", "rec"}, {}}) {
    SCOPED_TRACE(p.empty() ? "no -p" : "-p rec");
    startRecorder(1);
    std::vector<std::string> args{"play", "--api", "jack", path("melody.mid")};
    args.insert(args.end(), p.begin(), p.end());
    Outcome one = kelvora(args);
    auto heard = stopRecorder();
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("on JACK rec:in0"), std::string::npos) << one.out;
    expectAsRendered({path("melody.mid")}, heard);
  }

  // A client's names are any bytes: in the list, a control (C0 or C1) is
  // written as \xNN and never reaches the terminal.
  jack_status_t st;
  jack_client_t *odd = jack_client_open("odd\x1b[2J", JackNoStartServer, &st);
  ASSERT_NE(odd, nullptr);
  jack_port_t *port =
      jack_port_register(odd, "in\xc2\x9b", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_NE(port, nullptr);
  Outcome odds = kelvora({"play", "--api", "jack", "-l"});
  jack_client_close(odd);
  EXPECT_EQ(odds.status, 0) << odds.err;
  EXPECT_NE(odds.out.find(" odd\\x1b[2J:in\\xc2\\x9b "), std::string::npos) << odds.out;
  EXPECT_NE(odds.out.find(" odd\\x1b[2J "), std::string::npos) << odds.out;
  EXPECT_EQ(odds.out.find('\x1b'), std::string::npos) << odds.out;
  EXPECT_EQ(odds.out.find("\xc2\x9b"), std::string::npos) << odds.out;
}

// --virtual opens kelvora's own port and plays nothing until something is
// connected to it: what the synth hears is the whole render. An empty name
// is refused.
TEST_F(JackPlay, AVirtualPortWaitsForAConnectionThenPlaysEverything) {
  write("melody.mid", writeSmf(melody()));
  Outcome empty = kelvora({"play", "--api", "jack", "--virtual", "", path("melody.mid")});
  EXPECT_EQ(empty.status, 2) << empty.err;
  EXPECT_NE(empty.err.find("--virtual"), std::string::npos) << empty.err;

  startRecorder();
  std::vector<std::string> argv{kelvoraBin,         "play",   "--api", "jack", "--virtual", "kv",
                                path("melody.mid"), "--stats"};
  pid_t pid = spawn(argv, path("k.out"), path("k.err"));
  // The port is named in full once it exists; some time passes before the
  // connection, in which nothing may be lost.
  bool said = false;
  for (int i = 0; i < 2000 && !said; ++i) {
    said = slurp(path("k.out")).find("waiting for a connection to kelvora:kv") != std::string::npos;
    if (!said) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);
  jack_status_t st;
  jack_client_t *c = jack_client_open("kelvora-test-connect", JackNoStartServer, &st);
  ASSERT_NE(c, nullptr);
  bool connected = jack_connect(c, "kelvora:kv", "rec:in0") == 0;
  jack_client_close(c);
  int status = await(pid);
  auto rec = stopRecorder();
  lastPlay_ = slurp(path("k.out"));
  EXPECT_TRUE(said) << slurp(path("k.out"));
  ASSERT_TRUE(connected) << slurp(path("k.out")) << slurp(path("k.err"));
  EXPECT_EQ(status, 0) << slurp(path("k.err"));
  expectAsRendered({path("melody.mid")}, rec);

  // Stopped while it waits: nothing was played, and the status says why.
  pid = spawn(argv, path("k.out"), path("k.err"));
  said = false;
  for (int i = 0; i < 2000 && !said; ++i) {
    said = slurp(path("k.out")).find("waiting for a connection") != std::string::npos;
    if (!said) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(said);
  kill(pid, SIGINT);
  EXPECT_EQ(await(pid), 130) << slurp(path("k.err"));
  EXPECT_EQ(slurp(path("k.out")).find("playing"), std::string::npos) << slurp(path("k.out"));
}

// Several files play in turn on the same port, each followed by the -d
// pause: what is heard is each render whole, in the order given.
TEST_F(JackPlay, SeveralFilesPlayInTurnWithThePauseAfterEach) {
  write("low.mid", writeSmf(melody(48)));
  write("high.mid", writeSmf(melody(72)));
  startRecorder();
  Outcome r = kelvora(
      {"play", "--api", "jack", "-p", "rec:in0", "-d", "0.5", path("low.mid"), path("high.mid")});
  auto rec = stopRecorder();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("playing " + path("low.mid")), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("playing " + path("low.mid")), r.out.find("playing " + path("high.mid")))
      << r.out;
  ASSERT_EQ(kelvora({"render", path("low.mid"), "-o", path("low.render.mid")}).status, 0);
  ASSERT_EQ(kelvora({"render", path("high.mid"), "-o", path("high.render.mid")}).status, 0);
  auto low = readRender(path("low.render.mid"))[0], high = readRender(path("high.render.mid"))[0];
  const auto &got = rec[0];
  ASSERT_EQ(got.size(), low.size() + high.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Message &want = i < low.size() ? low[i] : high[i - low.size()];
    EXPECT_EQ(show(got[i].bytes), show(want.bytes)) << "message " << i;
  }
  // The pause and the end of the first file's last tick lie between: a
  // busy machine can only make it longer.
  EXPECT_GE(got[low.size()].usec - got[low.size() - 1].usec, 500000u);
  Outcome wav = kelvora({"play", "--wav", path("x.wav"), path("low.mid"), path("high.mid")});
  EXPECT_EQ(wav.status, 2) << wav.err;
  EXPECT_NE(wav.err.find("--wav: renders one FILE, and 2 were given"), std::string::npos)
      << wav.err;
}

// A tick that writes more than a period's MIDI buffer holds: what does not
// fit is lost, and the player counts every such message, in --stats and in
// a warning; everything else arrives as rendered.
TEST_F(JackPlay, AFullPeriodIsDetectedAndItsLossesCounted) {
  jack_status_t st;
  jack_client_t *c = jack_client_open("kelvora-test-size", JackNoStartServer, &st);
  ASSERT_NE(c, nullptr);
  const size_t buffer = jack_port_type_get_buffer_size(c, JACK_DEFAULT_MIDI_TYPE);
  jack_client_close(c);
  // Exclusive messages of 200 bytes at one tick, twice the buffer's size.
  const size_t body = 200, count = 2 * buffer / body + 1;
  Smf smf = melody();
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> data(body - 1, static_cast<uint8_t>(i % 128));
    data[0] = 0x7D;
    data.back() = 0xF7;
    smf.tracks[0].events.push_back(ev(100, 0xF0, data));
  }
  std::stable_sort(smf.tracks[0].events.begin(), smf.tracks[0].events.end(),
                   [](const SmfEvent &a, const SmfEvent &b) { return a.tick < b.tick; });
  write("full.mid", writeSmf(smf));
  write("melody.mid", writeSmf(melody()));
  startRecorder();
  Outcome r = kelvora({"play", "--api", "jack", "-p", "rec:in0", "--stats", path("full.mid")});
  auto rec = stopRecorder();
  ASSERT_EQ(r.status, 0) << r.err;
  size_t heard = 0;
  std::vector<Message> channel;
  for (const Message &m : rec[0]) {
    if (m.bytes[0] != 0xF0) {
      channel.push_back(m);
      continue;
    }
    ++heard;
    EXPECT_EQ(m.bytes.size(), body);
  }
  const size_t lost = count - heard;
  const size_t sent = count + 27;  // and the melody's messages
  // Sent on time, the tick's messages share one period and cannot all fit.
  // A player kept waiting halfway through the tick (a busy machine) spreads
  // them over later periods, and says so: then fewer may be lost, but what
  // it counts must still be what was not heard.
  if (r.out.find(" lost, 0 late ") != std::string::npos) {
    EXPECT_LT(heard, count) << "the period held them all: nothing to detect";
  }
  EXPECT_NE(r.out.find(std::to_string(sent) + " messages: " + std::to_string(lost) + " lost"),
            std::string::npos)
      << r.out;
  if (lost != 0) {
    EXPECT_NE(r.err.find("warning: " + path("full.mid") + ": " + std::to_string(lost) + " of " +
                         std::to_string(sent) + " messages lost: a period's MIDI buffer was full"),
              std::string::npos)
        << r.err;
  }
  rec[0] = channel;
  expectAsRendered({path("melody.mid")}, rec, 0, 0, lost);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerPlay, ::testing::Values("jack", "alsa"),
                         [](const auto &info) { return std::string(info.param); });
