// Rendering blocks and songs on the virtual-time driver: message times, loop
// and repeat following, the cut and fade-out, data errors and overruns, the
// Standard MIDI File of a render read back, and audio that is not silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "host/builder/build.h"
#include "host/formats/disasm.h"
#include "host/formats/inspect.h"
#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "host/formats/songscript.h"
#include "host/outputs/fluid_out.h"
#include "host/outputs/realtime.h"
#include "host/render/driver.h"
#include "host/render/render.h"
#include "support/hex.h"
#include "support/render_to_smf.h"

using namespace kelvora::host;
using kelvora::test::hex;
using kelvora::test::messagesPerPort;
using kelvora::test::renderToSmf;

namespace {

using Bytes = std::vector<uint8_t>;

// Event-stream helpers: delta time then event.
void ev(Bytes &s, uint32_t delta, std::initializer_list<uint8_t> event) {
  appendVarLen(s, delta);
  s.insert(s.end(), event);
}
void end(Bytes &s, uint32_t delta = 0) { ev(s, delta, {0xFF, 0x2F, 0x00}); }

// A block of division 96 that plays key for one quarter note, count times.
BlockSpec notes(uint8_t key, int count = 1, uint8_t channel = 0) {
  BlockSpec b;
  b.division = 96;
  Bytes &s = b.events;
  for (int i = 0; i < count; ++i) {
    ev(s, i == 0 ? 0 : 96, {static_cast<uint8_t>(0x90 | channel), key, 100});
    ev(s, 96, {static_cast<uint8_t>(0x80 | channel), key});
  }
  end(s);
  return b;
}

// A block with an endless loop around one note: loop start (99 0, 6 1) at
// tick 0, the note, loop end (99 1, 6 1, 38 0) at tick 96.
BlockSpec endlessLoop(uint8_t key) {
  BlockSpec b;
  Bytes &s = b.events;
  ev(s, 0, {0xB0, 99, 0});
  ev(s, 0, {0xB0, 6, 1});
  ev(s, 0, {0x90, key, 100});
  ev(s, 96, {0x80, key});
  ev(s, 0, {0xB0, 99, 1});
  ev(s, 0, {0xB0, 6, 1});
  ev(s, 0, {0xB0, 38, 0});
  end(s, 96);
  return b;
}

Bytes image(const std::vector<BlockSpec> &blocks, const std::vector<Bytes> &songs = {}) {
  std::vector<SongSpec> ss;
  for (const auto &c : songs) ss.push_back({c, true});
  ImageOptions o;
  o.songChunk = !songs.empty();
  return writeSequenceData(blocks, ss, o).bytes;
}

struct Note {
  uint64_t time;
  uint8_t status;
  uint8_t key;
  uint8_t velocity;
};
std::vector<Note> noteEvents(const std::vector<MidiMessage> &ms) {
  std::vector<Note> out;
  for (const auto &m : ms)
    if ((m.bytes[0] & 0xE0) == 0x80)
      out.push_back({m.timeUsec, m.bytes[0], m.bytes[1], m.bytes[2]});
  return out;
}

RenderOptions blockOptions(uint32_t index = 0) {
  RenderOptions o;
  o.target = RenderTarget::Block;
  o.index = index;
  return o;
}
RenderOptions songOptions(uint32_t index = 0) {
  RenderOptions o;
  o.target = RenderTarget::Song;
  o.index = index;
  return o;
}

}  // namespace

