// Counts every heap allocation of the process (malloc, calloc, realloc and
// the C++ operators, which go through malloc), so that each benchmark can
// print how many its timed loop made.
#pragma once

#include <cstdint>

namespace kelvora::bench {

uint64_t heapAllocations();
// Bytes asked for by those allocations (realloc counts its new size).
uint64_t heapBytes();

}  // namespace kelvora::bench
