/*
 * Turns a fuzz input into a player set-up and a list of operations, runs them against the library
 * and aborts at the first broken invariant. runPlayer drives it: it decodes the bytes, builds the
 * images, constructs a Client, calls seqInit and then maps each op to a library call.
 * Client::before and Client::after bracket those calls, the first resetting the step count, the
 * second checking buffers and player state. The callbacks and the console sink reach the client
 * through the file-level active pointer, so two clients must not live at the same time.
 */
#include "fuzz/support.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host/formats/seqdata.h"

namespace kelvora::fuzz {

namespace {

Client *active = nullptr;
// Holds the bare pointer given to Client::before, so a name must outlive its call; runPlayer
// passes string literals. It keeps its value after the call returns, and the signal handler reads
// it too.
const char *watchedCall = "";
std::string lastLine;

// One input (a few hundred calls) that burns this much CPU time holds a call
// that has not returned within any bound the data could justify. Armed once
// per input, not per call: a timer per call would cost more than the calls.
constexpr int watchdogSeconds = 10;

void onWatchdog(int) {
  // Only async-signal-safe calls here.
  const char head[] = "\nfuzz: call did not return within the watchdog: ";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, watchedCall, std::strlen(watchedCall));
  (void)!write(2, "\n", 1);
  // Ends the process by SIGABRT, so a hang is recorded as a crash with the input that caused it.
  std::abort();
}

// ITIMER_VIRTUAL counts only the user CPU time of the process, so a busy machine or a stopped
// process does not set it off.
void armWatchdog(bool on) {
  static bool installed = false;
  if (!installed) {
    std::signal(SIGVTALRM, onWatchdog);
    installed = true;
  }
  // The zeroed it_interval makes the timer fire once, and a zero it_value disarms it, so one call
  // serves both cases.
  itimerval t{};
  t.it_value.tv_sec = on ? watchdogSeconds : 0;
  setitimer(ITIMER_VIRTUAL, &t, nullptr);
}

// The newline search covers the first n - 1 bytes: for "a\nb\n" it looks at three bytes, finds the
// newline at index 1 and fails, while "ab\n" passes.
void consoleSink(const char *line, void *) {
  Client *c = active;
  size_t n = std::strlen(line);
  // One complete line per call: ends with its newline and holds no other.
  if (n == 0 || line[n - 1] != '\n' || std::memchr(line, '\n', n - 1) != nullptr)
    fail(watchedCall, std::string("console output is not one line: '") + line + "'");
  if (n > 200) fail(watchedCall, std::string("console line too long: ") + line);
  // Stored only after the checks, so lastLine is either empty or ends with its own newline, which
  // fail relies on when printing it.
  lastLine = line;
  if (c != nullptr) {
    ++c->steps;
    if (c->keepLines) c->lines.emplace_back(line);
  }
}

// Touches every byte of a range the library handed to a callback, so that
// the sanitizer reports it if the range runs outside memory.
uint32_t touch(const uint8_t *p, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// The status is in the low byte and the data bytes are in bits 8-15 and 16-23, so 0xFF808000
// covers the top bit of both data bytes and the unused high byte. For raw 0xC03C90 the library
// must hand over 0x403C90.
uint32_t onChMsg(uint32_t msg, uint32_t, const SystemTable *ports, uint32_t raw) {
  Client *c = active;
  ++c->steps;
  // The call number runs on across library calls and plan changes, so a new plan picks up the
  // answer pattern wherever the count stands.
  uint32_t k = c->chCalls++;
  if ((msg & 0xFF808000u) != 0) fail(watchedCall, "channel callback got data bytes with bit 7 set");
  if ((raw & 0x7F7FFFu) != msg)
    fail(watchedCall, "channel callback: message is not the raw one masked");
  if (ports != nullptr && ports != c->system()->table)
    fail(watchedCall, "channel callback got a port list that is not the system's");
  // Masking lets any plan byte select a mode. Mode 1 answers 0 for k = 2, 5, 8 and so on; mode 2
  // adds k to the low nibble with wrap-around, so 0x9E with k = 3 becomes 0x91.
  switch (c->plan.chMode & 3) {
    case 1:
      return k % 3 == 2 ? 0 : msg;
    case 2:
      return (msg & ~0xFu) | ((msg + k) & 0xFu);
    case 3:
      return raw;
    default:
      return msg;
  }
}

uint32_t onMeta(uint32_t type, const uint8_t *data, uint32_t length, uint32_t) {
  Client *c = active;
  ++c->steps;
  if (type > 0xFF) fail(watchedCall, "meta callback: type above 255");
  // Must come before touch, so that a bad range is reported by name instead of as a stray read.
  if (!c->insideSomeImage(data, length)) fail(watchedCall, "meta callback: data outside the image");
  (void)touch(data, length);
  uint32_t k = c->metaCalls++;
  // The plan byte is read from bit 0 upwards and repeats after eight calls: 0x05 answers 1, 0, 1
  // and then five times 0.
  return (c->plan.metaAnswers >> (k % 8)) & 1;
}

uint32_t onExc(const uint8_t *body, uint32_t length, uint32_t, uint32_t status) {
  Client *c = active;
  ++c->steps;
  if (status != 0xF0) fail(watchedCall, "exclusive callback: status is not 0xF0");
  if (!c->insideSomeImage(body, length))
    fail(watchedCall, "exclusive callback: body outside the image");
  (void)touch(body, length);
  uint32_t k = c->excCalls++;
  return (c->plan.excAnswers >> (k % 8)) & 1;
}

// The meaning of position depends on kind: for 0 it is a loop id of at most 127, for 1 it is an
// address in the image. The kind is therefore checked before position is read either way.
int32_t onRepeat(const RepeatInfo *info, uint32_t) {
  Client *c = active;
  ++c->steps;
  if (info->kind > 1) fail(watchedCall, "repeat callback: kind is neither 0 nor 1");
  if (info->kind == 0 && info->position > 127) fail(watchedCall, "loop callback: id above 127");
  // The iteration is worked out in 8 bits from the count of this loop end
  // and what is left of the count of the first one, so data that gives one
  // loop two counts can make it anything; the count itself is 7 bits.
  if (info->kind == 0 && info->count > 127) fail(watchedCall, "loop callback: count above 127");
  // A length of 0 also admits the address just past the last byte of an image.
  if (info->kind == 1 && !c->insideSomeImage(reinterpret_cast<const void *>(info->position), 0))
    fail(watchedCall, "song repeat callback: position outside the image");
  uint32_t k = c->repeatCalls++;
  return static_cast<int32_t>((c->plan.repeatAnswers >> (k % 32)) & 1);
}

}  // namespace

Client *current() { return active; }

void fail(const char *call, const std::string &what) {
  std::fprintf(stderr, "\nfuzz: invariant broken after %s: %s\n", call, what.c_str());
  if (!lastLine.empty()) std::fprintf(stderr, "fuzz: last console line: %s", lastLine.c_str());
  std::abort();
}

uint8_t Reader::u8() {
  if (n_ == 0) return 0;
  --n_;
  return *p_++;
}
uint16_t Reader::u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
uint32_t Reader::u32() {
  uint32_t lo = u16();
  return lo | (static_cast<uint32_t>(u16()) << 16);
}
// A length beyond the remaining input is cut, not refused: with 10 bytes left, asking for 300
// returns those 10 and empties the reader.
std::vector<uint8_t> Reader::bytes(size_t n) {
  if (n > n_) n = n_;
  std::vector<uint8_t> out(p_, p_ + n);
  p_ += n;
  n_ -= n;
  return out;
}

// The image always ends where the block ends: 10 bytes at misalign 2 take a 12-byte block with the
// data at offset 2. The initialisers depend on block_ being declared before data_.
ExactImage::ExactImage(const std::vector<uint8_t> &bytes, unsigned misalign)
    : block_(new uint8_t[misalign + bytes.size()]),
      data_(block_.get() + misalign),
      size_(static_cast<uint32_t>(bytes.size())) {
  std::memset(block_.get(), 0, misalign);
  // The data pointer of an empty vector may be null, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

// Compares integers because ordering pointers from different blocks is unspecified. Subtracting
// from the end avoids an overflow in q + n: in a 100-byte image, offset 96 holds 4 bytes but not
// 5, and offset 100 holds 0.
bool ExactImage::holds(const void *p, size_t n) const {
  auto q = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(data_);
  return q >= b && q <= b + size_ && b + size_ - q >= n;
}

Client::Client(std::vector<std::vector<uint8_t>> images, unsigned misalign,
               const std::vector<uint32_t> &bufferSizes, uint8_t envFill) {
  active = this;
  kelvoraSetConsoleSink(consoleSink, nullptr);
  for (auto &bytes : images) {
    images_.push_back(std::make_unique<ExactImage>(bytes, misalign));
    envs_.push_back(std::make_unique<MidiEnv>());
    std::memset(envs_.back().get(), envFill,
                sizeof(MidiEnv));  // the client's memory holds anything
    const ExactImage &img = *images_.back();
    // Each slot adds two entries, the image and then its MidiEnv. An empty image is passed as size
    // 0 with a null pointer.
    pairs_.push_back({img.size(), bytes.empty() ? nullptr : const_cast<uint8_t *>(img.begin())});
    pairs_.push_back({static_cast<uint32_t>(sizeof(MidiEnv)), envs_.back().get()});
  }
  for (uint32_t size : bufferSizes) {
    // The header always exists; the data area is exactly size - 8 bytes.
    size_t bytes = size < KELVORA_OUTPUT_HEADER ? KELVORA_OUTPUT_HEADER : size;
    buffers_.emplace_back(new uint8_t[bytes]);
    // Has to be the same value as unwritten, because after compares the unused area with that
    // pattern even if drain has not run yet.
    std::memset(buffers_.back().get(), 0xEE, bytes);
    auto *b = reinterpret_cast<OutputBuffer *>(buffers_.back().get());
    // Records the requested size, not the allocated one: a request of 3 gets a block with room for
    // the header but still says 3, so its data area counts as empty.
    b->size = size;
    b->used = 0x5A5A;  // seqInit empties every buffer
    bufs_.push_back({size, b});
  }
  // Taken only once both vectors are complete, since a later push_back could move their storage
  // and leave the table with stale pointers. The first count is the number of entries, twice the
  // number of slots.
  table_ = {static_cast<int32_t>(pairs_.size()), pairs_.data(), static_cast<int32_t>(bufs_.size()),
            bufs_.data()};
  system_ = {2, &table_};
}

Client::~Client() {
  kelvoraSetConsoleSink(nullptr, nullptr);
  active = nullptr;
}

// The callbacks do not check which slot a pointer belongs to, so any image will do, but the whole
// range must lie within a single one.
bool Client::insideSomeImage(const void *p, size_t n) const {
  for (const auto &img : images_)
    if (img->holds(p, n)) return true;
  return false;
}

void Client::applyPlan(const CallbackPlan &p) {
  // p may refer to plan itself, as when runPlayer reinstalls the callbacks after a seqInit op; the
  // assignment then changes nothing.
  plan = p;
  for (auto &env : envs_) {
    env->chMsgCallback = p.installed ? onChMsg : nullptr;
    env->metaCallback = p.installed ? onMeta : nullptr;
    env->excCallback = p.installed ? onExc : nullptr;
    env->repeatCallback = p.installed ? onRepeat : nullptr;
  }
}

// The bytes behind `used` hold the fill pattern until the library writes
// there: a write that does not advance `used` (or goes past it) shows.
constexpr uint8_t unwritten = 0xEE;

void Client::drain() {
  for (int p = 0; p < ports(); ++p) {
    OutputBuffer *b = buffer(p);
    // Without the test, a size below the header would wrap around in the unsigned subtraction and
    // the memset would run far past the block.
    uint32_t room = b->size < KELVORA_OUTPUT_HEADER ? 0 : b->size - KELVORA_OUTPUT_HEADER;
    std::memset(kelvoraOutputData(b), unwritten, room);
    // Goes with the refill above: once used is 0, after expects the pattern from the first data
    // byte on.
    b->used = 0;
  }
}

void Client::before(const char *call) {
  call_ = call;
  watchedCall = call;
  steps = 0;
}

// Checks the step limit first, then the output buffers, then the player state of each slot. The
// first violation aborts, so later checks may rely on earlier ones.
void Client::after(const char *call) {
  // Per MIDI tick at most every event of the image, each with its callback
  // and an overrun line on each of 16 ports.
  uint64_t perTick = 20 * (uint64_t{images_.empty() ? 0 : images_[0]->size()} + 16);
  // With a 1000-byte image perTick is 20 * 1016 = 20320, so an allowance of 10 ticks raises the
  // limit from 4194304 to 4397504.
  if (steps > maxStepsPerCall + tickAllowance * perTick)
    fail(call, "too many callbacks and console lines in one call");
  // Cleared here so that the allowance of one seqTick does not loosen the limit for the next call.
  tickAllowance = 0;
  // Until the first seqInit has returned, each MidiEnv may still hold the fill byte, so its fields
  // cannot be judged.
  if (!initialised) return;
  for (int p = 0; p < ports(); ++p) {
    const OutputBuffer *b = buffer(p);
    uint32_t room = b->size < KELVORA_OUTPUT_HEADER ? 0 : b->size - KELVORA_OUTPUT_HEADER;
    // Guards the comparison below, where room - used would wrap around if used were larger.
    if (b->used > room) fail(call, "output buffer used exceeds its size less the header");
    // The comparison reads up to room bytes of this pattern, so the data area of a buffer must not
    // exceed 65536 bytes; runPlayer keeps sizes below 2048.
    static const std::vector<uint8_t> pattern(65536, unwritten);
    if (std::memcmp(kelvoraOutputData(b) + b->used, pattern.data(), room - b->used) != 0)
      fail(call, "output buffer written behind its used count");
  }
  for (int s = 0; s < slots(); ++s) {
    const MidiEnv &e = env(s);
    const PlayerState &ps = e.player;
    const ExactImage &img = image(s);
    // The mask permits bits 0-3 and 8-10.
    if ((e.flags & ~0x70Fu) != 0) fail(call, "flags hold an undefined bit");
    if ((e.flags & MIDI_PLAYING) && (e.flags & MIDI_END))
      fail(call, "block both playing and ended: a tick would read behind its end");
    if ((e.flags & MIDI_PLAYING) && (!(e.flags & LOADED) || e.selectedMidi < 0))
      fail(call, "block plays with no data or no selection");
    if ((e.flags & SONG_PLAYING) && (e.flags & SONG_END)) fail(call, "song both playing and ended");
    if (e.selectedMidi < -1 || e.selectedSong < -1) fail(call, "selection index below -1");
    // A negative index means no selection, in which case these pointers are not examined.
    // Positions may equal the end of the image, but the compression table needs four bytes inside
    // it.
    if (e.selectedMidi >= 0) {
      if (!img.holds(ps.trackStart, 0)) fail(call, "trackStart outside the image");
      if (!img.holds(ps.readPos, 0)) fail(call, "readPos outside the image");
      if (ps.comprTable != nullptr && !img.holds(ps.comprTable, 4))
        fail(call, "compression table outside the image");
    }
    // Before the first successful select the loop entries may be leftover fill bytes, with
    // meaningless ids and pointers. The flag arrays have two elements, so a client must not have
    // more than two slots.
    if (midiSelectedOnce[s])
      for (const LoopEntry &l : ps.loops)
        if (l.id != 255 && !img.holds(l.savedReadPos, 0))
          fail(call, "loop start outside the image");
    if (e.selectedSong >= 0 && songSelectedOnce[s]) {
      if (!img.holds(ps.songStart, 0)) fail(call, "songStart outside the image");
      if (!img.holds(ps.songPos, 0)) fail(call, "songPos outside the image");
      for (const RepeatEntry &r : ps.repeats)
        if (r.position != nullptr && !img.holds(r.position, 0))
          fail(call, "repeat position outside the image");
    }
  }
}

// Sums an upper bound over the playing slots. An interval of 1000 gives 128000, and with a
// tickPeriod of 5000 that is 128000 / 5001 = 25, plus 1 for the time already accumulated. Setting
// the low bit keeps a zero period from dividing by zero.
uint64_t Client::midiTicksAllowed(uint32_t intervalX128) const {
  uint64_t ticks = 0;
  for (const auto &e : envs_)
    if (e->flags & MIDI_PLAYING) ticks += intervalX128 / (e->player.tickPeriod | 1u) + 1;
  return ticks;
}

void Client::afterTick() {
  for (int s = 0; s < slots(); ++s) {
    const MidiEnv &e = env(s);
    const PlayerState &ps = e.player;
    // A period of zero gives no bound to compare the accumulator with.
    if (!(e.flags & MIDI_PLAYING) || ps.tickPeriod == 0) continue;
    if (ps.tickAccum >= ps.tickPeriod)
      fail("seqTick", "tickAccum not below tickPeriod after a tick");
  }
}

// ---------------------------------------------------------------------------
// Input layout

std::vector<uint8_t> encode(const PlayerInput &in) {
  std::vector<uint8_t> out;
  // The writers keep only the low bits of their argument and put the low byte first: u32 of
  // 0x12345678 appends 78 56 34 12.
  auto u8 = [&](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); };
  auto u16 = [&](uint32_t v) {
    u8(v);
    u8(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(v);
    u16(v >> 16);
  };
  u8(in.config);
  u16(in.interval);
  u8(in.envFill);
  unsigned ports = ((in.config >> cfgPortsShift) & 3) + 1;
  // The count comes from config, not from portSizes, because decode knows only config: missing
  // sizes are filled in and surplus ones are dropped.
  for (unsigned p = 0; p < ports; ++p) u16(p < in.portSizes.size() ? in.portSizes[p] : 4096);
  // plan.installed is not written here; decode takes it from the cfgCallbacks bit, so the caller
  // must set that bit in config.
  u8(in.plan.chMode);
  u32(in.plan.repeatAnswers);
  u8(in.plan.metaAnswers);
  u8(in.plan.excAnswers);
  // The count is one byte, so ops may hold at most 255 entries; decode would take any further ones
  // for payload.
  u8(static_cast<uint32_t>(in.ops.size()));
  for (const Op &op : in.ops) {
    u8(op.code);
    u8(op.slot);
    u32(op.arg);
  }
  out.insert(out.end(), in.payload.begin(), in.payload.end());
  return out;
}

// Accepts any byte string, since fields past the end read as 0. The order of reads must match
// encode exactly.
PlayerInput decode(const uint8_t *data, size_t size) {
  Reader r(data, size);
  PlayerInput in;
  in.config = r.u8();
  in.interval = r.u16();
  in.envFill = r.u8();
  unsigned ports = ((in.config >> cfgPortsShift) & 3) + 1;
  for (unsigned p = 0; p < ports; ++p) in.portSizes.push_back(r.u16());
  in.plan.installed = (in.config & cfgCallbacks) != 0;
  in.plan.chMode = r.u8();
  in.plan.repeatAnswers = r.u32();
  in.plan.metaAnswers = r.u8();
  in.plan.excAnswers = r.u8();
  unsigned n = r.u8();
  // Stops when the input runs out, whatever the count says. An op cut short by the end is still
  // kept, with its missing bytes as zero.
  for (unsigned i = 0; i < n && !r.empty(); ++i) {
    Op op;
    op.code = r.u8();
    op.slot = r.u8();
    op.arg = r.u32();
    in.ops.push_back(op);
  }
  in.payload = r.rest();
  return in;
}

std::vector<uint8_t> encodeStructured(const std::vector<StructuredBlock> &blocks,
                                      const std::vector<StructuredSong> &songs) {
  std::vector<uint8_t> out;
  auto u8 = [&](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); };
  auto u16 = [&](uint32_t v) {
    u8(v);
    u8(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(v);
    u16(v >> 16);
  };
  // Stored less one, so blocks must not be empty. buildStructured takes the byte modulo 4 and adds
  // 1, so only one to four blocks survive the round trip: three are stored as 2 and read as 3.
  u8(static_cast<uint32_t>(blocks.size() - 1));
  for (const StructuredBlock &b : blocks) {
    u16(b.division);
    u8((b.overrideMode ? 1 : 0) | (b.overrideSize ? 2 : 0) | (b.overrideOffset ? 4 : 0));
    // The reader takes this count modulo 16 and the song count modulo 4, so at most 15 table pairs
    // and 3 songs come back unchanged.
    u8(static_cast<uint32_t>(b.table.size()));
    for (auto [s, d] : b.table) {
      u8(s);
      u8(d);
    }
    if (b.overrideMode) u16(b.mode);
    if (b.overrideSize) u16(b.tableSize);
    if (b.overrideOffset) u32(b.streamOffset);
    u16(static_cast<uint32_t>(b.events.size()));
    out.insert(out.end(), b.events.begin(), b.events.end());
  }
  u8(static_cast<uint32_t>(songs.size()));
  for (const StructuredSong &s : songs) {
    u8(s.present ? 1 : 0);
    u16(static_cast<uint32_t>(s.commands.size()));
    out.insert(out.end(), s.commands.begin(), s.commands.end());
  }
  return out;
}

// Reads the layout of encodeStructured but folds each count into a small range, so mutated bytes
// still describe something the writer can be given.
std::vector<uint8_t> buildStructured(const std::vector<uint8_t> &payload) {
  Reader r(payload.data(), payload.size());
  std::vector<host::BlockSpec> blocks(static_cast<size_t>(r.u8() % 4) + 1);
  for (host::BlockSpec &b : blocks) {
    b.division = r.u16();
    uint8_t over = r.u8();
    unsigned k = r.u8() % 16;
    for (unsigned i = 0; i < k; ++i) {
      // Read in its own statement because the order in which function arguments are evaluated is
      // unspecified.
      uint8_t s = r.u8();
      b.table.emplace_back(s, r.u8());
    }
    // An override takes up bytes only when its flag is set; otherwise the BlockSpec default stands
    // and the next field follows directly.
    if (over & 1) b.mode = r.u16();
    if (over & 2) b.tableSize = r.u16();
    if (over & 4) b.streamOffset = r.u32() % 64;
    b.events = r.bytes(r.u16());
  }
  std::vector<host::SongSpec> songs(r.u8() % 4);
  for (host::SongSpec &s : songs) {
    s.present = (r.u8() & 1) != 0;
    s.commands = r.bytes(r.u16());
  }
  host::ImageOptions options;
  options.songChunk = !songs.empty();
  try {
    return host::writeSequenceData(blocks, songs, options).bytes;
  } catch (const std::exception &) {
    return {};  // a description the writer refuses (stream offset inside the header)
  }
}

// ---------------------------------------------------------------------------
// The op interpreter shared by the player targets

namespace {

// Enough ticks to play through loops, fades and several blocks, few enough
// to keep one input fast.
constexpr unsigned tickBudget = 384;
constexpr uint64_t workBudget = 20000;

// 0xFF is tested first because 255 % 3 would give slot 0. Otherwise 7 gives slot 1 and 5 gives
// slot 2.
uint32_t slotArg(uint8_t s) {
  if (s == 0xFF) return 0xFFFFFFFFu;  // far outside the table
  return s % 3u;                      // 0 and 1 may exist, 2 never does
}

}  // namespace

void runPlayer(const uint8_t *data, size_t size, const Action (&actions)[16]) {
  PlayerInput in = decode(data, size);
  std::vector<uint8_t> image =
      (in.config & cfgStructured) ? buildStructured(in.payload) : in.payload;
  std::vector<std::vector<uint8_t>> images{image};
  // Both slots get the same bytes, but Client copies them into separate blocks.
  if (in.config & cfgTwoSlots) images.push_back(image);
  std::vector<uint32_t> sizes;
  for (uint16_t s : in.portSizes) sizes.push_back(s % 2048u);
  Client c(images, (in.config & cfgMisalignMask) >> 1, sizes, in.envFill);
  MidiSystem *sys = c.system();
  // Declared after the client, so it is destroyed first and the timer is off before the client is
  // torn down.
  struct Watchdog {
    Watchdog() { armWatchdog(true); }
    ~Watchdog() { armWatchdog(false); }
  } watchdog;

  // Up to 20 ms between ticks: a MIDI tick or more per call at most tempos.
  uint32_t interval = in.interval % 20001u;
  int32_t r = guarded(c, "seqInit", [&] { return seqInit(sys, interval); });
  if (r != 0) fail("seqInit", "refused a complete system");
  c.initialised = true;
  c.applyPlan(in.plan);

  // Ticks are budgeted by count and by the MIDI ticks they may advance (a
  // fast block at a long interval runs thousands per call), so that one
  // input stays cheap whatever tempo the data asks for.
  unsigned ticks = 0;
  uint64_t work = 0;
  // ticks and work are captured by reference, so all tick ops of an input draw on the same
  // budgets. Both are tested before each tick, so the last one may overshoot workBudget.
  auto tick = [&](unsigned n) {
    for (unsigned i = 0; i < n && ticks < tickBudget && work < workBudget; ++i, ++ticks) {
      for (int s = 0; s < c.slots(); ++s) {
        const PlayerState &ps = c.env(s).player;
        if (c.env(s).flags & MIDI_PLAYING) work += (interval << 7) / (ps.tickPeriod | 1u);
      }
      uint64_t before = c.midiTicksAllowed(interval << 7);
      // Does by hand what guarded does, because tickAllowance has to be set between the library
      // call and after.
      c.before("seqTick");
      seqTick(sys);
      // The call itself may change a tempo or start or stop a block, so the larger of the two
      // bounds applies.
      c.tickAllowance = std::max(before, c.midiTicksAllowed(interval << 7));
      c.after("seqTick");
      c.afterTick();
    }
  };

  for (const Op &op : in.ops) {
    uint32_t slot = slotArg(op.slot);
    // Bit 7 of the code passes the argument on unreduced; without it, values are folded into a
    // small range. For midiLocate, 5000 becomes 5000 % 4096 = 904.
    bool big = (op.code & 0x80) != 0;
    uint32_t a = op.arg;
    bool exists = slot < static_cast<uint32_t>(c.slots());
    // The low four bits index the target's table, which has exactly 16 entries, so any code byte
    // is valid.
    switch (actions[op.code & 15]) {
      case Action::midiSelect:
        r = guarded(c, "midiSelect", [&] { return midiSelect(sys, slot, big ? a : a % 4); });
        if (r == 0 && exists) c.midiSelectedOnce[slot] = true;
        // The error value must be exactly -1 when the slot does not exist.
        if (!exists && r != -1) fail("midiSelect", "succeeded on a missing slot");
        break;
      case Action::midiSwitch:
        guarded(c, "midiSwitch", [&] {
          return midiSwitch(sys, slot, big ? static_cast<int32_t>(a) : static_cast<int32_t>(a % 3));
        });
        break;
      case Action::midiLocate:
        guarded(c, "midiLocate", [&] { return midiLocate(sys, slot, big ? a : a % 4096); });
        break;
      case Action::midiSetTempo:
        guarded(c, "midiSetTempo", [&] { return midiSetTempo(sys, slot, a); });
        break;
      case Action::midiSetTempoScale:
        guarded(c, "midiSetTempoScale", [&] { return midiSetTempoScale(sys, slot, a); });
        break;
      case Action::midiSetVolumeScale:
        guarded(c, "midiSetVolumeScale",
                [&] { return midiSetVolumeScale(sys, slot, a & 0x1FF, a >> 16); });
        break;
      case Action::midiSetChannelVolume:
        guarded(c, "midiSetChannelVolume",
                [&] { return midiSetChannelVolume(sys, slot, a & 0x1FF, a >> 16); });
        break;
      case Action::midiGetters: {
        int32_t t = guarded(c, "midiGetTempo", [&] { return midiGetTempo(sys, slot); });
        if (t != 0 && (t < 20 || t > 255)) fail("midiGetTempo", "tempo outside 20-255");
        int32_t s = guarded(c, "midiGetTempoScale", [&] { return midiGetTempoScale(sys, slot); });
        if (s < 0 || s > 0xFFFF) fail("midiGetTempoScale", "scale outside 0-65535");
        break;
      }
      case Action::seqLoad:
        guarded(c, "seqLoad", [&] { return seqLoad(sys, slot); });
        break;
      case Action::toggleLoopsOff:
        // Changes the client's own memory without a library call, so the invariants are next
        // checked after the following call.
        if (exists) c.env(static_cast<int>(slot)).flags ^= LOOPS_OFF;
        break;
      case Action::drain:
        c.drain();
        break;
      case Action::setPortMasks:
        if (exists) {
          MidiEnv &e = c.env(static_cast<int>(slot));
          // The fields overlap in the argument: 0x00030102 sets the mask of channel 2 to 0x0003
          // and excPortMask to 0x0301.
          e.chPortMask[a & 15] = static_cast<uint16_t>(a >> 16);
          e.excPortMask = static_cast<uint16_t>(a >> 8);
        }
        break;
      case Action::setPlan: {
        CallbackPlan p = c.plan;
        p.installed = (a & 1) != 0;
        p.chMode = static_cast<uint8_t>(a >> 1);
        // The multiplication repeats a byte four times: a = 0x100 gives 0x01010101, a yes to the
        // first of every eight questions. Higher bits of a add in, modulo 2^32.
        p.repeatAnswers = (a >> 8) * 0x01010101u;
        p.metaAnswers = static_cast<uint8_t>(a >> 16);
        p.excAnswers = static_cast<uint8_t>(a >> 24);
        c.applyPlan(p);
        break;
      }
      case Action::seqInit:
        c.drain();  // seqInit empties the buffers: take what they hold first
        // Must be stored before the call, as tick computes its budget and allowance from this
        // variable.
        interval = a % 20001u;
        r = guarded(c, "seqInit", [&] { return seqInit(sys, interval); });
        if (r != 0) fail("seqInit", "refused a complete system");
        c.applyPlan(c.plan);  // seqInit cleared the callbacks
        break;
      case Action::tick:
        tick(1 + a % 64);
        break;
      case Action::tickBurst:
        // Asks for 32 to 287 ticks, still subject to what is left of the budgets.
        tick(32 + a % 256);
        break;
      case Action::songSelect:
        r = guarded(c, "songSelect", [&] { return songSelect(sys, slot, big ? a : a % 4); });
        if (r == 0 && exists) c.songSelectedOnce[slot] = true;
        break;
      case Action::songSwitch:
        guarded(c, "songSwitch", [&] {
          return songSwitch(sys, slot, big ? static_cast<int32_t>(a) : static_cast<int32_t>(a % 3));
        });
        break;
      // The low two bits are the last argument and the rest is the position: 23 gives position 5
      // and 3.
      case Action::songLocate:
        guarded(c, "songLocate",
                [&] { return songLocate(sys, slot, big ? a >> 2 : (a >> 2) % 8, a & 3); });
        break;
      case Action::songSetMasterVolume:
        guarded(c, "songSetMasterVolume", [&] { return songSetMasterVolume(sys, slot, a); });
        break;
      case Action::songSetVolume:
        guarded(c, "songSetVolume", [&] { return songSetVolume(sys, slot, a); });
        break;
      case Action::songSetTempo:
        guarded(c, "songSetTempo", [&] { return songSetTempo(sys, slot, a); });
        break;
      case Action::songSetTempoScale:
        guarded(c, "songSetTempoScale", [&] { return songSetTempoScale(sys, slot, a); });
        break;
    }
  }
  // Whatever the ops left running plays on for a while.
  ticks = 0;
  // Both budgets start afresh, so this last run happens even if the ops used them up.
  work = 0;
  tick(64);
}

}  // namespace kelvora::fuzz
