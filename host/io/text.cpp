/*
 * Turns error numbers, times and arbitrary bytes into text for one-line messages, XML and base64.
 * The two public escapers share one loop, which asks a classifier at each position how many bytes
 * may pass unchanged and writes the others as hex. The XML and quoting helpers build on the
 * escapers' results.
 */
#include "host/io/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kelvora::host {

// The base class is built before the members, so what() is joined from p and r before they are
// moved away.
FileError::FileError(std::string p, std::string r)
    : std::runtime_error(p + ": " + r), path(std::move(p)), reason(std::move(r)) {}

std::string hex2(uint8_t v) {
  const char digits[] = "0123456789abcdef";
  return {digits[v >> 4], digits[v & 0x0F]};
}

std::string seconds(uint64_t usec) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(usec) / 1e6);
  return text;
}

std::string systemError(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

// The length of the sequence at text[i] that stays as it is: 1 for a
// printable ASCII byte, 2 to 4 for a valid UTF-8 sequence of no C1
// control; 0 for a byte to escape. With ascii (escapeBytes), every byte
// above 0x7F and the backslash are escaped too.
size_t keptRun(std::string_view text, size_t i, bool ascii) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return c < 0x20 || c == 0x7F || (ascii && c == '\\') ? 0 : 1;
  // 0x80-0xBF cannot start a sequence, and 0xC0 and 0xC1 could only start an overlong one, so
  // these get 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (ascii || n == 0 || c > 0xF4 || i + n > text.size()) return 0;
  // Keeps the lead byte's payload bits: for E2 82 AC, n is 3 and the mask 0x0F, so cp goes 0x2,
  // 0x82, 0x20AC.
  uint32_t cp = c & (0x7Fu >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (at(i + k) & 0x3Fu);
  }
  bool shortest = n == 2 || (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000);
  bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  return shortest && scalar && cp > 0x9F ? n : 0;
}

std::string escape(std::string_view text, size_t max, bool ascii) {
  std::string out;
  // max counts input bytes, so the cut may split a character; the bytes left of it then come out
  // as \xNN.
  std::string_view kept = text.substr(0, std::min(text.size(), max));
  for (size_t i = 0; i < kept.size();) {
    size_t run = keptRun(kept, i, ascii);
    if (run == 0) {
      out += "\\x" + hex2(static_cast<uint8_t>(kept[i]));
      run = 1;
    } else {
      out.append(kept.substr(i, run));
    }
    i += run;
  }
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace

std::string escapeBytes(std::string_view text, size_t max) { return escape(text, max, true); }

std::string printable(std::string_view text, size_t max) { return escape(text, max, false); }

std::string xmlText(std::string_view text, size_t max) {
  std::string out;
  // Cutting and escaping come first, so an entity is never cut in half.
  for (char c : printable(text, max)) switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  return out;
}

std::string base64(const uint8_t *data, size_t size) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  // Absent bytes count as zero bits and their digits become '=': the single byte 0x4D gives
  // indices 19 and 16, so "TQ==".
  for (size_t i = 0; i < size; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < size ? kDigits[v >> 6 & 63] : '=';
    out += i + 2 < size ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return "'" + escapeBytes(text, max) + "'";
  // Cut beforehand, so that escapeBytes adds no dots of its own and they stand outside the quotes.
  return "'" + escapeBytes(text.substr(0, max), max) + "'...";
}

}  // namespace kelvora::host
