// The MIDI tick, which moves from event to event by arithmetic, against the
// walk over every MIDI tick (tests/support/reference_tick.h): the same block,
// interval, tempo scales, locates and loop switches on two clients, and after
// every seqTick the same tick, carried time, state, output bytes, console
// lines and callback sequence, or the input is recorded.
//
// Input: u16 division, u16 interval (its low 14 bits, in microseconds, so
// the walk stays affordable), u8 flags (bit 0 callbacks, bit 1 a small
// port), u8 op count, 3 bytes per op (u8 code, u16 argument), then the event
// stream of the one block.
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "tests/support/harness.h"
#include "tests/support/reference_tick.h"

namespace {

using kelvora::test::Harness;

struct Watch {
  MidiEnv *env = nullptr;
  std::string log;
};
Watch watches[2];

void note(uint32_t user, const char *what, uint32_t value) {
  Watch &w = watches[user];
  w.log += what + std::to_string(value) + "@" + std::to_string(w.env->currentTick) + " ";
}
uint32_t onMessage(uint32_t msg, uint32_t user, const SystemTable *, uint32_t) {
  note(user, "ch", msg);
  return msg;
}
uint32_t onMeta(uint32_t type, const uint8_t *, uint32_t, uint32_t user) {
  note(user, "meta", type);
  return 1;
}
// Repeats three times in four, so endless loops end now and then.
int32_t onRepeat(const RepeatInfo *info, uint32_t user) {
  note(user, "loop", info->position);
  return watches[user].log.size() % 4 != 0;
}

std::string stateOf(const MidiEnv &env) {
  return std::to_string(env.currentTick) + " " + std::to_string(env.player.tickAccum) + " " +
         std::to_string(env.player.nextEventTick) + " " + std::to_string(env.flags) + " " +
         std::to_string(env.player.tickPeriod) + " " + std::to_string(env.player.usedChMask);
}

std::string taken(Harness &h) {
  std::vector<uint8_t> b = h.take();
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kelvora::fuzz::Reader in(data, size);
  auto division = static_cast<uint16_t>(in.u16());
  uint32_t interval = in.u16() & 0x3FFFu;
  uint8_t flags = in.u8();
  uint8_t opCount = in.u8();
  std::vector<uint8_t> ops = in.bytes(3u * opCount);
  std::vector<uint8_t> events = in.rest();
  if (events.empty()) return 0;

  std::vector<uint8_t> image = kelvora::test::blockImage(events, division);
  uint32_t bufferSize = (flags & 2) ? 40 : 4096;
  Harness lib({image}, 1, bufferSize);
  Harness ref({image}, 1, bufferSize);  // constructed last: it captures every line
  kelvora::test::ReferenceCalls refCalls;
  Harness *hs[2] = {&lib, &ref};
  for (uint32_t i = 0; i < 2; ++i) {
    Harness &h = *hs[i];
    h.init(interval);
    watches[i] = {&h.env(), {}};
    if (flags & 1) {
      h.env().chMsgCallback = onMessage;
      h.env().chMsgUser = i;
      h.env().metaCallback = onMeta;
      h.env().metaUser = i;
    }
    h.env().repeatCallback = onRepeat;
    h.env().repeatUser = i;
    if (midiSelect(h.system(), 0, 0) != 0 || midiSwitch(h.system(), 0, 1) != 0) return 0;
  }

  // At least one call; each op is followed by one.
  for (size_t k = 0; k <= opCount; ++k) {
    uint8_t code = k < opCount ? ops[3 * k] : 0;
    uint32_t arg = k < opCount ? ops[3 * k + 1] | (uint32_t{ops[3 * k + 2]} << 8) : 0;
    for (Harness *h : hs) {
      switch (code % 8) {
        case 1:
          midiSetTempoScale(h->system(), 0, arg);
          break;
        case 2:
          midiLocate(h->system(), 0, h->env().currentTick + (arg & 0xFF) - (arg >> 8));
          break;
        case 3:
          h->env().flags ^= LOOPS_OFF;
          break;
        case 4:
          midiSetTempo(h->system(), 0, arg);
          break;
        case 5:
          midiSwitch(h->system(), 0, static_cast<int32_t>(arg & 1));
          break;
        default:
          break;
      }
    }
    ref.clearLines();
    watches[0].log.clear();
    watches[1].log.clear();
    std::string before = stateOf(lib.env());
    seqTick(lib.system());
    std::vector<std::string> libLines = ref.lines();
    ref.clearLines();
    kelvora::test::referenceSeqTick(ref.system(), refCalls);
    const std::vector<std::string> &refLines = ref.lines();
    std::string what;
    if (stateOf(lib.env()) != stateOf(ref.env()))
      what = "state " + stateOf(lib.env()) + " against " + stateOf(ref.env());
    else if (taken(lib) != taken(ref))
      what = "output bytes differ";
    else if (libLines != refLines)
      what = "console lines differ";
    else if (watches[0].log != watches[1].log)
      what = "callbacks differ: " + watches[0].log + " against " + watches[1].log;
    if (!what.empty())
      kelvora::fuzz::fail("seqTick", "call " + std::to_string(k) + " from " + before + ": " + what);
  }
  return 0;
}
