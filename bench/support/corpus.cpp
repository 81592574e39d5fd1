/*
 * Picks the corpus directory and reads its .mid files into a static, sorted list on the first call
 * of corpus().
 */
#include "support/corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kelvora::bench {

std::string corpusDir() {
  const char *dir = std::getenv("KELVORA_CORPUS");
  // A variable set to nothing counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : KELVORA_CORPUS_DIR;
}

const std::vector<SmfFile> &corpus() {
  static const std::vector<SmfFile> files = [] {
    std::vector<SmfFile> out;
    std::error_code ec;
    // Passing ec makes a directory that cannot be opened yield no entries instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(corpusDir(), ec)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".mid") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      SmfFile f{entry.path().stem().string(),
                entry.path().string(),
                {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
      out.push_back(std::move(f));
    }
    // Directory order is unspecified; sorting keeps the order of the pieces the same between runs.
    std::sort(out.begin(), out.end(),
              [](const SmfFile &a, const SmfFile &b) { return a.name < b.name; });
    return out;
  }();
  return files;
}

}  // namespace kelvora::bench
