// Each subcommand of the kelvora program lives in its own file and adds
// itself to the application here.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/io/text.h"

namespace kelvora::host {
struct RenderOptions;
class LineDigest;
}  // namespace kelvora::host

namespace kelvora::cli {

void addInfoCommand(CLI::App &app);
void addBuildCommand(CLI::App &app);
void addDisasmCommand(CLI::App &app);
void addRenderCommand(CLI::App &app);
void addPlayCommand(CLI::App &app);
void addRollCommand(CLI::App &app);

// Failures, formatted in main.cpp and nowhere else. fileErrorText gives
// "PATH: REASON"; errorLine the line for standard error, "kelvora: TEXT"
// made printable (a name may hold escape sequences or bytes that are not
// UTF-8). asFileError names file for a failure that names none itself.
std::string fileErrorText(const host::FileError &e);
std::string errorLine(const std::string &text);
host::FileError asFileError(const std::exception &e, const std::string &file);

// The option parser's failure as our usage line (without "kelvora: "),
// with the nearest command or option to a mistyped one.
std::string usageLine(CLI::App &app, const CLI::ParseError &e);
// "CMD: unknown option '--blok'; did you mean --block?" (no "CMD: " for
// kelvora's own options).
std::string unknownOption(const CLI::App *cmd, const std::string &word);
// The name of names nearest to word, or empty when none is near enough.
std::string nearestName(const std::string &word, const std::vector<std::string> &names);

// -q and -v: quiet prints errors only, verbose says more of what is done.
enum class Verbosity { Quiet, Normal, Verbose };
Verbosity verbosity();
inline bool quiet() { return verbosity() == Verbosity::Quiet; }
inline bool verbose() { return verbosity() == Verbosity::Verbose; }
void addCommonFlags(CLI::App *cmd);
// The refusal of -q and -v together, for a command with a -v of its own.
CLI::ValidationError quietAndVerbose();

// Another kind of file than the command writes, by the suffix of its name.
struct OtherKind {
  std::vector<std::string> suffixes;  // lower case, with the dot
  std::string what;                   // "audio", "a picture"
  std::string how;                    // the command that makes it, the name in it
};
// A usage error when out's suffix names one of kinds:
// "x.wav: the name says audio, and WRITES (audio is made by HOW)".
void refuseOtherSuffix(const std::string &out, const std::string &writes,
                       const std::vector<OtherKind> &kinds);

// Option checks whose refusals are ours and one line:
// "--block: expected a block number 0-255, got -1".
CLI::Validator wholeNumber(const std::string &what, uint64_t lo, uint64_t hi);
CLI::Validator decimalNumber(const std::string &what, double lo, double hi);
// One of values, in any letter case (the value is made lower case):
// "--nrpn: expected keep or drop, got fold".
CLI::Validator oneOf(const std::vector<std::string> &values);
// A usage error when both options were given: "A: why".
void refuseTogether(CLI::App *cmd, const std::string &a, const std::string &b,
                    const std::string &why);

// The options render and play share: the target, interval, loops, cut, fade.
void addRenderOptions(CLI::App *cmd, host::RenderOptions &options);
// Fails unless --song or --block was given; a Standard MIDI File needs
// neither (it builds into block 0).
void requireTarget(CLI::App *cmd, const std::vector<std::string> &files);
// The library's lines of a render worth telling, each distinct one once with
// the time it first came and its count, as render and roll say them.
void sayLines(const std::string &in, const host::LineDigest &lines,
              const std::function<void(const std::string &)> &say);

}  // namespace kelvora::cli
