// The song command interpreter: runs 3-byte commands from songPos until one
// starts a MIDI block, the song ends, or the data is at fault. The locate
// scan walks the stream through the same loop.
#include "frame/env.h"
#include "midi/midi.h"
#include "platform/console.h"
#include "song/internal.h"

namespace kv {

namespace {

// Packed controller messages for sendToAllChannels (channel nibble 0).
constexpr uint32_t controlChange(uint32_t controller, uint32_t value) {
  return 0xB0u | (controller << 8) | (value << 16);
}

// Set, add and subtract come in threes (volume, pan, tempo): how is the
// operation's place in its three. The setter clamps the result. One copy
// for the three settings, not one inlined into each.
[[gnu::noinline]] int32_t adjusted(int32_t current, int how, uint8_t value) {
  if (how == 0) return value;
  return how == 1 ? current + value : current - value;
}

// A stopped song is back at songStart with its block halted.
int32_t stopSong(const MidiSystem *system, uint32_t slot) {
  songSwitch(system, slot, 0);
  return 0;
}

// A failed scan leaves the song ended, with no locate pending.
int32_t failScan(MidiEnv &env) {
  endSong(env);
  env.player.locateFlags = 0;
  return 0;
}

// Selects, prepares and starts a block for the song; 1 when it plays.
int32_t startSongMidi(const MidiSystem *system, uint32_t slot, MidiEnv &env, uint8_t block) {
  PlayerState &ps = env.player;
  if (midiSelect(system, slot, block) != 0) return 0;
  applySongVolume(system, slot, ps);
  sendToAllChannels(system, slot, controlChange(10, ps.songPan), 3);
  midiSetTempoScale(system, slot, ps.songTempoScale);
  midiSetTempo(system, slot, ps.songTempo);
  if (midiSwitch(system, slot, 1) != 0) return 0;
  env.flags |= SONG_MIDI;
  return 1;
}

// The control operation: halt the block (silenced or not) and go on, or end
// the song. False when the song is over: ended, or stopped on an unknown value.
bool controlCommand(const MidiSystem *system, uint32_t slot, MidiEnv &env, uint8_t value) {
  switch (value) {
    case haltSilence:
    case halt:
      midiSwitch(system, slot, 0);
      if (value == haltSilence) sendToAllChannels(system, slot, controlChange(120, 0), 3);
      return true;
    case songEnd:
      endSong(env);
      return false;
    default:
      consolePrintf("playSong unknown control %02x\n", value);
      stopSong(system, slot);
      return false;
  }
}

// One command of a playing song. False when the walk ends here: a block
// plays and is waited for, or the song is over or stopped.
bool playCommand(const MidiSystem *system, uint32_t slot, MidiEnv &env, const DataExtent &data,
                 uint8_t op, uint8_t value) {
  PlayerState &ps = env.player;
  switch (op) {
    case playMidi:
      if (startSongMidi(system, slot, env, value)) return false;  // wait for the block
      ps.locateFlags &= static_cast<uint8_t>(~LOCATE_REPEAT_SKIP);
      return true;
    case volumeSet:
    case volumeAdd:
    case volumeSub:
      setSongVolume(ps, adjusted(ps.songVolume, op - volumeSet, value));
      break;
    case panSet:
    case panAdd:
    case panSub:
      setSongPan(ps, adjusted(ps.songPan, op - panSet, value));
      break;
    case fadeLengthSet:
      setFadeLength(ps, value);
      break;
    case fade:
      setUpFade(ps, value);
      break;
    case tempoSet:
    case tempoAdd:
    case tempoSub:
      setSongTempo(ps, adjusted(ps.songTempo, op - tempoSet, value));
      break;
    case repeat:
      if (songRepeat(env, data, value) != 0) return true;
      stopSong(system, slot);
      return false;
    case control:
      return controlCommand(system, slot, env, value);
    default:
      consolePrintf("playSong unknown operation %02x\n", op);
      stopSong(system, slot);
      return false;
  }
  return true;
}

}  // namespace

// The scan runs with the repeat skip set (searchPlay), so both walks pass a
// skipped repeat command in the same place. A scan moves forward only, and
// repeats are stepped over, never followed: it needs no command limit.
int32_t walkSong(const MidiSystem *system, uint32_t slot, MidiEnv &env, SongScan *scan) {
  PlayerState &ps = env.player;
  const DataExtent data = slotExtent(system, slot);
  const ReadFor reader = scan != nullptr ? ReadFor::locate : ReadFor::play;
  if (scan != nullptr) {  // a scan starts at songStart, with the repeat skip set
    resetSong(env);
    ps.locateFlags = LOCATE_REPEAT_SKIP;
    scan->previous = ps.songPos;
  }
  for (uint32_t steps = 0; scan != nullptr || (env.flags & SONG_PLAYING); ++steps) {
    if (scan == nullptr && steps == songCommandLimit) {
      consolePrintf("playSong no block after %d commands\n", static_cast<int>(songCommandLimit));
      return stopSong(system, slot);
    }
    const uint8_t *command = takeCommand(ps, data, reader);
    if (command == nullptr) return scan != nullptr ? failScan(env) : stopSong(system, slot);
    uint8_t op = command[1];
    uint8_t value = command[2];

    if (op == repeat && (ps.locateFlags & LOCATE_REPEAT_SKIP)) {
      // Passed over, but its record must be there all the same.
      if (takeRepeatRecord(ps, data, reader) == nullptr)
        return scan != nullptr ? failScan(env) : stopSong(system, slot);
      continue;
    }
    if (scan != nullptr) {  // every other command but these two is passed over
      if (op == playMidi) {
        if (scan->toPass-- == 0) {
          ps.songPos = scan->replay ? scan->previous : command;
          return 1;
        }
        scan->previous = ps.songPos;
      } else if (op == control && value == songEnd) {
        return failScan(env);
      }
      continue;
    }

    if (!playCommand(system, slot, env, data, op, value)) return 0;
  }
  return 0;
}

}  // namespace kv
