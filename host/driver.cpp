#include "host/driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelvora::host {

namespace {

// The one live driver, for the console sink and the repeat callback, whose
// user word (32 bits) cannot hold a pointer on a 64-bit host.
Driver *activeDriver = nullptr;

// Data bytes that follow a channel status in the library's output stream,
// where a note off goes without its velocity (unlike smfDataBytes).
size_t outputDataBytes(uint8_t status) {
  switch (status & 0xF0) {
    case 0x80:  // note off carries no velocity
    case 0xC0:
    case 0xD0:
      return 1;
    default:
      return 2;
  }
}

// The messages an overrun line reports lost: the library prints one line per
// port and kind per call, "... Buffer OverRun" for one message and
// "... Buffer OverRun x N" for N. 0 for any other line.
size_t overrunCount(const std::string &line) {
  for (const char *routine : {"sendChMsg", "paesExcEvent"}) {
    std::string head = std::string(routine) + " Buffer OverRun";
    if (line == head) return 1;
    if (line.rfind(head + " x ", 0) == 0)
      return std::strtoul(line.c_str() + head.size() + 3, nullptr, 10);
  }
  return 0;
}

}  // namespace

size_t parseOutputStream(const uint8_t *data, size_t length, uint64_t timeUsec, uint16_t port,
                         std::vector<MidiMessage> &out) {
  size_t stray = 0;
  size_t i = 0;
  while (i < length) {
    uint8_t status = data[i];
    if (status >= 0x80 && status < 0xF0) {
      size_t n = outputDataBytes(status);
      if (i + 1 + n > length) {
        stray += length - i;
        break;
      }
      // Note off has its velocity added; 2-byte messages end where they end.
      if ((status & 0xF0) == 0x80)
        out.push_back({timeUsec, port, MessageBytes::three(status, data[i + 1], noteOffVelocity)});
      else if (n == 2)
        out.push_back({timeUsec, port, MessageBytes::three(status, data[i + 1], data[i + 2])});
      else
        out.push_back({timeUsec, port, MessageBytes(data + i, data + i + 2)});
      i += 1 + n;
    } else if (status == 0xF0) {
      size_t end = i + 1;
      while (end < length && data[end] < 0x80) ++end;
      if (end < length && data[end] == 0xF7) ++end;
      out.push_back({timeUsec, port, MessageBytes(data + i, data + end)});
      i = end;
    } else {
      ++stray;
      ++i;
    }
  }
  return stray;
}

Driver::Driver(const std::vector<std::vector<uint8_t>> &images, DriverOptions options)
    : options_(options), slotCount_(images.size()) {
  if (activeDriver != nullptr) throw std::logic_error("only one kelvora driver may run at a time");
  if (options_.ports < 1 || options_.ports > 16)
    throw std::invalid_argument("output ports must be 1 to 16");
  if (options_.intervalUsec == 0) throw std::invalid_argument("the tick interval must be above 0");
  if (slotCount_ == 0) throw std::invalid_argument("the driver needs at least one slot");

  size_t largest = 0;
  for (const auto &image : images) largest = std::max(largest, image.size());
  uint32_t bufferSize = options_.bufferSize;
  if (bufferSize == 0) {
    // Every event byte yields at most 3 output bytes; room for the whole
    // stream several times over plus the start-up re-send is more than any
    // ordinary call writes, and the buffers grow from there.
    size_t want = std::max<size_t>(64 * 1024, 4 * largest + 4096);
    bufferSize = static_cast<uint32_t>(std::min<size_t>(want, 64u << 20));
  }
  if (bufferSize < KELVORA_OUTPUT_HEADER) throw std::invalid_argument("output buffer too small");

  envs_.reset(new MidiEnv[slotCount_]);
  std::memset(envs_.get(), 0, sizeof(MidiEnv) * slotCount_);
  data_.reserve(slotCount_);
  for (size_t i = 0; i < slotCount_; ++i) {
    data_.emplace_back((images[i].size() + 3) / 4, 0u);
    if (!images[i].empty()) std::memcpy(data_.back().data(), images[i].data(), images[i].size());
    pairs_.push_back({static_cast<uint32_t>(images[i].size()),
                      images[i].empty() ? nullptr : data_.back().data()});
    pairs_.push_back({static_cast<uint32_t>(sizeof(MidiEnv)), &envs_[i]});
  }
  bufs_.resize(static_cast<size_t>(options_.ports));
  scanPorts_ = bufs_.size();
  std::vector<uint32_t> sizes(bufs_.size(), bufferSize);
  placeBuffers(sizes);
  table_ = {static_cast<int32_t>(pairs_.size()), pairs_.data(), static_cast<int32_t>(bufs_.size()),
            bufs_.data()};
  system_ = {2, &table_};

  activeDriver = this;
  kelvoraSetConsoleSink(&Driver::consoleSink, this);
}

Driver::~Driver() {
  kelvoraSetConsoleSink(nullptr, nullptr);
  activeDriver = nullptr;
}

int32_t Driver::init() {
  int32_t result = seqInit(&system_, options_.intervalUsec);
  for (size_t i = 0; i < slotCount_; ++i) {
    envs_[i].repeatCallback = &Driver::repeatCallback;
    envs_[i].repeatUser = static_cast<uint32_t>(i);
  }
  arrivals_.clear();
  collect();
  return result;
}

