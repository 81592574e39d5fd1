/*
** The shortest useful kelvora client: plays MIDI block 0 of a data file made
** by `kelvora build` to its end, one seqTick per millisecond of virtual time,
** and counts the bytes that come out.
**
**   play_file DATA
*/
#include <stdio.h>
#include <stdlib.h>

#include "kelvora/kelvora.h"

int main(int argc, char **argv) {
  static uint32_t data[1 << 18]; /* 1 MiB, word aligned as the library needs */
  static uint32_t buffer[1024];  /* one output port: 8-byte header + 4088 bytes */
  static MidiEnv env;            /* huvMidiEnvSize bytes */
  FILE *f;
  size_t size;
  SizedRef slot[2], port[1];
  SystemTable table;
  MidiSystem system;
  OutputBuffer *out = (OutputBuffer *)buffer;
  unsigned long bytes = 0, ms = 0;

  if (argc != 2 || (f = fopen(argv[1], "rb")) == NULL) {
    fprintf(stderr, "usage: play_file DATA\n");
    return 2;
  }
  size = fread(data, 1, sizeof data, f);
  fclose(f);

  slot[0].size = (uint32_t)size; /* the extent: nothing outside it is read */
  slot[0].pointer = data;
  slot[1].size = huvMidiEnvSize;
  slot[1].pointer = &env;
  out->size = sizeof buffer;
  port[0].size = sizeof buffer;
  port[0].pointer = out;
  table.slotPairCount = 2;
  table.slotPairs = slot;
  table.bufferCount = 1;
  table.buffers = port;
  system.tableCount = 2;
  system.table = &table;

  if (seqInit(&system, 1000) != 0 || midiSelect(&system, 0, 0) != 0 ||
      midiSwitch(&system, 0, 1) != 0) {
    fprintf(stderr, "play_file: %s: not playable sequence data\n", argv[1]);
    return 1;
  }
  while (env.flags & MIDI_PLAYING) {
    seqTick(&system);
    bytes += out->used; /* a real client sends kelvoraOutputData(out) on here */
    out->used = 0;
    ++ms;
  }
  printf("%lu bytes in %lu ms%s\n", bytes, ms, (env.flags & MIDI_END) ? "" : " (stopped early)");
  return (env.flags & MIDI_END) && bytes > 0 ? 0 : 1;
}
