// The song script assembler: the bytes of every command, labels and repeat
// records, and a table of scripts it refuses with the place and what it expected.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/formats/seqdata.h"
#include "host/formats/songscript.h"
#include "host/render/render.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

using host::assembleSongScript;
using host::SongScriptError;

// The file is assembled into one command list per song number. Numbers 0 and 2 are defined, so the
// list has three entries and number 1 is marked absent. Each command takes three bytes and a
// repeat six, its second half holding the target's offset within the song: the nine commands
// before fade-length put it at 27, or 0x1b, and top follows at 30, or 0x1e.
TEST(SongScript, EveryCommandLabelsAndRepeatsByteForByte) {
  auto songs = host::assembleSongScriptFile(std::string(KELVORA_SOURCE_DIR) +
                                            "/tests/fixtures/every_command.song");
  ASSERT_EQ(songs.commands.size(), 3u);
  EXPECT_EQ(songs.present, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(hexBytes(songs.commands[0]),
            "a0 01 64 a0 02 0a a0 03 05 "   // volume, +, -
            "a0 04 40 a0 05 03 a0 06 03 "   // pan
            "a0 21 78 a0 22 08 a0 23 08 "   // tempo
            "a0 07 19 "                     // fade-length, at 0x1b
            "a0 00 00 "                     // top: play 0, at 0x1e
            "a0 00 01 "                     // inner: play 1, at 0x21
            "a0 11 02 a1 00 21 "            // repeat 2 to inner
            "a0 08 00 "                     // fade 0
            "a0 11 00 a1 00 1e "            // repeat forever to top
            "a0 7f 00 a0 7f 01 a0 7f 7f");  // silence, halt, end
  EXPECT_EQ(hexBytes(songs.commands[2]), "a0 00 01 a0 7f 7f");
  // One entry for each play command across the songs, two from song 0 and one from song 2. The
  // line and column are kept so that a later check of the block numbers can still point into the
  // script.
  ASSERT_EQ(songs.plays.size(), 3u);
  EXPECT_EQ(songs.plays[0].line, 13u);
  EXPECT_EQ(songs.plays[0].column, 14u);
}

TEST(SongScript, ForwardLabelsHexNumbersAndLabelsPerSong) {
  auto songs = assembleSongScript(
      "song 0\n  repeat 0x03 to later\nlater: end\nsong 1\nlater: play 0x10\n  repeat 1 to later\n "
      " end\n",
      "s.song");
  // The repeat fills bytes 0 to 5, so the label after it stands at 6, which is known only once the
  // rest of the song has been read.
  EXPECT_EQ(hexBytes(songs.commands[0]), "a0 11 03 a1 00 06 a0 7f 7f");
  // The same label name in song 1 stands at 0: names belong to their song, and offsets count from
  // its first command.
  EXPECT_EQ(hexBytes(songs.commands[1]), "a0 00 10 a0 11 01 a1 00 00 a0 7f 7f");
}

TEST(SongScript, BadScriptsNameTheLineColumnAndWhatWasExpected) {
  struct Case {
    const char *text;
    std::string message;
  };
  // Lines and columns count from 1. The column is that of the offending word, or the one just
  // after the text when the line ends too soon: "  play" has six characters, so column 7. The two
  // ten-digit numbers are 2^32 + 100 and 2^32, which would pass as 100 and 0 if they were cut to
  // 32 bits. Control characters are quoted as escapes, so a script cannot send them to the
  // terminal through a message.
  const Case cases[] = {
      {"play 1\n", "s.song:1:1: expected 'song N' before the first command, found 'play'"},
      {"song 0\n  jump 3\n",
       "s.song:2:3: expected a command (song, play, volume, pan, tempo, fade-length, fade, "
       "repeat, halt, silence, end) or a label, found 'jump'"},
      {"song 0\n  play\n  end\n", "s.song:2:7: expected a block number 0-255, found end of line"},
      {"song 0\n  play 256\n  end\n", "s.song:2:8: expected a block number 0-255, found '256'"},
      {"song 0\n  volume 129\n  end\n",
       "s.song:2:10: expected a volume 0-128 or +N/-N, found '129'"},
      {"song 0\n  volume +x\n  end\n", "s.song:2:11: expected an amount 0-255, found 'x'"},
      {"song 0\n  pan 128\n  end\n", "s.song:2:7: expected a pan 0-127 or +N/-N, found '128'"},
      {"song 0\n  tempo 9\n  end\n",
       "s.song:2:9: expected a tempo in beats per minute 10-255 or +N/-N, found '9'"},
      {"song 0\n  fade-length\n",
       "s.song:2:14: expected a fade length in tenths of a second 0-255, found end of line"},
      {"song 0\n  end now\n", "s.song:2:7: expected end of line, found 'now'"},
      {"song 0\n  repeat 2 top\n  end\n", "s.song:2:12: expected 'to', found 'top'"},
      {"song 0\n  repeat 2 to\n  end\n", "s.song:2:14: expected a label, found end of line"},
      {"song 0\n  repeat 2 to nowhere\n  end\n",
       "s.song:2:15: expected a label of song 0, found 'nowhere', which it does not define"},
      {"song 0\na: play 1\na: end\n", "s.song:3:1: label 'a' is already defined at line 2"},
      {"song 0\n  play 1\n  end\nlast:\n",
       "s.song:4:1: expected a command after label 'last', found the end of the song"},
      {"song 0\n  play 1\n", "s.song:1:1: expected 'end' as the last command of song 0"},
      {"song 0\n  end\nsong 0\n  end\n", "s.song:3:6: song 0 is already defined at line 1"},
      {"song 256\n", "s.song:1:6: expected a song number 0-255, found '256'"},
      {"# nothing\n", "s.song:1:1: expected 'song N' and its commands: the script defines no song"},
      {"song 0\n  volume 4294967396\n  end\n",
       "s.song:2:10: expected a volume 0-128 or +N/-N, found '4294967396'"},
      {"song 0\n  play 4294967296\n  end\n",
       "s.song:2:8: expected a block number 0-255, found '4294967296'"},
      {"song 0\n  play 1\x01\x1b[2J\n  end\n",
       "s.song:2:8: expected a block number 0-255, found '1\\x01\\x1b[2J'"},
      {"song 0\n  9lives: end\n",
       "s.song:2:3: expected a label name (a letter, then letters, digits, _ - .), found '9lives'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      assembleSongScript(c.text, "s.song");
      ADD_FAILURE() << c.text << ": accepted";
    } catch (const SongScriptError &e) {
      // The whole message is compared, so a change to its wording, place or quoting has to be made
      // in the table too.
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(SongScript, NumbersOfAnyLengthAndALongTokenQuotedShort) {
  // The limit applies to the value, not to the count of digits: 21 digits that come to 1 are a
  // valid block number.
  EXPECT_EQ(hexBytes(assembleSongScript("song 0\n  play 000000000000000000001\n  end\n", "s.song")
                         .commands[0]),
            "a0 00 01 a0 7f 7f");
  // A word of 1,048,576 characters. The message quotes its first 32 and adds dots after the
  // closing quote, so its size does not grow with the script.
  std::string token(1 << 20, 'x');
  try {
    assembleSongScript("song 0\n  play " + token + "\n  end\n", "s.song");
    ADD_FAILURE() << "accepted";
  } catch (const SongScriptError &e) {
    EXPECT_EQ(std::string(e.what()),
              "s.song:2:8: expected a block number 0-255, found '" + token.substr(0, 32) + "'...");
  }
}

// Counted repeats nested n deep: each level plays one block and repeats once
// to its own label.
std::string nestedRepeats(int n) {
  std::string s = "song 0\n";
  for (int i = 0; i < n; ++i) s += "l" + std::to_string(i) + ": play 0\n";
  // Closes the loops from the inside out: the test compares i before lowering it, so the body sees
  // n - 1 down to 0. For n = 2 the text is l0, l1, repeat to l1, repeat to l0, which nests the
  // second loop in the first.
  for (int i = n; i-- > 0;) s += "  repeat 1 to l" + std::to_string(i) + "\n";
  return s + "  end\n";
}

// The assembler's limit is the player's: eight levels play to the end, and
// the ninth, which the player would stop at, is refused where it stands.
TEST(SongScript, RepeatsNestedDeeperThanThePlayerKeepsAreRefused) {
  auto eight = assembleSongScript(nestedRepeats(8), "s.song");
  host::BlockSpec block;
  block.events = {0x00, 0x90, 0x3C, 0x64, 0x01, 0x80, 0x3C, 0x00, 0xFF, 0x2F, 0x00};
  auto image = host::writeSequenceData({block}, {{eight.commands[0]}}).bytes;
  host::RenderOptions options;
  options.target = host::RenderTarget::Song;
  // An empty failure text means that the render came through, so the player itself had room for
  // eight levels.
  EXPECT_EQ(host::renderImage(image, options).failure, "");

  // The same nine deep, laid out by hand, is what the player refuses.
  std::vector<uint8_t> nine;
  // The play commands stand at 0, 3, 6 and so on up to 24, so level i is at 3 * i, which the loop
  // below uses as the repeat's target. The bytes bypass the assembler, whose own refusal would
  // otherwise keep this song from the player.
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {0xA0, 0x00, 0x00});
  for (int i = 9; i-- > 0;)
    nine.insert(nine.end(), {0xA0, 0x11, 0x01, 0xA1, 0x00, static_cast<uint8_t>(3 * i)});
  nine.insert(nine.end(), {0xA0, 0x7F, 0x7F});
  EXPECT_NE(host::renderImage(host::writeSequenceData({block}, {{nine}}).bytes, options)
                .failure.find("songRepeat repeat table overflow"),
            std::string::npos);
  try {
    auto refused = assembleSongScript(nestedRepeats(9), "s.song");
    EXPECT_EQ(hexBytes(refused.commands[0]), hexBytes(nine)) << "accepted";
  } catch (const SongScriptError &e) {
    EXPECT_EQ(std::string(e.what()),
              "s.song:11:3: repeat nested 9 deep: the player keeps 8 counted repeats in progress, "
              "and stops the song here");
  }
  // Endless repeats take no entry, and repeats one after another share one.
  std::string inner = nestedRepeats(8);
  // Cuts off the 7 characters of "song 0" with its newline and the 6 of the indented "end" line,
  // leaving only the loops to be placed inside another song.
  inner = inner.substr(7, inner.size() - 7 - 6);
  // Nine counted repeats in all, but the one to `once` is finished before the eight nested ones
  // begin, so no more than eight are in progress together. The endless repeat around them would be
  // a ninth level if it were counted.
  EXPECT_NO_THROW(assembleSongScript("song 0\ntop: play 0\nonce: play 0\n  repeat 3 to once\n" +
                                         inner + "  repeat forever to top\n  end\n",
                                     "s.song"));
}

TEST(SongScript, PlayOfAMissingBlockIsRefusedWhereItStands) {
  auto songs = assembleSongScript("song 0\n  play 0\n  play 2\n  end\n", "s.song");
  // With three blocks, number 2 is the last valid one; with two, the same songs must be refused.
  // Assembling accepts either, as it is not told how many blocks there are, so this check has to
  // follow once the count is known.
  EXPECT_NO_THROW(host::checkSongBlocks(songs, 3, "s.song"));
  try {
    host::checkSongBlocks(songs, 2, "s.song");
    ADD_FAILURE() << "accepted";
  } catch (const SongScriptError &e) {
    EXPECT_EQ(std::string(e.what()),
              "s.song:3:8: expected a block number 0-1 (the build has 2 MIDI blocks), found 2");
  }
}

}  // namespace
}  // namespace kelvora::test
