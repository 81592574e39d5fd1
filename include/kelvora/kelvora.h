/*
** kelvora: a MIDI sequencer library.
**
** The library turns chunked sequence data (MIDI blocks and songs) into MIDI
** message bytes in caller-owned output buffers. It allocates nothing, starts
** no thread and keeps only the tick interval and two notification records of
** its own; every other byte it touches belongs to the caller.
**
** Usable from C99 and C++. The field order and widths of every record below
** are an interface shared with client code and are checked at compile time.
*/
#ifndef KELVORA_KELVORA_H
#define KELVORA_KELVORA_H

#include <stddef.h>
#include <stdint.h>

#if defined(KELVORA_STATIC)
#define KELVORA_API
#else
#define KELVORA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
** {==================================================================
** Caller records
** ===================================================================
*/

/* An element of the caller's reference tables. `size` is the extent of the
** object: for sequence data the library never reads a byte at or beyond
** pointer + size, so clients must fill it in. */
typedef struct SizedRef {
  uint32_t size;
  void *pointer;
} SizedRef;

/* Two tables in one: the slots (two references per slot: entry 2i is the
** sequence data of slot i, entry 2i + 1 its MidiEnv) and the output buffers
** (entry p is the OutputBuffer of output port p). Slot i exists when
** 2i + 1 < slotPairCount. The last two fields are the port list that every
** output routine takes. */
typedef struct SystemTable {
  int32_t slotPairCount;
  SizedRef *slotPairs;
  int32_t bufferCount;
  SizedRef *buffers;
} SystemTable;

/* The first argument of every operation. seqInit requires tableCount >= 2
** (the two halves of the SystemTable); nothing else reads it. */
typedef struct MidiSystem {
  int32_t tableCount;
  SystemTable *table;
} MidiSystem;

/* An output port's buffer: this 8-byte header, then size - 8 data bytes.
** The library appends whole messages at data[used] and advances used; the
** consumer takes the bytes and sets used back to 0. */
typedef struct OutputBuffer {
  uint32_t size; /* whole buffer in bytes, header included */
  uint32_t used; /* message bytes written so far */
  /* uint8_t data[size - 8] follows */
} OutputBuffer;

#define KELVORA_OUTPUT_HEADER 8u
#define kelvoraOutputData(buffer) ((uint8_t *)(buffer) + KELVORA_OUTPUT_HEADER)

/* The length of the message at p in an output buffer whose bytes end at end:
** 2 for a note off (8n key: the buffers hold no velocity), a program change
** or channel pressure; 3 for the other channel messages; an exclusive message
** through its F7. Never more than end - p, and 0 at or past end. */
static inline size_t kelvoraMessageLength(const uint8_t *p, const uint8_t *end) {
  size_t left, n;
  if (p >= end) return 0;
  left = (size_t)(end - p);
  switch (*p & 0xF0) {
    case 0x80:
    case 0xC0:
    case 0xD0:
      n = 2;
      break;
    case 0xF0:
      for (n = 1; n < left && p[n - 1] != 0xF7; ++n) {
      }
      return n;
    default:
      n = 3;
  }
  return n < left ? n : left;
}

/* Remembered state of one MIDI channel, re-sent when playback starts.
** A byte with bit 7 set has not been set since the last rewind; pitchBend
** counts as set only when (pitchBend & 0x8080) == 0. */
typedef struct ChannelShadow {
  uint8_t program;
  uint8_t bank;       /* controller 0 */
  uint8_t modulation; /* controller 1 */
  uint8_t breath;     /* controller 2 */
  uint8_t portaTime;  /* controller 5 */
  uint8_t volume;     /* controller 7, unscaled */
  uint8_t pan;        /* controller 10 */
  uint8_t expression; /* controller 11 */
  uint8_t sustain;    /* controller 64 */
  uint8_t portamento; /* controller 65 */
  uint16_t pitchBend; /* low 7 bits in the low byte, high 7 bits in the high byte */
} ChannelShadow;

/* One loop of a MIDI block: free (id 255), armed (remaining 255) or counting. */
typedef struct LoopEntry {
  uint8_t id;
  uint8_t remaining;
  uint8_t savedStatus;
  uint8_t savedNoDelta;
  uint32_t savedNextEventTick;
  const uint8_t *savedReadPos;
} LoopEntry;

/* One counted song repeat in progress; position null marks a free entry. */
typedef struct RepeatEntry {
  const uint8_t *position;
  uint8_t remaining;
} RepeatEntry;

/* What repeatCallback is told. kind 0: a loop end (position = loop id);
** kind 1: a song repeat (position = address behind the repeat record).
** Valid during the call only: the next notification overwrites it. */
typedef struct RepeatInfo {
  uint8_t kind;
  uint8_t count;
  uint8_t iteration;
  uintptr_t position;
} RepeatInfo;

/* Channel message: msg has bit 7 of both data bytes cleared; rawMsg is the
** message as handed to the output. ports is the port list, or null during a
** locate. Return 0 to drop the message, anything else to have that value
** routed and written instead (not masked again). */
typedef uint32_t (*ChMsgCallback)(uint32_t msg, uint32_t user, const SystemTable *ports,
                                  uint32_t rawMsg);
/* Meta event: return 0 when the client consumed it (its normal handling is
** skipped; for end of track the stream stops without MIDI_END). */
typedef uint32_t (*MetaCallback)(uint32_t type, const uint8_t *data, uint32_t length,
                                 uint32_t user);
/* Exclusive message: body and length as stored, status 0xF0. Return 0 and the
** message is not written. */
typedef uint32_t (*ExcCallback)(const uint8_t *body, uint32_t length, uint32_t user,
                                uint32_t status);
/* Loop end or song repeat about to repeat: return 0 to stop repeating. */
typedef int32_t (*RepeatCallback)(const RepeatInfo *info, uint32_t user);

/* The part of MidiEnv that only the library writes. */
typedef struct PlayerState {
  const uint8_t *sequChunk;
  const uint8_t *midiChunk;
  const uint8_t *songChunk;  /* null when the data has no songs */
  const uint8_t *comprTable; /* compression-mode field of the selected block, or null */
  const uint8_t *trackStart;
  const uint8_t *readPos;
  uint32_t nextEventTick;
  uint32_t tickAccum;  /* microseconds x 128 carried between seqTick calls */
  uint32_t tickPeriod; /* one MIDI tick, microseconds x 128 */
  uint32_t division;
  uint32_t usecPerBeat;
  uint32_t tempoScale; /* 256 = as written */
  uint8_t runningStatus;
  uint8_t noDeltaFlag;
  uint8_t masterVolume; /* 128 = unity */
  uint8_t nrpnSelect;
  uint8_t loopId;
  uint16_t usedChMask;
  uint8_t chVolume[16];
  uint8_t chVolumeScale[16]; /* 128 = unity */
  ChannelShadow chShadow[16];
  const uint8_t *songStart;
  const uint8_t *songPos;
  uint32_t fadeLength;
  uint32_t fadeLeft;
  uint8_t fadeTarget;
  uint8_t songVolume;
  uint8_t songMasterVolume;
  uint8_t appliedVolume;
  uint8_t locateFlags;
  uint8_t locateTarget;
  uint8_t songPan;
  uint8_t songTempo;
  uint16_t songTempoScale;
  RepeatEntry repeats[8];
  LoopEntry loops[8];
} PlayerState;

/* The state of one slot, allocated by the client (huvMidiEnvSize bytes).
** The client writes the callbacks, user words and port masks, and may set or
** clear LOOPS_OFF in flags; everything may be read. */
typedef struct MidiEnv {
  int32_t selectedSong; /* -1 when none */
  int32_t selectedMidi; /* -1 when none */
  uint32_t currentTick;
  uint32_t flags;
  uint16_t chPortMask[16]; /* per channel, bit p = output port p */
  uint16_t excPortMask;
  ChMsgCallback chMsgCallback;
  uint32_t chMsgUser;
  MetaCallback metaCallback;
  uint32_t metaUser;
  ExcCallback excCallback;
  uint32_t excUser;
  RepeatCallback repeatCallback;
  uint32_t repeatUser;
  PlayerState player; /* private part: written by the library only */
} MidiEnv;

/* Size of MidiEnv: 552 bytes with 32-bit pointers, 720 with 64-bit ones. */
#define huvMidiEnvSize ((uint32_t)(sizeof(void *) == 4 ? 552u : 720u))

/* }================================================================== */

/*
** {==================================================================
** Flags and constants
** ===================================================================
*/

#define LOADED 0x001u
#define MIDI_PLAYING 0x002u
#define MIDI_END 0x004u
#define LOOPS_OFF 0x008u
#define SONG_PLAYING 0x100u
#define SONG_MIDI 0x200u
#define SONG_END 0x400u

/* Bits of MidiEnv.player.locateFlags. */
#define LOCATE_PENDING 0x01u
#define LOCATE_REPLAY 0x02u
#define LOCATE_REPEAT_SKIP 0x04u

/* songLocate options. */
#define SONG_LOCATE_DEFER 0x01u
#define SONG_LOCATE_DIRECT 0x02u

#define KELVORA_LIBRARY_NAME "kelvora"
#define KELVORA_LIBRARY_VERSION 0x0104u
#define KELVORA_ENTRY_COUNT 23u

/* Entry numbers of the exported operations. */
enum KelvoraEntry {
  KV_ENTRY_MODULE_START = 0,
  KV_ENTRY_EMPTY_1 = 1,
  KV_ENTRY_EMPTY_2 = 2,
  KV_ENTRY_EMPTY_3 = 3,
  KV_ENTRY_SEQ_INIT = 4,
  KV_ENTRY_SEQ_TICK = 5,
  KV_ENTRY_SEQ_LOAD = 6,
  KV_ENTRY_SONG_SELECT = 7,
  KV_ENTRY_SONG_SWITCH = 8,
  KV_ENTRY_SONG_SET_MASTER_VOLUME = 9,
  KV_ENTRY_SONG_SET_VOLUME = 10,
  KV_ENTRY_SONG_SET_TEMPO = 11,
  KV_ENTRY_SONG_SET_TEMPO_SCALE = 12,
  KV_ENTRY_SONG_LOCATE = 13,
  KV_ENTRY_MIDI_SELECT = 14,
  KV_ENTRY_MIDI_SWITCH = 15,
  KV_ENTRY_MIDI_LOCATE = 16,
  KV_ENTRY_MIDI_SET_VOLUME_SCALE = 17,
  KV_ENTRY_MIDI_SET_CHANNEL_VOLUME = 18,
  KV_ENTRY_MIDI_SET_TEMPO = 19,
  KV_ENTRY_MIDI_GET_TEMPO = 20,
  KV_ENTRY_MIDI_SET_TEMPO_SCALE = 21,
  KV_ENTRY_MIDI_GET_TEMPO_SCALE = 22
};

/* }================================================================== */

/*
** {==================================================================
** Module frame
** ===================================================================
*/

/* Entry 0: registers the entry table with the kernel; 0 when registered,
** else 1. */
KELVORA_API int32_t moduleStart(void);
/* Entries 1 to 3: do nothing. */
KELVORA_API void moduleEmpty(void);

/* The entry table as the loader sees it: on a 32-bit target exactly 116
** bytes (marker at 0, link at 4, version at 8, name at 12, 23 entries at 20,
** end word at 112); on a 64-bit host the entries are pointer-sized. */
typedef struct KelvoraEntryTable {
  uint32_t marker; /* 0x41C00000 */
  uint32_t link;   /* 0 */
  uint16_t version;
  uint16_t reserved;
  char name[8];
  int32_t (*moduleStart)(void);
  void (*empty1)(void);
  void (*empty2)(void);
  void (*empty3)(void);
  int32_t (*seqInit)(const MidiSystem *, uint32_t);
  int32_t (*seqTick)(const MidiSystem *);
  int32_t (*seqLoad)(const MidiSystem *, uint32_t);
  int32_t (*songSelect)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*songSwitch)(const MidiSystem *, uint32_t, int32_t);
  int32_t (*songSetMasterVolume)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*songSetVolume)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*songSetTempo)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*songSetTempoScale)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*songLocate)(const MidiSystem *, uint32_t, uint32_t, uint32_t);
  int32_t (*midiSelect)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*midiSwitch)(const MidiSystem *, uint32_t, int32_t);
  int32_t (*midiLocate)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*midiSetVolumeScale)(const MidiSystem *, uint32_t, uint32_t, uint32_t);
  int32_t (*midiSetChannelVolume)(const MidiSystem *, uint32_t, uint32_t, uint32_t);
  int32_t (*midiSetTempo)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*midiGetTempo)(const MidiSystem *, uint32_t);
  int32_t (*midiSetTempoScale)(const MidiSystem *, uint32_t, uint32_t);
  int32_t (*midiGetTempoScale)(const MidiSystem *, uint32_t);
  uintptr_t end; /* 0 */
} KelvoraEntryTable;

