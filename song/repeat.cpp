// Song repeats: the repeat command with its record, counted or endless, with
// the client's repeatCallback asked before each repeat; and the check of a
// command or record at songPos that every reader of the stream makes.
#include "frame/env.h"
#include "platform/console.h"
#include "song/internal.h"

namespace kv {

namespace {

// 0 means: do not repeat. With no callback every repeat happens.
int32_t askClient(const MidiEnv &env) {
  if (env.repeatCallback == nullptr) return 1;
  return env.repeatCallback(&songRepeatInfo, env.repeatUser);
}

// songPos := songStart + target, when a whole command fits there.
bool jumpTo(PlayerState &ps, const DataExtent &data, uint32_t target) {
  const uint8_t *to = data.at(ps.songStart, target, commandBytes);
  if (to == nullptr) {
    consolePrintf("playSong repeat target %u outside data\n", target);
    return false;
  }
  ps.songPos = to;
  return true;
}

// The entry of the repeat command behind which position lies, else null with
// unused the first entry not in use (null when there is none). One pass.
RepeatEntry *findRepeat(PlayerState &ps, const uint8_t *position, RepeatEntry *&unused) {
  unused = nullptr;
  for (RepeatEntry &e : ps.repeats) {
    if (e.position == position) return &e;
    if (e.position == nullptr && unused == nullptr) unused = &e;
  }
  return nullptr;
}

}  // namespace

const uint8_t *takeStreamItem(PlayerState &ps, const DataExtent &data, uint8_t mark,
                              ReadFor reader) {
  const char *name = reader == ReadFor::locate ? "searchPlay" : "playSong";
  const bool command = mark == commandMark;
  if (!data.holds(ps.songPos, commandBytes)) {
    // One format for both items: the line's text is kept once.
    consolePrintf("%s %s outside data at %u\n", name, command ? "command" : "repeat record",
                  songOffset(ps));
    return nullptr;
  }
  const uint8_t *item = ps.songPos;
  const uint8_t found = item[0];
  if (found == mark) {
    ps.songPos = item + commandBytes;
    return item;
  }
  if (command)
    consolePrintf("%s unknown status %02x\n", name, found);
  else if (reader == ReadFor::repeat)
    consolePrintf("songRepeat Status Error %02x\n", found);
  else
    consolePrintf("%s loop ofst staus error %02x\n", name, found);
  return nullptr;
}

int32_t songRepeat(MidiEnv &env, const DataExtent &data, uint8_t count) {
  PlayerState &ps = env.player;
  const uint8_t *record = takeRepeatRecord(ps, data, ReadFor::repeat);
  if (record == nullptr) return 0;
  uint32_t target = record[1] * 256u + record[2];
  const uint8_t *behind = ps.songPos;  // identifies this repeat command
  songRepeatInfo.count = count;
  songRepeatInfo.position = reinterpret_cast<uintptr_t>(behind);

  // Endless (count 0): no entry of the table, the client may end it; what is
  // written below goes to a scratch entry. Counted: the entry of this
  // command, or at its first arrival a free one, taken only when the repeat
  // happens. left is what the entry's count is after this arrival.
  RepeatEntry scratch;
  RepeatEntry *e = &scratch;
  uint8_t left = 0;
  uint8_t iteration = 0;
  if (count != 0) {
    RepeatEntry *unused;
    e = findRepeat(ps, behind, unused);
    if (e == nullptr) {
      e = unused;
      if (e == nullptr) {
        consolePrintf("songRepeat repeat table overflow\n");
        return 0;
      }
      left = count;
    } else if ((left = --e->remaining) == 0) {  // count used up: go on behind the record
      e->position = nullptr;
      return 1;
    }
    iteration = static_cast<uint8_t>(count - left + 1);
  }
  songRepeatInfo.iteration = iteration;
  // Below, an entry taken at this arrival is written whole, and one in use
  // gets the values it holds already; a free one stays free when the client
  // says go on behind the record.
  if (askClient(env) == 0) {
    e->position = nullptr;
    return 1;
  }
  if (!jumpTo(ps, data, target)) return 0;
  e->position = behind;
  e->remaining = left;
  return 1;
}

}  // namespace kv
