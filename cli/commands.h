// Each subcommand of the kelvora program lives in its own file and adds
// itself to the application here.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace kelvora::host {
struct RenderOptions;
}

namespace kelvora::cli {

void addInfoCommand(CLI::App &app);
void addBuildCommand(CLI::App &app);
void addDisasmCommand(CLI::App &app);
void addRenderCommand(CLI::App &app);
void addPlayCommand(CLI::App &app);
void addRollCommand(CLI::App &app);

// The options render and play share: the target, interval, loops, cut, fade.
void addRenderOptions(CLI::App *cmd, host::RenderOptions &options);
// Fails unless --song or --block was given; a Standard MIDI File needs
// neither (it builds into block 0).
void requireTarget(CLI::App *cmd, const std::vector<std::string> &files);

}  // namespace kelvora::cli
