// The MIDI tick moves from event to event by arithmetic. These tests hold it
// to the tick-by-tick walk (tests/support/reference_tick.h) on the corpus and
// on randomised tempos, divisions, intervals and tempo scales, and test the
// bound on one call: the event cap and the overrun lines counted per port.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/builder/build.h"
#include "host/formats/smf.h"
#include "support/harness.h"
#include "support/hex.h"
#include "support/reference_tick.h"
#include "test_midi_support.h"

namespace fs = std::filesystem;
namespace host = kelvora::host;
using kelvora::test::Bytes;
using kelvora::test::Harness;
using kelvora::test::hex;
using kelvora::test::Track;

namespace {

// What each of the two systems shows a callback, with the tick it was at.
struct Watch {
  MidiEnv *env = nullptr;
  std::vector<std::string> log;
};
Watch watches[2];

uint32_t logMessage(uint32_t msg, uint32_t user, const SystemTable *, uint32_t) {
  Watch &w = watches[user];
  w.log.push_back("ch " + std::to_string(msg) + " @" + std::to_string(w.env->currentTick));
  return msg;
}
uint32_t logMeta(uint32_t type, const uint8_t *, uint32_t length, uint32_t user) {
  Watch &w = watches[user];
  w.log.push_back("meta " + std::to_string(type) + "/" + std::to_string(length) + " @" +
                  std::to_string(w.env->currentTick));
  return 1;
}
// Repeats three times, then ends the loop, so endless loops end too.
int32_t logRepeat(const RepeatInfo *info, uint32_t user) {
  Watch &w = watches[user];
  w.log.push_back("loop " + std::to_string(info->position) + " @" +
                  std::to_string(w.env->currentTick));
  return w.log.size() % 4 != 0;
}

std::string stateOf(const MidiEnv &env) {
  std::ostringstream s;
  s << "tick " << env.currentTick << " accum " << env.player.tickAccum << " next "
    << env.player.nextEventTick << " flags " << env.flags << " period " << env.player.tickPeriod;
  return s.str();
}

// The library (system 0, seqTick) and the reference walk (system 1) on the
// same image, with the same client actions, compared after every call.
struct Twin {
  Harness lib;
  Harness ref;  // constructed last: its console capture takes every line
  kelvora::test::ReferenceCalls refCalls;
  bool callbacks;
  int capLines = 0;

  Twin(const std::vector<uint8_t> &image, uint32_t intervalUsec, bool withCallbacks,
       uint32_t bufferSize)
      : lib({image}, 1, bufferSize), ref({image}, 1, bufferSize), callbacks(withCallbacks) {
    lib.init(intervalUsec);
    ref.init(intervalUsec);
    Harness *hs[2] = {&lib, &ref};
    for (uint32_t i = 0; i < 2; ++i) {
      watches[i] = {&hs[i]->env(), {}};
      MidiEnv &env = hs[i]->env();
      if (callbacks) {
        env.chMsgCallback = logMessage;
        env.chMsgUser = i;
        env.metaCallback = logMeta;
        env.metaUser = i;
      }
      env.repeatCallback = logRepeat;
      env.repeatUser = i;
    }
    ref.clearLines();
  }

  void both(const std::function<void(Harness &)> &f) {
    f(lib);
    f(ref);
  }

