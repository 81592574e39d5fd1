// What every command shares: the checks of option values in our own words,
// the quiet and verbose flags, the refusals of options that do nothing
// together, and the options of the commands that play (render, play, roll).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host/builder/playable.h"
#include "host/io/text.h"
#include "host/render/render.h"

namespace kelvora::cli {

namespace {

// Shared by the whole process: the callbacks in addCommonFlags set it while the command line is
// parsed, so verbosity(), quiet() and verbose() report Normal until then.
Verbosity level = Verbosity::Normal;

// The ending of each value check's refusal. The value is quoted as typed, so it is escaped first:
// it may hold any bytes.
std::string got(const std::string &text) { return ", got " + host::escapeBytes(text, 32); }

}  // namespace

CLI::ValidationError quietAndVerbose() {
  // CLI11 joins the two parts as "-q: prints errors only, ...". The error is returned, not thrown,
  // so the caller writes the throw.
  return CLI::ValidationError("-q", "prints errors only, -v more than usual: give one of them");
}

void refuseOtherSuffix(const std::string &out, const std::string &writes,
                       const std::vector<OtherKind> &kinds) {
  // Only the last suffix counts: "take.mid.WAV" gives ".WAV". A name without a dot gives an empty
  // string, which matches no suffix that has one.
  std::string ext = std::filesystem::path(out).extension().string();
  // The suffixes in kinds are lower case, so the name's must be too. The cast to unsigned char
  // matters because tolower is undefined for negative values other than EOF.
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = host::printable(out);
  for (const OtherKind &k : kinds)
    if (std::find(k.suffixes.begin(), k.suffixes.end(), ext) != k.suffixes.end())
      throw CLI::ValidationError(name + ": the name says " + k.what + ", and " + writes + " (" +
                                 k.what + " is made by " + k.how + ")");
}

Verbosity verbosity() { return level; }

// The lambda outlives this call, held by the option it is attached to, so it captures the range
// text and bounds by value.
CLI::Validator wholeNumber(const std::string &what, uint64_t lo, uint64_t hi) {
  std::string range = what + " " + std::to_string(lo) + "-" + std::to_string(hi);
  return CLI::Validator(
      [range, lo, hi](std::string &text) -> std::string {
        // strtoull alone would take a sign and wrap "-1" to a huge number, so only digits pass.
        // The largest 64-bit value has 20 digits; longer text is refused even when it is only
        // leading zeros.
        bool digits = !text.empty() && text.size() <= 20 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
        // strtoull sets errno only on failure, so an old ERANGE would refuse a good value. The
        // check is still needed at 20 digits: 99999999999999999999 passes the length test but
        // overflows.
        errno = 0;
        unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
        if (!digits || errno == ERANGE || v < lo || v > hi) return "expected " + range + got(text);
        // To CLI11 an empty string means the value is accepted; any other text is the refusal.
        return {};
      },
      std::to_string(lo) + "-" + std::to_string(hi));
}

CLI::Validator decimalNumber(const std::string &what, double lo, double hi) {
  // to_string writes six decimals, and the trailing zeros go: 255.99 becomes "255.990000", then
  // "255.99". The decimal point stops the trimming, so 1e6 becomes "1000000." and then "1000000",
  // keeping its own zeros.
  auto show = [](double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  std::string range = what + " " + show(lo) + "-" + show(hi);
  return CLI::Validator(
      [range, lo, hi](std::string &text) -> std::string {
        char *end = nullptr;
        errno = 0;
        double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
        // The empty test comes first because end is still null then. Stopping short of the end
        // refuses "1.5x", and isfinite is needed for nan, which passes both range comparisons.
        if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
            !std::isfinite(v) || v < lo || v > hi)
          return "expected " + range + got(text);
        return {};
      },
      show(lo) + "-" + show(hi));
}

// Entries of values must be lower case, since the typed text is lowered before the search. The
// list reads "a, b or c" for three values.
CLI::Validator oneOf(const std::vector<std::string> &values) {
  std::string list;
  for (size_t i = 0; i < values.size(); ++i)
    list += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
  return CLI::Validator(
      [values, list](std::string &text) -> std::string {
        // Work on a copy, so that a refusal quotes the value as it was typed.
        std::string lower = text;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::find(values.begin(), values.end(), lower) == values.end())
          return "expected " + list + got(text);
        // CLI11 hands the changed text on to the option, so the code behind it needs to compare
        // lower case only.
        text = lower;
        return {};
      },
      // The help shows the choices as {a,b}; the completion reads them there.
      "{" +
          [&] {
            std::string all;
            for (const std::string &v : values) all += (all.empty() ? "" : ",") + v;
            return all;
          }() +
          "}");
}

// Names a command has taken for options of its own are left to it.
static std::string freeNames(CLI::App *cmd, const std::string &shortName,
                             const std::string &longName) {
  // Gives "-v,--verbose" when both are free, "--verbose" when the command has its own -v, and an
  // empty string when both are taken.
  std::string names;
  for (const std::string &n : {shortName, longName})
    if (cmd->get_option_no_throw(n) == nullptr) names += (names.empty() ? "" : ",") + n;
  return names;
}

