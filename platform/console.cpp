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

struct Line {
  char text[lineCapacity];
  int used = 0;
  void put(char c) {
    if (used < lineCapacity - 1) text[used++] = c;
  }
};

// The line being formatted. Module memory rather than a local: lines are
// printed from deep inside the tick (an output overrun several calls down),
// and on the target a 160-byte buffer on the stack there would be the largest
// frame of the whole library. One line at a time is enough: every call into
// the library runs to completion before the next.
constinit Line lineBuffer = {};

void putNumber(Line &line, uint32_t value, uint32_t base, bool negative, int width, bool zeroPad) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  int length = n + (negative ? 1 : 0);
  if (negative && zeroPad) line.put('-');
  for (; length < width; ++length) line.put(zeroPad ? '0' : ' ');
  if (negative && !zeroPad) line.put('-');
  while (n > 0) line.put(digits[--n]);
}

}  // namespace

extern "C" KELVORA_API void kelvoraSetConsoleSink(KelvoraConsoleSink sink, void *user) {
  consoleSink = sink != nullptr ? sink : stderrSink;
  consoleUser = sink != nullptr ? user : nullptr;
}

namespace kv {

void consolePrintf(const char *format, ...) {
  Line &line = lineBuffer;
  line.used = 0;
  va_list args;
  va_start(args, format);
  for (const char *f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      line.put(*f);
      continue;
    }
    ++f;
    bool zeroPad = false;
    int width = 0;
    if (*f == '0') {
      zeroPad = true;
      ++f;
    }
    while (*f >= '1' && *f <= '9') width = width * 10 + (*f++ - '0');
    switch (*f) {
      case 'd':
      case 'u':
      case 'x': {
        const bool isSigned = *f == 'd';
        uint32_t v =
            isSigned ? static_cast<uint32_t>(va_arg(args, int32_t)) : va_arg(args, uint32_t);
        const bool negative = isSigned && static_cast<int32_t>(v) < 0;
        putNumber(line, negative ? 0u - v : v, *f == 'x' ? 16 : 10, negative, width, zeroPad);
        break;
      }
      case 'c':
        line.put(static_cast<char>(va_arg(args, int)));
        break;
      case 's':
        for (const char *s = va_arg(args, const char *); s != nullptr && *s != '\0'; ++s)
          line.put(*s);
        break;
      case '%':
        line.put('%');
        break;
      case '\0':
        --f;  // a lone '%' at the end: stop at the terminator
        break;
      default:
        line.put('%');
        line.put(*f);
        break;
    }
  }
  va_end(args);
  line.text[line.used] = '\0';
  consoleSink(line.text, consoleUser);
}

}  // namespace kv
