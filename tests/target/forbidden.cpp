// Everything the library core may not contain, for proving that the archive
// checks catch it: floating point, a static constructor, the heap, and the
// compiler runtime's 64-bit division.
#include <cstdlib>

namespace {

struct Registered {
  int value;
  Registered() : value(std::rand()) {}
};

Registered registered;  // needs a constructor run at start-up

}  // namespace

float forbiddenScale(float x, int y) { return x * static_cast<float>(y) + 0.5f; }

int *forbiddenAllocate(int n) {
  auto *p = static_cast<int *>(std::malloc(sizeof(int)));
  int *q = new int(n);
  *p = *q + registered.value;
  delete q;
  return p;
}

long long forbiddenRatio(long long a, long long b) { return a / b; }
