// Counts every heap allocation of the process (malloc, calloc, realloc and
// the C++ operators, which go through malloc), so that each benchmark can
// print how many its timed loop made.
#pragma once

#include <cstdint>

namespace kelvora::bench {

uint64_t heapAllocations();

}  // namespace kelvora::bench
