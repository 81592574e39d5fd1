// The roll's page that plays: the render's sound, made by the same
// synthesizer as `kelvora play --wav`, encoded compactly (Opus or Vorbis in
// Ogg) and embedded in the one page, with play and pause, a cursor that
// follows the sound over the roll, a click that seeks there, and the loop
// jumps, repeats and block starts told as the cursor passes them.
//
// The encoded sound goes to an unnamed scratch file of the page's output as
// the render runs, and into the page from there in base64 blocks: memory
// holds neither the sound nor its text, whatever the length of the music.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/io/output.h"
#include "host/outputs/fluid_out.h"
#include "host/outputs/roll.h"
#include "host/render/render.h"

namespace kelvora::host {

// The page's sound: 48 kHz unless asked otherwise, encoded as Opus at
// about 56 kbit/s (a 5-minute song is some 2.1 MB, 2.8 MB as text), or as
// Vorbis of about 90 kbit/s at a rate Opus does not take (44100 Hz and the
// like), so that any rate play --wav takes works here too.
AudioOptions pageAudioDefaults();
void choosePageCodec(AudioOptions &options);

// The encoded sound of part of a render, held in a scratch file.
class RollAudio {
 public:
  RollAudio() = default;
  ~RollAudio();
  RollAudio(RollAudio &&other) noexcept;
  RollAudio &operator=(RollAudio &&) = delete;
  RollAudio(const RollAudio &) = delete;
  RollAudio &operator=(const RollAudio &) = delete;

  std::FILE *file = nullptr;  // the encoded bytes, from offset 0
  uint64_t bytes = 0;
  uint64_t fromUsec = 0;  // the render's time of the first frame
  size_t frames = 0;
  AudioOptions options;
  size_t messages = 0;
  size_t overruns = 0;  // messages lost to the library's full buffers
  std::string failure;  // the session's, when a data error stopped it
  double seconds() const { return static_cast<double>(frames) / options.sampleRate; }
};

// Renders the image as a roll does (the same options) and encodes the sound
// from fromUsec on: up to untilUsec exactly when it is not UINT64_MAX, else
// to the render's end and the options' tail. Messages before fromUsec play
// too (programs, held notes), unheard. The scratch file is the page's
// (Output::spool). Throws as Session and the audio writer do.
RollAudio renderRollAudio(const std::vector<uint8_t> &image, const RenderOptions &render,
                          const AudioOptions &audio, const Output &page, uint64_t fromUsec,
                          uint64_t untilUsec);

// The page with the player, written in pieces as writeRollHtml writes;
// the page states its own size.
void writeRollHtmlWithAudio(const Drawing &drawing, const RollAudio &audio, const TextSink &write);

}  // namespace kelvora::host
