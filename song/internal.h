// Routines shared by the song player's files: parameters and fades, repeats,
// the interpreter, the transport and the locate scan.
//
// Every read of song data is held to the slot's sequence data as it stands at
// the call (slotExtent): a command, repeat record or repeat target that does
// not lie wholly inside it is an error of the data, never a read. No read
// falls below the Song chunk: songStart lies in it, and the song's positions
// only ever lie at or above songStart.
#pragma once

#include <cstdint>

#include "frame/bytes.h"
#include "frame/format.h"
#include "kelvora/kelvora.h"

namespace kv {

// {==================== the song stream
//
// Marks, operations and record sizes are the format's (frame/format.h).

// Where songPos stands, from songStart: what the console lines report.
inline uint32_t songOffset(const PlayerState &ps) {
  return static_cast<uint32_t>(ps.songPos - ps.songStart);
}

// The song has reached its end: SONG_END set, SONG_PLAYING and SONG_MIDI clear.
inline void endSong(MidiEnv &env) {
  env.flags = (env.flags & ~(SONG_PLAYING | SONG_MIDI)) | SONG_END;
}

// What the stream is read for: the interpreter running it (or passing over a
// repeat record while the repeat skip is on), the locate scan, or the repeat
// command itself. Each reader names itself in its console lines.
enum class ReadFor : uint8_t { play, locate, repeat };

// Takes the whole command (mark commandMark) or repeat record (mark
// repeatRecordMark; both are 3 bytes) at songPos: returns it, with songPos
// stepped past it. When there is none, null after one console line (the
// item passes the end of the data, or its mark is wrong), songPos unchanged.
const uint8_t *takeStreamItem(PlayerState &ps, const DataExtent &data, uint8_t mark,
                              ReadFor reader);
inline const uint8_t *takeCommand(PlayerState &ps, const DataExtent &data, ReadFor reader) {
  return takeStreamItem(ps, data, commandMark, reader);
}
inline const uint8_t *takeRepeatRecord(PlayerState &ps, const DataExtent &data, ReadFor reader) {
  return takeStreamItem(ps, data, repeatRecordMark, reader);
}

// }====================

// The most commands one playSong call carries out without starting a block.
// Between two blocks a real song runs a handful of commands; only data that
// loops without ever starting a block (an endless repeat of setting
// commands, or of play commands whose blocks cannot start) comes near it.
// Reaching it stops the song with "playSong no block after %d commands".
constexpr uint32_t songCommandLimit = 65536;

// {==================== parameters and fade (params.cpp, fade.cpp)

// Clamps of signed values into songVolume 0..128, songPan 0..127 and
// songTempo 10..255.
void setSongVolume(PlayerState &ps, int32_t value);
void setSongPan(PlayerState &ps, int32_t value);
void setSongTempo(PlayerState &ps, int32_t value);

// The volume the song asks for now: the running fade's point between its
// start (songVolume) and fadeTarget, scaled by songMasterVolume.
int32_t songVolumeNow(const PlayerState &ps);
// Hands songVolumeNow to the MIDI player as its master volume scale when it
// differs from appliedVolume.
void applySongVolume(const MidiSystem *system, uint32_t slot, PlayerState &ps);

// The fade length command: tenths of a second into song ticks.
void setFadeLength(PlayerState &ps, uint8_t tenths);
// The fade command: start a fade to target, or take the target at once.
void setUpFade(PlayerState &ps, uint8_t target);
// The first thing of every song tick.
void stepFade(const MidiSystem *system, uint32_t slot, PlayerState &ps);
// A running fade jumps to its end (stop, immediate locate). Sends nothing.
void completeFade(PlayerState &ps);

// }====================

// Repeat command: songPos stands on the repeat record. 1 when the song goes
// on (behind the record or at the target), 0 after a console line when the
// song must stop.
int32_t songRepeat(MidiEnv &env, const DataExtent &data, uint8_t count);

// Rewinds the song to songStart with its bits clear and no repeat recorded.
void resetSong(MidiEnv &env);
// A locate scan under way: the play commands still to pass before the
// target's, the variant, and the end of the last play command passed.
struct SongScan {
  uint32_t toPass;
  uint32_t replay;  // non-zero: the replay variant
  const uint8_t *previous;
};

// The one walk over the song stream. With no scan, the interpreter: runs song
// commands from songPos while SONG_PLAYING is set, until a block starts, the
// song ends, or an error stops it; 0. With one, the locate scan: from
// songStart, after resetSong and with the repeat skip set; 1 when songPos is
// put on the target's play command (direct) or behind the one before it
// (replay), else 0 with the song ended.
int32_t walkSong(const MidiSystem *system, uint32_t slot, MidiEnv &env, SongScan *scan);

inline void playSong(const MidiSystem *system, uint32_t slot, MidiEnv &env) {
  walkSong(system, slot, env, nullptr);
}

// Repeats are stepped over, never followed, so a block in a repeated stretch
// counts once.
inline int32_t searchPlay(const MidiSystem *system, uint32_t slot, MidiEnv &env, uint32_t target,
                          uint32_t replay) {
  SongScan scan;  // previous is set when the scan starts
  scan.toPass = target;
  scan.replay = replay;
  return walkSong(system, slot, env, &scan);
}

}  // namespace kv
