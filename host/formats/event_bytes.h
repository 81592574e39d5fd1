// The data bytes of one event, held in place when they are few: a channel
// event's one or two, a tempo's three and most short meta events fit in the
// object itself, so that reading and building a file does not take a heap
// block per event. Longer bodies (exclusive messages, texts) go to the heap.
// The interface is the part of std::vector<uint8_t> the tools use.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace kelvora::host {

class EventBytes {
 public:
  using value_type = uint8_t;
  using iterator = uint8_t *;
  using const_iterator = const uint8_t *;
  using size_type = size_t;

  static constexpr size_t kInPlace = 12;

  EventBytes() = default;
  EventBytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  // Implicit both ways, as the vector it stands in for is taken and given.
  // NOLINTNEXTLINE(google-explicit-constructor): see above
  EventBytes(const std::vector<uint8_t> &bytes) { assign(bytes.begin(), bytes.end()); }
  template <typename It>
  EventBytes(It first, It last) {
    assign(first, last);
  }
  EventBytes(const EventBytes &o) { assign(o.begin(), o.end()); }
  EventBytes(EventBytes &&o) noexcept { take(o); }
  EventBytes &operator=(const EventBytes &o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  EventBytes &operator=(EventBytes &&o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  EventBytes &operator=(std::initializer_list<uint8_t> bytes) {
    assign(bytes.begin(), bytes.end());
    return *this;
  }
  EventBytes &operator=(const std::vector<uint8_t> &bytes) {
    assign(bytes.begin(), bytes.end());
    return *this;
  }
  ~EventBytes() { release(); }

  // NOLINTNEXTLINE(google-explicit-constructor): implicit, as the constructor
  operator std::vector<uint8_t>() const { return {begin(), end()}; }

  template <typename It>
  void assign(It first, It last) {
    size_ = 0;
    insert(end(), first, last);
  }
  void assign(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }

  // Appends: only at end(), which is all the tools do; the bytes may not
  // come from this object.
  template <typename It>
  iterator insert([[maybe_unused]] const_iterator at, It first, It last) {
    assert(at == end());
    size_t n = static_cast<size_t>(last - first);
    reserve(size_ + n);
    uint8_t *p = data() + size_;
    for (size_t i = 0; i < n; ++i, ++first) p[i] = static_cast<uint8_t>(*first);
    size_ += static_cast<uint32_t>(n);
    return p;
  }
  void push_back(uint8_t b) {
    reserve(size_ + 1u);
    data()[size_++] = b;
  }
  void clear() { size_ = 0; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t *data() { return heap_ ? heapPointer() : local_; }
  const uint8_t *data() const { return heap_ ? heapPointer() : local_; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  uint8_t &operator[](size_t i) { return data()[i]; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  uint8_t &back() { return data()[size_ - 1]; }
  uint8_t back() const { return data()[size_ - 1]; }

  friend bool operator==(const EventBytes &a, const EventBytes &b) {
    return a.size_ == b.size_ && std::memcmp(a.data(), b.data(), a.size_) == 0;
  }
  friend bool operator==(const EventBytes &a, const std::vector<uint8_t> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());  // b.data() may be null
  }

 private:
  // On the heap, local_ holds the capacity (4 bytes) and the pointer.
  uint8_t *heapPointer() const {
    uint8_t *p;
    std::memcpy(&p, local_ + 4, sizeof p);
    return p;
  }
  uint32_t capacity() const {
    if (!heap_) return kInPlace;
    uint32_t c;
    std::memcpy(&c, local_, sizeof c);
    return c;
  }
  void reserve(size_t n) {
    if (n <= capacity()) return;
    size_t c = std::max<size_t>(n, 2 * static_cast<size_t>(capacity()));
    auto *p = new uint8_t[c];
    std::memcpy(p, data(), size_);
    release();
    auto c32 = static_cast<uint32_t>(c);
    std::memcpy(local_, &c32, sizeof c32);
    std::memcpy(local_ + 4, &p, sizeof p);
    heap_ = true;
  }
  void release() {
    if (heap_) delete[] heapPointer();
    heap_ = false;
  }
  void take(EventBytes &o) {
    std::memcpy(local_, o.local_, sizeof local_);
    size_ = o.size_;
    heap_ = o.heap_;
    o.heap_ = false;
    o.size_ = 0;
  }

  uint32_t size_ : 31 = 0;
  uint32_t heap_ : 1 = 0;
  uint8_t local_[kInPlace] = {};
};

static_assert(sizeof(EventBytes) == 16);

}  // namespace kelvora::host
