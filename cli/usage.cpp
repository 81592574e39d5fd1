// The option parser's failures in our own words: every usage line says
// what was wrong with which word, and a mistyped command or option gets
// the nearest one suggested.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host/io/text.h"

namespace kelvora::cli {

namespace {

// Levenshtein distance kept in one row: row[j] is the cost of turning the first i letters of a
// into the first j of b. An insertion, deletion or substitution costs 1, so two swapped neighbours
// cost 2: "widht" to "width" is 2.
size_t editDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the previous row's value as its
      // diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string withoutDashes(const std::string &s) {
  size_t n = s.find_first_not_of('-');
  return n == std::string::npos ? std::string() : s.substr(n);
}

// The command the parser was in: the deepest one selected.
CLI::App *commandGiven(CLI::App &app) {
  CLI::App *at = &app;
  // With no argument, get_subcommands gives the subcommands that were parsed, so the walk ends at
  // app itself when no command was recognised.
  for (std::vector<CLI::App *> subs; !(subs = at->get_subcommands()).empty();) at = subs.front();
  return at;
}

std::vector<std::string> optionNames(const CLI::App *cmd) {
  std::vector<std::string> names;
  // The command's own options come before its parent's, so nearestName prefers them on a tie. The
  // top-level app has no parent, hence the null test.
  for (const CLI::App *in : {cmd, cmd->get_parent()}) {
    if (in == nullptr) continue;
    for (const CLI::Option *o : in->get_options()) {
      for (const std::string &n : o->get_lnames()) names.push_back("--" + n);
      for (const std::string &n : o->get_snames()) names.push_back("-" + n);
    }
  }
  return names;
}

// "NAME: " at the start of the parser's own text, or empty.
std::string nameIn(const std::string &what) {
  size_t colon = what.find(": ");
  return colon == std::string::npos ? std::string() : what.substr(0, colon);
}

bool has(const std::string &what, const char *text) { return what.find(text) != std::string::npos; }

std::string afterLast(const std::string &what, const char *text) {
  size_t at = what.rfind(text);
  return at == std::string::npos ? std::string() : what.substr(at + std::string(text).size());
}

}  // namespace

// Dashes are left out of the comparison, but the name returned keeps its own. An empty list leaves
// bestDistance at SIZE_MAX and gives an empty result.
std::string nearestName(const std::string &word, const std::vector<std::string> &names) {
  std::string bare = withoutDashes(word), best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string &n : names) {
    std::string candidate = withoutDashes(n);
    if (candidate.size() < 2 && bare.size() > 2) continue;  // "-o" for "--bob" helps no one
    size_t d = editDistance(bare, candidate);
    // Strictly less, so the first of several equally near names wins.
    if (d < bestDistance) bestDistance = d, best = n;
  }
  // One slip in a short word, two in a longer one: further off, the
  // suggestion would be a guess.
  size_t allowed = bare.size() <= 4 ? 1 : 2;
  // "--fromat" is 2 from "--format" and has six letters, so it gets the suggestion; "--ot" is 2
  // from "--to" but has only two letters, so it gets none.
  return bestDistance <= allowed ? best : std::string();
}

std::string unknownOption(const CLI::App *cmd, const std::string &word) {
  // "--widht=800" is looked up and reported as "--widht"; without an "=", find returns npos and
  // the whole word stays.
  std::string option = word.substr(0, word.find('='));
  std::string near = nearestName(option, optionNames(cmd));
  std::string where = cmd->get_parent() == nullptr ? std::string() : cmd->get_name() + ": ";
  return where + "unknown option '" + host::printable(option, 64) + "'" +
         (near.empty() ? "" : "; did you mean " + near + "?");
}

// Chooses by exception type, then by phrases in CLI11's message text. A phrase that no longer
// matches falls through to the last return, which prints the parser's own text, so a change of
// wording there loses only the rewording.
std::string usageLine(CLI::App &app, const CLI::ParseError &e) {
  const std::string what = e.what();
  CLI::App *cmd = commandGiven(app);
  std::string where = cmd == &app ? std::string() : cmd->get_name() + ": ";
  if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
    // true also collects the words left over in subcommands; the message text serves only when
    // that list is empty.
    std::vector<std::string> extras = app.remaining(true);
    std::string word = extras.empty() ? afterLast(what, "expected: ") : extras.front();
    // A lone "-" counts as an argument, not an option.
    if (word.size() > 1 && word[0] == '-') return unknownOption(cmd, word);
    return where + "unexpected argument '" + host::printable(word, 64) + "'";
  }
  std::string name = nameIn(what);
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr && !name.empty()) {
    if (has(what, "At Most")) return name + ": given more than once";
    return name + ": needs a value";
  }
  // "FILE is required" under roll becomes "roll: give FILE".
  if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && has(what, " is required"))
    return where + "give " + what.substr(0, what.find(" is required"));
  // "--gain requires --audio" becomes "--gain: only with --audio".
  if (dynamic_cast<const CLI::RequiresError *>(&e) != nullptr && has(what, " requires "))
    return what.substr(0, what.find(" requires ")) + ": only with " + afterLast(what, " requires ");
  if (dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr && has(what, " excludes "))
    return what.substr(0, what.find(" excludes ")) + ": not with " + afterLast(what, " excludes ");
  if (dynamic_cast<const CLI::ConversionError *>(&e) != nullptr) {
    // "Could not convert: --width = abc" becomes "--width: expected a number, got abc".
    if (has(what, "Could not convert: "))
      return afterLast(what, "convert: ").substr(0, afterLast(what, "convert: ").find(" = ")) +
             ": expected a number, got " + afterLast(what, " = ");
    if (!name.empty()) return name + ": takes no value";
  }
  // Our own validators' lines, and whatever else is left: printable.
  return host::printable(what, 200);
}

}  // namespace kelvora::cli
