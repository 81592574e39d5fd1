#include <algorithm>
#include <map>

#include "host/builder/encoder.h"

namespace kelvora::host::stages {

// Stage 8: the smallest encoding, with a compression table for the most
// frequent note-ons when asked for and when it pays.
Encoded chooseCompression(Encoder &encoder, const std::vector<Item> &items, bool keyPressure,
                          const BuildOptions &options, bool &compressed, const Notes &note) {
  Encoded best = encoder.encode(nullptr);
  compressed = false;
  if (!options.compress) return best;
  if (keyPressure) {
    note("no compression table: the file has key-pressure events, which a table would take over");
    return best;
  }
  std::map<std::pair<uint8_t, uint8_t>, uint32_t> counts;
  for (const Item &it : items)
    if (it.kind == Kind::Channel && (it.status & 0xF0) == 0x90 && it.data[1] != 0)
      ++counts[{it.status, it.data[0]}];
  std::vector<std::pair<uint32_t, std::pair<uint8_t, uint8_t>>> ranked;
  for (const auto &[msg, n] : counts)
    if (n >= 2) ranked.push_back({n, msg});
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });
  // Two ways to place the entries: the most frequent sharing one 0xAn
  // status (running status between them), or packed for a short table.
  // The smallest block wins, and no table at all when none pays.
  std::optional<Encoded> candidate;
  for (size_t count : {8u, 16u, 32u, 64u, 128u}) {
    count = std::min(count, ranked.size());
    for (bool shared : {true, false}) {
      ComprMap map;
      for (size_t j = 0; j < count; ++j) {
        size_t k = shared ? (j % 8) << 4 | j / 8 : j;
        map[ranked[j].second] = static_cast<uint8_t>(k);
      }
      if (map.empty()) continue;
      Encoded e = encoder.encode(&map);
      if (!candidate || e.size() < candidate->size()) candidate = std::move(e);
    }
    if (count == ranked.size()) break;
  }
  if (candidate && candidate->size() < best.size()) {
    compressed = true;
    return std::move(*candidate);
  }
  note("no compression table: it would not make the block smaller");
  return best;
}

}  // namespace kelvora::host::stages
