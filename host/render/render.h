// Rendering: plays one MIDI block or one song of a sequence-data image on the
// virtual-time driver and hands on what the library writes as each tick
// writes it, until the block or song ends or the render is cut. Nothing of
// the music is held here, so a render of any length takes the same memory.
// The same session drives the real-time player (which waits between steps)
// and the audio render.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/formats/smf.h"
#include "host/io/output.h"
#include "host/render/driver.h"

namespace kelvora::host {

enum class RenderTarget { Block, Song };

struct RenderOptions {
  RenderTarget target = RenderTarget::Block;
  uint32_t index = 0;
  uint32_t intervalUsec = 1000;
  // Endless loops and repeats are followed this many times, then let go.
  uint32_t loops = 2;
  // The render is cut here if it has not ended by itself (0: never).
  double maxSeconds = 3600;
  // A fade to silence that ends at the cut. It starts this long before
  // maxSeconds and goes through the library: the song's master volume for a
  // song, the MIDI player's master volume scale for a block.
  double fadeOutSeconds = 0;
  // Output ports the library may address (controller 32 selects them).
  int ports = 16;
  // Speed through the library's tempo scale (256 x speed, 1/256 to 255):
  // 2 plays twice as fast, every tempo of the music kept in proportion.
  double speed = 1.0;
  // Playback starts this far into the music, counted at its written tempo.
  // A block is located to the first MIDI tick at or after it (midiLocate:
  // a loop section counts once); a song starts at the block that plays at
  // that time, from the block's start (songLocate, replay: the commands
  // since the block before it run first).
  double startSeconds = 0;
  // The most the command may write to its output (0: no bound), checked as
  // the output grows; for a render or an audio file of an endless block
  // with no cut, the bound is what ends it.
  uint64_t maxBytes = kDefaultMaxOutputBytes;
};

// Checks the options; throws std::invalid_argument with one line naming the
// option. The interval is 1 to 1,000,000 microseconds.
// The tempo scale of a speed: 256 x speed, rounded.
uint32_t tempoScaleOf(double speed);
void checkRenderOptions(const RenderOptions &options);

// The output ports that the data can send to (bit p: port p): port 0, where
// every channel starts, and the port of each controller 32 in the streams of
// its blocks, decoded as the player reads them. When the data does not load
// or a stream does not decode to its end, every byte 32 of the image counts
// with the byte after it: that only adds ports to look at, never hides one.
uint16_t addressablePorts(const std::vector<uint8_t> &image);

// The library's lines of a render that tell of trouble, bounded: each
// distinct line once, with the time it first came and how often it came, up
// to maxLines distinct lines; lines past those are only counted. The routine
// lines (the chunk trace on loading, the note of every tempo change) and the
// overrun lines (counted by the driver) are left out.
class LineDigest {
 public:
  static constexpr size_t maxLines = 20;
  struct Entry {
    uint64_t firstUsec = 0;
    std::string line;
    size_t count = 0;
  };
  static bool worthSaying(std::string_view line);
  void add(uint64_t usec, std::string_view line);
  const std::vector<Entry> &entries() const { return entries_; }
  size_t dropped() const { return dropped_; }  // lines of further distinct texts

 private:
  std::vector<Entry> entries_;
  size_t dropped_ = 0;
};

class Session {
 public:
  // The session looks only at the output ports that the data can address
  // (addressablePorts); a client that writes port masks into the MidiEnv
  // itself calls driver().scanOnly(0xFFFF) after start.
  Session(const std::vector<uint8_t> &image, const RenderOptions &options);

  // Every message goes to sink as the call that wrote it returns, stamped
  // with that call's time; without a sink they are gathered for take.
  void setSink(std::function<void(const MidiMessage &)> sink) { driver_->setSink(std::move(sink)); }

