// The song operations table against every reader and writer of the song
// stream: each of the 256 operations (and each control value) the player
// carries out is a row of the table, and each row assembles from its script
// word, lists as that word and reads back the same. An operation added to
// one of them and not to the table fails here.
#include <gtest/gtest.h>

#include <string>

#include "frame/format.h"
#include "host/formats/disasm.h"
#include "host/formats/seqdata.h"
#include "host/formats/songscript.h"
#include "test_song_fixture.h"

namespace kelvora::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The command op/value, a repeat's record (back to the command) when it is
// a repeat, then the end of the song.
Bytes oneCommand(uint8_t op, uint8_t value) {
  Bytes s{kv::commandMark, op, value};
  if (op == kv::repeat) s.insert(s.end(), {kv::repeatRecordMark, 0, 0});
  s.insert(s.end(), {kv::commandMark, kv::control, kv::songEnd});
  return s;
}

// Whether the player refuses the command, by its console line.
bool playerRefuses(uint8_t op, uint8_t value) {
  SongRig rig(oneCommand(op, value));
  EXPECT_EQ(rig.select(), 0);
  rig.play();
  return rig.lines().find("unknown") != std::string::npos;
}

// Whether disasm reads the command as an error.
bool listingRefuses(uint8_t op, uint8_t value) {
  host::DataImage image = host::writeSequenceData({endOnlyBlock()}, {{oneCommand(op, value)}});
  host::DecodedSong s = host::decodeSong(image.bytes, image.songStarts[0]);
  return !s.commands.at(0).error.empty();
}

TEST(FormatVocabulary, EveryOperationThePlayerKnowsHasItsRowAndNoOther) {
  for (unsigned op = 0; op < 256; ++op) {
    auto o = static_cast<uint8_t>(op);
    uint8_t value = o == kv::control ? kv::songEnd : 1;
    bool known = kv::findSongOp(o, value) != nullptr;
    EXPECT_EQ(playerRefuses(o, value), !known) << "operation " << op;
    EXPECT_EQ(listingRefuses(o, value), !known) << "operation " << op;
  }
  for (unsigned v = 0; v < 256; ++v) {
    auto value = static_cast<uint8_t>(v);
    bool known = kv::findSongOp(kv::control, value) != nullptr;
    EXPECT_EQ(playerRefuses(kv::control, value), !known) << "control " << v;
    EXPECT_EQ(listingRefuses(kv::control, value), !known) << "control " << v;
  }
}

// The script line for a row with value 20 (inside every range).
std::string scriptLine(const kv::SongOp &row) {
  std::string word = row.word;
  switch (row.form) {
    case kv::ValueForm::plain:
      return word + " 20";
    case kv::ValueForm::add:
      return word + " +20";
    case kv::ValueForm::subtract:
      return word + " -20";
    case kv::ValueForm::repeat:
      return word + " 20 to here";
    case kv::ValueForm::fixed:
      break;
  }
  return word;
}

TEST(FormatVocabulary, EveryRowAssemblesFromItsWordAndListsAsIt) {
  for (const kv::SongOp &row : kv::songOps) {
    SCOPED_TRACE(scriptLine(row));
    host::AssembledSongs a =
        host::assembleSongScript("song 0\nhere: " + scriptLine(row) + "\nend\n", "t.song");
    const Bytes &bytes = a.commands.at(0);
    uint8_t value = row.form == kv::ValueForm::fixed ? row.value : 20;
    ASSERT_GE(bytes.size(), kv::commandLength(row.op) + kv::commandBytes);
    EXPECT_EQ(bytes[0], kv::commandMark);
    EXPECT_EQ(bytes[1], row.op);
    EXPECT_EQ(bytes[2], value);
    EXPECT_EQ(bytes.size(), kv::commandLength(row.op) + kv::commandBytes);

    host::DataImage image = host::writeSequenceData({endOnlyBlock()}, {{bytes}});
    host::DecodedSong s = host::decodeSong(image.bytes, image.songStarts[0]);
    ASSERT_TRUE(s.ended);
    // The end row ends the listing at once; any other is followed by the end.
    bool isEnd = row.op == kv::control && row.value == kv::songEnd;
    ASSERT_EQ(s.commands.size(), isEnd ? 1u : 2u);
    if (!isEnd) {
      EXPECT_EQ(s.commands[1].offset, kv::commandLength(row.op));
    }
    std::string listed = host::describeCommand(s.commands[0]);
    if (row.form == kv::ValueForm::repeat)
      EXPECT_EQ(listed, "repeat 20 to 0000");
    else
      EXPECT_EQ(listed, scriptLine(row));
  }
}

}  // namespace
}  // namespace kelvora::test
