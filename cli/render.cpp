// kelvora render FILE... (--song N | --block N) -o OUT: plays sequence data
// on the virtual-time driver and writes what the library sends as a Standard
// MIDI File; several files side by side in workers (render_pool.cpp).
#include "host/render/render.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/render_pool.h"
#include "host/builder/playable.h"
#include "host/formats/inspect.h"
#include "host/io/output.h"
#include "host/io/text.h"
#include "host/render/call_stats.h"
#include "host/render/render_smf.h"

namespace kelvora::cli {

namespace {

using host::seconds;

struct RenderArgs {
  std::vector<std::string> files;
  std::string output;
  unsigned jobs = 0;
  bool stats = false;
};

// Puts the rendered file together on the output and makes it appear whole.
void writeRendered(host::Output &output, host::SmfRenderWriter &smf, uint64_t durationUsec) {
  smf.finish(durationUsec);
  output.commit();
}

// What std::filesystem::path(file).stem() gives (the name less its last
// extension; ".name" and ".." keep theirs), without the path's parse and
// its heap blocks: a thousand inputs are looked at before any worker
// starts. Standard input ("-") gives "stdin": a file named "-.mid" would
// read as an option to the next tool given it.
std::string stemOf(const std::string &file) {
  if (file == "-") return "stdin";
  size_t slash = file.rfind('/');
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name == "..") return name;
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A name whose suffix says another kind of file would hold a Standard MIDI
// File under a misleading name: refused before any work, with the command
// that makes that kind.
void refuseOtherKind(const std::string &out) {
  const std::string name = host::printable(out);
  refuseOtherSuffix(
      out, "render writes a Standard MIDI File",
      {{{".wav", ".flac", ".ogg", ".oga", ".opus", ".mp3"},
        "audio",
        "kelvora play FILE --wav " + name},
       {{".svg", ".png", ".html", ".htm"}, "a picture", "kelvora roll FILE -o " + name},
       {{".kv"}, "sequence data", "kelvora build -o " + name + " FILE.mid"}});
}

// With several inputs, and with one when -o names a directory (an existing
// one, or a name ending in '/'), each input's file goes to OUT/NAME.mid.
bool intoDirectory(const RenderArgs &a) {
  if (a.files.size() > 1) return true;
  if (a.output.empty() || host::outputIsStandardOutput(a.output)) return false;
  std::error_code error;
  return a.output.back() == '/' || std::filesystem::is_directory(a.output, error);
}

// Where each input's file goes: OUT itself, or OUT/NAME.mid.
// Checks every output before anything is read or created.
std::vector<std::string> outputPaths(const RenderArgs &a) {
  if (!intoDirectory(a)) {
    host::checkOutputNotInput(a.output, a.files);
    refuseOtherKind(a.output);
    return {a.output};
  }
  host::checkOutputDirectory(a.output);
  std::vector<std::string> out;
  out.reserve(a.files.size());
  // Both checks in time linear in the files: they run before any worker.
  std::unordered_set<std::string> taken;
  host::InputFiles inputs(a.files);
  const std::string dir = a.output.back() == '/' ? a.output : a.output + "/";
  for (const auto &f : a.files) {
    std::string path = dir + stemOf(f) + ".mid";
    if (!taken.insert(path).second) throw host::FileError(f, "two inputs would both write " + path);
    inputs.checkOutput(path);
    out.push_back(std::move(path));
  }
  return out;
}

std::string summaryLine(const std::string &in, const std::string &out,
                        const host::RenderSummary &r) {
  std::string perPort;
  for (size_t p = 0; p < 16; ++p)
    if (r.perPort[p] != 0)
      perPort += " port " + std::to_string(p) + ": " + std::to_string(r.perPort[p]);
  return in + " -> " + out + ": " + seconds(r.durationUsec) + (r.cut ? " (cut)" : "") + ", " +
         std::to_string(r.messages) + " messages" +
         (perPort.empty() ? "" : " (" + perPort.substr(1) + ")");
}

// Renders one file, its Standard MIDI File spooled as the render runs. Lines
// for the user go to say (warnings, the summary); the result is the error
// line, or empty on success.
std::string renderOne(const std::string &in, const std::string &out,
                      const host::RenderOptions &options, bool stats,
                      const std::function<void(const std::string &)> &say,
                      const std::function<void(uint64_t)> &progress) {
  const std::string name = host::inputName(in);  // "standard input" for "-"
  try {
    // The file is put together at the end and written in order: no seeking,
    // so a pipe or a device takes it straight.
    host::Output output(out, {.maxBytes = options.maxBytes});
    host::Playable in_ = host::readPlayable(in);
    if (!quiet())
      for (const auto &n : in_.notes) say("warning: " + n);
    host::SmfRenderWriter smf(options.intervalUsec, &output);
    host::CallStats calls;
    host::RenderSummary r = host::renderStream(
        in_.image, options,
        [&](const host::MidiMessage &m) {
          smf.add(m);
          if (stats) calls.add(m);
        },
        progress);
    calls.finish();
    if (!quiet()) sayLines(name, r.lines, say);
    if (r.overruns != 0)
      throw host::FileError(name, std::to_string(r.overruns) +
                                      " messages lost to full output buffers; " + out +
                                      " not written");
    if (!r.failure.empty()) throw host::FileError(name, r.failure + "; " + out + " not written");
    writeRendered(output, smf, r.durationUsec);
    if (!quiet()) say(summaryLine(name, out, r));
    if (stats)
      for (const std::string &line : calls.report(options.intervalUsec)) say("  " + line);
    return {};
  } catch (const std::exception &e) {
    return fileErrorText(asFileError(e, name));
  }
}

void runRender(const RenderArgs &a, const host::RenderOptions &options) {
  host::checkRenderOptions(options);
  std::vector<std::string> outs = outputPaths(a);
  // Made before the render, removed again if it is left empty.
  std::optional<host::OutputDirectory> dir;
  if (intoDirectory(a)) dir.emplace(a.output);
  int failures = 0;
  if (a.files.size() == 1) {
    ProgressBar bar(1);
    uint64_t shown = 0;
    // The summary must not land in the data written to standard output.
    FILE *say = host::outputIsStandardOutput(outs[0]) ? stderr : stdout;
    std::string error = renderOne(
        a.files[0], outs[0], options, a.stats, [&](const std::string &s) { bar.line(s, say); },
        [&](uint64_t usec) {
          shown = usec;
          bar.update(0, shown);
        });
    bar.finish();
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", errorLine(error).c_str());
      failures = 1;
    }
  } else {
    failures =
        renderInWorkers(a.files.size(), a.jobs, a.files,
                        [&](size_t i, const std::function<void(const std::string &)> &say,
                            const std::function<void(uint64_t)> &progress) {
                          return renderOne(a.files[i], outs[i], options, a.stats, say, progress);
                        });
  }
  if (failures != 0) throw CLI::RuntimeError(1);
}

}  // namespace

void addRenderCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand(
      "render",
      "Render a block or song to a Standard MIDI File, exactly as the library plays it.\n"
      "The file is format 1 with one track per output port used. One file tick is one\n"
      "tick interval: 1000 ticks per quarter note at a tempo of 1000 x interval us per\n"
      "quarter (at the default interval, 60 bpm and 1 tick = 1 ms), so every message\n"
      "keeps the exact time of the tick that produced it. Intervals above 16777 us use\n"
      "16777215 / interval ticks per quarter. Note off leaves as a 3-byte note off with\n"
      "velocity 64; everything else is passed byte for byte.");
  auto args = std::make_shared<RenderArgs>();
  auto options = std::make_shared<host::RenderOptions>();
  cmd->add_option("FILE", args->files,
                  "sequence-data files, or MIDI files: SMF, RIFF MIDI, MUS, XMI (built in memory)")
      ->required();
  cmd->add_option("-o,--output", args->output,
                  "output file, or a directory (an existing one, or a name ending in /) for "
                  "NAME.mid of each "
                  "input; with several inputs, always a directory")
      ->required();
  addRenderOptions(cmd, *options);
  cmd->add_option("-j,--jobs", args->jobs, "files rendered at once (default: one per core)");
  cmd->add_flag("--stats", args->stats,
                "after each file, per port the most bytes and messages one call wrote (the "
                "buffer a device client needs), the call with the most messages, and its cost "
                "on the device, estimated");
  cmd->callback([cmd, args, options] {
    requireTarget(cmd, args->files);
    runRender(*args, *options);
  });
}

}  // namespace kelvora::cli
