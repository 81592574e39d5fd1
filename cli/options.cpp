// What every command shares: the checks of option values in our own words,
// the quiet and verbose flags, and the refusals of options that do nothing
// together.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "host/io/text.h"

namespace kelvora::cli {

namespace {

Verbosity level = Verbosity::Normal;

std::string got(const std::string &text) { return ", got " + host::escapeBytes(text, 32); }

}  // namespace

Verbosity verbosity() { return level; }

CLI::Validator wholeNumber(const std::string &what, uint64_t lo, uint64_t hi) {
  std::string range = what + " " + std::to_string(lo) + "-" + std::to_string(hi);
  return CLI::Validator(
      [range, lo, hi](std::string &text) -> std::string {
        bool digits = !text.empty() && text.size() <= 20 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
        errno = 0;
        unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
        if (!digits || errno == ERANGE || v < lo || v > hi) return "expected " + range + got(text);
        return {};
      },
      std::to_string(lo) + "-" + std::to_string(hi));
}

CLI::Validator decimalNumber(const std::string &what, double lo, double hi) {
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
        if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
            !std::isfinite(v) || v < lo || v > hi)
          return "expected " + range + got(text);
        return {};
      },
      show(lo) + "-" + show(hi));
}

// Names a command has taken for options of its own are left to it.
static std::string freeNames(CLI::App *cmd, const std::string &shortName,
                             const std::string &longName) {
  std::string names;
  for (const std::string &n : {shortName, longName})
    if (cmd->get_option_no_throw(n) == nullptr) names += (names.empty() ? "" : ",") + n;
  return names;
}

void addCommonFlags(CLI::App *cmd) {
  std::string quietNames = freeNames(cmd, "-q", "--quiet");
  std::string verboseNames = freeNames(cmd, "-v", "--verbose");
  if (!quietNames.empty())
    cmd->add_flag_callback(
        quietNames, [] { level = Verbosity::Quiet; }, "print errors only: no warnings, no summary");
  if (!verboseNames.empty())
    cmd->add_flag_callback(
        verboseNames, [] { level = Verbosity::Verbose; }, "say more of what is done");
}

void refuseTogether(CLI::App *cmd, const std::string &a, const std::string &b,
                    const std::string &why) {
  if (cmd->count(a) != 0 && cmd->count(b) != 0) throw CLI::ValidationError(a, why);
}

}  // namespace kelvora::cli
