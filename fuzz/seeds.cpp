// Writes the seed corpora of the player targets: data images built by the
// sequence-data writer from small fixtures (every event kind, loops, songs
// with repeats, fades and locates) and from the tracks of Standard MIDI Files,
// each paired with a script of operations that plays it.
//
//   kelvora_fuzz_seeds OUTDIR [file.mid ...]
//
// writes OUTDIR/midi/* and OUTDIR/song/* (player targets), OUTDIR/smf/*
// (the files themselves and small written ones), OUTDIR/script/* (song
// scripts), OUTDIR/build/* (a script and a file for build-and-render) and
// OUTDIR/rmi|mus|xmi/* (files of the other formats the builder reads).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "tests/support/format_writers.h"

namespace fs = std::filesystem;
using namespace kelvora;
using kelvora::fuzz::Op;
using kelvora::fuzz::PlayerInput;

namespace {

using Bytes = std::vector<uint8_t>;

// Event streams: delta time first, end of track last.
const std::vector<Bytes> streams = {
    // notes, 2-byte note off, running status, zero-delta marker
    {0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x00, 0x90, 0x3E,
     0xE4, 0x40, 0x50, 0x30, 0x80, 0x3E, 0x00, 0xFF, 0x2F, 0x00},
    // tempo, text meta, exclusive (one byte before its length), escape
    {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x01, 0x03, 'a',
     'b',  'c',  0x00, 0xF0, 0x00, 0x04, 0x41, 0x10, 0x42, 0xF7, 0x10, 0xF7,
     0x02, 0x01, 0x02, 0x00, 0x90, 0x40, 0x40, 0x20, 0xFF, 0x2F, 0x00},
    // controllers the shadow keeps, port routing, program, pitch bend, pressure
    {0x00, 0xB0, 0x00, 0x01, 0x00, 0xC0, 0x05, 0x00, 0xB0, 0x07, 0x64, 0x00, 0xB1, 0x20,
     0x03, 0x00, 0xE0, 0x00, 0x40, 0x00, 0xD0, 0x30, 0x00, 0xB0, 0x0A, 0x20, 0x00, 0xB0,
     0x40, 0x7F, 0x00, 0xB0, 0x87, 0x64, 0x00, 0xB0, 0x79, 0x00, 0x10, 0xFF, 0x2F, 0x00},
    // loop id 3, count 2
    {0x00, 0xB0, 0x63, 0x00, 0x00, 0xB0, 0x06, 0x03, 0x00, 0x90, 0x3C, 0x64, 0x30, 0x80, 0x3C, 0x00,
     0xB0, 0x63, 0x01, 0x00, 0xB0, 0x06, 0x03, 0x00, 0xB0, 0x26, 0x02, 0x00, 0xFF, 0x2F, 0x00},
    // endless loop (count 0) around one note
    {0x00, 0xB0, 0x63, 0x00, 0x00, 0xB0, 0x06, 0x01, 0x10, 0x90, 0x3C, 0x64, 0x10, 0xB0,
     0x63, 0x01, 0x00, 0xB0, 0x06, 0x01, 0x00, 0xB0, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00},
    // nested loops, both count 1
    {0x00, 0xB0, 0x63, 0x00, 0x00, 0xB0, 0x06, 0x01, 0x00, 0xB0, 0x63, 0x00,
     0x00, 0xB0, 0x06, 0x02, 0x08, 0x90, 0x3C, 0x64, 0x08, 0xB0, 0x63, 0x01,
     0x00, 0xB0, 0x06, 0x02, 0x00, 0xB0, 0x26, 0x01, 0x00, 0xB0, 0x63, 0x01,
     0x00, 0xB0, 0x06, 0x01, 0x00, 0xB0, 0x26, 0x01, 0x00, 0xFF, 0x2F, 0x00},
    // table-compressed key pressure (with the table below)
    {0x00, 0xA1, 0x05, 0x10, 0xA1, 0x15, 0x10, 0xA0, 0x93, 0x00, 0xFF, 0x2F, 0x00},
    // long delta times
    {0x81, 0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x00, 0xFF, 0x2F, 0x00},
};

const std::vector<Bytes> songs = {
    {0xA0, 0x01, 0x40, 0xA0, 0x00, 0x00, 0xA0, 0x04, 0x20, 0xA0, 0x00, 0x01, 0xA0, 0x7F, 0x7F},
    {0xA0, 0x00, 0x01, 0xA0, 0x11, 0x02, 0xA1, 0x00, 0x00, 0xA0, 0x00, 0x02, 0xA0, 0x7F, 0x7F},
    {0xA0, 0x07, 0x0A, 0xA0, 0x08, 0x00, 0xA0, 0x00, 0x03, 0xA0, 0x7F,
     0x00, 0xA0, 0x08, 0x80, 0xA0, 0x00, 0x04, 0xA0, 0x7F, 0x7F},
    {0xA0, 0x21, 0x78, 0xA0, 0x22, 0x10, 0xA0, 0x23, 0x05, 0xA0, 0x02,
     0x10, 0xA0, 0x03, 0x08, 0xA0, 0x05, 0x04, 0xA0, 0x06, 0x02, 0xA0,
     0x00, 0x05, 0xA0, 0x7F, 0x01, 0xA0, 0x00, 0x06, 0xA0, 0x7F, 0x7F},
    // nested repeats, an endless one outside
    {0xA0, 0x00, 0x00, 0xA0, 0x11, 0x01, 0xA1, 0x00, 0x00, 0xA0, 0x00,
     0x07, 0xA0, 0x11, 0x00, 0xA1, 0x00, 0x00, 0xA0, 0x7F, 0x7F},
};

// Op codes of the midi target's table.
enum MidiOp : uint8_t {
  mSelect,
  mSwitch,
  mTick,
  mLocate,
  mTempo,
  mScale,
  mVolScale,
  mChVol,
  mGetters,
  mLoad,
  mLoopsOff,
  mDrain,
  mMasks,
  mPlan,
  mInit,
  mBurst
};
// Op codes of the song target's table.
enum SongOp : uint8_t {
  sSelect,
  sSwitch,
  sTick,
  sLocate,
  sMaster,
  sVolume,
  sTempo,
  sScale,
  sMidiSwitch,
  sMidiSelect,
  sLoad,
  sDrain,
  sPlan,
  sInit,
  sMidiLocate,
  sBurst
};

std::vector<Op> midiScript(uint32_t block) {
  return {{mSelect, 0, block},
          {mSwitch, 0, 1},
          {mBurst, 0, 100},
          {mDrain, 0, 0},
          {mLocate, 0, 40},
          {mTick, 0, 30},
          {mSwitch, 0, 0},
          {mTempo, 0, 140},
          {mScale, 0, 512},
          {mSwitch, 0, 1},
          {mVolScale, 0, 0xFF | (64u << 16)},
          {mChVol, 0, 3 | (90u << 16)},
          {mBurst, 0, 200},
          {mGetters, 0, 0},
          {mLocate, 0, 0},
          {mPlan, 0, 0xFF01},
          {mSwitch, 0, 1},
          {mBurst, 0, 300},
          {mDrain, 0, 0}};
}

std::vector<Op> songScript(uint32_t song) {
  return {{sSelect, 0, song},
          {sSwitch, 0, 2},
          {sBurst, 0, 200},
          {sDrain, 0, 0},
          {sLocate, 0, (1u << 2) | 2},
          {sSwitch, 0, 2},
          {sBurst, 0, 100},
          {sLocate, 0, 1},
          {sMaster, 0, 100},
          {sVolume, 0, 90},
          {sTempo, 0, 150},
          {sScale, 0, 300},
          {sBurst, 0, 200},
          {sSwitch, 0, 1},
          {sSwitch, 0, 2},
          {sMidiSwitch, 0, 0},
          {sTick, 0, 3},
          {sPlan, 0, 0xFF01},
          {sSwitch, 0, 0},
          {sSwitch, 0, 2},
          {sBurst, 0, 400},
          {sDrain, 0, 0}};
}

PlayerInput baseInput(uint8_t config) {
  PlayerInput in;
  in.config = config;
  in.interval = 10000;
  in.envFill = 0xCD;
  in.portSizes = {4096, 64, 4096, 11};
  in.plan.repeatAnswers = 0x5555FFFFu;
  return in;
}

int written = 0;

const std::vector<std::string> scripts = {
    "# two blocks, a fade and a counted repeat\n"
    "song 0\n  volume 100\n  pan 32\nstart:\n  play 0\n  fade-length 10\n  fade 0\n"
    "  play 0\n  repeat 2 to start\n  tempo +10\n  volume -20\n  end\n",
    "song 1\nloop: play 0\n  repeat forever to loop\n  end\n\nsong 3\n  tempo 90\n"
    "  silence\n  halt\n  pan +5\n  play 0 ; last\n  end\n",
    "song 0\nouter:\n  play 0\ninner:\n  tempo -5\n  play 0\n  repeat 1 to inner\n"
    "  repeat 0x01 to outer\n  fade 200\n  end\n",
};

// Small files through the writer: notes, running status, meta, exclusive.
std::vector<Bytes> smallFiles() {
  std::vector<Bytes> out;
  host::Smf smf;
  smf.format = 1;
  smf.division = 96;
  host::SmfTrack t;
  auto ev = [](uint32_t tick, uint8_t status, Bytes d, uint8_t meta = 0) {
    host::SmfEvent e;
    e.tick = tick;
    e.status = status;
    e.metaType = meta;
    e.data = std::move(d);
    return e;
  };
  t.events = {ev(0, 0xFF, {0x07, 0xA1, 0x20}, 0x51),
              ev(0, 0xC0, {5}),
              ev(0, 0x90, {60, 100}),
              ev(48, 0x80, {60, 0}),
              ev(48, 0xB0, {111, 0}),
              ev(48, 0x90, {62, 90}),
              ev(96, 0x90, {62, 0}),
              ev(96, 0xF0, {0x41, 0x10, 0xF7}),
              ev(120, 0xE0, {0, 0x40}),
              ev(144, 0xFF, {'x'}, 0x06)};
  smf.tracks = {t, t};
  out.push_back(host::writeSmf(smf));
  smf.format = 0;
  smf.tracks.resize(1);
  out.push_back(host::writeSmf(smf));
  return out;
}

Bytes readAll(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes buildInput(uint8_t flags, uint8_t loops, uint8_t intervalMs, const std::string &script,
                 const Bytes &file) {
  Bytes in{flags, loops, static_cast<uint8_t>(intervalMs - 10), static_cast<uint8_t>(script.size()),
           static_cast<uint8_t>(script.size() >> 8)};
  in.insert(in.end(), script.begin(), script.end());
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

void writeSeed(const fs::path &dir, const Bytes &bytes) {
  fs::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "seed-%04d", written++);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The tracks of a Standard MIDI File, taken as they stand as event streams:
// close to what the interpreter reads, and rich in real MIDI byte patterns.
bool smfTracks(const fs::path &file, uint16_t &division, std::vector<Bytes> &tracks) {
  std::ifstream in(file, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto be32 = [&](size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
  };
  if (b.size() < 14 || std::string(b.begin(), b.begin() + 4) != "MThd") return false;
  division = static_cast<uint16_t>((b[12] << 8) | b[13]);
  size_t at = 8 + be32(4);
  while (at + 8 <= b.size()) {
    uint32_t len = be32(at + 4);
    size_t body = at + 8;
    if (len > b.size() - body) break;
    if (std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4) ==
        "MTrk")
      tracks.emplace_back(b.begin() + static_cast<long>(body),
                          b.begin() + static_cast<long>(body + len));
    at = body + len;
  }
  return !tracks.empty();
}

// A fuzz_tick input: division, interval, flags, ops (code, argument), events.
Bytes tickInput(uint16_t division, uint16_t interval, uint8_t flags,
                const std::vector<std::pair<uint8_t, uint16_t>> &ops, const Bytes &events) {
  Bytes in = {static_cast<uint8_t>(division),
              static_cast<uint8_t>(division >> 8),
              static_cast<uint8_t>(interval),
              static_cast<uint8_t>(interval >> 8),
              flags,
              static_cast<uint8_t>(ops.size())};
  for (const auto &[code, arg] : ops)
    in.insert(in.end(), {code, static_cast<uint8_t>(arg), static_cast<uint8_t>(arg >> 8)});
  in.insert(in.end(), events.begin(), events.end());
  return in;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [file.mid ...]\n", argv[0]);
    return 2;
  }
  fs::path out = argv[1];
  const uint8_t raw = 0x30 | fuzz::cfgCallbacks;  // four ports, callbacks on

  // One image of all fixture blocks and songs, played block by block and
  // song by song, raw and with a second slot.
  std::vector<host::BlockSpec> blocks;
  for (const Bytes &s : streams) blocks.push_back({96, s, {}, {}, {}, {}});
  blocks[6].table = {{0x90, 0x3C}, {0xB1, 0x07}, {0xC0, 0x05}};
  std::vector<host::SongSpec> songSpecs;
  for (const Bytes &s : songs) songSpecs.push_back({s, true});
  Bytes image = host::writeSequenceData(blocks, songSpecs).bytes;
  writeSeed(out / "inspect", image);
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    PlayerInput in = baseInput(i % 2 ? raw : static_cast<uint8_t>(raw | fuzz::cfgTwoSlots));
    in.ops = midiScript(i);
    in.payload = image;
    writeSeed(out / "midi", fuzz::encode(in));
  }
  // The tick against the walk: every fixture stream at a few intervals and
  // divisions, with tempo scales, locates and loop switches between calls.
  const std::vector<std::pair<uint8_t, uint16_t>> tickOps = {
      {0, 0}, {1, 512}, {0, 0}, {2, 0x0310}, {3, 0}, {0, 0}, {1, 97}, {5, 0}, {5, 1}, {0, 0}};
  for (uint32_t i = 0; i < streams.size(); ++i)
    writeSeed(out / "tick", tickInput(static_cast<uint16_t>(i % 3 ? 96 : 1),
                                      static_cast<uint16_t>(i % 2 ? 1000 : 16383),
                                      static_cast<uint8_t>(i % 4), tickOps, streams[i]));
  // A tempo of 1 us per quarter at division 128 and an endless loop one
  // tick long: the event cap bites at every call.
  writeSeed(out / "tick",
            tickInput(128, 1000, 2, tickOps,
                      {0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x01, 0x00, 0xB0, 0x63, 0x00, 0x00,
                       0xB0, 0x06, 0x00, 0x00, 0x90, 0x3C, 0x64, 0x01, 0xB0, 0x63, 0x01, 0x00,
                       0xB0, 0x06, 0x00, 0x00, 0xB0, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
  for (uint32_t i = 0; i < songs.size(); ++i) {
    PlayerInput in = baseInput(i % 2 ? raw : static_cast<uint8_t>(raw | fuzz::cfgTwoSlots));
    in.ops = songScript(i);
    in.payload = image;
    writeSeed(out / "song", fuzz::encode(in));
  }

  // Songs that run to the very end of the data (the last block's stream
  // holds them and the song table points there), and nine counted repeats
  // in progress at once, one more than the table holds.
  {
    // A repeat whose target lies ahead is never met again: its entry stays
    // taken, so nine of them overflow the table.
    Bytes nested;
    for (int i = 0; i < 9; ++i)
      nested.insert(nested.end(),
                    {0xA0, 0x11, 0x01, 0xA1, 0x00, static_cast<uint8_t>(6 * (i + 1))});
    nested.insert(nested.end(), {0xA0, 0x7F, 0x7F});
    for (const Bytes &tail :
         {Bytes{0xA0, 0x00, 0x00, 0xA0, 0x11, 0x01}, Bytes{0xA0, 0x01, 0x40}, nested}) {
      std::vector<host::BlockSpec> bs{{96, streams[0], {}, {}, {}, {}}, {96, tail, {}, {}, {}, {}}};
      host::DataImage di = host::writeSequenceData(bs, {{songs[0], true}});
      uint32_t rel = di.streamOffsets[1] - di.songOffset;
      for (int b = 0; b < 4; ++b)
        di.bytes[di.songOffset + 16 + b] = static_cast<uint8_t>(rel >> (8 * b));
      di.bytes.resize(di.streamOffsets[1] + tail.size());
      PlayerInput in = baseInput(raw);
      in.ops = songScript(0);
      in.payload = di.bytes;
      writeSeed(out / "song", fuzz::encode(in));
    }
  }

  // Structured descriptions: one block and one song each.
  for (size_t i = 0; i < streams.size(); ++i) {
    fuzz::StructuredBlock b;
    b.events = streams[i];
    if (i == 6) b.table = {{0x90, 0x3C}, {0xB1, 0x07}};
    std::vector<fuzz::StructuredBlock> bs{b, b};
    std::vector<fuzz::StructuredSong> ss{{true, songs[i % songs.size()]}};
    PlayerInput in = baseInput(raw | fuzz::cfgStructured);
    in.payload = fuzz::encodeStructured(bs, ss);
    in.ops = midiScript(0);
    writeSeed(out / "midi", fuzz::encode(in));
    in.ops = songScript(0);
    writeSeed(out / "song", fuzz::encode(in));
  }

  // Standard MIDI Files: their first tracks as blocks, a song through them.
  for (int a = 2; a < argc; ++a) {
    uint16_t division = 96;
    std::vector<Bytes> tracks;
    if (!smfTracks(argv[a], division, tracks)) continue;
    if (tracks.size() > 4) tracks.resize(4);
    std::vector<host::BlockSpec> bs;
    Bytes song;
    for (size_t t = 0; t < tracks.size(); ++t) {
      bs.push_back({division, tracks[t], {}, {}, {}, {}});
      song.insert(song.end(), {0xA0, 0x00, static_cast<uint8_t>(t)});
    }
    song.insert(song.end(), {0xA0, 0x7F, 0x7F});
    Bytes img = host::writeSequenceData(bs, {{song, true}}).bytes;
    if (img.size() <= 16384) writeSeed(out / "inspect", img);
    PlayerInput in = baseInput(raw);
    in.payload = img;
    in.ops = midiScript(static_cast<uint32_t>(tracks.size() > 1 ? 1 : 0));
    writeSeed(out / "midi", fuzz::encode(in));
    in.ops = songScript(0);
    writeSeed(out / "song", fuzz::encode(in));
    for (size_t t = 0; t < tracks.size() && t < 2; ++t)
      if (tracks[t].size() <= 16000)
        writeSeed(out / "tick", tickInput(division, static_cast<uint16_t>(t ? 16383 : 1000),
                                          static_cast<uint8_t>(t), tickOps, tracks[t]));
  }
  // The reader, the assembler and build-and-render.
  // Real files are cut to their first events (and written again) so that
  // the inputs stay small and fast while keeping real music's shape.
  std::vector<Bytes> files = smallFiles();
  for (int a = 2; a < argc; ++a) {
    try {
      host::Smf smf = host::readSmf(readAll(argv[a]), argv[a]);
      if (smf.tracks.size() > 3) smf.tracks.resize(3);
      for (host::SmfTrack &t : smf.tracks)
        if (t.events.size() > 80) t.events.resize(80);
      files.push_back(host::writeSmf(smf));
    } catch (const host::InputError &) {
    }
  }
  for (const Bytes &f : files) writeSeed(out / "smf", f);
  // The other formats' readers: the test fixtures, and the small SMFs in
  // RIFF MIDI.
  for (const Bytes &f : files) writeSeed(out / "rmi", test::rmiFile(f));
  writeSeed(out / "mus", test::musEveryEvent());
  {
    test::MusWriter m;
    m.event(test::MusWriter::System, 2, {14})
        .event(test::MusWriter::Measure, 2, {})
        .play(2, 60, -1, 1);
    writeSeed(out / "mus", m.file());
  }
  writeSeed(out / "xmi", test::xmiEverySequence());
  for (const std::string &sc : scripts) writeSeed(out / "script", Bytes(sc.begin(), sc.end()));
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string &sc = scripts[i % scripts.size()];
    uint8_t flags = static_cast<uint8_t>(i % 8);
    writeSeed(out / "build", buildInput(flags, static_cast<uint8_t>(i % 3), 10, sc, files[i]));
  }
  std::printf("%d seeds in %s\n", written, out.c_str());
  return 0;
}
