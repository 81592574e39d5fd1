// One MIDI message as the host outputs take it, apart from where it came
// from: the live ports, the audio synthesizer, the file writers and the
// driver all speak it, and only the driver needs the library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvora::host {

// The bytes of one message. A render passes hundreds of thousands of them,
// nearly all channel messages of 1 to 3 bytes, so up to inlineCapacity bytes
// are held in place and only a longer (exclusive) message takes a heap block
// of its own. A value type with the read accessors of a byte vector.
class MessageBytes {
 public:
  static constexpr size_t inlineCapacity = 12;

  MessageBytes() = default;
  MessageBytes(const uint8_t *first, const uint8_t *last) { assign(first, last); }
  MessageBytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  MessageBytes(const MessageBytes &other) { assign(other.begin(), other.end()); }
  MessageBytes(MessageBytes &&other) noexcept : store_(other.store_), size_(other.size_) {
    other.size_ = 0;
  }
  MessageBytes &operator=(const MessageBytes &other) {
    if (this != &other) {
      MessageBytes copy(other);
      swap(copy);
    }
    return *this;
  }
  MessageBytes &operator=(MessageBytes &&other) noexcept {
    swap(other);
    return *this;
  }
  ~MessageBytes() {
    if (onHeap()) delete[] store_.heap;
  }

  // Three bytes in place: the usual channel message, built without a loop.
  static MessageBytes three(uint8_t a, uint8_t b, uint8_t c) {
    MessageBytes m;
    m.store_.local[0] = a;
    m.store_.local[1] = b;
    m.store_.local[2] = c;
    m.size_ = 3;
    return m;
  }

  const uint8_t *data() const { return onHeap() ? store_.heap : store_.local; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t *begin() const { return data(); }
  const uint8_t *end() const { return data() + size_; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  uint8_t front() const { return data()[0]; }
  uint8_t back() const { return data()[size_ - 1]; }
  std::vector<uint8_t> toVector() const { return {begin(), end()}; }

  friend bool operator==(const MessageBytes &a, const MessageBytes &b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

  void swap(MessageBytes &other) noexcept {
    std::swap(store_, other.store_);
    std::swap(size_, other.size_);
  }

 private:
  bool onHeap() const { return size_ > inlineCapacity; }
  void assign(const uint8_t *first, const uint8_t *last) {
    size_t n = static_cast<size_t>(last - first);
    if (n > UINT32_MAX) throw std::length_error("message too long");
    uint8_t *to = store_.local;
    if (n > inlineCapacity) to = store_.heap = new uint8_t[n];
    std::copy(first, last, to);
    size_ = static_cast<uint32_t>(n);
  }

  union Store {
    uint8_t local[inlineCapacity];
    uint8_t *heap;
  } store_{};
  uint32_t size_ = 0;
};

// One message as the host outputs want it: a standard MIDI message (note off
// always 3 bytes with velocity 64) or a whole exclusive message starting with
// 0xF0, stamped with the time and the output port it came from.
struct MidiMessage {
  uint64_t timeUsec = 0;
  uint16_t port = 0;
  MessageBytes bytes;

  bool exclusive() const { return !bytes.empty() && bytes[0] == 0xF0; }
};

// Velocity that host outputs give the library's 2-byte note off.
inline constexpr uint8_t noteOffVelocity = 64;

}  // namespace kelvora::host
