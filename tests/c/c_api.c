/* The public header used from C99: a client that loads a hand-made image,
** finds seqInit through the entry table by number and checks the result. */
#include <stdio.h>
#include <string.h>

#include "kelvora/kelvora.h"

static uint32_t image[] = {
    /* Vers at 0 */ 0x4855564Fu,
    0x56657273u,
    16u,
    0u,
    /* Sequ at 16 */ 0x4855564Fu,
    0x53657175u,
    0u,
    0u,
    0xFFFFFFFFu,
    40u,
    /* Midi at 40: highest index 0, block 0 at +20 */ 0x4855564Fu,
    0x4D696469u,
    0u,
    0u,
    20u,
    /* block: stream at +12, division 96, no table; stream 00 FF 2F 00 */ 12u,
    96u,
    0u,
    0x002FFF00u};

static unsigned lines;
static void sink(const char *line, void *user) {
  (void)line;
  (void)user;
  ++lines;
}

/* A buffer's worth of every kind back to back, ending inside an exclusive
** message, walked as the library guide walks a buffer. */
static int messageLengthsHold(void) {
  static const uint8_t bytes[] = {0x81, 0x3C, 0x91, 0x3C, 0x40, 0xC2, 0x05, 0xD3, 0x30, 0xE4, 0x00,
                                  0x40, 0xF0, 0x41, 0x42, 0xF7, 0xB5, 0x07, 0x64, 0xF0, 0x43};
  static const size_t want[] = {2, 3, 2, 2, 3, 4, 3, 2};
  const uint8_t *p = bytes, *end = bytes + sizeof bytes;
  size_t i = 0;
  while (p < end) {
    size_t n = kelvoraMessageLength(p, end);
    if (i == sizeof want / sizeof want[0] || n != want[i]) return 0;
    p += n;
    ++i;
  }
  /* Nothing past the end, and a channel message cut by it. */
  return i == sizeof want / sizeof want[0] && kelvoraMessageLength(end, end) == 0 &&
         kelvoraMessageLength(bytes + 2, bytes + 4) == 2;
}

int main(void) {
  MidiEnv env;
  uint32_t buffer[16];
  SizedRef pairs[2];
  SizedRef buffers[1];
  SystemTable table;
  MidiSystem system;
  int32_t (*init)(const MidiSystem *, uint32_t);
  KelvoraEntryPoint entry;

  /* The tag and name words are little-endian with their text read from the
  ** most significant byte: on this host the words above are already right. */
  memset(&env, 0, sizeof env);
  pairs[0].size = sizeof image;
  pairs[0].pointer = image;
  pairs[1].size = sizeof env;
  pairs[1].pointer = &env;
  ((OutputBuffer *)buffer)->size = sizeof buffer;
  buffers[0].size = sizeof buffer;
  buffers[0].pointer = buffer;
  table.slotPairCount = 2;
  table.slotPairs = pairs;
  table.bufferCount = 1;
  table.buffers = buffers;
  system.tableCount = 2;
  system.table = &table;

  kelvoraSetConsoleSink(sink, NULL);
  if (moduleStart() != 0) return printf("moduleStart failed\n"), 1;
  entry = kelvoraLookupEntry("kelvora", KELVORA_LIBRARY_VERSION, KV_ENTRY_SEQ_INIT);
  if (entry == NULL) return printf("no entry 4\n"), 1;
  init = (int32_t(*)(const MidiSystem *, uint32_t))entry;
  if (init(&system, 1000) != 0) return printf("seqInit failed\n"), 1;
  if (env.flags != LOADED || lines != 3) return printf("flags %u lines %u\n", env.flags, lines), 1;
  if (sizeof(MidiEnv) != huvMidiEnvSize) return printf("huvMidiEnvSize\n"), 1;
  if (!messageLengthsHold()) return printf("kelvoraMessageLength\n"), 1;
  printf("c api: ok\n");
  return 0;
}
