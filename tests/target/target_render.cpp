// kelvora_target_render DATA (--block N | --song N) [--interval US] [--loops K]
//   [--max-seconds S] [--fade-out S] -o OUT.mid
//
// The render of `kelvora render`, built for the embedded target and run under
// qemu-mipsel (scripts/target-render.sh): one slot, sixteen output ports, a
// tick every interval, endless loops and repeats followed K times, the cut and
// the fade through the library. It is a client of the public interface only,
// written apart from the host renderer, so that the two agreeing byte for byte
// on real music says that the library plays the same on both processors. The
// Standard MIDI File is laid out as the host lays out its renders and written
// by the host's SMF writer, compiled for the target as well.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/driver.h"
#include "host/inspect.h"
#include "host/smf.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::host::MidiMessage;

constexpr int kPorts = 16;

struct Options {
  std::string data, output;
  bool song = false;
  bool chosen = false;
  uint32_t index = 0;
  uint32_t intervalUsec = 1000;
  uint32_t loops = 2;
  double maxSeconds = 3600;
  double fadeOutSeconds = 0;
};

[[noreturn]] void fail(const std::string &why) {
  std::fprintf(stderr, "kelvora_target_render: %s\n", why.c_str());
  std::exit(1);
}

uint64_t toUsec(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e6)); }

Options parse(int argc, char **argv) {
  Options o;
  auto value = [&](int &i) -> std::string {
    if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  auto number = [&](int &i, double lo, double hi) {
    std::string name = argv[i], text = value(i);
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= lo && v <= hi)) fail(name + ": bad value " + text);
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--block" || a == "--song") {
      if (o.chosen) fail("--song and --block exclude each other");
      o.song = a == "--song";
      o.chosen = true;
      o.index = static_cast<uint32_t>(number(i, 0, UINT32_MAX));
    } else if (a == "--interval") {
      o.intervalUsec = static_cast<uint32_t>(number(i, 1, 1000000));
    } else if (a == "--loops") {
      o.loops = static_cast<uint32_t>(number(i, 0, UINT32_MAX));
    } else if (a == "--max-seconds") {
      o.maxSeconds = number(i, 0, 1e6);
    } else if (a == "--fade-out") {
      o.fadeOutSeconds = number(i, 0, 1e6);
    } else if (a == "-o" || a == "--output") {
      o.output = value(i);
    } else if (!a.empty() && a[0] == '-') {
      fail("unknown option " + a);
    } else if (o.data.empty()) {
      o.data = a;
    } else {
      fail("one data file only");
    }
  }
  if (o.data.empty() || o.output.empty() || !o.chosen)
    fail("usage: kelvora_target_render DATA (--block N | --song N) [options] -o OUT.mid");
  if (o.fadeOutSeconds > 0 && o.maxSeconds == 0) fail("--fade-out needs --max-seconds");
  return o;
}

// The one client: a slot, its data and MidiEnv, the output buffers, and what
// the library has written and printed so far.
struct Client {
  std::vector<uint32_t> data;  // word-aligned copy of the image
  MidiEnv env{};
  SizedRef pairs[2]{};
  std::vector<std::vector<uint32_t>> store;
  SizedRef bufs[kPorts]{};
  SystemTable table{};
  MidiSystem system{};
  uint64_t ticks = 0;
  uint32_t intervalUsec = 1000;
  uint32_t follow = 0;
  std::map<std::pair<uint8_t, uintptr_t>, uint32_t> arrivals;
  std::vector<MidiMessage> messages;
  std::vector<std::string> lines;
  size_t overruns = 0;

  uint64_t now() const { return ticks * intervalUsec; }

  void placeBuffer(int port, uint32_t size) {
    auto &s = store[static_cast<size_t>(port)];
    s.assign((size + 3) / 4, 0u);
    auto *b = reinterpret_cast<OutputBuffer *>(s.data());
    b->size = size;
    b->used = 0;
    bufs[port] = {size, b};
  }

  // Takes every port's bytes, stamped with the time of the call; a buffer
  // that one call filled past half is replaced by one twice its size.
  void collect() {
    for (int p = 0; p < kPorts; ++p) {
      auto *b = static_cast<OutputBuffer *>(bufs[p].pointer);
      if (b->used == 0) continue;
      uint32_t room = b->size - KELVORA_OUTPUT_HEADER;
      uint32_t used = b->used < room ? b->used : room;
      kelvora::host::parseOutputStream(kelvoraOutputData(b), used, now(), static_cast<uint16_t>(p),
                                       messages);
      b->used = 0;
      if (used > room / 2 && b->size < (1u << 30)) placeBuffer(p, b->size * 2);
    }
  }
};

