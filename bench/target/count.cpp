// kelvora_count CORPUS.kv...: the library's work on the embedded target, cut
// into regions for the instruction-counting plugin (insn_count.c, run by
// bench/target-count.sh). Each region runs from a call of kvCountBegin to a
// call of one of the kvCountEnd* markers, whose name says what the region
// measured; the plugin adds the instructions per end marker. What the regions
// held besides instructions (messages, slots, calls) is printed here:
//   units NAME N
//
// Regions, DATA being the corpus, each file a block 0:
//   calib      an empty region: the cost of the markers themselves
//   playenv    playEnv over each whole block (its clock put past the end)
//   idle1, idleMany  one seqTick call over 1 and over 4096 idle slots
//   quiet, busy  one seqTick call with one slot playing an endless block,
//              closed by quiet when the call wrote nothing
//   calibCheck an empty region closed as quiet is: the markers and the check
//   tick       every seqTick call of every block played at 1 ms
//   densest    the corpus tick that wrote the most messages, played again
//              (a cut behind each file gives its costliest call: "file NAME")
//   kindFew, kindMany  the first seqTick call of a block whose tick 0 holds
//              kFewEvents and kManyEvents channel events of one kind, over
//              the 16 channels; a cut behind each kind ("kind NAME")
//   setup      the first seqTick call of a synthetic set-up tick of
//              kSetupEvents events (tempo, then per channel volume, pan,
//              pitch bend, program and the RPN select and data entry)
//   hostile    seqTick calls of 16 slots each playing an endless loop one
//              tick long at a tick period of 1/128 us: the most one call
//              can be made to cost
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame/env.h"
#include "host/formats/inspect.h"
#include "host/formats/seqdata.h"
#include "kelvora/kelvora.h"
#include "midi/player.h"

// The markers: never inlined, never analysed across, so each is a real call.
#define KV_MARKER(name)   \
  extern "C" void name(); \
  extern "C" __attribute__((noipa, noinline)) void name() { __asm__ volatile(""); }
KV_MARKER(kvCountBegin)
KV_MARKER(kvCountEndCalib)
KV_MARKER(kvCountEndCalibCheck)
KV_MARKER(kvCountEndPlayenv)
KV_MARKER(kvCountEndIdle1)
KV_MARKER(kvCountEndIdleMany)
KV_MARKER(kvCountEndQuiet)
KV_MARKER(kvCountEndBusy)
KV_MARKER(kvCountEndTick)
KV_MARKER(kvCountEndDensest)
KV_MARKER(kvCountEndKindFew)
KV_MARKER(kvCountEndKindMany)
KV_MARKER(kvCountEndSetup)
KV_MARKER(kvCountEndHostile)
KV_MARKER(kvCountCut)

namespace {

constexpr uint32_t kIntervalUsec = 1000;
constexpr size_t kManySlots = 4096;

void units(const char *name, uint64_t n) {
  std::printf("units %s %llu\n", name, static_cast<unsigned long long>(n));
}

void quiet(const char *, void *) {}

uint64_t counted = 0;
uint32_t countOnly(uint32_t msg, uint32_t, const SystemTable *, uint32_t) {
  ++counted;
  return msg;
}

// Slots playing the same image, one output port.
struct Client {
  Client(const std::vector<uint8_t> &image, size_t slots, uint32_t bufferSize)
      : data((image.size() + 3) / 4, 0u), envs(slots), buffer((bufferSize + 3) / 4, 0u) {
    std::memcpy(data.data(), image.data(), image.size());
    for (MidiEnv &e : envs) {
      std::memset(&e, 0, sizeof e);
      pairs.push_back({static_cast<uint32_t>(image.size()), data.data()});
      pairs.push_back({static_cast<uint32_t>(sizeof(MidiEnv)), &e});
    }
    out()->size = bufferSize;
    port = {bufferSize, out()};
    table = {static_cast<int32_t>(pairs.size()), pairs.data(), 1, &port};
    system = {2, &table};
    seqInit(&system, kIntervalUsec);
  }
  OutputBuffer *out() { return reinterpret_cast<OutputBuffer *>(buffer.data()); }
  bool start(uint32_t slot) {
    return midiSelect(&system, slot, 0) == 0 && midiSwitch(&system, slot, 1) == 0;
  }
  // Messages in the bytes written since the last call: a status byte each.
  uint32_t drain() {
    uint32_t n = 0;
    const uint8_t *b = kelvoraOutputData(out());
    for (uint32_t i = 0; i < out()->used; ++i) n += b[i] >= 0x80 && b[i] != 0xF7;
    out()->used = 0;
    return n;
  }

