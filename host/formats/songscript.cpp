/*
 * Turns a text script of songs into the command bytes of each song, plus a list of its play
 * commands for later checks. One pass cuts the text into lines and words, and each command appends
 * bytes to the song that is open. Repeat targets are left as zeros in that pass and filled in when
 * the song closes, at the next 'song' or at the end of the text, because a repeat may name a label
 * further down. The first error throws with name, line and column, so no partial result comes out.
 * Checking block numbers against a build is a separate call on the finished result.
 */
#include "host/formats/songscript.h"

#include <cctype>
#include <map>
#include <optional>

#include "frame/format.h"
#include "host/io/files.h"

namespace kelvora::host {

namespace {

// Song numbers are unique and at most this, so a script holds at most 256 songs; reserve() and the
// size of the result rest on that.
constexpr uint32_t kMaxSongIndex = 255;
// The player keeps this many counted repeats in progress at once (its repeat
// table); one nested deeper stops the song when it is first reached.
constexpr size_t kRepeatTableEntries = 8;

struct Word {
  std::string text;
  uint32_t column;  // 1-based
};

// The offset is where the next command will start, counted from the first byte of the song.
// marksCommand turns true when that command is emitted; a label that never gets one is refused in
// finishSong.
struct Label {
  uint32_t offset = 0;
  uint32_t line = 0, column = 0;
  bool marksCommand = false;
};

// A repeat whose target is still to be written. The positions are kept because errors about it
// surface when the song closes, long after its line was read.
struct Fixup {
  size_t at;  // index of the record's high byte
  std::string label;
  uint32_t line, column;
  uint8_t count;          // the repeat's count, 0 endless
  uint32_t repeatColumn;  // of the word 'repeat'
};

// Labels belong to one song, so two songs may use the same name and a repeat cannot reach into
// another song.
struct Song {
  uint32_t index = 0, line = 0, column = 0;
  std::vector<uint8_t> bytes;
  std::map<std::string, Label> labels;
  std::vector<Fixup> fixups;
  bool lastIsEnd = false;
};

// The casts to unsigned char matter: a byte above 0x7F could be a negative char, which the ctype
// functions do not accept.
bool isIdentifier(const std::string &s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

// A decimal or 0x number of any length; one past 2^32 - 1 is taken as
// 2^32, which every range check refuses, rather than wrapping round.
std::optional<uint64_t> parseNumber(const std::string &s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    // The cap is applied at each digit, so the product stays below 2^37 and cannot overflow 64
    // bits. Once v reaches 2^32, further digits keep it there.
    v = std::min<uint64_t>(v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d), 1ull << 32);
  }
  return v;
}

// Use one object for one script: reserve() first, then run() once, since run() moves the collected
// songs and plays out.
class Assembler {
 public:
  Assembler(const std::string &text, const std::string &name) : text_(text), name_(name) {}

  AssembledSongs run() {
    size_t pos = 0;
    // With <= the text after the last newline is parsed too, even when empty, so a last line
    // without a newline is not lost.
    while (pos <= text_.size()) {
      size_t eol = text_.find('\n', pos);
      if (eol == std::string::npos) eol = text_.size();
      ++line_;
      parseLine(text_.substr(pos, eol - pos));
      pos = eol + 1;
    }
    // No 'song' line follows the last song, so it is closed here. This has to come before its
    // bytes are moved out, as the repeat targets are filled in on closing.
    finishSong();
    if (songs_.empty())
      fail(1, 1, "expected 'song N' and its commands: the script defines no song");
    AssembledSongs out;
    uint32_t highest = 0;
    for (const Song &s : songs_) highest = std::max(highest, s.index);
    // The result is indexed by song number, not by script order. Songs 0 and 3 give four entries,
    // with 1 and 2 empty and marked not present.
    out.commands.resize(highest + 1);
    out.present.assign(highest + 1, false);
    for (Song &s : songs_) {
      out.commands[s.index] = std::move(s.bytes);
      out.present[s.index] = true;
    }
    out.plays = std::move(plays_);
    return out;
  }

 private:
  [[noreturn]] void fail(uint32_t line, uint32_t column, const std::string &what) const {
    throw SongScriptError(name_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                          what);
  }
  [[noreturn]] void fail(const Word &w, const std::string &what) const {
    fail(line_, w.column, what);
  }

