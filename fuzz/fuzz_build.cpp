// `kelvora build` then a render, in memory: a Standard MIDI File (and a song
// script) become sequence data, which the library plays on the virtual-time
// driver. Whatever the builder accepts must play without a data error, end
// by itself or at the render's cut, and give well-formed MIDI messages.
//
// Input: u8 flags, u8 loop count, u8 interval (10 + n % 41 ms), u16 script length,
// the script, then the file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/builder/build.h"
#include "host/formats/songscript.h"
#include "host/render/render.h"

using namespace kelvora::host;

namespace {

[[noreturn]] void broken(const std::string &what) {
  std::fprintf(stderr, "\nfuzz build: %s\n", what.c_str());
  std::abort();
}

void oneLine(const std::exception &e) {
  std::string m = e.what();
  if (m.empty() || m.find('\n') != std::string::npos) broken("message is not one line: " + m);
}

void checkMessage(const MidiMessage &m) {
  const auto &b = m.bytes;
  if (b.empty()) broken("empty message");
  if (m.port > 3) broken("message on a port the render does not have");
  if (b[0] == 0xF0) return;  // exclusive: the body as stored
  if (b[0] < 0x80 || b[0] > 0xEF) broken("message does not begin with a channel status");
  size_t want = (b[0] & 0xF0) == 0xC0 || (b[0] & 0xF0) == 0xD0 ? 2 : 3;
  if (b.size() != want) broken("channel message of the wrong length");
  for (size_t i = 1; i < b.size(); ++i)
    if (b[i] & 0x80) broken("data byte with bit 7 set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  uint8_t flags = data[0];
  uint8_t loopCount = data[1] & 0x7F;
  uint32_t intervalMs = 10u + data[2] % 41;  // 10-50 ms: a few hundred ticks a render
  size_t scriptLength = data[3] | (size_t{data[4]} << 8);
  size_t at = 5;
  if (scriptLength > size - at) scriptLength = size - at;
  const std::string script(reinterpret_cast<const char *>(data + at), scriptLength);
  at += scriptLength;
  const std::vector<uint8_t> file(data + at, data + size);

  BuildOptions options;
  options.keepMeta = (flags & 1) != 0;
  options.compress = (flags & 2) != 0;
  options.loopCount = loopCount;
  bool song = (flags & 4) != 0;

  std::vector<BlockSpec> blocks;
  std::vector<SongSpec> songs;
  ImageOptions imageOptions;
  imageOptions.songChunk = song;
  try {
    BuiltBlock b = buildBlock(readSmf(file, "fuzz.mid"), options, "fuzz.mid");
    for (const std::string &n : b.notes)
      if (n.find('\n') != std::string::npos) broken("note is not one line: " + n);
    blocks.push_back(std::move(b.spec));
    if (song) {
      AssembledSongs a = assembleSongScript(script, "fuzz.song");
      checkSongBlocks(a, blocks.size(), "fuzz.song");
      for (size_t i = 0; i < a.commands.size(); ++i) songs.push_back({a.commands[i], a.present[i]});
    }
  } catch (const std::exception &e) {
    oneLine(e);  // refused input: one line, nothing built
    return 0;
  }
  std::vector<uint8_t> image = writeSequenceData(blocks, songs, imageOptions).bytes;

  RenderOptions ro;
  ro.target = song ? RenderTarget::Song : RenderTarget::Block;
  ro.index = 0;
  ro.intervalUsec = intervalMs * 1000;
  ro.loops = 1;
  ro.maxSeconds = 4;
  ro.ports = 4;  // controller 32 may pick any of them; 16 buffers cost more than the render
  RenderResult r;
  try {
    r = renderImage(image, ro);
  } catch (const std::runtime_error &e) {
    oneLine(e);
    if (!song || songs.empty() || songs[0].present)
      broken(std::string("built data does not start: ") + e.what());
    return 0;  // the script has no song 0
  }
  if (!r.failure.empty()) broken("built data fails in the player: " + r.failure);
  if (!r.ended && !r.cut) broken("render neither ended nor was cut");
  if (r.durationUsec > 4000000 + ro.intervalUsec) broken("render ran past its cut");
  for (const MidiMessage &m : r.messages) checkMessage(m);
  for (const LineDigest::Entry &d : r.lines.entries())
    if (d.line.find("playEnv") != std::string::npos ||
        d.line.find("playSong") != std::string::npos ||
        d.line.find("outside data") != std::string::npos ||
        d.line.find("loop table") != std::string::npos ||
        d.line.find("not found loop") != std::string::npos)
      broken("the player complains about built data: " + d.line);
  return 0;
}
