// Reading the commands' inputs: the size limit at its edge, for a file and
// for a stream that says no size; what the first bytes say a file is; the
// short quotes of error lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/io/files.h"

namespace kelvora::test {
namespace {

namespace fs = std::filesystem;

// Turns the refusal into a value a test can compare. An accepted file gives "", which matches no
// message, so a limit that fails to bite shows as a mismatch. Only std::runtime_error is caught;
// any other exception ends the test.
std::string refusal(const std::string &path, size_t limit) {
  try {
    host::readFile(path, limit);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

TEST(Files, TheLimitHoldsForFilesAndStreams) {
  // The process id keeps two test processes running at once from writing and removing the same
  // file.
  fs::path file = fs::temp_directory_path() / ("kelvora_input_" + std::to_string(getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // all ten bytes are in the file before readFile opens it.
  std::ofstream(file) << "0123456789";
  // The limit is inclusive: ten bytes pass a limit of 10 and are refused at 9.
  EXPECT_EQ(host::readFile(file.string(), 10).size(), 10u);
  EXPECT_EQ(refusal(file.string(), 9),
            file.string() + ": larger than 9 bytes, the limit for an input");
  fs::remove(file);
  // A character device has no size to look at: it is read up to the limit.
  EXPECT_EQ(refusal("/dev/zero", 100000),
            "/dev/zero: larger than 100000 bytes, the limit for an input");
  // An input that ends at once is an empty result and not an error; sniffFileKind has its own kind
  // for that, Empty.
  EXPECT_EQ(host::readFile("/dev/null").size(), 0u);
}

TEST(Files, FirstBytesNameWhatAFileIs) {
  struct Case {
    const char *what;
    // Rows with zero bytes pass an explicit length, because a string made from a bare literal
    // stops at the first zero: "MThd\0\0\0\6" would shrink from 8 bytes to 4.
    std::string bytes;
    host::FileKind kind;
  } cases[] = {
      {"sequence data", std::string("OVUHsreV", 8), host::FileKind::SequenceData},
      {"a Standard MIDI File", std::string("MThd\0\0\0\6", 8), host::FileKind::StandardMidi},
      {"an RMI file", std::string("RIFF\0\0\0\0RMIDdata", 16), host::FileKind::RiffMidi},
      {"a WAV file", std::string("RIFF\0\0\0\0WAVEfmt ", 16), host::FileKind::Wav},
      {"an RF64 WAV file", std::string("RF64\0\0\0\0WAVEds64", 16), host::FileKind::Wav},
      {"a RIFF file of another kind", std::string("RIFF\0\0\0\0AVI ", 12), host::FileKind::Unknown},
      {"too short to tell", std::string("MT\0", 3), host::FileKind::Unknown},
      {"a MUS file", std::string("MUS\x1a\x10\0", 6), host::FileKind::Mus},
      {"an XMI file", std::string("FORM\0\0\0\x0eXDIRINFO", 16), host::FileKind::Xmi},
      {"an XMI file without its directory", std::string("CAT \0\0\0\0XMID", 12),
       host::FileKind::Xmi},
      {"gzip", std::string("\x1f\x8b\x08\0", 4), host::FileKind::Gzip},
      {"text", "root:x:0:0:root:/root:/bin/bash\n", host::FileKind::Text},
      {"UTF-8 text", "tempo \xe2\x99\xa9 = 120\r\n", host::FileKind::Text},
      {"bytes that are no UTF-8", "tempo \xe2\x28\xa9", host::FileKind::Unknown},
      {"a control byte", "ab\x1b[2J", host::FileKind::Unknown},
      {"nothing", "", host::FileKind::Empty},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(host::sniffFileKind(b), c.kind);
  }
  // Standard input has no name to build an output name from, so the advice uses placeholders. With
  // a real path the extension is swapped, as d/x.rmi gives d/x.kv below.
  EXPECT_EQ(host::notSequenceData("-", host::FileKind::StandardMidi),
            "standard input: a Standard MIDI File, not sequence data (build it first: kelvora "
            "build -o OUT.kv FILE.mid)");
  EXPECT_EQ(host::notSequenceData("d/x.rmi", host::FileKind::RiffMidi),
            "d/x.rmi: an RMI file (a Standard MIDI File in RIFF), not sequence data (build it "
            "first: kelvora build -o d/x.kv d/x.rmi)");
  EXPECT_EQ(host::notSequenceData("x.kv", host::FileKind::Unknown),
            "x.kv: not sequence data (it does not begin with a chunk header)");
  // The empty string means there is nothing to complain about, so a caller can test the result
  // itself.
  EXPECT_EQ(host::notSequenceData("x.kv", host::FileKind::SequenceData), "");
}

TEST(Files, QuotesAreShortAndPrintable) {
  EXPECT_EQ(host::excerpt("loud"), "'loud'");
  // The limit counts bytes of the input. The dots stand outside the closing quote, so they can't
  // be taken for part of the text.
  EXPECT_EQ(host::excerpt(std::string(40, 'a'), 8), "'aaaaaaaa'...");
  // A quote is stricter than escapeControls: it also escapes the backslash and each byte outside
  // ASCII, so what looks like an escape in a quote is one. The next check keeps the same two bytes
  // of the accented letter.
  EXPECT_EQ(host::excerpt("a\x1b[2J\\\xc3\xa9"), "'a\\x1b[2J\\x5c\\xc3\\xa9'");
  EXPECT_EQ(host::escapeControls("th\xc3\xa9me\n"), "th\xc3\xa9me\\x0a");
}

// The one rule for what reaches a terminal: text in any script stays,
// whatever a terminal would obey or could not show is escaped.
TEST(Files, PrintableKeepsTextAndEscapesTheRest) {
  struct Case {
    const char *what;
    // Some literals are split in two because a hex escape takes every hex digit after it: "\x9b"
    // directly followed by "31m" would be read as one oversized escape.
    std::string in, out;
  } cases[] = {
      {"text in other scripts", "th\xc3\xa9me \xe2\x82\xac \xf0\x9f\x8e\xb5",
       "th\xc3\xa9me \xe2\x82\xac \xf0\x9f\x8e\xb5"},
      {"an escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"a newline, a tab, DEL", "a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
      {"the C1 control CSI in UTF-8",
       "a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b"
       "31m"},
      {"the last C1 control, the first letter after", "\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
      {"a byte that is no UTF-8", "t\xff.mid", "t\\xff.mid"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a sequence cut short by the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"a sequence cut short by a letter", "\xe2\x82x", "\\xe2\\x82x"},
      {"a backslash stays", "C:\\x", "C:\\x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host::printable(c.in), c.out);
    // This holds because printable leaves backslashes alone. If it escaped them as excerpt does, a
    // second pass would turn \x1b into \x5cx1b.
    EXPECT_EQ(host::printable(c.out), c.out);  // once is enough: lines pass it as a whole
  }
  // The cut comes after three bytes, so the escape byte is dropped and not spelled out. Unlike
  // excerpt, no quotes are added.
  EXPECT_EQ(host::printable("abc\x1b", 3), "abc...");
}

}  // namespace
}  // namespace kelvora::test