// At 120 bpm and division 96 a tick is 5208.33 us, cut by the library to
// 666,666 / 128 us. The tick that makes up each quarter note is reached in the
// seqTick call at 500, 1000 and 1500 ms; the first tick plays tick 0.
TEST(Render, BlockMessagesCarryTheTimeOfTheirTick) {
  RenderResult r = renderImage(image({notes(60, 2)}), blockOptions());
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.failure.empty());
  std::vector<Note> n = noteEvents(r.messages);
  ASSERT_EQ(n.size(), 4u);
  uint64_t times[] = {1000, 500000, 1000000, 1500000};
  uint8_t statuses[] = {0x90, 0x80, 0x90, 0x80};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(n[i].time, times[i]) << i;
    EXPECT_EQ(n[i].status, statuses[i]) << i;
  }
  EXPECT_EQ(n[1].velocity, noteOffVelocity) << "the 2-byte note off became a standard one";
  EXPECT_EQ(r.durationUsec, 1500000u) << "the block ends with its last note off";
  // The block's end releases the channel it used: sustain off, all notes off.
  ASSERT_GE(r.messages.size(), 2u);
  EXPECT_EQ(hex(r.messages[r.messages.size() - 2].bytes), "b0 40 00");
  EXPECT_EQ(hex(r.messages.back().bytes), "b0 7b 00");
}

// A call plays what fell due in the interval before it, so a message is
// never early (but for the library's shorter tick) and at most one interval
// late: tick 0 plays at the first tick, one interval in.
TEST(Render, EveryTimeIsATickTimeWithinOneIntervalAfterTheWrittenTime) {
  for (uint32_t interval : {1000u, 4167u, 333u}) {
    RenderOptions o = blockOptions();
    o.intervalUsec = interval;
    RenderResult r = renderImage(image({notes(64, 20)}), o);
    std::vector<Note> n = noteEvents(r.messages);
    ASSERT_EQ(n.size(), 40u);
    for (size_t i = 0; i < n.size(); ++i) {
      EXPECT_EQ(n[i].time % interval, 0u) << interval;
      // Event i stands at tick 96 i: 500000 i / 1 us at 120 bpm. The library's
      // tick is at most 1/128 us short, 96 i ticks in.
      double written = 500000.0 * static_cast<double>(i);
      double drift = 96.0 * static_cast<double>(i) / 128.0;
      double t = static_cast<double>(n[i].time);
      EXPECT_GE(t, written - drift) << "interval " << interval << " event " << i;
      EXPECT_LE(t, written + interval) << "interval " << interval << " event " << i;
    }
  }
}

// info's length of a block is what the player plays, also at tempos whose
// tick period the player's 32-bit count wraps (division 1 at 500,000 us a
// quarter was 48 s in info and played in 10.25 s) or wraps to 0.
TEST(Render, InfoGivesTheLengthThePlayerPlays) {
  struct Case {
    uint16_t division;
    uint32_t tempo;  // us a quarter
    uint32_t ticks;  // to the end of track
  };
  for (const Case &c : std::vector<Case>{{96, 500000, 960},
                                         {1, 500000, 96},
                                         {48, 0xFFFFFF, 40},
                                         {7, 1000000, 50},
                                         {1, 131072, 20}}) {
    SCOPED_TRACE(std::to_string(c.division) + " " + std::to_string(c.tempo));
    BlockSpec b;
    b.division = c.division;
    ev(b.events, 0,
       {0xFF, 0x51, 0x03, uint8_t(c.tempo >> 16), uint8_t(c.tempo >> 8), uint8_t(c.tempo)});
    ev(b.events, 0, {0x90, 60, 100});
    ev(b.events, c.ticks, {0x80, 60});
    end(b.events);
    Bytes data = image({b});
    SequenceInfo info = inspectSequenceData(data);
    ASSERT_EQ(info.blocks.size(), 1u);
    DecodedBlock d = decodeBlock(data, info.blocks[0], false, {});
    RenderOptions o = blockOptions();
    o.maxSeconds = 1000;
    RenderResult r = renderImage(data, o);
    if (!d.untimed.empty()) {
      EXPECT_FALSE(r.ended) << "info says it stands still";
      continue;
    }
    ASSERT_TRUE(r.ended);
    // The render ends at the call after the last tick: one interval late at most.
    EXPECT_NEAR(d.seconds, static_cast<double>(r.durationUsec) / 1e6, 0.0011);
  }
}