// Call this after the command has added its own options, as setUpCommands does; a name added later
// would clash with the flag made here.
void addCommonFlags(CLI::App *cmd) {
  std::string quietNames = freeNames(cmd, "-q", "--quiet");
  std::string verboseNames = freeNames(cmd, "-v", "--verbose");
  // -q and -v may come before the command or after it, but not both.
  if (!quietNames.empty())
    cmd->add_flag_callback(
        quietNames,
        [] {
          // The level is shared between kelvora and its commands, so "kelvora -v info -q" is
          // refused as well as "info -v -q". Repeating -q is harmless.
          if (level == Verbosity::Verbose) throw quietAndVerbose();
          level = Verbosity::Quiet;
        },
        "print errors only: no warnings, no summary");
  if (!verboseNames.empty())
    cmd->add_flag_callback(
        verboseNames,
        [] {
          if (level == Verbosity::Quiet) throw quietAndVerbose();
          level = Verbosity::Verbose;
        },
        "say more of what is done");
}

void refuseTogether(CLI::App *cmd, const std::string &a, const std::string &b,
                    const std::string &why) {
  // Counts are known only after parsing, and CLI11 throws for a name the command never added, so
  // both options must exist on cmd.
  if (cmd->count(a) != 0 && cmd->count(b) != 0) throw CLI::ValidationError(a, why);
}

// The options write straight into o, so it must outlive the parse. Its values at this call are the
// defaults that capture_default_str shows in the help.
void addRenderOptions(CLI::App *cmd, host::RenderOptions &o) {
  auto *song = cmd->add_option("--song", o.index, "play song N of the data")
                   ->check(wholeNumber("a song number", 0, 255));
  auto *block = cmd->add_option("--block", o.index, "play MIDI block N of the data")
                    ->check(wholeNumber("a block number", 0, 255));
  // Both options store their number in o.index, so the target records which one was given. With
  // both given one number would overwrite the other, which requireTarget refuses.
  song->each([&o](const std::string &) { o.target = host::RenderTarget::Song; });
  block->each([&o](const std::string &) { o.target = host::RenderTarget::Block; });
  cmd->add_option("--interval", o.intervalUsec, "microseconds between two library ticks")
      ->capture_default_str()
      ->check(wholeNumber("an interval in microseconds", 1, 1000000));
  cmd->add_option("--loops", o.loops,
                  "endless loops and song repeats are followed K times, then let go")
      ->capture_default_str()
      ->check(wholeNumber("a number of times", 0, UINT32_MAX));
  // The default captured here is also the text requireTarget prints when --fade-out comes without
  // a cut.
  cmd->add_option("--max-seconds", o.maxSeconds, "cut the render at S seconds; 0: no limit")
      ->capture_default_str()
      ->check(decimalNumber("seconds", 0, 1e6));
  // default_str changes the help text only; without the option, o.maxBytes keeps the value it came
  // with. With false, K is 1024, so 2G is 2147483648 bytes.
  cmd->add_option("--max-bytes", o.maxBytes,
                  "refuse an output that would grow past SIZE (K, M, G: binary units); 0: no "
                  "limit")
      ->default_str("2G")
      ->transform(CLI::AsSizeValue(false));
  cmd->add_option("--fade-out", o.fadeOutSeconds,
                  "fade to silence over the last SECONDS before the cut (--max-seconds)")
      ->check(decimalNumber("seconds", 0, 1e6));
  cmd->add_option("--speed", o.speed,
                  "play FACTOR times as fast, through the library's tempo scale (2: twice as "
                  "fast)")
      ->check(decimalNumber("a speed factor", 1.0 / 256, 255.99));
  cmd->add_option("--start", o.startSeconds,
                  "start SECONDS into the music at its written tempo; a song starts at the "
                  "block playing then, from that block's start")
      ->check(decimalNumber("seconds", 0, 1e6));
}

void requireTarget(CLI::App *cmd, const std::vector<std::string> &files) {
  refuseTogether(cmd, "--song", "--block", "plays a song, --block a block: give one of them");
  // Only a 0 that was typed is refused here; a missing --max-seconds gets the warning below
  // instead.
  if (cmd->count("--fade-out") != 0 && cmd->count("--max-seconds") != 0 &&
      cmd->get_option("--max-seconds")->as<double>() == 0)
    throw CLI::ValidationError("--fade-out",
                               "fades before the cut, and --max-seconds 0 asks for none");
  // The fade ends at the cut; with no cut asked for there is nothing to end
  // at but the --max-seconds default.
  if (cmd->count("--fade-out") != 0 && cmd->count("--max-seconds") == 0 && !quiet())
    std::fprintf(stderr,
                 "kelvora %s: warning: --fade-out fades only a render cut by --max-seconds, and "
                 "none was given (it would fade at the default cut, %s s)\n",
                 cmd->get_name().c_str(),
                 cmd->get_option("--max-seconds")->get_default_str().c_str());
  // Either option settles the target, so the files are not opened. Otherwise one readable file
  // that is not MIDI is enough to ask for a target.
  if (cmd->count("--song") + cmd->count("--block") != 0) return;
  // A file that cannot be read is left for reading it to name the reason.
  for (const auto &f : files)
    if (!host::isMidiFile(f) && std::ifstream(f).good())
      throw CLI::ValidationError("give --song N or --block N");
}

// The library's lines worth telling, one per distinct line with its count.
void sayLines(const std::string &in, const host::LineDigest &lines,
              const std::function<void(const std::string &)> &say) {
  // A line that came once has no count; one that came three times ends in " (3 times)".
  for (const auto &e : lines.entries())
    say(in + ": at " + host::seconds(e.firstUsec) + ": " + e.line +
        (e.count > 1 ? " (" + std::to_string(e.count) + " times)" : ""));
  if (lines.dropped() != 0)
    say(in + ": ... and " + std::to_string(lines.dropped()) + " more lines");
}

}  // namespace kelvora::cli
