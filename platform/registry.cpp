// Stand-in for the kernel's module-loader library: a registry of entry
// tables that resolves (library name, version, entry number) to an address,
// as the loader resolves a client's imports on the target.
#include <cstdint>
#include <cstring>

#include "kelvora/kelvora.h"

namespace {

constexpr uint32_t tableMarker = 0x41C00000u;
constexpr int registryCapacity = 8;
constexpr uint32_t maxEntries = 256;

// Offsets inside an entry table; the layout is the same for every library.
constexpr size_t versionOffset = 8;
constexpr size_t nameOffset = 12;
constexpr size_t entriesOffset = offsetof(KelvoraEntryTable, moduleStart);

const uint8_t *registry[registryCapacity];
int registered = 0;

bool sameIdentity(const uint8_t *table, const char *name, uint16_t version) {
  uint16_t v;
  std::memcpy(&v, table + versionOffset, sizeof v);
  return v == version &&
         std::strncmp(reinterpret_cast<const char *>(table + nameOffset), name, 8) == 0;
}

}  // namespace

extern "C" {

KELVORA_API int32_t registerLibrary(const void *entryTable) {
  const auto *table = static_cast<const uint8_t *>(entryTable);
  uint32_t marker = 0;
  if (table != nullptr) std::memcpy(&marker, table, sizeof marker);
  if (table == nullptr || marker != tableMarker) return -1;
  uint16_t version;
  std::memcpy(&version, table + versionOffset, sizeof version);
  // The name field is 8 bytes, not always terminated: compared as 8 at most.
  const char *name = reinterpret_cast<const char *>(table + nameOffset);
  for (int i = 0; i < registered; ++i)
    if (sameIdentity(registry[i], name, version)) return 1;
  if (registered == registryCapacity) return 2;
  registry[registered++] = table;
  return 0;
}

KELVORA_API KelvoraEntryPoint kelvoraLookupEntry(const char *library, uint16_t version,
                                                 uint32_t entry) {
  if (library == nullptr || entry >= maxEntries) return nullptr;
  for (int i = 0; i < registered; ++i) {
    if (!sameIdentity(registry[i], library, version)) continue;
    // Entries run up to the end word 0; an entry beyond it does not exist.
    for (uint32_t k = 0; k <= entry; ++k) {
      KelvoraEntryPoint e;
      std::memcpy(&e, registry[i] + entriesOffset + k * sizeof e, sizeof e);
      if (e == nullptr) return nullptr;
      if (k == entry) return e;
    }
  }
  return nullptr;
}

KELVORA_API void kelvoraResetRegistry(void) { registered = 0; }

}  // extern "C"