TEST(Render, EndlessLoopsAreFollowedTheGivenNumberOfTimes) {
  for (uint32_t loops : {0u, 1u, 3u}) {
    RenderOptions o = blockOptions();
    o.loops = loops;
    RenderResult r = renderImage(image({endlessLoop(67)}), o);
    EXPECT_TRUE(r.ended) << loops;
    size_t ons = 0;
    for (const Note &n : noteEvents(r.messages)) ons += n.status == 0x90;
    EXPECT_EQ(ons, loops + 1) << "loops " << loops;
  }
}

TEST(Render, CountedLoopsPlayTheirCountWhateverTheLoopsOption) {
  BlockSpec b = endlessLoop(67);
  // The loop end's count (controller 38) from 0 to 2.
  for (size_t i = 0; i + 2 < b.events.size(); ++i)
    if (b.events[i] == 0xB0 && b.events[i + 1] == 38) b.events[i + 2] = 2;
  RenderOptions o = blockOptions();
  o.loops = 0;
  RenderResult r = renderImage(image({b}), o);
  size_t ons = 0;
  for (const Note &n : noteEvents(r.messages)) ons += n.status == 0x90;
  EXPECT_EQ(ons, 3u);
}

TEST(Render, SongPlaysItsBlocksInOrderWithRepeats) {
  // play 0; repeat once back to the start; play 1; end.
  Bytes song = {0xA0, 0x00, 0x00, 0xA0, 0x11, 0x01, 0xA1, 0x00,
                0x00, 0xA0, 0x00, 0x01, 0xA0, 0x7F, 0x7F};
  RenderResult r = renderImage(image({notes(60), notes(62)}, {song}), songOptions());
  EXPECT_TRUE(r.ended);
  std::vector<uint8_t> keys;
  for (const Note &n : noteEvents(r.messages))
    if (n.status == 0x90) keys.push_back(n.key);
  EXPECT_EQ(hex(keys), "3c 3c 3e");
}

TEST(Render, EndlessSongRepeatIsFollowedTheGivenNumberOfTimes) {
  Bytes song = {0xA0, 0x00, 0x00, 0xA0, 0x11, 0x00, 0xA1, 0x00, 0x00, 0xA0, 0x7F, 0x7F};
  RenderOptions o = songOptions();
  o.loops = 2;
  RenderResult r = renderImage(image({notes(60)}, {song}), o);
  EXPECT_TRUE(r.ended);
  size_t ons = 0;
  for (const Note &n : noteEvents(r.messages)) ons += n.status == 0x90;
  EXPECT_EQ(ons, 3u);
}

// The song's own fade: fade length 1 s (10 tenths), fade to 0, then a block
// of 2 s. Channel 0's controller 7 falls with the song ticks from 127 to 0,
// reaching 0 one second into the block.
TEST(Render, SongFadeArrivesAsFallingChannelVolume) {
  Bytes song = {0xA0, 0x07, 10, 0xA0, 0x08, 0x00, 0xA0, 0x00, 0x00, 0xA0, 0x7F, 0x7F};
  RenderResult r = renderImage(image({notes(60, 2)}, {song}), songOptions());
  EXPECT_TRUE(r.ended);
  std::vector<std::pair<uint64_t, int>> vol;
  for (const auto &m : r.messages)
    if (m.bytes[0] == 0xB0 && m.bytes[1] == 7) vol.push_back({m.timeUsec, m.bytes[2]});
  ASSERT_GT(vol.size(), 50u) << "one step per change of the scaled volume";
  EXPECT_GE(vol.front().second, 126);
  for (size_t i = 1; i < vol.size(); ++i) {
    EXPECT_LE(vol[i].second, vol[i - 1].second) << "at " << vol[i].first;
    EXPECT_GE(vol[i].first, vol[i - 1].first);
  }
  EXPECT_EQ(vol.back().second, 0);
  // The scaled volume rounds to 0 a few ticks before the fade's last step.
  EXPECT_NEAR(static_cast<double>(vol.back().first), 1000000.0, 10000.0);
  // Half way through, the volume is about half.
  for (const auto &[t, v] : vol)
    if (t >= 500000) {
      EXPECT_NEAR(v, 64, 3) << t;
      break;
    }
}

