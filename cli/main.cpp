#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host/io/output.h"
#include "host/io/text.h"

namespace {

constexpr const char *kExitCodes =
    "Exit status:\n"
    "  0    success\n"
    "  1    a file or its data cannot be used (the line says which and why)\n"
    "  2    usage: an unknown command or option, a bad or missing value\n"
    "  129  hung up (SIGHUP)\n"
    "  130  interrupted (Ctrl-C, SIGINT)\n"
    "  143  terminated (SIGTERM)\n";

// The command list of kelvora --help, one line a command: the first line
// of each command's description, the rest being for its own help.
class OneLineCommands : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App *sub) const override {
    std::stringstream out;
    std::string first = sub->get_description().substr(0, sub->get_description().find('\n'));
    CLI::detail::format_help(out, sub->get_display_name(true), first, column_width_);
    return out.str();
  }
};

std::string commandList(const CLI::App &app) {
  std::string list;
  for (const CLI::App *sub : app.get_subcommands({}))
    list += (list.empty() ? "" : ", ") + sub->get_name();
  return list;
}

std::string unknownCommand(const CLI::App &app, const std::string &name) {
  std::vector<std::string> names;
  for (const CLI::App *sub : app.get_subcommands({})) names.push_back(sub->get_name());
  std::string near = kelvora::cli::nearestName(name, names);
  return "unknown command '" + kelvora::host::printable(name, 64) + "'" +
         (near.empty() ? "" : " (did you mean " + near + "?)") + "; the commands are " +
         commandList(app);
}

// kelvora help [COMMAND]: the same as kelvora [COMMAND] --help.
void addHelpCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand("help", "Show the help of kelvora or of one command");
  auto name = std::make_shared<std::string>();
  cmd->add_option("COMMAND", *name, "the command to explain");
  cmd->callback([&app, name] {
    if (name->empty()) {
      std::cout << app.help();
      return;
    }
    for (const CLI::App *sub : app.get_subcommands({}))
      if (sub->get_name() == *name) {
        std::cout << sub->help("kelvora");
        return;
      }
    throw CLI::ValidationError("help", unknownCommand(app, *name));
  });
}

}  // namespace

namespace kelvora::cli {

std::string fileErrorText(const host::FileError &e) { return e.path + ": " + e.reason; }

std::string errorLine(const std::string &text) { return "kelvora: " + host::printable(text); }

host::FileError asFileError(const std::exception &e, const std::string &file) {
  if (const auto *f = dynamic_cast<const host::FileError *>(&e)) return *f;
  return host::FileError(file, e.what());
}

}  // namespace kelvora::cli

namespace {

// The application with every command and the flags they share.
void setUpCommands(CLI::App &app) {
  app.name("kelvora");
  app.set_version_flag("-V,--version", std::string("kelvora ") + KELVORA_VERSION,
                       "print the version and exit");
  app.require_subcommand(1);
  app.footer(kExitCodes);
  app.formatter(std::make_shared<OneLineCommands>());
  kelvora::cli::addInfoCommand(app);
  kelvora::cli::addBuildCommand(app);
  kelvora::cli::addDisasmCommand(app);
  kelvora::cli::addRenderCommand(app);
  kelvora::cli::addPlayCommand(app);
  kelvora::cli::addRollCommand(app);
  addHelpCommand(app);
  kelvora::cli::addCommonFlags(&app);  // before the command or after it
  for (CLI::App *sub : app.get_subcommands({})) {
    kelvora::cli::addCommonFlags(sub);
    sub->footer("Exit status: see kelvora --help.");
  }
}

// No command at all: say so, with the list.
int noCommand(CLI::App &app) {
  std::cerr << kelvora::cli::errorLine("give a command: " + commandList(app) + " (kelvora --help)")
            << "\n";
  return 2;
}

// A first word that names no command is a mistake in the command, not in
// an option: 2 with the line that says so, or 0 when the command is known.
int checkCommandWord(CLI::App &app, int argc, char **argv) {
  if (argc < 2) return noCommand(app);
  bool known = false;
  for (const CLI::App *sub : app.get_subcommands({})) known |= sub->get_name() == argv[1];
  if (argv[1][0] != '-' && !known) {
    std::cerr << kelvora::cli::errorLine(unknownCommand(app, argv[1])) << "\n";
    return 2;
  }
  return 0;
}

// A usage mistake the parser found, in our words; the status is 2.
int usageMistake(CLI::App &app, const CLI::ParseError &e, int argc, char **argv) {
  if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && app.get_subcommands().empty()) {
    // Only options, as in kelvora -q; one of them may be none of ours.
    for (int i = 1; i < argc; ++i) {
      std::string word = argv[i];
      if (word.size() > 1 && word[0] == '-' &&
          app.get_option_no_throw(word.substr(0, word.find('='))) == nullptr) {
        std::cerr << kelvora::cli::errorLine(kelvora::cli::unknownOption(&app, word)) << "\n";
        return 2;
      }
    }
    return noCommand(app);
  }
  std::cerr << kelvora::cli::errorLine(kelvora::cli::usageLine(app, e)) << "\n";
  return 2;
}

int run(int argc, char **argv) {
  CLI::App app{"kelvora: inspect, build, render and play sequence data"};
  setUpCommands(app);
  if (int status = checkCommandWord(app, argc, argv); status != 0) return status;
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    return app.exit(e);  // --help and --version
  } catch (const CLI::RuntimeError &e) {
    // A command that has said what went wrong itself, with its status.
    return e.get_exit_code();
  } catch (const CLI::ParseError &e) {
    return usageMistake(app, e, argc, argv);
  } catch (const kelvora::host::FileError &e) {
    std::cerr << kelvora::cli::errorLine(kelvora::cli::fileErrorText(e)) << "\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << kelvora::cli::errorLine(e.what()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    int status = run(argc, argv);
    // Text that never arrived (a full disk, a closed pipe) is a failure.
    std::string error;
    if (!kelvora::host::standardOutputWritten(error)) {
      std::fprintf(stderr, "kelvora: %s\n", error.c_str());
      return status == 0 ? 1 : status;
    }
    return status;
  } catch (const std::exception &e) {
    // setting up the command line failed
    std::fprintf(stderr, "%s\n", kelvora::cli::errorLine(e.what()).c_str());
    return 1;
  } catch (...) {
    return 1;
  }
}
