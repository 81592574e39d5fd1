/*
 * Exits 0 only if kelvora's entry table and seqInit pass.
 */
#include <stdio.h>

#include "kelvora/kelvora.h"

int main(void) {
  if (kelvoraEntryTable.marker != 0x41C00000u || kelvoraEntryTable.seqInit != seqInit) return 1;
  printf("consumer: %s %x\n", kelvoraEntryTable.name, kelvoraEntryTable.version);
  /* Here -1 for NULL means success. */
  return seqInit(NULL, 1000) == -1 ? 0 : 1;
}