KELVORA_API extern const KelvoraEntryTable kelvoraEntryTable;

/* The module-information record that the module header points at. */
typedef struct KelvoraModuleInfo {
  const char *name; /* "Orvanta" */
  uint16_t version; /* KELVORA_LIBRARY_VERSION */
} KelvoraModuleInfo;

KELVORA_API extern const KelvoraModuleInfo kelvoraModuleInfo;
KELVORA_API extern const char kelvoraModuleStamp[16]; /* "Tavukelvora 1600", no terminator */

/* }================================================================== */

/*
** {==================================================================
** Environment and loading
** ===================================================================
*/

/*
** Conventions of every operation below. The first argument is the caller's
** MidiSystem, read in place and not kept. A per-slot operation finds its slot
** first and, when 2 x slot + 1 >= slotPairCount (unsigned) or the system is
** null, returns its failure value (-1; 0 for the two getters) having changed
** and printed nothing. An argument documented as u8 or u16 is cut to its low
** 8 or 16 bits before any test or clamp (376 as a u8 is 120). Calls are
** serialised by the client: no operation may run while another one does,
** seqTick included, and a callback must not call into the library. Nothing
** is allocated; sequence data is only read, never beyond pointer + size.
*/

/* Entry 4: call it first. Stores the tick interval (before any test, so also
** when it fails), then for each slot: port masks 1, the four callbacks null
** (user words kept), and seqLoad (its failure is the slot's, not seqInit's).
** Then sets `used` of every output buffer to 0.
** -1: null system, tableCount < 2, null table, slotPairCount < 2, null
**     slotPairs, a null MidiEnv pointer (later slots and all buffers are then
**     untouched), bufferCount 0, null buffers, or a null buffer pointer (the
**     buffers before it are reset). What was set up before a failure stays.
** A negative bufferCount returns 0 without touching any buffer.
** Prints: only the chunk trace of each seqLoad. May be called again: it
** resets every slot as the first time. */
KELVORA_API int32_t seqInit(const MidiSystem *system, uint32_t intervalUsec);
/* Entry 5: advances every slot by one interval, in slot order: for a slot
** with MIDI_PLAYING its MIDI tick (the events that have fallen due), then,
** reading flags afresh, with SONG_PLAYING its song tick, so a block that ends
** in this call is followed by the song's next commands in the same call.
** A slot plays at most 4096 + interval/256us events per call; what is still
** due then waits for the next call ("tickMidi N events in one call: tick T
** waits"). Always 0. A slot with a null MidiEnv and a null system are passed
** by.
** Prints: whatever the events print ("TEMPO = %d" for every tempo event, the
** loop and song lines listed with the operations below); messages lost to
** full buffers at the end of the call, one line per port and kind with the
** count. */
KELVORA_API int32_t seqTick(const MidiSystem *system);
/* Entry 6: resets the slot (nothing selected, nothing playing: a playing
** block just stops being played, no release is sent; flags 0) and attaches
** its data: 0 when the data checks and LOADED is set.
** -1: no such slot; a null data pointer; a wrong tag or name in the version,
**     Sequ or Midi chunk; a Midi chunk offset of 0xFFFFFFFF; a chunk header or
**     the Midi table outside the data's size ("seqLoad <name> chunk outside
**     data", "seqLoad Midi table outside data").
** A bad Song chunk is no failure: the slot loads without songs ("seqLoad Song
** table outside data" when its table does not fit).
** Prints: the chunk trace, "[HUVO] [Vers]" and one such line per chunk.
** The data is used in place from now on: do not move or change it while the
** slot may use it; call seqLoad again after replacing it. */
KELVORA_API int32_t seqLoad(const MidiSystem *system, uint32_t slot);

