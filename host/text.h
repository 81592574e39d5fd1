// Small text helpers for the host's messages, so that every command words
// times, system errors and quoted input the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora::host {

// "12.345 s": a time in microseconds, to the millisecond.
std::string seconds(uint64_t usec);

// strerror(err) with its first letter in lower case, for "FILE: reason".
std::string systemError(int err);

// At most max bytes of text, with control bytes, backslashes and bytes
// outside ASCII written as \xNN (so the result is printable and valid
// UTF-8), and "..." when cut.
std::string escapeBytes(std::string_view text, size_t max = 80);

// Only the control bytes (and backslashes) escaped, at most max bytes: for a
// message that quotes the command line, which may hold text in any script.
std::string escapeControls(std::string_view text, size_t max = 200);

// escapeBytes in single quotes, for the offending text in an error line: a
// 1 MB token is never echoed whole.
std::string excerpt(std::string_view text, size_t max = 32);

}  // namespace kelvora::host
