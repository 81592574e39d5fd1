// Output ports: every MIDI byte the library produces leaves through here.
//
// A message goes to each port whose bit is set in the routing mask, whole or
// not at all: a port whose buffer cannot take all of it gets none of it.
#include "frame/env.h"
#include "midi/midi.h"
#include "midi/player.h"
#include "platform/console.h"

namespace kv {

uint32_t callDepth = 0;
uint32_t overrunPorts = 0;
uint32_t shownEventLines = 0;

namespace {

// True when the buffer table has an entry for port. A negative bufferCount
// (which seqInit lets through) holds no port: compared unsigned it would
// name entries far beyond the caller's table.
bool hasBuffer(uint32_t port, const SystemTable *ports) {
  return ports->bufferCount > 0 && port < static_cast<uint32_t>(ports->bufferCount);
}

// Calls put(port) for every set bit of mask, from port 0 up; four clear bits
// are passed over in one step.
template <typename Put>
void walkPorts(uint16_t mask, Put put) {
  uint32_t m = mask;
  uint32_t p = 0;
  while (m != 0) {
    if (m & 1) {
      put(p);
      m >>= 1;
      p += 1;
    } else if ((m & 0xF) == 0) {
      m >>= 4;
      p += 4;
    } else {
      m >>= 1;
      p += 1;
    }
  }
}

// Messages lost to full buffers since the last flush: entry k for bit k of
// overrunPorts, which is bit p for channel messages to port p and bit 16 + p
// for exclusive ones, set while the count is not 0 (the flush puts both
// back to 0).
uint32_t overrunCounts[32];

// Counts a message lost to a full buffer on a port (exclusive: an exclusive
// message). The lines are printed once per port and kind at the end of the
// library call, with the count, by flushOverruns.
void countOverrun(uint32_t port, bool exclusive) {
  uint32_t k = port + (exclusive ? 16 : 0);
  ++overrunCounts[k];
  overrunPorts |= 1u << k;
}

// The one writer of both kinds of message, to every port of mask that has a
// buffer, from port 0 up: a channel message m of length bytes when body is
// null, else an exclusive one, 0xF0 and the length bytes of body. A port
// whose buffer cannot take the whole message gets none of it.
[[gnu::noinline]] void writeToPorts(const SystemTable *ports, uint16_t mask, uint32_t m,
                                    uint32_t length, const uint8_t *body) {
  const uint32_t exclusive = body != nullptr;
  walkPorts(mask, [&](uint32_t p) {
    if (!hasBuffer(p, ports)) return;
    auto *buffer = static_cast<OutputBuffer *>(ports->buffers[p].pointer);
    if (!fitsOutput(*buffer, length + exclusive)) {
      countOverrun(p, exclusive != 0);
      return;
    }
    uint8_t *out = kelvoraOutputData(buffer) + buffer->used;
    buffer->used += length + exclusive;
    if (!exclusive) {
      putMessage(out, m, length);
      return;
    }
    *out++ = 0xF0;
    for (const uint8_t *b = body, *end = body + length; b != end;) *out++ = *b++;
  });
}

// Per kind, the line. Its counted form is the same line with " x %u"
// before the newline. The loop lines, printed only for faulty loop data,
// have it built when they are flushed, so that no loop text is kept twice;
// the tempo line keeps it written out, as a set-up bar often carries more
// than one tempo event in its first tick, and building it costs that tick.
constexpr const char *kEventLineFormat[kEventLineKinds] = {
    "TEMPO = %d\n",          "loop start duplext %d\n",
    "loop table overflow\n", "not found loop start %d\n",
    "zero length loop %d\n",
};
constexpr const char kCountSuffix[] = " x %u\n";

// Room for the longest line's counted form, worked out from the table.
constexpr uint32_t longestEventFormat() {
  uint32_t longest = 0;
  for (const char *f : kEventLineFormat) {
    uint32_t n = 0;
    while (f[n] != '\0') ++n;
    if (n > longest) longest = n;
  }
  return longest;
}
char countedFormat[longestEventFormat() - 1 + sizeof kCountSuffix];

// The counted form of a loop line's format, in countedFormat.
const char *counted(const char *format) {
  char *out = countedFormat;
  while (format[1] != '\0') *out++ = *format++;  // all but the newline
  for (const char *s = kCountSuffix; (*out++ = *s++) != '\0';) {
  }
  return countedFormat;
}

// The lines held back of each kind since it was printed, and the last one's
// value.
uint32_t heldEventLines[kEventLineKinds];
int32_t lastEventValue[kEventLineKinds];

}  // namespace

// The formats come from the constant table above, each checked by eye
// against its arguments below; -Wformat-nonliteral cannot see through the
// table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void eventLine(EventLine kind, int32_t value) {
  const uint32_t bit = 1u << kind;
  if ((shownEventLines & bit) == 0) {
    shownEventLines |= bit;
    consolePrintf(kEventLineFormat[kind], value);
    return;
  }
  ++heldEventLines[kind];
  lastEventValue[kind] = value;
}

