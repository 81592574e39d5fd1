// Collects the library's console lines while it is in scope, then restores
// the default sink. Not reentrant: one capture at a time.
#pragma once

#include <string>
#include <vector>

#include "kelvora/kelvora.h"

namespace kelvora::host {

class ConsoleCapture {
 public:
  ConsoleCapture() { kelvoraSetConsoleSink(&ConsoleCapture::sink, this); }
  ~ConsoleCapture() { kelvoraSetConsoleSink(nullptr, nullptr); }
  ConsoleCapture(const ConsoleCapture &) = delete;
  ConsoleCapture &operator=(const ConsoleCapture &) = delete;

  const std::vector<std::string> &lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  static void sink(const char *line, void *user) {
    static_cast<ConsoleCapture *>(user)->lines_.emplace_back(line);
  }
  std::vector<std::string> lines_;
};

}  // namespace kelvora::host
