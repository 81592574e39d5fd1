/*
 * Formats times, system errors and quoted input for messages; the quoting functions share one
 * escaping loop, told by a flag whether bytes above 0x7F are escaped too.
 */
#include "host/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kelvora::host {

std::string seconds(uint64_t usec) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(usec) / 1e6);
  return text;
}

std::string systemError(int err) {
  std::string s = std::strerror(err);
  // tolower is undefined for negative values, which a plain char may hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

std::string escape(std::string_view text, size_t max, bool ascii) {
  std::string out;
  // max counts input bytes: the output can reach 4 * max, plus the dots.
  size_t n = std::min(text.size(), max);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Escaping the backslash, as \x5c, keeps typed "\x0a" distinct from a real newline.
    if (c < 0x20 || c == 0x7F || (ascii && c > 0x7F) || c == '\\') {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace

std::string escapeBytes(std::string_view text, size_t max) { return escape(text, max, true); }

std::string escapeControls(std::string_view text, size_t max) { return escape(text, max, false); }

std::string excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return "'" + escapeBytes(text, max) + "'";
  // Cut first, so that escape adds no dots inside the quotes.
  return "'" + escapeBytes(text.substr(0, max), max) + "'...";
}

}  // namespace kelvora::host