Client *theClient = nullptr;

void consoleSink(const char *line, void *) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // "sendChMsg Buffer OverRun", "... OverRun x N": messages were lost.
  if (text.find("Buffer OverRun") != std::string::npos) ++theClient->overruns;
  theClient->lines.push_back(std::move(text));
}

// Endless loops and repeats (count 0) are followed `follow` times, then let
// go once; a later arrival at the same place starts the count afresh.
int32_t repeatCallback(const RepeatInfo *info, uint32_t) {
  if (info == nullptr || info->count != 0) return 1;
  auto key = std::make_pair(info->kind, info->position);
  uint32_t &n = theClient->arrivals[key];
  if (n < theClient->follow) {
    ++n;
    return 1;
  }
  theClient->arrivals.erase(key);
  return 0;
}

// The layout of a render file: format 1, a track per port that carried a
// message, in port order, named "port N"; the tempo that makes one file tick
// one interval first in the first track; every track ends at the render's end.
kelvora::host::Smf layout(const std::vector<MidiMessage> &messages, uint64_t endUsec,
                          uint32_t intervalUsec) {
  using kelvora::host::SmfEvent;
  kelvora::host::Smf smf;
  smf.format = 1;
  uint32_t most = 0xFFFFFF / intervalUsec;
  smf.division = static_cast<uint16_t>(most < 1 ? 1 : most > 1000 ? 1000 : most);
  int trackOf[kPorts];
  for (int &t : trackOf) t = -1;
  for (const MidiMessage &m : messages) trackOf[m.port] = 0;
  for (int p = 0; p < kPorts; ++p) {
    if (trackOf[p] < 0) continue;
    trackOf[p] = static_cast<int>(smf.tracks.size());
    SmfEvent name;
    name.status = 0xFF;
    name.metaType = 0x03;
    std::string text = "port " + std::to_string(p);
    name.data.assign(text.begin(), text.end());
    smf.tracks.emplace_back().events.push_back(name);
  }
  if (smf.tracks.empty()) smf.tracks.emplace_back();
  uint32_t tempo = smf.division * intervalUsec;
  SmfEvent t;
  t.status = 0xFF;
  t.metaType = kelvora::host::kMetaTempo;
  t.data = {static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>(tempo >> 8),
            static_cast<uint8_t>(tempo)};
  auto &first = smf.tracks.front().events;
  first.insert(first.begin(), t);
  for (const MidiMessage &m : messages) {
    SmfEvent e;
    e.tick = static_cast<uint32_t>(m.timeUsec / intervalUsec);
    e.status = m.bytes[0];
    e.data.assign(m.bytes.begin() + 1, m.bytes.end());
    smf.tracks[static_cast<size_t>(trackOf[m.port])].events.push_back(std::move(e));
  }
  for (auto &track : smf.tracks) {
    SmfEvent end;
    end.status = 0xFF;
    end.metaType = kelvora::host::kMetaEndOfTrack;
    end.tick = static_cast<uint32_t>(endUsec / intervalUsec);
    if (track.events.back().tick > end.tick) end.tick = track.events.back().tick;
    track.events.push_back(end);
  }
  return smf;
}

// The slot takes a word-aligned copy of the image; every port a buffer of
// the host renderer's first size (the stream four times over, 64 KiB at
// least), which grows as collect() finds it filling.
void setUp(Client &c, const std::vector<uint8_t> &image, const Options &o) {
  c.intervalUsec = o.intervalUsec;
  c.follow = o.loops;
  c.data.assign((image.size() + 3) / 4, 0u);
  if (!image.empty()) std::memcpy(c.data.data(), image.data(), image.size());
  c.pairs[0] = {static_cast<uint32_t>(image.size()), image.empty() ? nullptr : c.data.data()};
  c.pairs[1] = {static_cast<uint32_t>(sizeof(MidiEnv)), &c.env};
  c.store.resize(kPorts);
  size_t want = 4 * image.size() + 4096;
  if (want < 64 * 1024) want = 64 * 1024;
  if (want > (64u << 20)) want = 64u << 20;
  for (int p = 0; p < kPorts; ++p) c.placeBuffer(p, static_cast<uint32_t>(want));
  c.table = {2, c.pairs, kPorts, c.bufs};
  c.system = {2, &c.table};
}

