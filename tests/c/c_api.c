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
  entry = kelvoraLookupEntry("kelvora", 0x0104, KV_ENTRY_SEQ_INIT);
  if (entry == NULL) return printf("no entry 4\n"), 1;
  init = (int32_t(*)(const MidiSystem *, uint32_t))entry;
  if (init(&system, 1000) != 0) return printf("seqInit failed\n"), 1;
  if (env.flags != LOADED || lines != 3) return printf("flags %u lines %u\n", env.flags, lines), 1;
  if (sizeof(MidiEnv) != huvMidiEnvSize) return printf("huvMidiEnvSize\n"), 1;
  printf("c api: ok\n");
  return 0;
}