  std::vector<uint32_t> data;
  std::vector<MidiEnv> envs;
  std::vector<SizedRef> pairs;
  std::vector<uint32_t> buffer;
  SizedRef port{};
  SystemTable table{};
  MidiSystem system{};
};

uint32_t bufferFor(const std::vector<uint8_t> &image) {
  return 2 * static_cast<uint32_t>(image.size()) + 4096;
}

// playEnv over each block, as the host benchmark's "playEnv, corpus": the
// messages are counted first in a dry run through a counting callback.
void playenv(const std::vector<std::vector<uint8_t>> &corpus) {
  uint64_t messages = 0;
  for (const auto &image : corpus) {
    Client c(image, 1, bufferFor(image));
    MidiEnv &env = c.envs[0];
    env.flags |= LOOPS_OFF;
    for (int pass = 0; pass < 2; ++pass) {
      env.chMsgCallback = pass == 0 ? countOnly : nullptr;
      counted = 0;
      midiSelect(&c.system, 0, 0);
      env.currentTick = UINT32_MAX;
      const kv::DataExtent extent = kv::slotExtent(&c.system, 0);
      if (pass == 1) kvCountBegin();
      kv::playEnv(env, c.system.table, extent);
      if (pass == 1) kvCountEndPlayenv();
      if (pass == 0) messages += counted;
      c.out()->used = 0;
    }
  }
  units("playenv", messages);
}

// Sequence data with one block of these events (division 96), as the host
// benchmarks make their synthetic blocks.
std::vector<uint8_t> imageOf(const std::vector<uint8_t> &events,
                             std::vector<std::pair<uint8_t, uint8_t>> table = {}) {
  kelvora::host::BlockSpec block;
  block.division = 96;
  block.events = events;
  block.table = std::move(table);
  kelvora::host::ImageOptions options;
  options.songChunk = false;
  return kelvora::host::writeSequenceData({block}, {}, options).bytes;
}

// One note, for slots that hold data and do not play.
std::vector<uint8_t> idleImage() { return imageOf({0x00, 0x90, 36, 100, 0x01, 0xFF, 0x2F, 0x00}); }

// A note on and off every 12 ticks inside a loop that never ends: controller
// 99 = 0 and 6 = id open it, 99 = 1, 6 = id and 38 = count 0 close it.
std::vector<uint8_t> endlessImage() {
  std::vector<uint8_t> s = {0x00, 0xB0, 0x63, 0x00, 0x00, 0x06, 0x00};
  for (int i = 0; i < 4; ++i) s.insert(s.end(), {0x0C, 0x90, 0x3C, 0x64, 0x0C, 0x80, 0x3C});
  s.insert(s.end(),
           {0x00, 0xB0, 0x63, 0x01, 0x00, 0x06, 0x00, 0x00, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00});
  return imageOf(s);
}

void ticks(const std::vector<uint8_t> &idleImage, const std::vector<uint8_t> &endless) {
  constexpr int calls = 1000;
  {
    Client one(idleImage, 1, 4096), many(idleImage, kManySlots, 4096);
    for (int k = 0; k < calls; ++k) {
      kvCountBegin();
      seqTick(&one.system);
      kvCountEndIdle1();
      kvCountBegin();
      seqTick(&many.system);
      kvCountEndIdleMany();
    }
    units("idle1", calls);
    units("idleMany", calls);
  }
  Client c(endless, 1, 4096);
  if (!c.start(0)) std::fprintf(stderr, "kelvora_count: the endless block does not start\n");
  for (int k = 0; k < calls; ++k) {
    kvCountBegin();
    if (c.out()->used == 0)
      kvCountEndCalibCheck();
    else
      kvCountEndBusy();
  }
  units("calibCheck", calls);
  uint64_t quietCalls = 0;
  for (int k = 0; k < 20 * calls; ++k) {
    kvCountBegin();
    seqTick(&c.system);
    if (c.out()->used == 0) {
      kvCountEndQuiet();
      ++quietCalls;
    } else {
      kvCountEndBusy();
    }
    c.out()->used = 0;
  }
  units("quiet", quietCalls);
  units("busy", 20 * calls - quietCalls);
}

// Every block played by seqTick at 1 ms to its end; the call that wrote the
// most messages is then played once more, alone in its region.
void corpusTicks(const std::vector<std::vector<uint8_t>> &corpus,
                 const std::vector<std::string> &names) {
  uint64_t calls = 0, messages = 0;
  uint32_t most = 0;
  size_t mostFile = 0;
  uint64_t mostCall = 0;
  for (size_t f = 0; f < corpus.size(); ++f) {
    Client c(corpus[f], 1, bufferFor(corpus[f]));
    c.envs[0].flags |= LOOPS_OFF;
    c.start(0);
    c.drain();
    for (uint64_t k = 0; c.envs[0].flags & MIDI_PLAYING; ++k) {
      kvCountBegin();
      seqTick(&c.system);
      kvCountEndTick();
      uint32_t n = c.drain();
      messages += n;
      ++calls;
      if (n > most) most = n, mostFile = f, mostCall = k;
    }
    std::printf("file %s\n", names[f].c_str());
    kvCountCut();
  }
  units("tick", calls);
  units("tickMessages", messages);
  Client c(corpus[mostFile], 1, bufferFor(corpus[mostFile]));
  c.envs[0].flags |= LOOPS_OFF;
  c.start(0);
  c.drain();
  for (uint64_t k = 0; k < mostCall; ++k) seqTick(&c.system);
  c.drain();
  kvCountBegin();
  seqTick(&c.system);
  kvCountEndDensest();
  units("densest", c.drain());
  std::printf("densest %s %llu ms\n", names[mostFile].c_str(),
              static_cast<unsigned long long>(mostCall + 1));
}

// Channel events of one kind over the 16 channels in turn, all at tick 0
// and tied by the zero-delta marker as the builder ties them, then end of
// track a beat later. bytes(i) gives event i without its marker.
template <typename Bytes>
std::vector<uint8_t> tickOf(uint32_t events, Bytes bytes, std::vector<uint8_t> prefix = {}) {
  std::vector<uint8_t> s = {0x00};
  s.insert(s.end(), prefix.begin(), prefix.end());
  for (uint32_t i = 0; i < events; ++i) {
    std::vector<uint8_t> e = bytes(i);
    if (i + 1 < events) e.back() |= 0x80;  // the next event follows at once
    s.insert(s.end(), e.begin(), e.end());
    if (i + 1 == events) s.push_back(0x60);
  }
  s.insert(s.end(), {0xFF, 0x2F, 0x00});
  return imageOf(s);
}

// Table-compressed note-ons over the 16 channels at tick 0: 0xAn and one
// byte for entry n of the block's table, each behind a delta time of 0 (a
// compressed event carries no marker), then end of track a beat later.
std::vector<uint8_t> compressedTick(uint32_t events) {
  std::vector<uint8_t> s = {0x00};
  for (uint32_t i = 0; i < events; ++i)
    s.insert(s.end(), {static_cast<uint8_t>(0xA0 | (i & 15)), 0x05,
                       static_cast<uint8_t>(i + 1 < events ? 0x00 : 0x60)});
  s.insert(s.end(), {0xFF, 0x2F, 0x00});
  std::vector<std::pair<uint8_t, uint8_t>> table;
  for (uint8_t n = 0; n < 16; ++n) table.emplace_back(static_cast<uint8_t>(0x90 | n), 60);
  return imageOf(s, table);
}

struct Kind {
  const char *name;
  std::vector<uint8_t> (*event)(uint32_t i);
};

std::vector<uint8_t> ev(uint32_t status, uint32_t i, std::initializer_list<uint8_t> data) {
  std::vector<uint8_t> e = {static_cast<uint8_t>(status | (i & 15))};
  e.insert(e.end(), data);
  return e;
}
uint8_t key(uint32_t i) { return static_cast<uint8_t>(36 + i % 48); }

const Kind kKinds[] = {
    {"note on",
     [](uint32_t i) {
       return ev(0x90, i, {key(i), 100});
     }},
    {"note off", [](uint32_t i) { return ev(0x80, i, {key(i)}); }},
    {"key pressure",
     [](uint32_t i) {
       return ev(0xA0, i, {key(i), 64});
     }},
    {"controller 7 (volume)",
     [](uint32_t i) {
       return ev(0xB0, i, {7, 100});
     }},
    {"controller 10 (pan)",
     [](uint32_t i) {
       return ev(0xB0, i, {10, 64});
     }},
    {"controller 1 (modulation)",
     [](uint32_t i) {
       return ev(0xB0, i, {1, 20});
     }},
    {"controller 101/100 (RPN select)",
     [](uint32_t i) {
       return ev(0xB0, i, {static_cast<uint8_t>(i & 16 ? 100 : 101), 0});
     }},
    {"controller 6 (data entry)",
     [](uint32_t i) {
       return ev(0xB0, i, {6, 2});
     }},
    {"controller 91 (reverb)",
     [](uint32_t i) {
       return ev(0xB0, i, {91, 40});
     }},
    {"program", [](uint32_t i) { return ev(0xC0, i, {static_cast<uint8_t>(i % 128)}); }},
    {"channel pressure", [](uint32_t i) { return ev(0xD0, i, {50}); }},
    {"pitch bend",
     [](uint32_t i) {
       return ev(0xE0, i, {0x00, 0x40});
     }},
};
constexpr uint32_t kFewEvents = 32, kManyEvents = 160;

// The first seqTick call of a block: the call that plays its tick 0.
template <void (*End)()>
void firstCall(const std::vector<uint8_t> &image) {
  Client c(image, 1, bufferFor(image));
  c.start(0);
  c.drain();
  kvCountBegin();
  seqTick(&c.system);
  End();
}

void kinds() {
  for (const Kind &k : kKinds) {
    firstCall<kvCountEndKindFew>(tickOf(kFewEvents, k.event));
    firstCall<kvCountEndKindMany>(tickOf(kManyEvents, k.event));
    std::printf("kind %s\n", k.name);
    kvCountCut();
  }
  firstCall<kvCountEndKindFew>(compressedTick(kFewEvents));
  firstCall<kvCountEndKindMany>(compressedTick(kManyEvents));
  std::printf("kind table-compressed note on (its delta byte included)\n");
  kvCountCut();
  units("kindEvents", kManyEvents - kFewEvents);
}

// A set-up bar's first tick as sequencers write it: three tempo events, then
// for each channel volume, pan, pitch bend, program and the RPN triple
// (101, 100, 6) four times over, and volume, pan and program once more.
constexpr uint32_t kRounds = 4, kPerChannel = 7;
constexpr uint32_t kSetupEvents = 3 + 16 * kPerChannel * kRounds + 16 * 3;
std::vector<uint8_t> setupImage() {
  std::vector<uint8_t> tempo;
  for (uint8_t t : {0x07, 0x0A, 0x09})
    tempo.insert(tempo.end(), {0xFF, 0x51, 0x03, t, 0xA1, 0x20, 0x00});
  auto event = [](uint32_t i) {
    uint32_t ch = i / kPerChannel % 16;
    if (i >= 16 * kPerChannel * kRounds) {  // the last round: volume, pan, program
      uint32_t j = i - 16 * kPerChannel * kRounds;
      ch = j / 3;
      if (j % 3 == 2) return ev(0xC0, ch, {static_cast<uint8_t>(ch)});
      return ev(0xB0, ch, {static_cast<uint8_t>(j % 3 == 0 ? 7 : 10), 90});
    }
    switch (i % kPerChannel) {
      case 0:
        return ev(0xB0, ch, {7, 100});
      case 1:
        return ev(0xB0, ch, {10, 64});
      case 2:
        return ev(0xE0, ch, {0x00, 0x40});
      case 3:
        return ev(0xC0, ch, {static_cast<uint8_t>(ch * 3)});
      case 4:
        return ev(0xB0, ch, {101, 0});
      case 5:
        return ev(0xB0, ch, {100, 0});
      default:
        return ev(0xB0, ch, {6, 2});
    }
  };
  return tickOf(kSetupEvents - 3, event, tempo);
}

void setup() {
  firstCall<kvCountEndSetup>(setupImage());
  units("setup", kSetupEvents);
}

// An endless loop one tick long at 1 us a quarter note, division 128: the
// data asks for 128,000 events a millisecond.
std::vector<uint8_t> hostileImage() {
  kelvora::host::BlockSpec block;
  block.division = 128;
  block.events = {0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x01,        // tempo: 1 us per quarter
                  0x00, 0xB0, 0x63, 0x00, 0x00, 0xB0, 0x06, 0x00,  // loop start, id 0
                  0x00, 0x90, 0x3C, 0x64,                          // a note
                  0x01, 0xB0, 0x63, 0x01, 0x00, 0xB0, 0x06, 0x00,  // one tick later:
                  0x00, 0xB0, 0x26, 0x00,                          // endless loop end
                  0x00, 0xFF, 0x2F, 0x00};
  kelvora::host::ImageOptions options;
  options.songChunk = false;
  return kelvora::host::writeSequenceData({block}, {}, options).bytes;
}

constexpr size_t kHostileSlots = 16;
void hostile() {
  Client c(hostileImage(), kHostileSlots, 4096);
  for (uint32_t s = 0; s < kHostileSlots; ++s) c.start(s);
  c.drain();
  uint64_t messages = 0;
  constexpr int calls = 20;
  for (int k = 0; k < calls; ++k) {
    kvCountBegin();
    seqTick(&c.system);
    kvCountEndHostile();
    messages += c.drain();
  }
  units("hostile", calls);
  units("hostileMessages", messages);
}

}  // namespace

