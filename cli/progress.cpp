/*
 * Keeps one status line on standard error up to date by erasing and rewriting it in place, no more
 * often than redrawEvery allows.
 */
#include "cli/progress.h"

#include <unistd.h>

#include "host/io/text.h"

namespace kelvora::cli {

ProgressBar::ProgressBar(size_t total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}

void ProgressBar::update(size_t done, uint64_t usec) {
  done_ = done;
  usec_ = usec;
  drawIfDue();
}

void ProgressBar::line(const std::string &text, FILE *to) {
  clear();
  std::fprintf(to, "%s\n", host::printable(text).c_str());
  std::fflush(to);
  drawIfDue();
}

void ProgressBar::drawIfDue() {
  if (!shown_) return;
  Clock::time_point now = Clock::now();
  // everDrawn_ lets the first draw through whatever the clock reads.
  if (everDrawn_ && now - drawnAt_ < redrawEvery) return;
  everDrawn_ = true;
  drawnAt_ = now;
  draw();
}

void ProgressBar::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

void ProgressBar::draw() {
  constexpr size_t width = 30;
  // Rounds down: 7 of 20 files fill 7 * 30 / 20 = 10 cells. A total of 0 shows a full bar instead
  // of dividing by zero.
  size_t filled = total_ == 0 ? width : done_ * width / total_;
  std::string bar(filled, '#');
  bar.resize(width, '.');
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files, %.1f s of music", bar.c_str(), done_, total_,
               static_cast<double>(usec_) / 1e6);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace kelvora::cli