// seqInit, then the block or song selected and started.
void start(Client &c, const Options &o, const std::string &what) {
  const MidiSystem *sys = &c.system;
  seqInit(sys, o.intervalUsec);
  c.env.repeatCallback = repeatCallback;
  c.env.repeatUser = 0;
  c.collect();
  if ((c.env.flags & LOADED) == 0) fail(o.data + ": not sequence data");
  if (o.song) {
    if (songSelect(sys, 0, o.index) != 0) fail(o.data + ": there is no " + what);
    songSwitch(sys, 0, 2);  // runs the song's first commands now
  } else if (midiSelect(sys, 0, o.index) != 0 || midiSwitch(sys, 0, 1) != 0) {
    fail(o.data + ": " + what + " does not start");
  }
  c.collect();
}

// Ticks until the block or song stops by itself or the cut comes, the fade
// applied after each tick; the time of the last call. cut says which.
uint64_t play(Client &c, const Options &o, bool &cut) {
  const MidiSystem *sys = &c.system;
  const uint32_t playingFlag = o.song ? SONG_PLAYING : MIDI_PLAYING;
  const uint64_t cutUsec = toUsec(o.maxSeconds);
  const uint64_t fade = toUsec(o.fadeOutSeconds);
  const uint64_t fadeStart = fade >= cutUsec ? 0 : cutUsec - fade;
  const uint64_t cutTicks = cutUsec == 0 ? UINT64_MAX : cutUsec / o.intervalUsec;
  uint64_t endUsec = 0;
  int applied = -1;
  cut = false;
  while ((c.env.flags & playingFlag) != 0) {
    if (c.ticks >= cutTicks) {
      // The cut falls before the next tick: playback stops at the last one.
      if (o.song)
        songSwitch(sys, 0, 0);
      else
        midiSwitch(sys, 0, 0);
      c.collect();
      cut = true;
      return c.now();
    }
    ++c.ticks;
    seqTick(sys);
    c.collect();
    endUsec = c.now();
    if ((c.env.flags & playingFlag) == 0 || o.fadeOutSeconds <= 0 || c.now() < fadeStart) continue;
    // The fade: 128 at its start down to 0 at the cut, applied when it moves.
    uint64_t span = cutUsec - fadeStart;
    uint64_t left = cutUsec > c.now() ? cutUsec - c.now() : 0;
    int level = span == 0 ? 0 : static_cast<int>((128 * left) / span);
    if (level == applied) continue;
    applied = level;
    if (o.song)
      songSetMasterVolume(sys, 0, static_cast<uint32_t>(level));
    else
      midiSetVolumeScale(sys, 0, 255, static_cast<uint32_t>(level));
    c.collect();
  }
  return endUsec;
}

// What the host renderer refuses to write: lost messages, or a stop on a
// data error (the library's last line says why).
void checkResult(const Client &c, const Options &o, const std::string &what, bool cut) {
  if (c.overruns != 0)
    fail(o.data + ": messages lost to full output buffers (" + std::to_string(c.overruns) +
         " overrun lines)");
  if (cut || (c.env.flags & (o.song ? SONG_END : MIDI_END)) != 0) return;
  std::string line = "stopped without reaching its end";
  for (auto it = c.lines.rbegin(); it != c.lines.rend(); ++it)
    if (it->find("OverRun") == std::string::npos) {
      line = *it;
      break;
    }
  fail(o.data + ": " + what + " stopped: " + line);
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  std::vector<uint8_t> image;
  try {
    image = kelvora::host::readFile(o.data);
  } catch (const std::exception &e) {
    fail(e.what());
  }
  const std::string what = (o.song ? "song " : "block ") + std::to_string(o.index);

  static Client c;
  theClient = &c;
  setUp(c, image, o);
  kelvoraSetConsoleSink(consoleSink, nullptr);
  start(c, o, what);
  bool cut = false;
  uint64_t endUsec = play(c, o, cut);
  kelvoraSetConsoleSink(nullptr, nullptr);
  checkResult(c, o, what, cut);

  std::vector<uint8_t> bytes = kelvora::host::writeSmf(layout(c.messages, endUsec, o.intervalUsec));
  std::ofstream out(o.output, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail(o.output + ": cannot write");
  std::printf("%s -> %s: %.3f s%s, %zu messages\n", o.data.c_str(), o.output.c_str(),
              static_cast<double>(endUsec) / 1e6, cut ? " (cut)" : "", c.messages.size());
  return 0;
}
