// Stand-in for the kernel's module-loader library: a registry of entry
// tables that resolves (library name, version, entry number) to an address,
// as the loader resolves a client's imports on the target.
#include "platform/registry.h"

#include <cstdint>
#include <cstring>

#include "kelvora/kelvora.h"

namespace {

constexpr uint32_t tableMarker = 0x41C00000u;
constexpr int registryCapacity = 8;
constexpr uint32_t maxEntries = 256;
constexpr size_t entriesOffset = offsetof(KelvoraEntryTable, moduleStart);

const KelvoraEntryTable *registry[registryCapacity];
int registered = 0;

// The one walk of the registry: the table of that name and version, or
// null. The name field is 8 bytes, not always terminated: compared as 8 at
// most.
const KelvoraEntryTable *findLibrary(const char *name, uint16_t version) {
  for (const KelvoraEntryTable *const *t = registry; t < registry + registered; ++t)
    if ((*t)->version == version && std::strncmp((*t)->name, name, sizeof(*t)->name) == 0)
      return *t;
  return nullptr;
}

}  // namespace

extern "C" {

KELVORA_API int32_t registerLibrary(const void *entryTable) {
  const auto *table = static_cast<const KelvoraEntryTable *>(entryTable);
  if (table == nullptr || table->marker != tableMarker) return -1;
  if (findLibrary(table->name, table->version) != nullptr) return 1;
  if (registered == registryCapacity) return 2;
  registry[registered++] = table;
  return 0;
}

KELVORA_API KelvoraEntryPoint kelvoraLookupEntry(const char *library, uint16_t version,
                                                 uint32_t entry) {
  if (library == nullptr || entry >= maxEntries) return nullptr;
  const KelvoraEntryTable *table = findLibrary(library, version);
  if (table == nullptr) return nullptr;
  // Entries run up to the end word 0; an entry beyond it does not exist.
  // The table is a record of words, so every entry is an aligned word.
  const auto *entries = static_cast<const char *>(__builtin_assume_aligned(
      reinterpret_cast<const char *>(table) + entriesOffset, sizeof(void *)));
  for (uint32_t k = 0;; ++k) {
    KelvoraEntryPoint e;
    std::memcpy(&e, entries + k * sizeof e, sizeof e);
    if (e == nullptr || k == entry) return e;
  }
}

void kelvoraResetRegistry(void) { registered = 0; }

}  // extern "C"
