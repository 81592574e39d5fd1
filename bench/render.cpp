#include "registry.h"
namespace kelvora::bench {
void registerRenderBenchmarks() {}
}  // namespace kelvora::bench