  // One call on each; false (with a failure naming the call) when they part.
  bool call(int n) {
    ref.clearLines();  // what the client's actions before printed
    watches[0].log.clear();
    watches[1].log.clear();
    seqTick(lib.system());
    std::vector<std::string> libLines = ref.lines();
    ref.clearLines();
    kelvora::test::referenceSeqTick(ref.system(), refCalls);
    std::vector<std::string> refLines = ref.lines();
    ref.clearLines();
    EXPECT_EQ(stateOf(lib.env()), stateOf(ref.env())) << "call " << n;
    EXPECT_EQ(hex(lib.take()), hex(ref.take())) << "call " << n;
    EXPECT_EQ(libLines, refLines) << "call " << n;
    for (const std::string &line : libLines)
      if (line.rfind("tickMidi", 0) == 0) ++capLines;
    EXPECT_EQ(watches[0].log, watches[1].log) << "call " << n;
    watches[0].log.clear();
    watches[1].log.clear();
    return !::testing::Test::HasFailure();
  }
};

// A random block: notes with deltas from 0 to thousands of ticks, tempo
// events, a counted or endless loop, an end.
Bytes randomEvents(std::mt19937 &rng) {
  auto pick = [&](std::initializer_list<uint32_t> v) {
    return *(v.begin() + std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng));
  };
  Track t;
  int events = std::uniform_int_distribution<int>(1, 40)(rng);
  int loopAt = std::uniform_int_distribution<int>(-1, events - 1)(rng);
  int loopLen = std::uniform_int_distribution<int>(1, 6)(rng);
  for (int i = 0; i < events; ++i) {
    if (i == loopAt) t.loopStart(pick({0, 1, 7}), 1);
    uint32_t delta = pick({0, 0, 1, 2, 5, 24, 96, 500, 3000});
    auto key = static_cast<uint8_t>(40 + i % 40);
    switch (pick({0, 0, 1, 2, 3})) {
      case 0:
        t.ev(delta, {0x90, key, 100});
        break;
      case 1:
        t.ev(delta, {0x80, key});
        break;
      case 2: {
        uint32_t tempo = pick({1, 3, 250, 5000, 500000, 2000000, 0xFFFFFF});
        t.ev(delta, {0xFF, 0x51, 3, static_cast<uint8_t>(tempo >> 16),
                     static_cast<uint8_t>(tempo >> 8), static_cast<uint8_t>(tempo)});
        break;
      }
      default:
        t.ev(delta, {0xB1, 7, static_cast<uint8_t>(i)});
        break;
    }
    if (i == loopAt + loopLen && loopAt >= 0)
      t.loopEnd(pick({1, 3, 40}), 1, static_cast<uint8_t>(pick({0, 1, 2})));
  }
  return t.end(pick({0, 10})).bytes;
}

}  // namespace

TEST(MidiClock, MatchesTheTickWalkOnRandomTemposDivisionsIntervalsAndScales) {
  std::mt19937 rng(20261224);
  auto pick = [&](std::initializer_list<uint32_t> v) {
    return *(v.begin() + std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng));
  };
  for (int c = 0; c < 160; ++c) {
    auto division = static_cast<uint16_t>(pick({1, 24, 96, 128, 480, 960, 32767}));
    uint32_t interval = pick({0, 1, 999, 1000, 4167, 16667, 100000, 1000000, 30000000});
    bool callbacks = rng() % 2;
    uint32_t bufferSize = pick({24, 4096});  // a small port overruns
    Bytes events = randomEvents(rng);
    SCOPED_TRACE("case " + std::to_string(c) + ": division " + std::to_string(division) +
                 ", interval " + std::to_string(interval) + ", events " + hex(events));
    Twin twin(kelvora::test::blockImage(events, division), interval, callbacks, bufferSize);
    twin.both([](Harness &h) {
      ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
      ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
    });
    for (int n = 0; n < 60 && (twin.lib.env().flags & MIDI_PLAYING); ++n) {
      switch (rng() % 8) {
        case 0: {
          uint32_t scale = pick({1, 97, 128, 256, 300, 4096, 65535});
          twin.both([&](Harness &h) { midiSetTempoScale(h.system(), 0, scale); });
          break;
        }
        case 1: {
          uint32_t target = twin.lib.env().currentTick + pick({0, 1, 50}) - pick({0, 30});
          twin.both([&](Harness &h) { midiLocate(h.system(), 0, target); });
          break;
        }
        case 2:
          twin.both([](Harness &h) { h.env().flags ^= LOOPS_OFF; });
          break;
        default:
          break;
      }
      if (!twin.call(n)) return;
    }
  }
}

