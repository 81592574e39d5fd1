/*
** A complete kelvora client in C99 (see docs/library.md).
**
** Two slots share one block of sequence data that holds two MIDI blocks and
** one song. Slot 0 plays the song (block 0, then a fade while block 1
** plays); slot 1 plays MIDI block 1 on its own, routed to output port 1.
** The client calls seqTick once per millisecond of virtual time and takes the
** bytes out of both output buffers after every call.
**
** Exit status 0 when both slots played to their end and produced the bytes
** they should; the tests run it.
*/
#include <stdio.h>
#include <string.h>

#include "kelvora/kelvora.h"

/* ---- The sequence data --------------------------------------------------
** Little-endian words; chunk tag and name words spell their text from the
** most significant byte down. The data must start on a 4-byte boundary,
** hence the union.
*/
static union {
  uint32_t align;
  uint8_t bytes[160];
} data;
static uint32_t dataSize;

static void put8(uint32_t at, uint32_t v) { data.bytes[at] = (uint8_t)v; }
static void put16(uint32_t at, uint32_t v) {
  put8(at, v);
  put8(at + 1, v >> 8);
}
static void put32(uint32_t at, uint32_t v) {
  put16(at, v);
  put16(at + 2, v >> 16);
}
static void putText(uint32_t at, const char *s) {
  put32(at, ((uint32_t)(uint8_t)s[0] << 24) | ((uint32_t)(uint8_t)s[1] << 16) |
                ((uint32_t)(uint8_t)s[2] << 8) | (uint32_t)(uint8_t)s[3]);
}
static void putHeader(uint32_t at, const char *name) {
  putText(at, "HUVO");
  putText(at + 4, name);
}
static void putBytes(uint32_t at, const uint8_t *b, uint32_t n) { memcpy(data.bytes + at, b, n); }

/* Song: tempo 120, pan 32; play block 0 and repeat it once (the repeat
** record A1 00 06 sends the song back to the play command at offset 6);
** fade length 0.1 s, fade to 0, play block 1; end. */
static const uint8_t songCommands[] = {
    0xA0, 0x21, 120,  /* tempo set */
    0xA0, 0x04, 32,   /* pan set */
    0xA0, 0x00, 0,    /* play block 0 */
    0xA0, 0x11, 1,    /* repeat once ... */
    0xA1, 0x00, 0x06, /* ... back to offset 6 */
    0xA0, 0x07, 1,    /* fade length: 1 tenth of a second */
    0xA0, 0x08, 0,    /* fade to 0 */
    0xA0, 0x00, 1,    /* play block 1 */
    0xA0, 0x7F, 0x7F  /* end of song */
};
/* Block 0: note 60 on at tick 0, off a beat (96 ticks) later, end. */
static const uint8_t block0[] = {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0x00, 0xFF, 0x2F, 0x00};
/* Block 1: program 5, note 64 on, off 48 ticks later, end. */
static const uint8_t block1[] = {0x00, 0xC0, 5,  0x00, 0x90, 64,   80,
                                 0x30, 0x80, 64, 0x00, 0xFF, 0x2F, 0x00};

static void buildData(void) {
  putHeader(0, "Vers");
  put32(8, 12); /* Sequ chunk at 12 */
  putHeader(12, "Sequ");
  put32(28, 36); /* Song chunk at 36 */
  put32(32, 84); /* Midi chunk at 84 */

  putHeader(36, "Song");
  put32(48, 0);                                    /* highest song index */
  put32(52, 20);                                   /* song 0 starts 20 bytes into the chunk */
  putBytes(56, songCommands, sizeof songCommands); /* 56 to 82 */

  putHeader(84, "Midi");
  put32(96, 1);   /* highest block index */
  put32(100, 24); /* block 0 at 108 */
  put32(104, 48); /* block 1 at 132 */
  put32(108, 12); /* event stream 12 bytes into the block, no compression table */
  put16(112, 96); /* division: ticks per quarter note */
  putBytes(120, block0, sizeof block0);
  put32(132, 12);
  put16(136, 96);
  putBytes(144, block1, sizeof block1);
  dataSize = 160;
}

/* ---- The client's memory ------------------------------------------------ */
static MidiEnv envs[2];
static uint32_t port0[64], port1[64]; /* 256-byte output buffers */
static SizedRef slotPairs[4];
static SizedRef buffers[2];
static SystemTable table;
static MidiSystem systemRecord;

/* What the example collected from the buffers. */
static uint8_t taken[2][8192];
static uint32_t takenCount[2];

