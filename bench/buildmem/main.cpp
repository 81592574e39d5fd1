// Peak heap of building each file of a directory, per message of the input:
// the most heap that buildSequenceFiles (read, build, lay out the image,
// check it) holds at once beyond what was live before the call, over the
// channel, meta and exclusive events of the file. The allocator is
// interposed with a count of live bytes (malloc_usable_size, so the
// rounding of each block counts and its header does not). Prints
//   <file> <messages> <peak bytes> <bytes per message>
// for every *.mid file of the directory (argument 1 or the corpus), then
// the smallest, median and largest figure. Runs with any build options
// (argument 2: "compress" and/or "meta", comma-separated).
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/builder/build.h"
#include "host/formats/input.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

size_t live = 0, peak = 0;

void *counted(void *p) {
  if (p != nullptr) {
    live += malloc_usable_size(p);
    peak = std::max(peak, live);
  }
  return p;
}

void uncount(void *p) {
  if (p != nullptr) live -= malloc_usable_size(p);
}

}  // namespace

extern "C" {
void *malloc(size_t n) { return counted(__libc_malloc(n)); }
void *calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void *realloc(void *p, size_t n) {
  uncount(p);
  return counted(__libc_realloc(p, n));
}
void *aligned_alloc(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void *memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
int posix_memalign(void **out, size_t align, size_t n) {
  *out = counted(__libc_memalign(align, n));
  return *out == nullptr ? 12 : 0;  // ENOMEM
}
void free(void *p) {
  uncount(p);
  __libc_free(p);
}
}  // extern "C"

namespace {

using kelvora::host::BuildOptions;

size_t messages(const std::string &path) {
  size_t n = 0;
  for (const kelvora::host::Smf &s : kelvora::host::readInputFile(path).sequences)
    for (const kelvora::host::SmfTrack &t : s.tracks) n += t.events.size();
  return n;
}

// The peak over the heap live before the call.
size_t buildPeak(const std::string &path, const BuildOptions &options) {
  size_t before = live;
  peak = live;
  kelvora::host::BuildResult r = kelvora::host::buildSequenceFiles({path}, "", options);
  size_t result = peak - before;
  std::fprintf(stderr, "%s", r.image.bytes.empty() ? "empty image\n" : "");
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 && argv[1][0] != 0 ? argv[1] : KELVORA_CORPUS_DIR;
  std::string flags = argc > 2 ? argv[2] : "";
  BuildOptions options;
  options.compress = flags.find("compress") != std::string::npos;
  options.keepMeta = flags.find("meta") != std::string::npos;
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".mid") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::vector<double> perMessage;
  for (const std::string &f : files) {
    size_t n = messages(f);
    size_t bytes = buildPeak(f, options);
    perMessage.push_back(n == 0 ? 0 : static_cast<double>(bytes) / static_cast<double>(n));
    std::printf("  %-40s %7zu msgs %9zu B %7.1f B/msg\n",
                std::filesystem::path(f).filename().c_str(), n, bytes, perMessage.back());
  }
  if (perMessage.empty()) return 1;
  std::vector<double> sorted = perMessage;
  std::sort(sorted.begin(), sorted.end());
  std::printf("build peak heap per message, %zu files: smallest %.1f, median %.1f, largest %.1f\n",
              sorted.size(), sorted.front(), sorted[sorted.size() / 2], sorted.back());
  return 0;
}
