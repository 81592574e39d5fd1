// A progress bar on standard error for the commands that work through
// files: drawn only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvora::cli {

using Clock = std::chrono::steady_clock;
// The bar redraws and render's workers report progress at most this often.
constexpr auto redrawEvery = std::chrono::milliseconds(100);

// Drawn at most ten times a second (a line printed above it hides it until
// its next turn) and cleared when done.
class ProgressBar {
 public:
  explicit ProgressBar(size_t total);
  void update(size_t done, uint64_t usec);
  // Prints a line above the bar, made printable.
  void line(const std::string &text, FILE *to);
  void finish() { clear(); }

 private:
  void drawIfDue();
  void clear();
  void draw();
  size_t total_;
  bool shown_;
  bool drawn_ = false, everDrawn_ = false;
  Clock::time_point drawnAt_{};
  size_t done_ = 0;
  uint64_t usec_ = 0;
};

}  // namespace kelvora::cli