// Every corpus file, at a 1 ms, a 60 Hz and a 30 s interval, at two tempo
// scales, played to its end by both.
TEST(MidiClock, MatchesTheTickWalkOnTheCorpus) {
  const char *dir = "/usr/share/games/openttd/baseset/openmsx";
  std::vector<std::string> files;
  if (fs::is_directory(dir))
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == ".mid") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u) << "the openttd-openmsx corpus is missing (scripts/setup.sh)";
  host::ImageOptions options;
  options.songChunk = false;
  for (const std::string &file : files) {
    host::BuiltBlock built = host::buildBlock(host::readSmfFile(file), {}, file);
    std::vector<uint8_t> image = host::writeSequenceData({built.spec}, {}, options).bytes;
    for (uint32_t interval : {1000u, 16667u, 30000000u}) {
      for (uint32_t scale : {256u, 397u}) {
        SCOPED_TRACE(file + " at " + std::to_string(interval) + " us, tempo scale " +
                     std::to_string(scale));
        Twin twin(image, interval, false, 1 << 20);
        twin.both([&](Harness &h) {
          h.env().flags |= LOOPS_OFF;
          ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
          midiSetTempoScale(h.system(), 0, scale);
          ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
        });
        int n = 0;
        while ((twin.lib.env().flags & MIDI_PLAYING) && twin.call(n)) ++n;
        EXPECT_FALSE(twin.ref.env().flags & MIDI_PLAYING);
        EXPECT_TRUE(twin.lib.env().flags & MIDI_END);
        EXPECT_EQ(twin.capLines, 0);  // real music never meets the event cap
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Several slots in one system: seqTick carries time in its own scan until a
// slot has real work, and the rest of the call goes through the MIDI tick.
// Slots of different blocks fall due at different calls, with an idle slot
// and a slot whose MidiEnv was taken away among them; every slot's clock and
// the shared port's bytes must be the walk's after every call.
TEST(MidiClock, MatchesTheTickWalkWithManySlotsDueAtDifferentCalls) {
  std::mt19937 rng(20261225);
  constexpr int kSlots = 6;  // slot 2 stays idle, slot 4 loses its MidiEnv
  for (int c = 0; c < 40; ++c) {
    std::vector<std::vector<uint8_t>> images;
    for (int k = 0; k < kSlots; ++k)
      images.push_back(kelvora::test::blockImage(randomEvents(rng), (k % 3 == 0) ? 96 : 24));
    uint32_t interval = c % 2 ? 1000 : 16667;
    SCOPED_TRACE("case " + std::to_string(c) + " at " + std::to_string(interval) + " us");
    Harness lib(images, 1, 1 << 16), ref(images, 1, 1 << 16);
    kelvora::test::ReferenceCalls refCalls;
    for (Harness *h : {&lib, &ref}) {
      h->init(interval);
      for (int k = 0; k < kSlots; ++k) {
        if (k == 2) continue;
        h->env(k).flags |= LOOPS_OFF;
        ASSERT_EQ(midiSelect(h->system(), k, 0), 0);
        ASSERT_EQ(midiSwitch(h->system(), k, 1), 0);
      }
      h->table().slotPairs[2 * 4 + 1].pointer = nullptr;
    }
    for (int n = 0; n < 200; ++n) {
      seqTick(lib.system());
      kelvora::test::referenceSeqTick(ref.system(), refCalls);
      for (int k = 0; k < kSlots; ++k)
        ASSERT_EQ(stateOf(lib.env(k)), stateOf(ref.env(k))) << "slot " << k << ", call " << n;
      ASSERT_EQ(hex(lib.take()), hex(ref.take())) << "call " << n;
    }
  }
}

// A tempo of 1 us per quarter at division 128 (a tick period of 1, that is
// 1/128 us) and an endless loop one tick long around one note: each
// millisecond asks for 128,000 loop passes of four events.
static Bytes hostileEvents() {
  Track t;
  t.ev(0, {0xFF, 0x51, 3, 0, 0, 1})
      .loopStart(0, 0)
      .ev(0, {0x90, 0x3C, 0x64})
      .loopEnd(1, 0, 0)
      .end();
  return t.bytes;
}

// A call plays the bound's worth and prints one line for it and one for the
// overruns, with the count.
TEST(MidiClock, TheHostileImageIsHeldToTheBoundWithOneLineForEachBound) {
  std::vector<uint8_t> image = kelvora::test::blockImage(hostileEvents(), 128);
  EXPECT_EQ(image.size(), 104u);
  Harness h({image}, 1, 2048);
  ASSERT_EQ(h.init(1000), 0);
  ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
  h.clearLines();
  EXPECT_EQ(kv::eventsPerCall(), 1024u);
  h.tick();
  // The tempo event and 1,023 messages, of which 680 fit in the port's
  // 2,040 bytes.
  // 1,024 = the tempo event and 255 passes, and three events of the next.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{
                           "TEMPO = 60000000\n",
                           "tickMidi 1024 events in one call: tick 1 waits\n",
                           "sendChMsg Buffer OverRun x 343\n",
                       }));
  EXPECT_EQ(h.env().player.tickAccum, 0u);
  EXPECT_EQ(h.take().size(), 2040u);
  // The next call goes on where this one stopped, with the same two lines.
  h.clearLines();
  h.tick();
  ASSERT_EQ(h.lines().size(), 2u);
  EXPECT_EQ(h.lines()[0].rfind("tickMidi 1024 events in one call: tick ", 0), 0u);
  EXPECT_EQ(h.lines()[1], "sendChMsg Buffer OverRun x 344\n");
  EXPECT_TRUE(h.env().flags & MIDI_PLAYING);
  EXPECT_EQ(midiSwitch(h.system(), 0, 0), 0);  // and it stops when asked
  EXPECT_FALSE(h.env().flags & MIDI_PLAYING);
  // The bound grows with the interval past 4,096 us: one event per 4 us.
  for (auto [interval, bound] : {std::pair{4096u, 1024u}, {4100u, 1025u}, {16667u, 4166u}}) {
    ASSERT_EQ(h.init(interval), 0);
    EXPECT_EQ(kv::eventsPerCall(), bound) << interval << " us";
  }
}