TEST(Render, CutWithFadeOutEndsSilencedAtTheLimit) {
  for (RenderTarget target : {RenderTarget::Block, RenderTarget::Song}) {
    Bytes song = {0xA0, 0x00, 0x00, 0xA0, 0x7F, 0x7F};
    RenderOptions o = target == RenderTarget::Block ? blockOptions() : songOptions();
    o.loops = 1000000;  // the loop would go on for hours
    o.maxSeconds = 3.0;
    o.fadeOutSeconds = 1.0;
    RenderResult r = renderImage(image({endlessLoop(67)}, {song}), o);
    const char *what = target == RenderTarget::Block ? "block" : "song";
    EXPECT_TRUE(r.cut) << what;
    EXPECT_FALSE(r.ended) << what;
    EXPECT_EQ(r.durationUsec, 3000000u) << what;
    std::vector<std::pair<uint64_t, int>> vol;
    for (const auto &m : r.messages)
      if (m.bytes[0] == 0xB0 && m.bytes[1] == 7) vol.push_back({m.timeUsec, m.bytes[2]});
    ASSERT_FALSE(vol.empty()) << what;
    EXPECT_GE(vol.front().first, 2000000u) << what << ": the fade starts 1 s before the cut";
    EXPECT_LE(vol.back().second, 1) << what;
    for (size_t i = 1; i < vol.size(); ++i) EXPECT_LE(vol[i].second, vol[i - 1].second) << what;
    // Stopping released the channels at the cut (all 16: the volume went to
    // each of them).
    EXPECT_EQ(hex(r.messages.back().bytes), "bf 7b 00") << what;
    EXPECT_EQ(r.messages.back().timeUsec, 3000000u) << what;
  }
}

TEST(Render, StreamErrorIsAFailureWithTheLibrarysLine) {
  BlockSpec b;
  ev(b.events, 0, {0x90, 60, 100});
  ev(b.events, 10, {0xF4, 0x00});
  end(b.events);
  RenderResult r = renderImage(image({b}), blockOptions());
  EXPECT_FALSE(r.ended);
  EXPECT_NE(r.failure.find("block 0 stopped at"), std::string::npos) << r.failure;
  EXPECT_NE(r.failure.find("playEnv unknown status f4"), std::string::npos) << r.failure;
}

