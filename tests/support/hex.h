// Bytes as "90 3c 64", for test failures a reader can compare by eye.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace kelvora::test {

inline std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace kelvora::test