static void takeBytes(int port) {
  OutputBuffer *b = (OutputBuffer *)buffers[port].pointer;
  uint32_t room = sizeof taken[port] - takenCount[port];
  uint32_t n = b->used < room ? b->used : room;
  memcpy(taken[port] + takenCount[port], kelvoraOutputData(b), n);
  takenCount[port] += n;
  b->used = 0; /* empty the buffer for the next tick */
}

static uint32_t repeatCalls;
static int32_t onRepeat(const RepeatInfo *info, uint32_t user) {
  (void)info;
  (void)user;
  ++repeatCalls;
  return 1;
}

static void printLine(const char *line, void *user) {
  (void)user;
  fputs(line, stdout);
}

static int contains(int port, const uint8_t *bytes, uint32_t n) {
  uint32_t i;
  for (i = 0; i + n <= takenCount[port]; ++i)
    if (memcmp(taken[port] + i, bytes, n) == 0) return 1;
  return 0;
}

int main(void) {
  static const uint8_t pan32[] = {0xB0, 10, 32};
  static const uint8_t noteOn60[] = {0x90, 60, 100};
  static const uint8_t program5[] = {0xC0, 5};
  static const uint8_t noteOn64[] = {0x90, 64, 80};
  uint32_t t;
  int ch;

  buildData();
  kelvoraSetConsoleSink(printLine, NULL);

  /* Both slots use the same data: the library only reads it. */
  slotPairs[0].size = dataSize;
  slotPairs[0].pointer = data.bytes;
  slotPairs[1].size = sizeof envs[0];
  slotPairs[1].pointer = &envs[0];
  slotPairs[2].size = dataSize;
  slotPairs[2].pointer = data.bytes;
  slotPairs[3].size = sizeof envs[1];
  slotPairs[3].pointer = &envs[1];
  ((OutputBuffer *)port0)->size = sizeof port0;
  ((OutputBuffer *)port1)->size = sizeof port1;
  buffers[0].size = sizeof port0;
  buffers[0].pointer = port0;
  buffers[1].size = sizeof port1;
  buffers[1].pointer = port1;
  table.slotPairCount = 4;
  table.slotPairs = slotPairs;
  table.bufferCount = 2;
  table.buffers = buffers;
  systemRecord.tableCount = 2;
  systemRecord.table = &table;

  /* seqInit first: it loads both slots and empties the buffers. */
  if (seqInit(&systemRecord, 1000) != 0) return printf("seqInit failed\n"), 1;

  /* Then the client's fields: slot 1 goes to port 1; slot 0 hears repeats. */
  for (ch = 0; ch < 16; ++ch) envs[1].chPortMask[ch] = 2;
  envs[0].repeatCallback = onRepeat;

  if (songSelect(&systemRecord, 0, 0) != 0) return printf("songSelect failed\n"), 1;
  if (songSwitch(&systemRecord, 0, 2) != 0) return printf("song play failed\n"), 1;
  if (midiSelect(&systemRecord, 1, 1) != 0) return printf("midiSelect failed\n"), 1;
  if (midiSwitch(&systemRecord, 1, 1) != 0) return printf("midiSwitch failed\n"), 1;

  /* The play call already ran the song up to its first block. */
  takeBytes(0);
  takeBytes(1);

  for (t = 0; t < 2000; ++t) {
    seqTick(&systemRecord);
    takeBytes(0);
    takeBytes(1);
    if ((envs[0].flags & SONG_END) && !(envs[1].flags & MIDI_PLAYING)) break;
  }

  printf("after %u ticks: song %s, block %s; port 0 %u bytes, port 1 %u bytes\n", (unsigned)t + 1,
         (envs[0].flags & SONG_END) ? "ended" : "not ended",
         (envs[1].flags & MIDI_END) ? "ended" : "not ended", (unsigned)takenCount[0],
         (unsigned)takenCount[1]);

  if (!(envs[0].flags & SONG_END) || !(envs[1].flags & MIDI_END)) return 1;
  if (memcmp(taken[0], pan32, sizeof pan32) != 0) return printf("no pan first on port 0\n"), 1;
  if (!contains(0, noteOn60, sizeof noteOn60)) return printf("no note 60 on port 0\n"), 1;
  if (!contains(0, noteOn64, sizeof noteOn64)) return printf("no note 64 on port 0\n"), 1;
  if (!contains(1, program5, sizeof program5) || !contains(1, noteOn64, sizeof noteOn64))
    return printf("block 1 missing on port 1\n"), 1;
  if (contains(1, noteOn60, sizeof noteOn60)) return printf("song bytes on port 1\n"), 1;
  if (envs[0].player.songVolume != 0) return printf("the fade did not end\n"), 1;
  if (repeatCalls != 1)
    return printf("repeat callback called %u times\n", (unsigned)repeatCalls), 1;
  printf("library example: ok\n");
  return 0;
}