TEST(Render, RefusesWhatCannotStart) {
  struct Case {
    Bytes data;
    RenderOptions options;
    const char *message;
  } cases[] = {
      {{1, 2, 3, 4}, blockOptions(), "not sequence data"},
      {image({notes(60)}), blockOptions(3), "there is no playable block 3"},
      {image({notes(60)}), songOptions(0), "there is no song 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    try {
      renderImage(c.data, c.options);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  RenderOptions bad = blockOptions();
  bad.fadeOutSeconds = 2;
  bad.maxSeconds = 0;
  EXPECT_THROW(renderImage(image({notes(60)}), bad), std::invalid_argument);
}

TEST(Render, OverrunInTheLibraryIsCounted) {
  // Two note-ons at tick 0 into 4 data bytes: the second does not fit.
  BlockSpec b;
  ev(b.events, 0, {0x90, 60, 100});
  ev(b.events, 0, {0x90, 64, 100});
  end(b.events, 10);
  DriverOptions o;
  o.bufferSize = 8 + 4;
  Driver d({image({b})}, o);
  d.init();
  ASSERT_EQ(midiSelect(d.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(d.system(), 0, 1), 0);
  d.collect();
  d.tick();
  EXPECT_EQ(d.overruns(), 1u);
  auto ms = d.take();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(hex(ms[0].bytes), "90 3c 64");
  EXPECT_GT(d.bufferSize(0), 12u) << "the buffer grew after the call that filled it";
}

TEST(Render, ChannelsRoutedToOtherPortsGetTheirOwnTrack) {
  BlockSpec b;
  ev(b.events, 0, {0xB1, 32, 2});  // channel 1 to port 2
  ev(b.events, 0, {0x91, 50, 90});
  ev(b.events, 0, {0x90, 60, 90});
  ev(b.events, 96, {0x81, 50});
  ev(b.events, 0, {0x80, 60});
  end(b.events);
  RenderResult r = renderImage(image({b}), blockOptions());
  std::vector<size_t> per = messagesPerPort(r.messages);
  ASSERT_EQ(per.size(), 3u);
  EXPECT_GT(per[0], 0u);
  EXPECT_EQ(per[1], 0u);
  EXPECT_GT(per[2], 0u);
  Smf smf = renderToSmf(r);
  ASSERT_EQ(smf.tracks.size(), 2u) << "one track per port used";
  EXPECT_EQ(std::string(smf.tracks[1].events[0].data.begin(), smf.tracks[1].events[0].data.end()),
            "port 2");
}

// Written out and read back: format 1, exact tick times, note off with
// velocity 64, every track ending at the render's duration.
TEST(Render, MidiFileReadBackHasTheRenderedTimes) {
  for (uint32_t interval : {1000u, 4167u, 20000u}) {
    RenderOptions o = blockOptions();
    o.intervalUsec = interval;
    RenderResult r = renderImage(image({notes(60, 3)}), o);
    Smf back = readSmf(writeSmf(renderToSmf(r)), "render.mid");
    EXPECT_EQ(back.format, 1);
    EXPECT_EQ(back.division, smfDivision(interval));
    ASSERT_EQ(back.tracks.size(), 1u);
    uint32_t tempo = 0;
    std::vector<std::pair<uint64_t, Bytes>> got;
    for (const SmfEvent &e : back.tracks[0].events) {
      if (e.isMeta(kMetaTempo))
        tempo = static_cast<uint32_t>(e.data[0] << 16 | e.data[1] << 8 | e.data[2]);
      if (!e.isChannel()) continue;
      Bytes bytes{e.status};
      bytes.insert(bytes.end(), e.data.begin(), e.data.end());
      // Ticks to microseconds through the file's own tempo and division.
      got.push_back({uint64_t{e.tick} * tempo / back.division, bytes});
    }
    EXPECT_EQ(uint64_t{tempo}, uint64_t{back.division} * interval);
    ASSERT_EQ(got.size(), r.messages.size()) << interval;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, r.messages[i].timeUsec) << interval << " message " << i;
      EXPECT_EQ(hex(got[i].second), hex(r.messages[i].bytes)) << interval << " message " << i;
    }
    EXPECT_EQ(uint64_t{back.tracks[0].events.back().tick} * tempo / back.division, r.durationUsec);
  }
}

TEST(Render, AudioIsRealSoundOfTheExpectedLength) {
  RenderResult r = renderImage(image({notes(60, 4)}), blockOptions());
  AudioOptions a;
  a.tailSeconds = 0.5;
  // Named per process: another tree may run the same test at the same time.
  auto path = std::filesystem::temp_directory_path() /
              ("kelvora_test_render_" + std::to_string(::getpid()) + ".wav");
  writeWav(path.string(), r.messages, r.durationUsec, a);
  WavInfo w = readWav(path.string());
  EXPECT_EQ(w.sampleRate, 44100);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.bitsPerSample, 16);
  EXPECT_FALSE(w.rf64) << "a small file is plain RIFF/WAVE";
  EXPECT_EQ(w.frames, audioFrames(r.durationUsec, a));
  EXPECT_EQ(w.frames, static_cast<size_t>(3.5 * 44100 + 0.5 * 44100));
  EXPECT_GT(w.peak, 0.03);
  EXPECT_GT(w.rms, 0.005);

  // The same length with no note at all is silent: the check above can fail.
  writeWav(path.string(), {}, r.durationUsec, a);
  WavInfo quiet = readWav(path.string());
  EXPECT_EQ(quiet.frames, w.frames);
  EXPECT_LE(quiet.peak, 2.0 / 32768);
  std::filesystem::remove(path);
}