/* }================================================================== */

/*
** {==================================================================
** MIDI player
** ===================================================================
*/

/* Entry 14: stops and releases a playing block (note offs on the used
** channels), empties the loop table, selects block `index` of the slot's
** Midi chunk and rewinds it: position at the start, tempo 500000 us per
** quarter, tempo scale 256, channel state unset, MIDI_END clear. 0 when the
** block is selected and ready to start.
** -1: no such slot; not LOADED; no block of that index; the block's header,
**     table or stream outside the data ("midiSelect block %d outside data").
**     The slot is then left with no block selected and nothing playing. */
KELVORA_API int32_t midiSelect(const MidiSystem *system, uint32_t slot, uint32_t index);
/* Entry 15: mode 0 stops (position kept, used channels released with note
** offs); mode 1 starts or resumes (the remembered channel state is re-sent
** first, then MIDI_PLAYING is set); any other mode does nothing and returns 0.
** -1: no such slot; a start refused because the slot is not LOADED, no block
**     is selected or the block has ended (MIDI_END: select it again). */
KELVORA_API int32_t midiSwitch(const MidiSystem *system, uint32_t slot, int32_t mode);
/* Entry 16: moves the play position to tick `target`, interpreting the
** stream without output (channel state, tempo and loop starts are taken in;
** loop ends are passed by; a backward target rewinds first). Meta events
** still reach metaCallback, channel messages chMsgCallback (with no ports).
** 0 when currentTick ends equal to target.
** -1: no such slot; no block selected; the stream ends or fails before the
**     target: the block is then stopped and released as at its end, and the
**     clock stays where the scan stopped. Prints what the interpreter prints. */
KELVORA_API int32_t midiLocate(const MidiSystem *system, uint32_t slot, uint32_t target);
/* Entry 17: channel (u8) 0-15 sets that channel's volume scale, 255 the
** master scale of the slot; scale (u8) 0-255 with 128 as unity, not clamped.
** While the block plays, controller 7 with the scaled volume goes out at
** once (all 16 channels for the master scale); else it waits for the next
** start. -1: no such slot, or channel 16-254 (nothing changed). */
KELVORA_API int32_t midiSetVolumeScale(const MidiSystem *system, uint32_t slot, uint32_t channel,
                                       uint32_t scale);
