#include "registry.h"
namespace kelvora::bench {
void registerInterpreterBenchmarks() {}
}  // namespace kelvora::bench