  void parseLine(const std::string &raw) {
    std::vector<Word> words;
    uint32_t col = 1;
    size_t i = 0;
    while (i < raw.size()) {
      char c = raw[i];
      if (c == '#' || c == ';') break;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i, ++col;
        continue;
      }
      size_t start = i;
      uint32_t startCol = col;
      while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\r' && raw[i] != '#' &&
             raw[i] != ';')
        ++i, ++col;
      words.push_back({raw.substr(start, i - start), startCol});
    }
    // Where a missing argument is reported: the column of the comment sign, or one past the end of
    // the line.
    endColumn_ = col;
    size_t w = 0;
    // One label may stand before a command or alone on its line. A lone ':' is too short to count
    // as one and goes on to be refused as an unknown command.
    if (w < words.size() && words[w].text.size() > 1 && words[w].text.back() == ':') {
      defineLabel(words[w]);
      ++w;
    }
    if (w < words.size()) command(words, w);
  }

  void defineLabel(const Word &word) {
    std::string name = word.text.substr(0, word.text.size() - 1);
    if (!isIdentifier(name))
      fail(word,
           "expected a label name (a letter, then letters, digits, _ - .), found " + excerpt(name));
    if (song_ == nullptr) fail(word, "expected 'song N' before the first label");
    auto [it, fresh] = song_->labels.try_emplace(name);
    if (!fresh)
      fail(word, "label " + excerpt(name) + " is already defined at line " +
                     std::to_string(it->second.line));
    it->second = {static_cast<uint32_t>(song_->bytes.size()), line_, word.column, false};
    pendingLabels_.push_back(name);
  }

  // The word at w, or a failure at the end of the line saying what was expected.
  const Word &need(const std::vector<Word> &words, size_t w, const std::string &expected) const {
    if (w >= words.size()) fail(line_, endColumn_, "expected " + expected + ", found end of line");
    return words[w];
  }

  // The narrowing at the end loses nothing as long as hi is at most 255, which a new caller must
  // keep to.
  uint8_t number(const Word &word, uint32_t lo, uint32_t hi, const std::string &what,
                 const std::string &orElse = "") const {
    auto v = parseNumber(word.text);
    if (!v || *v < lo || *v > hi)
      fail(word, "expected " + what + " " + std::to_string(lo) + "-" + std::to_string(hi) + orElse +
                     ", found " + excerpt(word.text));
    return static_cast<uint8_t>(*v);
  }

  // Every command goes through here, which is what ties waiting labels to it. Several labels in a
  // row all mark the same command.
  void emit(uint8_t op, uint8_t value) {
    for (const std::string &l : pendingLabels_) song_->labels[l].marksCommand = true;
    pendingLabels_.clear();
    song_->bytes.insert(song_->bytes.end(), {kv::commandMark, op, value});
    song_->lastIsEnd = op == kv::control && value == kv::songEnd;
  }

  // volume / pan / tempo: N sets, +N adds, -N subtracts. The add and
  // subtract operations follow the set operation.
  static_assert(kv::volumeAdd == kv::volumeSet + 1 && kv::volumeSub == kv::volumeSet + 2);
  static_assert(kv::panAdd == kv::panSet + 1 && kv::panSub == kv::panSet + 2);
  static_assert(kv::tempoAdd == kv::tempoSet + 1 && kv::tempoSub == kv::tempoSet + 2);
  void relative(const std::vector<Word> &words, size_t w, kv::Operation setOp, uint32_t lo,
                uint32_t hi, const std::string &what) {
    const Word &arg =
        need(words, w, what + " " + std::to_string(lo) + "-" + std::to_string(hi) + " or +N/-N");
    // Words are never empty, so the first character can be read. For "volume +5" the operation is
    // volumeSet + 1 with value 5; an amount may be 0-255 whatever lo and hi are. The column moves
    // by one so that an error points behind the sign.
    if (arg.text[0] == '+' || arg.text[0] == '-') {
      Word rest{arg.text.substr(1), arg.column + 1};
      uint8_t v = number(rest, 0, 255, "an amount");
      emit(static_cast<uint8_t>(setOp + (arg.text[0] == '+' ? 1 : 2)), v);
    } else {
      emit(setOp, number(arg, lo, hi, what, " or +N/-N"));
    }
  }

  void command(const std::vector<Word> &words, size_t w) {
    const Word &cmd = words[w++];
    const std::string &c = cmd.text;
    if (c == "song") {
      const Word &arg = need(words, w++, "a song number 0-" + std::to_string(kMaxSongIndex));
      uint8_t index = number(arg, 0, kMaxSongIndex, "a song number");
      if (!pendingLabels_.empty()) fail(cmd, "expected a command after the label, found 'song'");
      // Closes the previous song while song_ still points to it; its errors are therefore reported
      // before a duplicate number of the new one.
      finishSong();
      for (const Song &s : songs_)
        if (s.index == index)
          fail(arg, "song " + std::to_string(index) + " is already defined at line " +
                        std::to_string(s.line));
      songs_.push_back({});
      song_ = &songs_.back();
      song_->index = index;
      song_->line = line_;
      // A tempo does not carry over from the song before; 0 means that no tempo command has been
      // read in this song yet.
      tempoLine_ = 0;
      song_->column = cmd.column;
    } else {
      if (song_ == nullptr)
        fail(cmd, "expected 'song N' before the first command, found " + excerpt(c));
      if (c == "play") {
        uint8_t block = number(need(words, w, "a block number 0-255"), 0, 255, "a block number");
        // Notes the play with the tempo line in force at this point of the script; a tempo further
        // down does not change it.
        plays_.push_back({song_->index, line_, words[w].column, block, tempoLine_});
        ++w;
        emit(kv::playMidi, block);
      } else if (c == "volume") {
        relative(words, w++, kv::volumeSet, 0, 128, "a volume");
      } else if (c == "pan") {
        relative(words, w++, kv::panSet, 0, 127, "a pan");
      } else if (c == "tempo") {
        tempoLine_ = line_;
        relative(words, w++, kv::tempoSet, 10, 255, "a tempo in beats per minute");
      } else if (c == "fade-length") {
        emit(kv::fadeLengthSet, number(need(words, w, "a fade length in tenths of a second 0-255"),
                                       0, 255, "a fade length in tenths of a second"));
        ++w;
      } else if (c == "fade") {
        emit(kv::fade, number(need(words, w, "a target volume 0-255"), 0, 255, "a target volume"));
        ++w;
      } else if (c == "repeat") {
        repeat(words, w);
        w += 3;
      } else if (c == "halt") {
        emit(kv::control, kv::halt);
      } else if (c == "silence") {
        emit(kv::control, kv::haltSilence);
      } else if (c == "end") {
        emit(kv::control, kv::songEnd);
      } else {
        fail(cmd,
             "expected a command (song, play, volume, pan, tempo, fade-length, fade, repeat, halt, "
             "silence, end) or a label, found " +
                 excerpt(c));
      }
    }
    // Each branch must leave w behind its last argument, or this check would refuse a good line or
    // let extra words pass.
    if (w < words.size()) fail(words[w], "expected end of line, found " + excerpt(words[w].text));
  }

  // repeat COUNT to LABEL; COUNT 0-255 or "forever" (0).
  void repeat(const std::vector<Word> &words, size_t w) {
    const Word &count = need(words, w, "a repeat count 0-255 or 'forever'");
    uint8_t n = count.text == "forever" ? 0 : number(count, 0, 255, "a repeat count");
    const Word &to = need(words, w + 1, "'to'");
    if (to.text != "to") fail(to, "expected 'to', found " + excerpt(to.text));
    const Word &label = need(words, w + 2, "a label");
    if (!isIdentifier(label.text))
      fail(label, "expected a label name, found " + excerpt(label.text));
    // The command comes first, then its record, so the size taken for the fixup is the start of
    // the record. After one play, the repeat command is at 3 and its record at 6. words[w - 1] is
    // the word 'repeat', as the caller has already stepped past it.
    emit(kv::repeat, n);
    song_->fixups.push_back({song_->bytes.size() + kv::repeatTargetField, label.text, line_,
                             label.column, n, words[w - 1].column});
    song_->bytes.insert(song_->bytes.end(), {kv::repeatRecordMark, 0, 0});
    song_->lastIsEnd = false;
  }

  // Order matters: the labels are resolved before checkRepeatDepth looks them up with at(). Does
  // nothing before the first song.
  void finishSong() {
    if (song_ == nullptr) return;
    for (const auto &[name, l] : song_->labels)
      if (!l.marksCommand)
        fail(l.line, l.column,
             "expected a command after label " + excerpt(name) + ", found the end of the song");
    for (const Fixup &f : song_->fixups) {
      auto l = song_->labels.find(f.label);
      if (l == song_->labels.end())
        fail(f.line, f.column,
             "expected a label of song " + std::to_string(song_->index) + ", found " +
                 excerpt(f.label) + ", which it does not define");
      if (l->second.offset > 0xFFFF)
        fail(f.line, f.column,
             "label " + excerpt(f.label) + " lies beyond 65535 bytes, out of a repeat's reach");
      // High byte first: an offset of 300 is stored as 0x01, 0x2C.
      song_->bytes[f.at] = static_cast<uint8_t>(l->second.offset >> 8);
      song_->bytes[f.at + 1] = static_cast<uint8_t>(l->second.offset);
    }
    checkRepeatDepth();
    // Holds even when an endless repeat comes last, and an empty song fails here too.
    if (!song_->lastIsEnd)
      fail(song_->line, song_->column,
           "expected 'end' as the last command of song " + std::to_string(song_->index));
    song_ = nullptr;
  }

  // A counted repeat takes an entry of the player's repeat table at its first
  // arrival and keeps it while its stretch (target to the repeat) plays
  // again, so a repeat whose command lies inside the stretches of others
  // needs one entry for each of them too. Endless repeats take none, and a
  // repeat that jumps forward is never arrived at again.
  static uint32_t commandOf(const Fixup &f) {
    return static_cast<uint32_t>(f.at - kv::commandBytes - kv::repeatTargetField);
  }

  // Example: 'a: play 1', 'b: play 2', 'repeat 2 to b', 'repeat 2 to a' puts the commands at 0, 3,
  // 6 and 12. The repeat at 6 lies in the stretch 0 to 12, so its depth is 2; the one at 12 lies
  // in no other stretch, so its depth is 1.
  void checkRepeatDepth() const {
    struct Stretch {
      uint32_t from, to;  // target, and the repeat command's offset
    };
    std::vector<Stretch> counted;
    for (const Fixup &f : song_->fixups) {
      uint32_t target = song_->labels.at(f.label).offset;
      uint32_t command = commandOf(f);
      if (f.count != 0 && target <= command) counted.push_back({target, command});
    }
    for (const Fixup &f : song_->fixups) {
      uint32_t command = commandOf(f);
      if (f.count == 0 || song_->labels.at(f.label).offset > command) continue;
      size_t depth = 1;
      // Starting from 1 counts the repeat itself; the strict comparison with s.to then keeps its
      // own stretch from being counted again.
      for (const Stretch &s : counted)
        if (s.from <= command && command < s.to) ++depth;
      if (depth > kRepeatTableEntries)
        fail(f.line, f.repeatColumn,
             "repeat nested " + std::to_string(depth) + " deep: the player keeps " +
                 std::to_string(kRepeatTableEntries) +
                 " counted repeats in progress, and stops the song here");
    }
  }

  // References to the caller's strings, which must outlive this object.
  const std::string &text_;
  const std::string &name_;
  uint32_t line_ = 0, endColumn_ = 1;
  std::vector<Song> songs_;  // reserved below, so song_ stays valid
  // The song being filled, or null before the first 'song' and after finishSong.
  Song *song_ = nullptr;
  std::vector<std::string> pendingLabels_;
  std::vector<SongPlay> plays_;
  uint32_t tempoLine_ = 0;  // the current song's last tempo command

 public:
  void reserve() { songs_.reserve(kMaxSongIndex + 2); }
};

}  // namespace

AssembledSongs assembleSongScript(const std::string &text, const std::string &name) {
  Assembler a(text, name);
  a.reserve();
  return a.run();
}

AssembledSongs assembleSongScriptFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  // A file that cannot be read is reported as the same type as a script error, with its message
  // unchanged, so callers can catch one type for both.
  try {
    bytes = readFile(path);
  } catch (const std::runtime_error &e) {
    throw SongScriptError(e.what());
  }
  return assembleSongScript(std::string(bytes.begin(), bytes.end()), path);
}

// Stops at the first play, in script order, whose block is out of range: with 3 blocks, 'play 2'
// passes and 'play 3' throws at the column of its number.
void checkSongBlocks(const AssembledSongs &songs, size_t blockCount, const std::string &name) {
  for (const SongPlay &p : songs.plays)
    if (p.block >= blockCount)
      throw SongScriptError(name + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
                            ": expected a block number 0-" + std::to_string(blockCount - 1) +
                            " (the build has " + std::to_string(blockCount) +
                            (blockCount == 1 ? " MIDI block" : " MIDI blocks") + "), found " +
                            std::to_string(p.block));
}

}  // namespace kelvora::host