// The messages each slot's callback saw since the last look.
static uint32_t seen[4];
static uint32_t countSlot(uint32_t msg, uint32_t slot, const SystemTable *, uint32_t) {
  ++seen[slot];
  return msg;
}

// The bound is one for the whole call. Three slots play the hostile block
// and a fourth plain music routed to port 1: the first hostile call gives
// slot 0 everything, and from then on each of the four may take a quarter
// of the bound, so each hostile slot plays exactly that in every call, the
// call as a whole never more than the bound, and the plain slot plays as it
// plays alone. (The shares are module-wide, as the interval is: the two
// systems play one after the other.)
TEST(MidiClock, TheBoundIsSharedFairlyBetweenSlotsAndSparesPlainMusic) {
  Track plain;
  for (int i = 0; i < 40; ++i) plain.ev(1, {0x91, 0x40, 0x64}).ev(1, {0x81, 0x40});
  plain.end();
  const std::vector<uint8_t> hostile = kelvora::test::blockImage(hostileEvents(), 128);
  const std::vector<uint8_t> music = kelvora::test::blockImage(plain.bytes, 96);
  Harness h({hostile, hostile, hostile, music}, 2, 1 << 16);
  Harness alone({music}, 2, 1 << 16);
  ASSERT_EQ(h.init(1000), 0);
  for (uint16_t &mask : h.env(3).chPortMask) mask = 2;
  for (uint32_t k = 0; k < 4; ++k) {
    h.env(static_cast<int>(k)).chMsgCallback = countSlot;
    h.env(static_cast<int>(k)).chMsgUser = k;
    ASSERT_EQ(midiSelect(h.system(), k, 0), 0);
    ASSERT_EQ(midiSwitch(h.system(), k, 1), 0);
  }
  const uint32_t bound = kv::eventsPerCall();
  constexpr int kCalls = 500;
  std::vector<std::string> port1;
  for (int call = 0; call < kCalls; ++call) {
    std::fill(std::begin(seen), std::end(seen), 0u);
    // A quarter each while four slots play, a third (341, 341, 342) once
    // the plain block has ended (about call 417).
    const bool four = h.env(3).flags & MIDI_PLAYING;
    const uint32_t share[3] = {four ? 256u : 341u, four ? 256u : 341u, four ? 256u : 342u};
    h.tick();
    // Events are messages here, but for each slot's tempo event.
    if (call == 0) {
      EXPECT_EQ(seen[0], bound - 1);
      EXPECT_EQ(seen[1] + seen[2], 0u);
    } else if (call > 1) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(seen[k], share[k]) << "slot " << k << ", call " << call;
    }
    EXPECT_LE(seen[0] + seen[1] + seen[2] + seen[3], bound) << "call " << call;
    h.take(0);
    port1.push_back(hex(h.take(1)));
  }
  EXPECT_FALSE(h.env(3).flags & MIDI_PLAYING);  // it played to its end
  ASSERT_EQ(alone.init(1000), 0);
  for (uint16_t &mask : alone.env().chPortMask) mask = 2;
  ASSERT_EQ(midiSelect(alone.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(alone.system(), 0, 1), 0);
  for (int call = 0; call < kCalls; ++call) {
    alone.tick();
    ASSERT_EQ(port1[static_cast<size_t>(call)], hex(alone.take(1))) << "call " << call;
  }
}

