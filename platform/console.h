// Stand-in for the kernel's console-output service.
#pragma once

namespace kv {

// Formats one line (conversions %d, %u, %x with optional zero pad and width,
// %c, %s, %%) and hands it to the console sink. Lines longer than the
// internal buffer are cut, never overrun. The only way the library prints.
void consolePrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kv
