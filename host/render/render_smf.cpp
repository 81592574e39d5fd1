#include "host/render/render_smf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/formats/seqdata.h"
#include "host/render/render.h"

namespace kelvora::host {

namespace {

std::runtime_error writeError(const char *what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void writeAll(std::FILE *out, const uint8_t *bytes, size_t n) {
  if (n != 0 && std::fwrite(bytes, 1, n, out) != n) throw writeError("cannot write");
}

}  // namespace

// One track's events after its name (and tempo), as they will stand in the
// file: in memory up to spoolBytes, the chunks before in a temporary file.
struct SmfRenderWriter::Spool {
  // Room for one more event's delta, status and data bytes past the limit.
  static constexpr size_t headroom = 16;
  uint8_t bytes[spoolBytes + headroom];
  size_t used = 0;
  std::FILE *file = nullptr;
  uint64_t spilled = 0;
  uint32_t lastTick = 0;
  uint8_t running = 0;
  size_t count = 0;

  ~Spool() {
    if (file != nullptr) std::fclose(file);
  }
  void spill() {
    if (file == nullptr && (file = std::tmpfile()) == nullptr)
      throw writeError("cannot make a temporary file");
    writeAll(file, bytes, used);
    spilled += used;
    used = 0;
  }
  void append(const uint8_t *from, size_t n) {
    while (n != 0) {
      if (used >= spoolBytes) spill();
      size_t take = std::min(n, spoolBytes - used);
      std::memcpy(bytes + used, from, take);
      used += take;
      from += take;
      n -= take;
    }
  }
  uint64_t size() const { return spilled + used; }
};

SmfRenderWriter::SmfRenderWriter(uint32_t intervalUsec) : intervalUsec_(intervalUsec) {
  if (intervalUsec_ == 0) throw std::invalid_argument("the tick interval must be above 0");
}

SmfRenderWriter::~SmfRenderWriter() = default;

size_t SmfRenderWriter::messages(uint16_t port) const {
  return port < 16 && spools_[port] ? spools_[port]->count : 0;
}

void SmfRenderWriter::add(const MidiMessage &m) {
  if (m.port >= 16) throw std::invalid_argument("output port above 15");
  if (m.bytes.empty()) throw std::invalid_argument("a message without bytes");
  if (!spools_[m.port]) spools_[m.port] = std::make_unique<Spool>();
  Spool &s = *spools_[m.port];
  if (s.used >= spoolBytes) s.spill();
  ++s.count;
  uint32_t tick = static_cast<uint32_t>(m.timeUsec / intervalUsec_);
  uint8_t *at = putVarLen(s.bytes + s.used, tick >= s.lastTick ? tick - s.lastTick : 0);
  s.lastTick = std::max(s.lastTick, tick);
  const uint8_t status = m.bytes[0];
  if (status >= 0x80 && status < 0xF0) {
    // Running status for channel messages; data bytes as 7 bits, two at most.
    if (status != s.running) *at++ = status;
    s.running = status;
    size_t n = std::min<size_t>(m.bytes.size(), 3);
    for (size_t i = 1; i < n; ++i) *at++ = static_cast<uint8_t>(m.bytes[i] & 0x7F);
    s.used = static_cast<size_t>(at - s.bytes);
    return;
  }
  // Exclusive (and anything else): status, length, the bytes after the status.
  s.running = 0;
  *at++ = status;
  if (status == 0xFF) *at++ = 0;  // a meta event of type 0, as writeSmf has it
  at = putVarLen(at, static_cast<uint32_t>(m.bytes.size() - 1));
  s.used = static_cast<size_t>(at - s.bytes);
  s.append(m.bytes.data() + 1, m.bytes.size() - 1);
}

// The spooled events of a track, in order: the chunks in the temporary
// file, then what is still in memory.
void SmfRenderWriter::copySpool(Spool &s, std::FILE *out) {
  if (s.file != nullptr) {
    if (std::fflush(s.file) != 0 || std::fseek(s.file, 0, SEEK_SET) != 0)
      throw writeError("cannot read back a temporary file");
    std::vector<uint8_t> copy(spoolBytes);
    for (uint64_t left = s.spilled; left != 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, copy.size()));
      if (std::fread(copy.data(), 1, n, s.file) != n)
        throw writeError("cannot read back a temporary file");
      writeAll(out, copy.data(), n);
      left -= n;
    }
  }
  writeAll(out, s.bytes, s.used);
}

// One track: the tempo on the first, the name "port N" (none on the empty
// track of a render without messages), the events, the end at endTick or
// at the last event.
void SmfRenderWriter::writeTrack(std::FILE *out, int port, bool first, uint32_t endTick) {
  Spool *s = port < 0 ? nullptr : spools_[port].get();
  std::vector<uint8_t> prefix;
  if (first) {
    const uint32_t tempo = static_cast<uint32_t>(smfDivision(intervalUsec_)) * intervalUsec_;
    prefix = {0x00,
              0xFF,
              0x51,
              0x03,
              static_cast<uint8_t>(tempo >> 16),
              static_cast<uint8_t>(tempo >> 8),
              static_cast<uint8_t>(tempo)};
  }
  if (s != nullptr) {
    std::string name = "port " + std::to_string(port);
    prefix.insert(prefix.end(), {0x00, 0xFF, 0x03, static_cast<uint8_t>(name.size())});
    prefix.insert(prefix.end(), name.begin(), name.end());
  }
  uint32_t last = s != nullptr ? s->lastTick : 0;
  uint8_t end[8];
  uint8_t *at = putVarLen(end, std::max(endTick, last) - last);
  *at++ = 0xFF;
  *at++ = 0x2F;
  *at++ = 0x00;
  size_t endSize = static_cast<size_t>(at - end);
  uint64_t length = prefix.size() + (s != nullptr ? s->size() : 0) + endSize;
  if (length > UINT32_MAX)
    throw std::runtime_error("a track of " + std::to_string(length) +
                             " bytes is too long for a Standard MIDI File");
  std::vector<uint8_t> chunk{'M', 'T', 'r', 'k'};
  appendBe(chunk, static_cast<uint32_t>(length), 4);
  chunk.insert(chunk.end(), prefix.begin(), prefix.end());
  writeAll(out, chunk.data(), chunk.size());
  if (s != nullptr) copySpool(*s, out);
  writeAll(out, end, endSize);
}

void SmfRenderWriter::finish(uint64_t durationUsec, std::FILE *out) {
  std::vector<int> ports;
  for (int p = 0; p < 16; ++p)
    if (spools_[p] && spools_[p]->count != 0) ports.push_back(p);
  if (ports.empty()) ports.push_back(-1);  // one empty track

  std::vector<uint8_t> head{'M', 'T', 'h', 'd'};
  appendBe(head, 6, 4);
  appendBe(head, 1, 2);
  appendBe(head, static_cast<uint32_t>(ports.size()), 2);
  appendBe(head, smfDivision(intervalUsec_), 2);
  writeAll(out, head.data(), head.size());
  const uint32_t endTick = static_cast<uint32_t>(durationUsec / intervalUsec_);
  for (size_t t = 0; t < ports.size(); ++t) writeTrack(out, ports[t], t == 0, endTick);
}

}  // namespace kelvora::host
