// The console: one formatted line at a time into a sink the client may
// replace. The library formats itself rather than calling the C library's
// printf, so the same code runs under the kernel and on a host.
#include "platform/console.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kelvora/kelvora.h"

namespace {

void stderrSink(const char *line, void *) { std::fputs(line, stderr); }

KelvoraConsoleSink consoleSink = stderrSink;
void *consoleUser = nullptr;

constexpr int lineCapacity = 160;

// The line being formatted. Module memory rather than a local: lines are
// printed from deep inside the tick (an output overrun several calls down),
// and on the target a 160-byte buffer on the stack there would be the largest
// frame of the whole library. One line at a time is enough: every call into
// the library runs to completion before the next.
constinit char lineText[lineCapacity] = {};
constinit char *lineEnd = nullptr;  // where the next character goes (set by each call)

// One character more, when the line has room for it and its terminator.
// Takes an int, so that no caller needs to narrow a character first.
void put(int c) {
  if (lineEnd < lineText + lineCapacity - 1) *lineEnd++ = static_cast<char>(c);
}

// A conversion's place in "sdcux" says what it takes: a string (0), an int
// (1: %d, 2: %c), an unsigned (3: %u, 4: %x); 5 for any other. The
// library's most frequent come first.
int conversionKind(int c) {
  static constexpr char conversions[] = "sdcux";
  int kind = 0;
  while (conversions[kind] != '\0' && conversions[kind] != c) ++kind;
  return kind;
}

}  // namespace

extern "C" KELVORA_API void kelvoraSetConsoleSink(KelvoraConsoleSink sink, void *user) {
  consoleSink = sink != nullptr ? sink : stderrSink;
  consoleUser = sink != nullptr ? user : nullptr;
}

namespace kv {

void consolePrintf(const char *format, ...) {
  lineEnd = lineText;
  va_list args;
  va_start(args, format);
  const auto *f = reinterpret_cast<const unsigned char *>(format);
  for (int c; (c = *f++) != '\0';) {
    if (c != '%') {
      put(c);
      continue;
    }
    c = *f++;
    int pad = ' ';
    if (c == '0') pad = '0', c = *f++;
    int width = 0;
    for (; c >= '0' && c <= '9'; c = *f++) width = width * 10 + (c - '0');
    const int kind = conversionKind(c);
    char digits[12];  // a number's text, printed below with the strings
    const char *text;
    if (kind == 0) {
      text = va_arg(args, const char *);
      if (text == nullptr) continue;
    } else if (kind < 5) {
      uint32_t v = kind >= 3 ? va_arg(args, uint32_t) : static_cast<uint32_t>(va_arg(args, int));
      if (kind == 2) {
        put(static_cast<int>(v));
        continue;
      }
      // The digits from the last up; the sign before zeros that pad, after spaces.
      char *d = digits + sizeof digits;
      *--d = '\0';
      const bool negative = kind == 1 && static_cast<int32_t>(v) < 0;
      if (negative) v = 0u - v;
      const uint32_t base = kind == 4 ? 16 : 10;
      do {
        const uint32_t digit = v % base;
        *--d = static_cast<char>(digit + (digit < 10 ? '0' : 'a' - 10));
        v /= base;
      } while (v != 0);
      if (negative && pad == '0') {
        put('-');
        --width;
      } else if (negative) {
        *--d = '-';
      }
      for (int length = static_cast<int>(digits + sizeof digits - 1 - d); length < width; ++length)
        put(pad);
      text = d;
    } else {
      if (c == '\0') break;    // a lone '%' at the end
      if (c != '%') put('%');  // an unknown conversion shows as written
      put(c);
      continue;
    }
    while (*text != '\0') put(*text++);
  }
  va_end(args);
  *lineEnd = '\0';
  consoleSink(lineText, consoleUser);
}

}  // namespace kv
