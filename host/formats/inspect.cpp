/*
 * Loads sequence data with the library itself and then describes what the loader found.
 * inspectSequenceData runs seqLoad on a copy, turns the chunk pointers it left in the environment
 * into offsets, and has readBlocks and readSongs walk the tables in the caller's image. Those
 * walks check each read against the image size, because a successful load does not stop a table
 * entry from pointing elsewhere. checkSequenceFile turns a failed load into a FileError that
 * carries the loader's last message.
 */
#include "host/formats/inspect.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "frame/format.h"
#include "host/io/console_capture.h"
#include "kelvora/kelvora.h"

namespace kelvora::host {

namespace {

// Little-endian. On failure `out` keeps its old value, so a caller's initial 0 stands. Offsets are
// 64 bits wide, so a chunk offset plus a 32-bit entry does not wrap round to a place inside the
// image.
bool read32(const std::vector<uint8_t> &img, uint64_t at, uint32_t &out) {
  if (at + 4 > img.size()) return false;
  out = static_cast<uint32_t>(img[at]) | static_cast<uint32_t>(img[at + 1]) << 8 |
        static_cast<uint32_t>(img[at + 2]) << 16 | static_cast<uint32_t>(img[at + 3]) << 24;
  return true;
}

bool read16(const std::vector<uint8_t> &img, uint64_t at, uint16_t &out) {
  if (at + 2 > img.size()) return false;
  out = static_cast<uint16_t>(img[at] | img[at + 1] << 8);
  return true;
}

// Entry i of the Midi chunk at midi: its header, stream and table, with
// every read held to the image.
BlockInfo readBlock(const std::vector<uint8_t> &image, uint64_t midi, uint64_t i, bool &tableEnds) {
  BlockInfo b;
  b.index = static_cast<uint32_t>(i);
  uint32_t rel = 0;
  tableEnds = !read32(image, midi + kv::indexTableField + kv::indexEntryBytes * i, rel);
  if (tableEnds) return b;
  uint64_t block = midi + rel;
  uint32_t stream = 0;
  uint16_t size = 0;
  if (!read32(image, block + kv::blockStreamField, stream) ||
      !read16(image, block + kv::blockDivisionField, b.division) ||
      !read16(image, block + kv::blockModeField, b.comprMode) ||
      !read16(image, block + kv::blockTableSizeField, size)) {
    b.error = "block header outside the data";
    return b;
  }
  b.offset = static_cast<uint32_t>(block);
  // A stream starting exactly at the image's end is refused too, as it would have no first byte.
  // The compression table is still read after this error.
  if (block + stream >= image.size())
    b.error = "event stream outside the data";
  else
    b.streamOffset = static_cast<uint32_t>(block + stream);
  if (kv::comprTableCounts(b.comprMode, size, stream)) {
    for (uint32_t k = 0; kv::comprEntryValid(k, size); ++k) {
      uint64_t entry = kv::blockTableField + kv::comprEntryBytes * k;
      // Both bytes of an entry must lie inside the image and before the event stream, whatever
      // size the header claims.
      if (block + entry + 1 >= image.size() || entry + 1 >= stream) break;
      b.comprTable.emplace_back(image[block + entry], image[block + entry + 1]);
    }
  }
  return b;
}

void readBlocks(const std::vector<uint8_t> &image, uint64_t midi, SequenceInfo &info) {
  uint32_t highest = 0;
  read32(image, midi + kv::indexHighestField, highest);
  // The highest index is inclusive, so 0 means one entry. The 64-bit counter lets a damaged value
  // of 0xFFFFFFFF end at the table's end instead of wrapping.
  for (uint64_t i = 0; i <= highest; ++i) {
    bool tableEnds = false;
    BlockInfo b = readBlock(image, midi, i, tableEnds);
    if (tableEnds) break;
    info.blocks.push_back(std::move(b));
    if (info.blocks.size() >= 65536) break;  // a table that long is damage, not music
  }
}

void readSongs(const std::vector<uint8_t> &image, uint64_t song, SequenceInfo &info) {
  uint32_t highest = 0;
  read32(image, song + kv::indexHighestField, highest);
  for (uint64_t i = 0; i <= highest && i < 65536; ++i) {
    SongInfo s;
    s.index = static_cast<uint32_t>(i);
    uint32_t rel = 0;
    if (!read32(image, song + kv::indexTableField + kv::indexEntryBytes * i, rel)) break;
    // An absent song is listed as well, so a song's place in the list stays equal to its index.
    s.present = rel != kv::noChunk;
    // A start outside the image (which songSelect refuses) is shown at the
    // image's end, where decoding finds no command; cut to 32 bits it
    // would wrap round to some unrelated place inside.
    if (s.present) s.offset = static_cast<uint32_t>(std::min<uint64_t>(song + rel, image.size()));
    info.songs.push_back(s);
  }
}

}  // namespace

SequenceInfo inspectSequenceData(const std::vector<uint8_t> &image) {
  SequenceInfo info;
  // The library reads the data in place; give it an aligned private copy.
  std::vector<uint32_t> words((image.size() + 3) / 4 + 1, 0);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!image.empty()) std::memcpy(words.data(), image.data(), image.size());

  // One environment shared by all calls, so two threads must not run this function at once. After
  // seqLoad its chunk pointers lead into `words`, and are used below while that copy still lives.
  alignas(8) static MidiEnv env;
  SizedRef pairs[2] = {{static_cast<uint32_t>(image.size()), words.data()}, {sizeof env, &env}};
  SystemTable table{2, pairs, 0, nullptr};
  MidiSystem system{2, &table};
  {
    ConsoleCapture capture;
    info.loaded = seqLoad(&system, 0) == 0;
    // Taken while the capture is still open; the braces end it before the tables are read.
    info.trace = capture.lines();
  }
  if (!info.loaded) return info;

  auto base = reinterpret_cast<const uint8_t *>(words.data());
  // The copy has the same layout as the image, so a pointer's distance from its base is also the
  // offset in the image.
  readBlocks(image, static_cast<uint64_t>(env.player.midiChunk - base), info);
  if (env.player.songChunk != nullptr) {
    info.hasSongChunk = true;
    readSongs(image, static_cast<uint64_t>(env.player.songChunk - base), info);
  }
  return info;
}

SequenceFile readSequenceFile(const std::string &path) {
  return checkSequenceFile(path, readFile(path));
}

SequenceFile checkSequenceFile(const std::string &path, std::vector<uint8_t> image) {
  SequenceFile f;
  f.image = std::move(image);
  f.info = inspectSequenceData(f.image);
  if (f.info.loaded) return f;
  // Given the first chance to refuse, by the file's kind; the general message below is for when it
  // returns.
  refuseOtherKind(path, sniffFileKind(f.image));
  std::string why = "no chunk header";
  if (!f.info.trace.empty()) {
    why = f.info.trace.back();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    why = escapeBytes(why);
  }
  throw FileError(inputName(path), "not sequence data (" + why + ")");
}

}  // namespace kelvora::host
