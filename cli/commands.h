// Each subcommand of the kelvora program lives in its own file and adds
// itself to the application here.
#pragma once

#include <CLI/CLI.hpp>

namespace kelvora::cli {

void addInfoCommand(CLI::App &app);
void addBuildCommand(CLI::App &app);
void addDisasmCommand(CLI::App &app);

}  // namespace kelvora::cli
