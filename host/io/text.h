// Small text helpers for the host's messages, so that every command words
// times, system errors and quoted input the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora::host {

// A failure that one file explains: the command line prints it once, as
// "kelvora: PATH: REASON", with the path made printable. what() is
// "PATH: REASON" for callers that only pass the text on.
struct FileError : std::runtime_error {
  FileError(std::string path, std::string reason);
  std::string path, reason;
};

// "12.345 s": a time in microseconds, to the millisecond.
std::string seconds(uint64_t usec);

// Two lower-case hex digits: "0a".
std::string hex2(uint8_t v);

// strerror(err) with its first letter in lower case, for "FILE: reason".
std::string systemError(int err);

// At most max bytes of text, with control bytes, backslashes and bytes
// outside ASCII written as \xNN (so the result is printable and valid
// UTF-8), and "..." when cut.
std::string escapeBytes(std::string_view text, size_t max = 80);

// The rule for every line that reaches a terminal and every name in a
// picture: text in any script kept, and as \xNN every byte that could act
// on a terminal or break a document: C0 controls, DEL, the C1 controls
// (U+0080-U+009F, which terminals also obey) and bytes that are not valid
// UTF-8. The backslash stays, so that the rule can be applied to a whole
// line that already quotes text with escapeBytes: applied twice, it gives
// what it gave once. At most max bytes of text, and "..." when cut.
std::string printable(std::string_view text, size_t max = 4096);

// printable, then written as XML character data or an attribute value
// (&, <, > and " as entities): the same rule for every text in a picture,
// and always well-formed whatever bytes the text held.
std::string xmlText(std::string_view text, size_t max = 4096);

// Standard base64 (RFC 4648, with padding) of size bytes; a caller that
// streams gives pieces of a multiple of 3 bytes but for the last.
std::string base64(const uint8_t *data, size_t size);

// printable with a bound for a message that quotes the command line.
inline std::string escapeControls(std::string_view text, size_t max = 200) {
  return printable(text, max);
}

// escapeBytes in single quotes, for the offending text in an error line: a
// 1 MB token is never echoed whole.
std::string excerpt(std::string_view text, size_t max = 32);

}  // namespace kelvora::host