void Driver::placeBuffers(const std::vector<uint32_t> &sizes) {
  // Every port's buffer sits at a fixed stride in one block, so the scan after
  // every call reads the used counts a stride apart with no pointer to load
  // first. The scan reads four ports per step: past the last port, up to three
  // headers that no port owns (the library is told only of the real ports)
  // make the count a multiple of four; they take only their header's room.
  // The library keeps no reference to a buffer between calls, so the block
  // can be replaced by a larger one between calls. The bytes past the headers
  // are left unset: the library writes before it reads.
  size_t largest = *std::max_element(sizes.begin(), sizes.end());
  // The stride is one cache line past a multiple of 4 KiB: at a stride of a
  // whole number of pages every header would fall in the same set of the
  // first-level cache, and sixteen of them would evict each other (and the
  // library's own data) at every scan.
  size_t strideWords = (((largest + 4095) & ~size_t{4095}) + 64) / 4;
  size_t ports = sizes.size();
  size_t scanned = (ports + 3) & ~size_t{3};
  size_t headerWords = KELVORA_OUTPUT_HEADER / 4;
  size_t words = scanned > ports ? (scanned - 1) * strideWords + headerWords : ports * strideWords;
  arena_.reset(new uint32_t[words]);
  strideBytes_ = strideWords * 4;
  for (size_t p = 0; p < scanned; ++p) {
    auto *b = reinterpret_cast<OutputBuffer *>(arena_.get() + p * strideWords);
    b->size = p < ports ? sizes[p] : 0;
    b->used = 0;
    if (p < ports) bufs_[p] = {sizes[p], b};
  }
  size_t scanSteps = (scanPorts_ + 3) / 4;
  scanEnd_ = reinterpret_cast<const uint8_t *>(arena_.get()) + 4 * scanSteps * strideBytes_;
}

void Driver::scanOnly(uint16_t mask) {
  mask &= static_cast<uint16_t>((1u << bufs_.size()) - 1);
  // The scan reads every port up to the highest one asked for (four at a
  // time, within the headers placeBuffers lays out); port 0 alone reads one.
  size_t highest = 0;
  for (size_t p = 0; p < bufs_.size(); ++p)
    if ((mask >> p) & 1u) highest = p;
  scanPorts_ = highest + 1;
  scanPortZero_ = mask <= 1;
  size_t scanSteps = (scanPorts_ + 3) / 4;
  scanEnd_ = reinterpret_cast<const uint8_t *>(arena_.get()) + 4 * scanSteps * strideBytes_;
}

void Driver::takeAll() {
  uint32_t grow = 0;  // bit p: port p's call filled more than half of its buffer
  for (size_t p = 0; p < bufs_.size(); ++p) {
    auto *b = static_cast<OutputBuffer *>(bufs_[p].pointer);
    if (b->used == 0) continue;
    uint32_t used = std::min(b->used, b->size - KELVORA_OUTPUT_HEADER);
    strayBytes_ +=
        parseOutputStream(kelvoraOutputData(b), used, now(), static_cast<uint16_t>(p), messages_);

    if (b->used > (b->size - KELVORA_OUTPUT_HEADER) / 2 && b->size < (1u << 30)) grow |= 1u << p;
    b->used = 0;
  }
  if (sink_) {
    for (const MidiMessage &m : messages_) sink_(m);
    messages_.clear();
  }
  if (grow == 0) return;
  // A port whose call filled more than half of its buffer gets one twice as
  // large; every buffer has been emptied above.
  std::vector<uint32_t> sizes(bufs_.size());
  for (size_t p = 0; p < bufs_.size(); ++p) {
    const auto *b = static_cast<const OutputBuffer *>(bufs_[p].pointer);
    sizes[p] = b->size;
    if ((grow >> p) & 1u) sizes[p] = b->size * 2;
  }
  placeBuffers(sizes);
}

std::vector<MidiMessage> Driver::take() {
  std::vector<MidiMessage> out;
  out.swap(messages_);
  return out;
}

void Driver::consoleSink(const char *line, void *user) {
  auto *self = static_cast<Driver *>(user);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (size_t n = overrunCount(text); n != 0)
    self->overruns_ += n;
  else
    self->lastTrouble_ = text;
  ++self->lineCount_;
  Diagnostic d{self->now(), std::move(text)};
  if (self->onLine) self->onLine(d);
  self->lastLine_ = d.line;
  if (self->diagnostics_.size() < keptLines) self->diagnostics_.push_back(std::move(d));
}

int32_t Driver::repeatCallback(const RepeatInfo *info, uint32_t user) {
  if (activeDriver == nullptr || info == nullptr) return 1;
  return activeDriver->answerRepeat(user, *info);
}

int32_t Driver::answerRepeat(size_t slot, const RepeatInfo &info) {
  bool repeat = true;
  if (info.count == 0) {
    auto key = std::make_tuple(slot, info.kind, info.position);
    uint32_t &n = arrivals_[key];
    if (n < followTimes_) {
      ++n;
    } else {
      repeat = false;
      arrivals_.erase(key);  // a later arrival here is a fresh encounter
    }
  }
  if (onRepeat) onRepeat(slot, info, repeat);
  return repeat ? 1 : 0;
}

}  // namespace kelvora::host
