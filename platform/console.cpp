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
constinit int lineUsed = 0;

// One character more, when the line has room for it and its terminator.
void put(char c) {
  if (lineUsed < lineCapacity - 1) lineText[lineUsed++] = c;
}

void putNumber(uint32_t value, uint32_t base, bool negative, int width, bool zeroPad) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  int length = n + (negative ? 1 : 0);
  if (negative && zeroPad) put('-');
  for (; length < width; ++length) put(zeroPad ? '0' : ' ');
  if (negative && !zeroPad) put('-');
  while (n > 0) put(digits[--n]);
}

}  // namespace

extern "C" KELVORA_API void kelvoraSetConsoleSink(KelvoraConsoleSink sink, void *user) {
  consoleSink = sink != nullptr ? sink : stderrSink;
  consoleUser = sink != nullptr ? user : nullptr;
}

namespace kv {

void consolePrintf(const char *format, ...) {
  lineUsed = 0;
  va_list args;
  va_start(args, format);
  for (const char *f = format; *f != '\0'; ++f) {
    char c = *f;
    if (c != '%') {
      put(c);
      continue;
    }
    c = *++f;
    const bool zeroPad = c == '0';
    if (zeroPad) c = *++f;
    int width = 0;
    for (; c >= '1' && c <= '9'; c = *++f) width = width * 10 + (c - '0');
    if (c == 'd' || c == 'u' || c == 'x') {
      const bool isSigned = c == 'd';
      uint32_t v = isSigned ? static_cast<uint32_t>(va_arg(args, int32_t)) : va_arg(args, uint32_t);
      const bool negative = isSigned && static_cast<int32_t>(v) < 0;
      putNumber(negative ? 0u - v : v, c == 'x' ? 16 : 10, negative, width, zeroPad);
    } else if (c == 's') {
      for (const char *t = va_arg(args, const char *); t != nullptr && *t != '\0'; ++t) put(*t);
    } else if (c == 'c') {
      put(static_cast<char>(va_arg(args, int)));
    } else if (c == '\0') {
      break;  // a lone '%' at the end
    } else {
      if (c != '%') put('%');  // an unknown conversion shows as written
      put(c);
    }
  }
  va_end(args);
  lineText[lineUsed] = '\0';
  consoleSink(lineText, consoleUser);
}

}  // namespace kv
