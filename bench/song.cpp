#include "registry.h"
namespace kelvora::bench {
void registerSongBenchmarks() {}
}  // namespace kelvora::bench
