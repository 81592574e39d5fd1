#include <exception>
#include <iostream>

#include "cli/commands.h"

int main(int argc, char **argv) {
  CLI::App app{"kelvora: inspect, build, render and play sequence data"};
  app.require_subcommand(1);
  kelvora::cli::addInfoCommand(app);
  kelvora::cli::addBuildCommand(app);
  kelvora::cli::addDisasmCommand(app);
  kelvora::cli::addRenderCommand(app);
  kelvora::cli::addPlayCommand(app);
  kelvora::cli::addRollCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e);
  } catch (const std::exception &e) {
    std::cerr << "kelvora: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