/* Entry 18: channel (u8) 0-15, or 255 for all 16; volume (u8) capped at 127.
** Sets the channel's volume as a controller-7 event would (sent at once,
** scaled, while the block plays; re-sent at every start).
** -1: no such slot, or channel 16-254 (nothing changed). */
KELVORA_API int32_t midiSetChannelVolume(const MidiSystem *system, uint32_t slot, uint32_t channel,
                                         uint32_t volume);
/* Entry 19: tempo 60000000 / bpm us per quarter (bpm u8). A bpm of 0 sets
** the tempo 0: the block's clock stands still until a tempo is set again.
** -1: no such slot. */
KELVORA_API int32_t midiSetTempo(const MidiSystem *system, uint32_t slot, uint32_t bpm);
/* Entry 20: the tempo as written or last set (the tempo scale plays no part)
** in beats per minute, clamped to 20-255; 0 when there is no such slot, no
** block is selected or the tempo is 0. */
KELVORA_API int32_t midiGetTempo(const MidiSystem *system, uint32_t slot);
/* Entry 21: tempo scale (u16), 256 = as written, 512 twice as fast; 0 stops
** the block's clock. Takes effect at the next tick. -1: no such slot. */
KELVORA_API int32_t midiSetTempoScale(const MidiSystem *system, uint32_t slot, uint32_t scale);
/* Entry 22: the tempo scale, 0-65535; 0 when there is no such slot or no
** block is selected. */
KELVORA_API int32_t midiGetTempoScale(const MidiSystem *system, uint32_t slot);