// More playing slots than the bound has events, all with an event due at the
// same ticks: each call plays the bound's worth in slot order, the slots it
// stops take at least one event each in the next, so every block plays to
// its end; and the bound prints one line a call.
TEST(MidiClock, MoreSlotsThanTheBoundHasEventsAllPlayToTheirEnd) {
  Track plain;
  for (int i = 0; i < 4; ++i) plain.ev(1, {0x90, 0x40, 0x64}).ev(1, {0x80, 0x40});
  plain.end();
  constexpr int kSlots = 1100;
  Harness h(std::vector<std::vector<uint8_t>>(kSlots, kelvora::test::blockImage(plain.bytes, 96)),
            1, 1 << 16);
  ASSERT_EQ(h.init(1000), 0);
  for (uint32_t k = 0; k < kSlots; ++k) {
    ASSERT_EQ(midiSelect(h.system(), k, 0), 0);
    ASSERT_EQ(midiSwitch(h.system(), k, 1), 0);
  }
  h.take();
  int stopsLines = 0, firstStop = -1;
  for (int call = 0; call < 100; ++call) {
    h.clearLines();
    h.tick();
    h.take();
    EXPECT_LE(h.lines().size(), 1u) << "call " << call;
    if (!h.lines().empty()) {
      // The first such call: all 1,100 have a note due, 76 wait, and all
      // 76 play in the next.
      if (stopsLines++ == 0) {
        firstStop = call;
        EXPECT_EQ(h.lines()[0], "tickMidi 1024 events in one call: 76 slots wait\n");
      }
      EXPECT_NE(call, firstStop + 1) << h.lines()[0];
      EXPECT_NE(h.lines()[0].find(" slots wait\n"), std::string::npos) << h.lines()[0];
    }
  }
  EXPECT_GT(stopsLines, 0);
  for (int k = 0; k < kSlots; ++k) EXPECT_FALSE(h.env(k).flags & MIDI_PLAYING) << "slot " << k;
}

// A one-tick loop holding a tempo event meets it some hundred times a call:
// one line as it comes, the rest as one line with the count at the slot's
// end, in every call.
TEST(MidiClock, ALineRepeatedInOneCallIsPrintedOnceWithItsCount) {
  Track t;
  t.ev(0, {0xFF, 0x51, 3, 0, 0, 1}).loopStart(0, 0).ev(0, {0xFF, 0x51, 3, 0, 0, 1});
  t.loopEnd(1, 0, 0).end();
  Harness h({kelvora::test::blockImage(t.bytes, 128)}, 1, 4096);
  ASSERT_EQ(h.init(1000), 0);
  ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
  for (int call = 0; call < 3; ++call) {
    h.clearLines();
    h.take();
    h.tick();
    std::vector<std::string> lines = h.lines();
    ASSERT_EQ(lines.size(), 3u) << "call " << call;
    EXPECT_EQ(lines[0], "TEMPO = 60000000\n");
    // The loop pass is a tempo event and three markers; the loop's last
    // line of each kind stands for them all, at the slot's end, and the
    // bound's line at the call's.
    EXPECT_EQ(lines[1].rfind("TEMPO = 60000000 x ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("tickMidi 1024 events in one call: tick ", 0), 0u);
    uint32_t count = static_cast<uint32_t>(std::stoul(lines[1].substr(19)));
    EXPECT_GE(count, 250u);
    EXPECT_LE(count, 257u);
  }
}