[[gnu::noinline]] void flushEventLines() {
  for (uint32_t k = 0; k < kEventLineKinds; ++k) {
    const uint32_t held = heldEventLines[k];
    if (held == 0) continue;
    heldEventLines[k] = 0;
    const char *format = k == kTempoLine ? "TEMPO = %d x %u\n" : counted(kEventLineFormat[k]);
    // The overflow line has no value: its count comes first.
    const uint32_t all = held + 1;
    if (k == kLoopOverflowLine)
      consolePrintf(format, all);
    else
      consolePrintf(format, lastEventValue[k], all);
  }
  shownEventLines = 0;
}
#pragma GCC diagnostic pop

MidiEnv *enterCall(const MidiSystem *system, uint32_t slot) {
  ++callDepth;
  return lookupEnv(system, slot).env;
}

void leaveCall() {
  if (--callDepth == 0 && (overrunPorts | shownEventLines) != 0) flushCallLines();
}

[[gnu::noinline]] void flushCallLines() {
  flushEventLines();
  flushOverruns();
}

void flushOverruns() {
  uint32_t pending = overrunPorts;
  overrunPorts = 0;
  // Port by port, the channel messages' line before the exclusive one: j is
  // 2 x port + (1 for exclusive), and k the count's bit.
  for (uint32_t j = 0; j < 32; ++j) {
    const uint32_t exclusive = j & 1;
    const uint32_t k = (j >> 1) | (exclusive << 4);
    if (((pending >> k) & 1) == 0) continue;
    const uint32_t count = overrunCounts[k];
    overrunCounts[k] = 0;
    const char *routine = exclusive ? "paesExcEvent" : "sendChMsg";
    // One lost message: the line without its count (the count is passed
    // all the same and not read).
    consolePrintf(count == 1 ? "%s Buffer OverRun\n" : "%s Buffer OverRun x %u\n", routine, count);
  }
}

void sendChMsg(MidiEnv &env, const SystemTable *ports, uint32_t message, uint32_t length) {
  uint32_t m = message & 0x7F7FFFu;  // the stream's zero-delta marker is no MIDI
  if (env.chMsgCallback != nullptr) {
    m = env.chMsgCallback(m, env.chMsgUser, ports, message);
    if (m == 0) return;
  }
  env.player.usedChMask = static_cast<uint16_t>(env.player.usedChMask | (1u << (m & 0xF)));
  if (ports == nullptr) return;
  writeToPorts(ports, env.chPortMask[m & 0xF], m, length, nullptr);
}

void sendExcMsg(MidiEnv &env, const SystemTable *ports, const uint8_t *body, uint32_t length) {
  if (env.excCallback != nullptr && env.excCallback(body, length, env.excUser, 0xF0) == 0) return;
  if (ports == nullptr) return;
  writeToPorts(ports, env.excPortMask, 0, length, body);
}

void releaseUsedChannels(MidiEnv &env, const SystemTable *ports) {
  // The mask is read afresh for each channel: a callback that moves a
  // message to a later channel gets that channel released too.
  for (uint32_t ch = 0; ch < 16; ++ch) {
    if ((env.player.usedChMask & (1u << ch)) == 0) continue;
    sendChMsg(env, ports, 0x40B0u | ch, 3);  // sustain pedal off
    sendChMsg(env, ports, 0x7BB0u | ch, 3);  // all notes off
  }
  env.player.usedChMask = 0;
}

void sendToAllChannels(const MidiSystem *system, uint32_t slot, uint32_t message, uint32_t length) {
  SlotCall s(system, slot);
  if (s.env == nullptr) return;
  for (uint32_t ch = 0; ch < 16; ++ch)
    sendChMsg(*s.env, portList(system), (message & 0xFFFFF0u) | ch, length);
}

}  // namespace kv