int main(int argc, char **argv) {
  // --only playenv|ticks|corpus|kinds|setup|hostile runs that part alone (with the calibration),
  // for a profile of where its instructions go.
  std::string only;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--only") {
    only = argv[2];
    first = 3;
  }
  if (argc <= first) {
    std::fprintf(
        stderr,
        "usage: kelvora_count [--only playenv|ticks|corpus|kinds|setup|hostile] CORPUS.kv...\n");
    return 2;
  }
  kelvoraSetConsoleSink(quiet, nullptr);
  std::vector<std::vector<uint8_t>> corpus;
  std::vector<std::string> names;
  for (int i = first; i < argc; ++i) {
    corpus.push_back(kelvora::host::readFile(argv[i]));
    names.push_back(argv[i]);
  }
  for (int k = 0; k < 1000; ++k) {
    kvCountBegin();
    kvCountEndCalib();
  }
  units("calib", 1000);
  if (only.empty() || only == "playenv") playenv(corpus);
  if (only.empty() || only == "ticks") ticks(idleImage(), endlessImage());
  if (only.empty() || only == "corpus") corpusTicks(corpus, names);
  if (only.empty() || only == "kinds") kinds();
  if (only.empty() || only == "setup") setup();
  if (only.empty() || only == "hostile") hostile();
  return 0;
}
