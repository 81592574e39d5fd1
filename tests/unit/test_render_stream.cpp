// The streaming render: the Standard MIDI File spooled as the render runs
// has the bytes of the one built in memory, a long dense render stays within
// a fixed memory bound, the ports a session looks at, bounded console lines,
// and stray output bytes failing the render.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/formats/seqdata.h"
#include "host/formats/smf.h"
#include "host/io/output.h"
#include "host/render/driver.h"
#include "host/render/render.h"
#include "host/render/render_smf.h"
#include "platform/console.h"
#include "support/render_to_smf.h"

using namespace kelvora::host;
using kelvora::test::renderToSmf;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void ev(Bytes &s, uint32_t delta, std::initializer_list<uint8_t> event) {
  appendVarLen(s, delta);
  s.insert(s.end(), event);
}

Bytes image(const BlockSpec &b) {
  ImageOptions o;
  o.songChunk = false;
  return writeSequenceData({b}, {}, o).bytes;
}

// The streamed file of a render's messages, read back from a temporary file.
Bytes streamed(const RenderResult &r) {
  SmfRenderWriter w(r.intervalUsec);
  for (const MidiMessage &m : r.messages) w.add(m);
  std::FILE *f = std::tmpfile();
  w.finish(r.durationUsec, f);
  Bytes out(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

// The same written for an output, as the command writes it: the first
// spilled track in the output's own file, the others in spools beside it.
Bytes streamedToOutput(const RenderResult &r) {
  const fs::path dir =
      fs::temp_directory_path() / ("kelvora_render_stream_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  const std::string file = (dir / "out.mid").string();
  {
    Output out(file);
    SmfRenderWriter w(r.intervalUsec, &out);
    for (const MidiMessage &m : r.messages) w.add(m);
    w.finish(r.durationUsec);
    out.commit();
  }
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

MidiMessage message(uint64_t usec, uint16_t port, Bytes bytes) {
  return {usec, port, MessageBytes(bytes.data(), bytes.data() + bytes.size())};
}

}  // namespace

TEST(RenderStream, SpooledFileHasTheBytesOfTheFileBuiltInMemory) {
  struct Case {
    const char *what;
    uint32_t interval;
    uint64_t duration;
    std::vector<MidiMessage> messages;
  };
  std::vector<Case> cases;
  cases.push_back({"no message: one empty track", 1000, 5000, {}});
  cases.push_back({"running status, note off, 2-byte messages, a data byte with bit 7",
                   1000,
                   9000,
                   {message(0, 0, {0x90, 60, 100}), message(0, 0, {0x90, 62, 100}),
                    message(1000, 0, {0x80, 60, 64}), message(1000, 0, {0xC0, 5}),
                    message(3000, 0, {0xB0, 7, 0xE4}), message(3000, 0, {0xD0, 9})}});
  cases.push_back({"ports 3 and 1 get tracks in port order; exclusive cancels running status",
                   4167,
                   4167 * 3,
                   {message(0, 3, {0xB3, 32, 3}), message(4167, 1, {0xF0, 1, 2, 0xF7}),
                    message(4167, 1, {0x91, 1, 2}), message(4167 * 2, 3, {0x93, 1, 2}),
                    message(4167 * 2, 1, {0xF0, 0x7E}), message(4167 * 2, 1, {0x91, 3, 4})}});
  cases.push_back({"the last message past the end: the end follows it",
                   1000,
                   0,
                   {message(7000, 0, {0x90, 1, 1})}});
  // Exclusive bodies longer than a spool, and a track long enough to move
  // chunks to the temporary file many times over.
  Case big{"spilled spools and long exclusive messages", 1000, 0, {}};
  Bytes body(3 * SmfRenderWriter::spoolBytes + 17, 0x11);
  body.front() = 0xF0;
  body.back() = 0xF7;
  for (uint32_t i = 0; i < 200000; ++i) {
    uint16_t port = static_cast<uint16_t>(i % 3 == 0 ? 0 : 15);
    big.messages.push_back(message(uint64_t{i / 7} * 1000 * (i % 2 + 1) / 2 * 2, port,
                                   {static_cast<uint8_t>(0x90 | (i & 3)), 60, 1}));
    if (i % 50000 == 0) big.messages.push_back(message(i / 7 * 1000, port, body));
  }
  // Times in order per port, as a render gives them.
  for (size_t i = 0; i < big.messages.size(); ++i) big.messages[i].timeUsec = i / 7 * 1000;
  big.duration = big.messages.back().timeUsec + 123456;
  cases.push_back(std::move(big));

  // The track in the output's own file is not the first: a lower port comes
  // once it has spilled.
  Case late{"a lower port after the first track has spilled", 1000, 0, {}};
  for (uint32_t i = 0; i < 100000; ++i)
    late.messages.push_back(message(uint64_t{i} * 1000, 4, {0x94, 60, uint8_t(i & 0x7F)}));
  late.messages.push_back(message(100000000, 2, {0x92, 1, 2}));
  late.duration = 100001000;
  cases.push_back(std::move(late));

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RenderResult r;
    r.intervalUsec = c.interval;
    r.durationUsec = c.duration;
    r.messages = c.messages;
    Bytes want = writeSmf(renderToSmf(r));
    Bytes got = streamed(r);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    Bytes toOutput = streamedToOutput(r);
    ASSERT_EQ(toOutput.size(), want.size());
    EXPECT_TRUE(toOutput == want);
    EXPECT_NO_THROW(readSmf(got, "streamed.mid"));
  }
}

TEST(RenderStream, ARoutedRenderStreamsTheSameFile) {
  // Channel 1 goes to port 2 by controller 32, channel 0 stays on port 0.
  BlockSpec b;
  ev(b.events, 0, {0x90, 60, 100});
  ev(b.events, 0, {0xB1, 32, 2});
  ev(b.events, 0, {0x91, 64, 100});
  ev(b.events, 96, {0x80, 60});
  ev(b.events, 0, {0x81, 64});
  ev(b.events, 0, {0xFF, 0x2F, 0x00});
  RenderOptions o;
  RenderResult r = renderImage(image(b), o);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_EQ(r.perPort[2], 5u) << "the controller, the notes, and the release's two controllers";
  EXPECT_TRUE(streamed(r) == writeSmf(renderToSmf(r)));
}

TEST(RenderStream, AddressablePortsAreThoseOfTheControllers32) {
  auto block = [](std::initializer_list<std::initializer_list<uint8_t>> events) {
    BlockSpec b;
    for (auto e : events) ev(b.events, 0, e);
    ev(b.events, 0, {0xFF, 0x2F, 0x00});
    return image(b);
  };
  struct Case {
    const char *what;
    Bytes data;
    uint16_t ports;
  } cases[] = {
      {"no controller 32", block({{0x90, 32, 100}, {0xB0, 7, 32}, {0xB0, 31, 5}}), 0x0001},
      {"controller 32 value 3", block({{0xB0, 32, 3}}), 0x0009},
      {"by running status, the value's low four bits",
       block({{0xB5, 7, 100}, {32, 0x7F}, {32, 0x42}}), 0x8005},
      {"a controller byte with the marker is not acted on", block({{0xB0, 0xA0, 3}}), 0x0001},
      {"the value carries the marker", block({{0xB0, 32, 0x83}, {0x90, 1, 1}}), 0x0009},
      // Data that does not decode to its end: every byte 32 and the byte after.
      {"not sequence data", {0, 32, 2, 9, 32, 14, 32}, 0x4005},
      {"a stream that runs out",
       [] {
         BlockSpec b;
         ev(b.events, 0, {0xB0, 32, 6});
         ev(b.events, 0, {0x90, 32, 5});  // and no end: the note's 32 counts too
         return image(b);
       }(),
       0x0061},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(addressablePorts(c.data), c.ports);
  }
}

TEST(RenderStream, StrayBytesInTheOutputFailTheRender) {
  BlockSpec b;
  ev(b.events, 0, {0x90, 60, 100});
  ev(b.events, 96, {0x80, 60});
  ev(b.events, 0, {0xFF, 0x2F, 0x00});
  Session s(image(b), RenderOptions{});
  s.start();
  // Bytes no library writes: data bytes where a message should begin.
  auto *buf = static_cast<OutputBuffer *>(s.driver().system()->table->buffers[0].pointer);
  kelvoraOutputData(buf)[buf->used] = 0x01;
  kelvoraOutputData(buf)[buf->used + 1] = 0x02;
  buf->used += 2;
  s.driver().collect();
  EXPECT_EQ(s.driver().strayBytes(), 2u);
  while (s.step()) {
  }
  EXPECT_NE(s.failure().find("2 bytes of the library's output begin no MIDI message"),
            std::string::npos)
      << s.failure();
}

TEST(RenderStream, ConsoleLinesAreBounded) {
  LineDigest d;
  for (int i = 0; i < 1000; ++i) d.add(1000u * i, "playEnv unknown status f4");
  d.add(0, "TEMPO = 120");
  d.add(0, "sendChMsg Buffer OverRun");
  d.add(0, "[HUVO] [Vers]");
  for (int i = 0; i < 100; ++i) d.add(5, "line " + std::to_string(i));
  ASSERT_EQ(d.entries().size(), LineDigest::maxLines);
  EXPECT_EQ(d.entries()[0].line, "playEnv unknown status f4");
  EXPECT_EQ(d.entries()[0].count, 1000u);
  EXPECT_EQ(d.entries()[0].firstUsec, 0u);
  EXPECT_EQ(d.entries()[1].line, "line 0") << "routine and overrun lines are left out";
  EXPECT_EQ(d.dropped(), 100u - (LineDigest::maxLines - 1));

  Driver driver({Bytes(16, 0)}, {});
  size_t seen = 0;
  driver.onLine = [&](const Diagnostic &) { ++seen; };
  for (size_t i = 0; i < Driver::keptLines + 10; ++i) kv::consolePrintf("line %d\n", 1);
  EXPECT_EQ(driver.diagnostics().size(), Driver::keptLines);
  EXPECT_EQ(driver.lineCount(), Driver::keptLines + 10);
  EXPECT_EQ(seen, Driver::keptLines + 10) << "onLine sees every line";
  EXPECT_EQ(driver.lastLine(), "line 1");
}

// A long render of a dense block, run as the kelvora command in a child
// process whose peak resident memory is read back with wait4. The block
// plays 512 notes on and 512 notes off every two milliseconds, forever: 20 s
// of it are 10 million messages. Held whole, as the render once did, they
// took 60 MB per second of this block (1.2 GB for the 20 s); streamed, the
// command stays at about 12 MB, program and libraries included, whatever
// the length. The bound is 48 MB (128 MB under AddressSanitizer, whose
// shadow memory and quarantine count too).
TEST(RenderStream, PeakMemoryOfALongDenseRenderIsBounded) {
#ifdef KELVORA_TARGET_BUILD
  GTEST_SKIP() << "runs the host command";
#else
#if defined(__SANITIZE_ADDRESS__)
  constexpr long boundKiB = 128 * 1024;
#else
  constexpr long boundKiB = 48 * 1024;
#endif
  BlockSpec b;
  b.division = 96;
  Bytes &s = b.events;
  ev(s, 0, {0xFF, 0x51, 0x03, 0x01, 0x77, 0x00});  // 96,000 us a quarter: 1 ms a tick
  ev(s, 0, {0xB0, 99, 0});                         // endless loop start
  ev(s, 0, {0xB0, 6, 0});
  for (uint8_t ch = 0; ch < 16; ++ch)
    for (uint8_t k = 0; k < 32; ++k) ev(s, 0, {static_cast<uint8_t>(0x90 | ch), k, 100});
  for (uint8_t ch = 0; ch < 16; ++ch)
    for (uint8_t k = 0; k < 32; ++k)
      ev(s, ch == 0 && k == 0 ? 1 : 0, {static_cast<uint8_t>(0x80 | ch), k});
  ev(s, 1, {0xB0, 99, 1});  // loop end
  ev(s, 0, {0xB0, 6, 0});
  ev(s, 0, {0xB0, 38, 0});
  ev(s, 0, {0xFF, 0x2F, 0x00});

  fs::path dir = fs::temp_directory_path() / ("kelvora_stream_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string in = (dir / "dense.kv").string(), out = (dir / "dense.mid").string();
  Bytes data = image(b);
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()),
             static_cast<std::streamsize>(data.size()));

  std::string said = (dir / "stdout.txt").string(), peak = (dir / "stderr.txt").string();
  std::string command = std::string(KELVORA_PEAK_RSS) + " " + KELVORA_BINARY_DIR +
                        "/bin/kelvora render " + in + " --block 0 -o " + out +
                        " --loops 1000000 --max-seconds 20 >" + said + " 2>" + peak;
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream report(peak);
  std::string word;
  long peakKiB = -1;
  while (report >> word)
    if (word == "peak_rss_kib") report >> peakKiB;
  ASSERT_GT(peakKiB, 0);

  // The whole render was written: every message of 20 s, about 2 bytes each
  // with running status and one-byte deltas.
  std::ifstream summary(said);
  std::string line((std::istreambuf_iterator<char>(summary)), std::istreambuf_iterator<char>());
  size_t at = line.find(" messages");
  ASSERT_NE(at, std::string::npos) << line;
  size_t from = line.rfind(' ', at - 1) + 1;
  size_t messages = std::stoul(line.substr(from, at - from));
  uintmax_t bytes = fs::file_size(out);
  fs::remove_all(dir);
  EXPECT_GT(bytes, 2 * messages);
  EXPECT_GT(messages, 5000000u);
  std::printf("peak memory of a 20 s dense render (%zu messages): %ld KiB (bound %ld KiB)\n",
              messages, peakKiB, boundKiB);
  EXPECT_LT(peakKiB, boundKiB);
#endif
}
