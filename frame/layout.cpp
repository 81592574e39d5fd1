// The caller records are an interface: their layout may not drift. Checked
// here for both pointer sizes the library is built for.
#include <cstddef>

#include "kelvora/kelvora.h"

// Stops the build when a record shared with callers or the loader changes its layout; nothing here
// runs. KV_AT compares a field's offsetof with the first number when pointers take 4 bytes and
// with the second otherwise, and names the type and field in the error. One build tests only the
// column of its own pointer size, so a changed record needs both columns updated and a build for
// each.
#define KV_AT(type, field, off32, off64)                                            \
  static_assert(offsetof(type, field) == (sizeof(void *) == 4 ? (off32) : (off64)), \
                #type "." #field)

// Where a field lies alike for both pointer sizes, both arms are the same.
// NOLINTBEGIN(bugprone-branch-clone)

KV_AT(SizedRef, size, 0, 0);
// The 4-byte size comes first; an 8-byte pointer must be 8-aligned, so padding moves it from 4 to
// 8.
KV_AT(SizedRef, pointer, 4, 8);
KV_AT(MidiSystem, tableCount, 0, 0);
KV_AT(MidiSystem, table, 4, 8);
KV_AT(SystemTable, slotPairCount, 0, 0);
KV_AT(SystemTable, slotPairs, 4, 8);
KV_AT(SystemTable, bufferCount, 8, 16);
KV_AT(SystemTable, buffers, 12, 24);
static_assert(sizeof(OutputBuffer) == 8 && offsetof(OutputBuffer, used) == 4, "OutputBuffer");

static_assert(sizeof(ChannelShadow) == 12, "ChannelShadow");
KV_AT(ChannelShadow, program, 0, 0);
KV_AT(ChannelShadow, bank, 1, 1);
KV_AT(ChannelShadow, modulation, 2, 2);
KV_AT(ChannelShadow, breath, 3, 3);
KV_AT(ChannelShadow, portaTime, 4, 4);
KV_AT(ChannelShadow, volume, 5, 5);
KV_AT(ChannelShadow, pan, 6, 6);
KV_AT(ChannelShadow, expression, 7, 7);
KV_AT(ChannelShadow, sustain, 8, 8);
KV_AT(ChannelShadow, portamento, 9, 9);
KV_AT(ChannelShadow, pitchBend, 10, 10);

KV_AT(LoopEntry, id, 0, 0);
KV_AT(LoopEntry, remaining, 1, 1);
KV_AT(LoopEntry, savedStatus, 2, 2);
KV_AT(LoopEntry, savedNoDelta, 3, 3);
KV_AT(LoopEntry, savedNextEventTick, 4, 4);
KV_AT(LoopEntry, savedReadPos, 8, 8);
// savedReadPos starts at 8 either way, so only its own width changes the size: 8 + 4 = 12 or 8 + 8
// = 16.
static_assert(sizeof(LoopEntry) == (sizeof(void *) == 4 ? 12 : 16), "LoopEntry");

KV_AT(RepeatEntry, position, 0, 0);
KV_AT(RepeatEntry, remaining, 4, 8);
static_assert(sizeof(RepeatEntry) == (sizeof(void *) == 4 ? 8 : 16), "RepeatEntry");

KV_AT(RepeatInfo, kind, 0, 0);
KV_AT(RepeatInfo, count, 1, 1);
KV_AT(RepeatInfo, iteration, 2, 2);
KV_AT(RepeatInfo, position, 4, 8);

KV_AT(MidiEnv, selectedSong, 0, 0);
KV_AT(MidiEnv, selectedMidi, 4, 4);
KV_AT(MidiEnv, currentTick, 8, 8);
KV_AT(MidiEnv, flags, 12, 12);
KV_AT(MidiEnv, chPortMask, 16, 16);
KV_AT(MidiEnv, excPortMask, 48, 48);
KV_AT(MidiEnv, chMsgCallback, 52, 56);
KV_AT(MidiEnv, chMsgUser, 56, 64);
KV_AT(MidiEnv, metaCallback, 60, 72);
KV_AT(MidiEnv, metaUser, 64, 80);
KV_AT(MidiEnv, excCallback, 68, 88);
KV_AT(MidiEnv, excUser, 72, 96);
KV_AT(MidiEnv, repeatCallback, 76, 104);
KV_AT(MidiEnv, repeatUser, 80, 112);
KV_AT(MidiEnv, player, 84, 120);

KV_AT(PlayerState, sequChunk, 0, 0);
KV_AT(PlayerState, midiChunk, 4, 8);
KV_AT(PlayerState, songChunk, 8, 16);
KV_AT(PlayerState, comprTable, 12, 24);
KV_AT(PlayerState, trackStart, 16, 32);
KV_AT(PlayerState, readPos, 20, 40);
// Six pointer-sized fields come before this one: 6 x 4 = 24 or 6 x 8 = 48. The 24-byte difference
// then stays the same up to songStart.
KV_AT(PlayerState, nextEventTick, 24, 48);
KV_AT(PlayerState, tickAccum, 28, 52);
KV_AT(PlayerState, tickPeriod, 32, 56);
KV_AT(PlayerState, division, 36, 60);
KV_AT(PlayerState, usecPerBeat, 40, 64);
KV_AT(PlayerState, tempoScale, 44, 68);
KV_AT(PlayerState, runningStatus, 48, 72);
KV_AT(PlayerState, noDeltaFlag, 49, 73);
KV_AT(PlayerState, masterVolume, 50, 74);
KV_AT(PlayerState, nrpnSelect, 51, 75);
KV_AT(PlayerState, loopId, 52, 76);
KV_AT(PlayerState, usedChMask, 54, 78);
KV_AT(PlayerState, chVolume, 56, 80);
KV_AT(PlayerState, chVolumeScale, 72, 96);
KV_AT(PlayerState, chShadow, 88, 112);
// The shadows before this field fill 16 x 12 = 192 bytes: 88 + 192 = 280, or 112 + 192 = 304.
// Growing ChannelShadow would shift everything from here on.
KV_AT(PlayerState, songStart, 280, 304);
KV_AT(PlayerState, songPos, 284, 312);
KV_AT(PlayerState, fadeLength, 288, 320);
KV_AT(PlayerState, fadeLeft, 292, 324);
KV_AT(PlayerState, fadeTarget, 296, 328);
KV_AT(PlayerState, songVolume, 297, 329);
KV_AT(PlayerState, songMasterVolume, 298, 330);
KV_AT(PlayerState, appliedVolume, 299, 331);
KV_AT(PlayerState, locateFlags, 300, 332);
KV_AT(PlayerState, locateTarget, 301, 333);
KV_AT(PlayerState, songPan, 302, 334);
KV_AT(PlayerState, songTempo, 303, 335);
KV_AT(PlayerState, songTempoScale, 304, 336);
KV_AT(PlayerState, repeats, 308, 344);
// The gap after repeats is eight RepeatEntry records: 308 + 8 x 8 = 372, or 344 + 8 x 16 = 472.
KV_AT(PlayerState, loops, 372, 472);
static_assert(sizeof(PlayerState) == (sizeof(void *) == 4 ? 468 : 600), "PlayerState");
static_assert(sizeof(MidiEnv) == huvMidiEnvSize, "huvMidiEnvSize");

// The entry table: on a 32-bit target exactly the 116 bytes the loader reads.
KV_AT(KelvoraEntryTable, marker, 0, 0);
KV_AT(KelvoraEntryTable, link, 4, 4);
KV_AT(KelvoraEntryTable, version, 8, 8);
KV_AT(KelvoraEntryTable, reserved, 10, 10);
KV_AT(KelvoraEntryTable, name, 12, 12);
KV_AT(KelvoraEntryTable, moduleStart, 20, 24);
// Counting moduleStart as 0, this is function pointer 22, so adding or removing one in between
// moves it and fails the build. With 4-byte pointers it sits at 20 + 88 = 108, and end follows at
// 112.
KV_AT(KelvoraEntryTable, midiGetTempoScale, 20 + 22 * 4, 24 + 22 * 8);
KV_AT(KelvoraEntryTable, end, 112, 24 + 23 * 8);
static_assert(sizeof(KelvoraEntryTable) == (sizeof(void *) == 4 ? 116 : 24 + 23 * 8 + 8),
              "KelvoraEntryTable");
// NOLINTEND(bugprone-branch-clone)