TEST(Render, AudioRefusesAMissingSoundfont) {
  AudioOptions a;
  a.soundfont = "/nonexistent/none.sf2";
  auto path = std::filesystem::temp_directory_path() / "kelvora_no_soundfont.wav";
  try {
    writeWav(path.string(), {}, 1000, a);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/none.sf2: not a soundfont"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

namespace {

SmfEvent channelEvent(uint32_t tick, uint8_t status, std::initializer_list<uint8_t> data) {
  SmfEvent e;
  e.tick = tick;
  e.status = status;
  e.data = data;
  return e;
}
SmfEvent marker(uint32_t tick, const std::string &text) {
  SmfEvent e;
  e.tick = tick;
  e.status = 0xFF;
  e.metaType = kMetaMarker;
  e.data.assign(text.begin(), text.end());
  return e;
}

// One quarter note (division 96, 120 bpm: 0.5 s) per key, one after another;
// loop markers around the notes from loopFrom to loopTo (indices), if given.
Smf melody(std::initializer_list<uint8_t> keys, int loopFrom = -1, int loopTo = -1) {
  Smf smf;
  smf.format = 0;
  smf.division = 96;
  smf.tracks.emplace_back();
  auto &ev = smf.tracks[0].events;
  uint32_t tick = 0;
  int i = 0;
  for (uint8_t key : keys) {
    if (i == loopFrom) ev.push_back(marker(tick, "loopStart"));
    if (i == loopTo) ev.push_back(marker(tick, "loopEnd"));
    ev.push_back(channelEvent(tick, 0x90, {key, 100}));
    ev.push_back(channelEvent(tick + 96, 0x80, {key, 0}));
    tick += 96;
    ++i;
  }
  if (i == loopTo) ev.push_back(marker(tick, "loopEnd"));
  return smf;
}

}  // namespace

// Built by the authoring tools from MIDI files and a song script, rendered,
// and checked against the script: block order, the repeat, the loop points
// followed --loops times, the pan at each block start and the fade-in as
// controller-7 values over time.
TEST(Render, SongFromAScriptPlaysAsTheScriptSays) {
  const char *script =
      "song 0\n"
      "        pan 30\n"
      "        play 0\n"
      "        pan 90\n"
      "again:  play 1\n"
      "        repeat 1 to again\n"
      "        volume 0\n"
      "        fade-length 10      # 1 s\n"
      "        fade 128\n"
      "        play 2\n"
      "        end\n";
  AssembledSongs songs = assembleSongScript(script, "test.song");
  std::vector<BlockSpec> blocks;
  for (const Smf &smf : {melody({60}), melody({62, 63, 65}, 1, 2), melody({64, 64, 64, 64})})
    blocks.push_back(buildBlock(smf, {}, "test.mid").spec);
  Bytes data = writeSequenceData(blocks, {{songs.commands[0], true}}).bytes;
  RenderOptions o = songOptions();
  o.loops = 1;
  RenderResult r = renderImage(data, o);
  ASSERT_TRUE(r.ended) << r.failure;

  std::vector<uint8_t> keys;
  uint64_t lastStart = 0;
  for (const Note &n : noteEvents(r.messages))
    if (n.status == 0x90) {
      keys.push_back(n.key);
      if (n.key == 64 && lastStart == 0) lastStart = n.time;
    }
  EXPECT_EQ(hex(keys), "3c 3e 3f 3f 41 3e 3f 3f 41 40 40 40 40");
  // Block 2 starts when block 1 has played twice: 0.5 s + 2 x 2 s in.
  EXPECT_NEAR(static_cast<double>(lastStart), 4500000.0, 2000.0);

  std::vector<int> pans;
  std::vector<std::pair<uint64_t, int>> vol;
  for (const auto &m : r.messages) {
    if (m.bytes[0] == 0xB0 && m.bytes[1] == 10) pans.push_back(m.bytes[2]);
    if (m.bytes[0] == 0xB0 && m.bytes[1] == 7 && m.timeUsec + 1000 >= lastStart)
      vol.push_back({m.timeUsec, m.bytes[2]});
  }
  EXPECT_EQ(pans, (std::vector<int>{30, 90, 90, 90}));
  ASSERT_GT(vol.size(), 50u);
  EXPECT_EQ(vol.front().second, 0);
  for (size_t i = 1; i < vol.size(); ++i) EXPECT_GE(vol[i].second, vol[i - 1].second);
  EXPECT_GE(vol.back().second, 126);
  EXPECT_NEAR(static_cast<double>(vol.back().first - vol.front().first), 1000000.0, 20000.0);
}

// The real-time loop on a clock that only counts: it waits for every tick's
// time in turn, sends what each tick wrote, and on an interrupt stops the
// block through the library, ends every note still sounding and then
// silences every channel.
TEST(Render, RealTimePlayWaitsForEachTickAndSilencesOnInterrupt) {
  struct Case {
    uint64_t stopAt;
    size_t notes;          // note ons and offs sent before the stop
    const char *noteOffs;  // what ends the notes sounding at the stop
  } cases[] = {
      {750000, 2, ""},          // after the note off at 500 ms: nothing sounds
      {250000, 1, "80 3c 40"},  // while note 60 sounds
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stopAt);
    Session s(image({notes(60, 100)}), blockOptions());
    s.start();
    volatile std::sig_atomic_t interrupted = 0;
    std::vector<uint64_t> waits;
    std::vector<MidiMessage> sent;
    bool stopped = playInRealTime(
        s, [&](const MidiMessage &m) { sent.push_back(m); },
        [&](uint64_t usec) {
          waits.push_back(usec);
          if (usec == c.stopAt) interrupted = 1;  // Ctrl-C while waiting for this tick
        },
        interrupted);
    EXPECT_TRUE(stopped);
    ASSERT_EQ(waits.size(), c.stopAt / 1000);
    for (size_t i = 0; i < waits.size(); ++i) ASSERT_EQ(waits[i], 1000 * (i + 1));
    size_t offs = *c.noteOffs != 0 ? 1 : 0;
    ASSERT_EQ(noteEvents(sent).size(), c.notes + offs);
    // The library's release of channel 0, the note offs, then all 16
    // channels silenced.
    ASSERT_GE(sent.size(), 50 + offs);
    std::vector<MidiMessage> tail(sent.end() - static_cast<long>(50 + offs), sent.end());
    EXPECT_EQ(hex(tail[0].bytes), "b0 40 00");
    EXPECT_EQ(hex(tail[1].bytes), "b0 7b 00");
    if (offs != 0) {
      EXPECT_EQ(hex(tail[2].bytes), c.noteOffs);
    }
    std::vector<MidiMessage> silence = silenceMessages(0, c.stopAt - 1000);
    for (size_t i = 0; i < 48; ++i)
      EXPECT_EQ(hex(tail[2 + offs + i].bytes), hex(silence[i].bytes)) << i;
    EXPECT_EQ(hex(silence[47].bytes), "bf 78 00");
  }

  // Played to its end, nothing is silenced beyond what the library sends.
  Session whole(image({notes(60)}), blockOptions());
  whole.start();
  volatile std::sig_atomic_t interrupted = 0;
  std::vector<MidiMessage> all;
  EXPECT_FALSE(playInRealTime(
      whole, [&](const MidiMessage &m) { all.push_back(m); }, [](uint64_t) {}, interrupted));
  EXPECT_TRUE(whole.ended());
  EXPECT_EQ(hex(all.back().bytes), "b0 7b 00");
}
