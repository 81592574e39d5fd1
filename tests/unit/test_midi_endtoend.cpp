// A block written by the host writer, played through the exported operations
// and seqTick: the exact bytes on each port and the call that produces them.
// And the library's promise to allocate nothing, checked at run time and in
// the objects' symbol tables.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "midi/midi.h"
#include "support/hex.h"
#include "test_midi_support.h"

using kelvora::host::BlockSpec;
using kelvora::host::ImageOptions;
using kelvora::host::writeSequenceData;
using kelvora::test::Bytes;
using kelvora::test::Harness;
using kelvora::test::hex;
using kelvora::test::Track;

namespace {

Bytes demoImage() {
  BlockSpec b;
  b.division = 96;
  b.table = {{0x92, 0x30}};
  b.events = Track()
                 .ev(0, {0xC0, 0x05})
                 .ev(0, {0x90, 0x3C, 0x64})
                 .ev(2, {0xB1, 32, 1})  // channel 1 to port 1
                 .ev(0, {0x91, 0x40, 0x50})
                 .ev(0, {0xF0, 0x00, 0x03, 0x7E, 0x7F, 0xF7})
                 .ev(0, {0xA2, 0x0F})  // the table's entry 2 is not there: nothing
                 .ev(0, {0xA0, 0x0F})  // entry 0: channel 2 note 0x30, velocity 127
                 .ev(1, {0x80, 0x3C})
                 .ev(1, {0xFF, 0x2F, 0x00})
                 .bytes;
  ImageOptions o;
  o.songChunk = false;
  return writeSequenceData({b}, {}, o).bytes;
}

}  // namespace

TEST(EndToEnd, BytesAndTheCallsTheyAppearOn) {
  Harness h({demoImage()}, 2);
  ASSERT_EQ(h.init(1000), 0);  // 1 ms calls; a MIDI tick is 5.2 ms at 120 bpm
  ASSERT_EQ(midiSelect(h.system(), 0, 0), 0);
  ASSERT_EQ(midiSwitch(h.system(), 0, 1), 0);
  std::map<int, std::pair<std::string, std::string>> seen;
  for (int call = 1; call <= 30; ++call) {
    seqTick(h.system());
    std::string p0 = hex(h.take(0)), p1 = hex(h.take(1));
    if (!p0.empty() || !p1.empty()) seen[call] = {p0, p1};
  }
  std::map<int, std::pair<std::string, std::string>> expected = {
      {1, {"c0 05 90 3c 64", ""}},
      {11, {"f0 7e 7f f7 92 30 7f", "b1 20 01 91 40 50"}},                 // tick 2
      {16, {"80 3c", ""}},                                                 // tick 3
      {21, {"b0 40 00 b0 7b 00 b2 40 00 b2 7b 00", "b1 40 00 b1 7b 00"}},  // tick 4: the end
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(h.env().flags & (MIDI_PLAYING | MIDI_END), MIDI_END);
  EXPECT_EQ(h.env().currentTick, 4u);
}

// ---- no heap

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KV_COUNT_HEAP 1
// glibc's own allocator, which the counting replacements below call.
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's names, not ours
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {
std::atomic<bool> watching{false};
std::atomic<int> heapCalls{0};
void note() {
  if (watching.load(std::memory_order_relaxed)) heapCalls.fetch_add(1);
}
}  // namespace

// Every allocation of the process passes here (operator new included, which
// calls malloc); only those made while watching are counted.
extern "C" {
void *malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
  note();
  return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
void *aligned_alloc(size_t a, size_t n) {
  note();
  return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) {
  note();
  *out = __libc_memalign(a, n);
  return *out != nullptr ? 0 : 12;
}
void free(void *p) {
  note();
  __libc_free(p);
}
}
#endif

TEST(NoHeap, NoOperationCallsTheHeap) {
#ifndef KV_COUNT_HEAP
  GTEST_SKIP() << "allocation counting needs glibc without a sanitizer";
#else
  // A block with everything the player does: loops, tempo, exclusive, a
  // compression table, an overrun, an unknown status at the end.
  BlockSpec b;
  b.table = {{0x91, 0x3C}};
  b.events = Track()
                 .ev(0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20})
                 .loopStart(0, 1)
                 .ev(1, {0xC0, 0x05})
                 .ev(0, {0xA1, 0x05})
                 .ev(0, {0xF0, 0x00, 0x02, 0x7E, 0xF7})
                 .ev(0, {0xB0, 7, 90})
                 .loopEnd(1, 1, 2)
                 .loopEnd(1, 9, 2)
                 .ev(1, {0xF8, 0x00})
                 .bytes;
  ImageOptions o;
  o.songChunk = false;
  Harness h({writeSequenceData({b}, {}, o).bytes}, 2, 40);
  static int lines;
  lines = 0;
  kelvoraSetConsoleSink([](const char *, void *) { ++lines; }, nullptr);  // allocates nothing
  h.env(0).repeatCallback = nullptr;

  watching = true;
  MidiSystem *sys = h.system();
  seqInit(sys, 1000);
  seqLoad(sys, 0);
  midiSelect(sys, 0, 0);
  midiSwitch(sys, 0, 1);
  for (int i = 0; i < 200; ++i) {
    seqTick(sys);
    h.buffer(0)->used = 0;
  }
  midiSelect(sys, 0, 0);
  midiLocate(sys, 0, 3);
  midiLocate(sys, 0, 1);
  midiSwitch(sys, 0, 1);
  midiSetVolumeScale(sys, 0, 255, 64);
  midiSetVolumeScale(sys, 0, 3, 64);
  midiSetChannelVolume(sys, 0, 255, 100);
  midiSetTempo(sys, 0, 0);
  midiSetTempo(sys, 0, 90);
  midiGetTempo(sys, 0);
  midiSetTempoScale(sys, 0, 0);
  midiSetTempoScale(sys, 0, 512);
  midiGetTempoScale(sys, 0);
  kv::sendToAllChannels(sys, 0, 0x0078B0, 3);
  seqTick(sys);
  midiSwitch(sys, 0, 0);
  watching = false;

  EXPECT_EQ(heapCalls.load(), 0);
  EXPECT_GT(lines, 3);  // the run did print (tempo, overruns, errors) and still allocated nothing
#endif
}
