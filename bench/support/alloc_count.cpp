// Interposes the C allocator: the executable's malloc wins over the C
// library's for every shared library too, so the peers' allocations are
// counted as well as ours. The C library's own entry points do the work.
// The counter is a plain integer: the benchmarks run on one thread, and a
// locked increment would tax the peers, which allocate per message.
#include "support/alloc_count.h"

#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
uint64_t allocations = 0;
uint64_t bytes = 0;
}  // namespace

namespace kelvora::bench {
uint64_t heapAllocations() { return allocations; }
uint64_t heapBytes() { return bytes; }
}  // namespace kelvora::bench

extern "C" {

void *malloc(size_t n) {
  ++allocations;
  bytes += n;
  return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
  ++allocations;
  bytes += n * size;
  return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n) {
  ++allocations;
  bytes += n;
  return __libc_realloc(p, n);
}

void free(void *p) { __libc_free(p); }

}  // extern "C"