/* }================================================================== */

/*
** {==================================================================
** Song player
** ===================================================================
*/

/* Entry 7: stops a playing song, selects song `index` of the slot's Song
** chunk and leaves it stopped at its start with its parameters at their
** defaults (volume and master volume 128, pan 64, tempo 120, tempo scale
** 256, no fade, no repeat in progress, no pending locate).
** -1: no such slot; no Song chunk; no song of that index; its first command
**     outside the data ("songSelect song %u starts outside data"). Nothing is
**     changed then. */
KELVORA_API int32_t songSelect(const MidiSystem *system, uint32_t slot, uint32_t index);
/* Entry 8: mode 0 stops (block halted, a running fade completed, back at the
** song's start); 1 pauses (block halted, the fade stands still); 2 plays from
** where the song stands, or resumes a paused block. An ended song stays ended
** until a locate or a new select.
** -1: no such slot, no song selected, or any other mode (nothing changed).
** While it plays, the song prints its faults and stops itself (back at its
** start): "playSong unknown status %02x", "playSong unknown operation %02x",
** "playSong unknown control %02x", "playSong loop ofst staus error %02x",
** "songRepeat Status Error %02x", "songRepeat repeat table overflow" (a ninth
** counted repeat at once), "playSong no block after 65536 commands", and
** "playSong ... outside data ..." when a command or record lies outside the
** data. A play command whose block cannot be started is passed over. */
KELVORA_API int32_t songSwitch(const MidiSystem *system, uint32_t slot, int32_t mode);
/* Entries 9 to 12: song parameters, stored whether or not a song is selected
** (songSelect sets them to their defaults again). Master volume (u8) as
** given; volume (u8) clamped to 0-128; tempo in bpm (u8) clamped to 10-255;
** tempo scale (u16) as given. While the slot's block belongs to the song
** (SONG_MIDI) they reach the MIDI player at once. -1: no such slot only. */
KELVORA_API int32_t songSetMasterVolume(const MidiSystem *system, uint32_t slot, uint32_t volume);
KELVORA_API int32_t songSetVolume(const MidiSystem *system, uint32_t slot, uint32_t volume);
KELVORA_API int32_t songSetTempo(const MidiSystem *system, uint32_t slot, uint32_t bpm);
KELVORA_API int32_t songSetTempoScale(const MidiSystem *system, uint32_t slot, uint32_t scale);
/* Entry 13: moves the song to its target-th play command (SONG_LOCATE_DIRECT)
** or just behind the one before it (replay), scanning its commands without
** output. With SONG_LOCATE_DEFER while the song plays, it only records the
** target (low 8 bits) and the song tick carries it out when the current block
** stops (a later deferred locate replaces it; stop, pause and select drop
** it). Otherwise it is done at once; a paused song becomes stopped there.
** A successful locate clears SONG_END.
** -1: no such slot; no song selected; the song has no such block, or the
**     scan meets a broken command ("searchPlay unknown status %02x",
**     "searchPlay loop ofst staus error %02x", "searchPlay ... outside data
**     ..."): the song is then Ended (SONG_END), its block halted. */
KELVORA_API int32_t songLocate(const MidiSystem *system, uint32_t slot, uint32_t target,
                               uint32_t options);

/* }================================================================== */

/*
** {==================================================================
** Platform stand-ins (host builds)
** ===================================================================
*/

/* Every console line of the library goes to the sink, one complete line
** (with its newline) per call. The default sink writes to standard error.
** Passing null restores it. */
typedef void (*KelvoraConsoleSink)(const char *line, void *user);
KELVORA_API void kelvoraSetConsoleSink(KelvoraConsoleSink sink, void *user);

/* The kernel's module-loader service: publishes an entry table; 0 when
** registered. The host registry answers -1 for a null table or one without
** the marker, 1 for a second table of the same name and version, 2 when it
** is full. */
KELVORA_API int32_t registerLibrary(const void *entryTable);
/* Looks an entry up as the loader resolves an import: null when no table of
** that name and version is registered or it has no such entry. */
typedef void (*KelvoraEntryPoint)(void);
KELVORA_API KelvoraEntryPoint kelvoraLookupEntry(const char *library, uint16_t version,
                                                 uint32_t entry);

/* }================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* KELVORA_KELVORA_H */