  // Selects and starts the block or song. Throws std::runtime_error with one
  // line when the data does not load or the selection cannot start.
  void start();
  // One tick (with the fade-out step after it). False once the session has
  // finished: the block or song ended, failed, or was cut.
  bool step() { return run(driver_->ticks() + 1); }
  // Ticks until the tick count reaches untilTicks (true) or the session
  // finishes (false): as many steps, in one loop.
  bool run(uint64_t untilTicks);
  // Halts playback now through the library, which releases every used
  // channel; a finished session ignores it.
  void stop();

  bool finished() const { return finished_; }
  bool ended() const { return ended_; }  // ended by itself
  bool cut() const { return cut_; }
  // Set when playback stopped on a data error (the library's line and
  // where), or when the library's output held stray bytes.
  const std::string &failure() const { return failure_; }
  // Time of the last call that produced output or ended the session.
  uint64_t endUsec() const { return endTicks_ * options_.intervalUsec; }
  uint64_t nowUsec() const { return driver_->now(); }
  uint64_t ticks() const { return driver_->ticks(); }

  Driver &driver() { return *driver_; }
  std::vector<MidiMessage> take() { return driver_->take(); }

 private:
  void applyFade();
  void locateBlock(uint64_t startUsec);
  void finish(bool ended);
  bool playing() const;

  RenderOptions options_;
  std::unique_ptr<Driver> driver_;
  uint64_t cutUsec_ = 0;  // 0: no cut
  uint64_t fadeStartUsec_ = 0;
  uint64_t cutTicks_ = UINT64_MAX;  // ticks at which the next one would pass the cut
  bool fading_ = false;
  int appliedFade_ = -1;
  bool started_ = false;
  bool finished_ = false;
  bool ended_ = false;
  bool cut_ = false;
  uint64_t endTicks_ = 0;
  uint32_t startBlock_ = 0;  // a song's play command at startSeconds
  std::string failure_;
};

// The play command of a song (counted as songLocate counts them) whose block
// plays at atUsec into the song, found by playing the song silently on a
// driver of its own (so no other may exist at the time); blockStartUsec gets
// the time that block starts. Throws std::runtime_error when the song ends
// before atUsec.
uint32_t songBlockAt(const std::vector<uint8_t> &image, const RenderOptions &options,
                     uint64_t atUsec, uint64_t *blockStartUsec = nullptr);

// What a render tells besides its messages.
struct RenderSummary {
  uint64_t durationUsec = 0;  // time of the last call
  bool ended = false;         // the block or song ended by itself
  bool cut = false;
  std::string failure;  // a data error stopped playback
  size_t overruns = 0;  // messages lost (always reported)
  size_t messages = 0;
  size_t perPort[16] = {};  // messages per output port
  LineDigest lines;         // the library's lines worth telling
  uint32_t intervalUsec = 1000;
};

// Runs a session to its end, every message to sink as it comes. progress,
// when given, is called now and then with the time rendered so far: after
// each progressEvery of music and at the end.
RenderSummary renderStream(const std::vector<uint8_t> &image, const RenderOptions &options,
                           const std::function<void(const MidiMessage &)> &sink,
                           const std::function<void(uint64_t usec)> &progress = {},
                           uint64_t progressEveryUsec = 1000000);

// A render with its messages gathered, in time order: for tests and for
// callers that want the whole render in hand. Its memory grows with the
// music; the commands use renderStream.
struct RenderResult : RenderSummary {
  std::vector<MidiMessage> messages;
};
RenderResult renderImage(const std::vector<uint8_t> &image, const RenderOptions &options,
                         const std::function<void(uint64_t usec)> &progress = {});

// The ticks per quarter note of a render's file, where one file tick is one
// tick interval (host/render/render_smf.h).
uint16_t smfDivision(uint32_t intervalUsec);

// Sustain off, all notes off and all sound off on all 16 channels of a port.
std::vector<MidiMessage> silenceMessages(uint16_t port, uint64_t timeUsec);

}  // namespace kelvora::host
