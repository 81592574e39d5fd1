// kelvora roll FILE (--song N | --block N) -o OUT.svg|OUT.png|OUT.html: a
// piano roll of what the render plays, with the render's own options.
#include "host/outputs/roll.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "host/builder/build.h"
#include "host/builder/playable.h"
#include "host/io/files.h"
#include "host/io/output.h"
#include "host/io/text.h"
#include "host/outputs/fluid_out.h"
#include "host/outputs/outputs.h"
#include "host/render/render.h"

namespace kelvora::cli {

namespace {

struct RollArgs {
  bool audio = false;
  bool rateGiven = false;
  host::AudioOptions sound;
  std::string file;
  std::string output;
  std::string format;  // svg, png or html; empty: from the output's suffix
  host::RollView view;
};

enum class Format { Svg, Png, Html };

// --format when given, else the output's suffix.
Format formatOf(const std::string &path, const std::string &given) {
  std::string ext = given.empty() ? std::filesystem::path(path).extension().string() : "." + given;
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".svg") return Format::Svg;
  if (ext == ".png") return Format::Png;
  if (ext == ".html" || ext == ".htm") return Format::Html;
  if (host::outputIsStandardOutput(path))
    throw CLI::ValidationError("-o", "standard output takes --format svg, png or html");
  throw CLI::ValidationError(
      "-o",
      host::printable(path) + ": the name must end in .svg, .png or .html (or give --format)");
}

// The scene of the file, or a FileError when the render went wrong.
// The image is read once (standard input cannot be read twice) and kept
// for the page's sound.
host::RollScene sceneOf(const RollArgs &a, const host::RenderOptions &options, FILE *say,
                        const std::string &name, std::vector<uint8_t> &image) {
  host::Playable playable = host::readPlayable(a.file);
  image = std::move(playable.image);
  // The build drops the file's time signatures; built once more with
  // them, they give the bars (from a file that can be read again).
  std::vector<uint8_t> withMeta;
  bool again = playable.fromSmf && a.file != "-";
  if (again) {
    host::BuildOptions keep;
    keep.keepMeta = true;
    withMeta = host::buildSequenceFiles({a.file}, "", keep).image.bytes;
  }
  // A view that ends early needs the render only that far.
  uint64_t until = a.view.to < 0 ? UINT64_MAX : static_cast<uint64_t>(std::ceil(a.view.to * 1e6));
  host::RollScene scene =
      host::buildRollScene(image, options, std::filesystem::path(a.file).filename().string(), until,
                           again ? &withMeta : nullptr);
  if (!quiet()) {
    host::LineDigest lines;
    for (const auto &d : scene.diagnostics) lines.add(d.timeUsec, d.line);
    sayLines(name, lines, [say](const std::string &line) {
      std::fprintf(say, "%s\n", host::printable(line).c_str());
    });
  }
  if (scene.overruns != 0)
    throw host::FileError(name, std::to_string(scene.overruns) +
                                    " messages lost to full output buffers; " + a.output +
                                    " not written");
  if (!scene.failure.empty())
    throw host::FileError(name, scene.failure + "; " + a.output + " not written");
  return scene;
}

// About 48 kbit/s of Opus (libsndfile's level 0.92; 0.9 is about 64): 2.5
// MB of page for 5 minutes of sound, beside the picture, so that a 5-minute
// song's page stays well under 5 MB.
constexpr double kPageCompression = 0.92;
// Vorbis, at the rates Opus does not take: about 90 kbit/s.
constexpr double kPageVorbisCompression = 0.75;

// The page's sound: Opus at 48 kHz, or at the rate asked for when Opus
// takes it; Vorbis at any other rate that play --wav takes (44100 Hz, ...).
host::AudioOptions pageAudio(const RollArgs &a) {
  host::AudioOptions audio = a.sound;
  if (!a.rateGiven) audio.sampleRate = 48000;
  audio.container = host::AudioContainer::OggOpus;
  audio.compression = kPageCompression;
  for (int opus : {8000, 12000, 16000, 24000, 48000})
    if (audio.sampleRate == opus) return audio;
  audio.container = host::AudioContainer::OggVorbis;
  audio.compression = kPageVorbisCompression;
  return audio;
}

// The sound of the render up to the view's end, encoded as Ogg Opus (or
// Vorbis) on a scratch output (never committed, so it leaves nothing), then
// written into the page as base64 a piece at a time. The scratch lies beside
// a page that is a file (room there is room for the page), else in the
// temporary directory: standard output or a device says nothing of a
// directory this user may write.
void writePlayingPage(const RollArgs &a, const host::RenderOptions &options,
                      const std::vector<uint8_t> &image, const std::string &name,
                      const host::RollScene &scene, const host::Drawing &drawing,
                      const host::Output &page, const host::TextSink &write) {
  host::AudioOptions audio = pageAudio(a);
  host::RenderOptions upTo = options;
  double seconds = static_cast<double>(scene.durationUsec) / 1e6;
  if (upTo.maxSeconds <= 0 || upTo.maxSeconds > seconds) upTo.maxSeconds = seconds;
  host::Output scratch(
      page.replaces() ? a.output + ".sound"
                      : (std::filesystem::temp_directory_path() / "kelvora-roll.sound").string(),
      {.seekable = true});
  host::Session session(image, upTo);
  session.start();
  host::AudioOutcome done = host::renderSessionAudio(session, upTo.ports, scratch, audio);
  if (!done.failure.empty()) throw host::FileError(name, done.failure);
  std::FILE *f = scratch.stream();
  if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) scratch.fail(errno);
  host::RollSound sound;
  sound.mime = "audio/ogg";
  sound.seconds =
      static_cast<double>(host::audioFrames(session.endUsec(), audio)) / audio.sampleRate;
  sound.base64 = [&](const host::TextSink &out) {
    std::vector<uint8_t> piece(48 * 1024);
    size_t n;
    while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0) {
      std::string text = host::base64(piece.data(), n);
      out(text);
    }
    if (std::ferror(f)) scratch.fail(errno != 0 ? errno : EIO);
  };
  host::writeRollHtml(drawing, write, &sound);
}

void runRoll(const RollArgs &a, const host::RenderOptions &options) {
  host::checkRenderOptions(options);
  Format format = formatOf(a.output, a.format);
  if (a.audio && format != Format::Html)
    throw CLI::ValidationError("--audio", "the sound goes into a page: give -o OUT.html");
  if (a.audio) {
    host::AudioOptions audio = pageAudio(a);
    try {
      host::checkAudioOptions(audio);
    } catch (const std::invalid_argument &e) {
      throw CLI::ValidationError(e.what());
    }
    host::checkOutputNotInput(a.output, {a.file, audio.soundfont});
    host::checkSoundfont(audio.soundfont);
  }
  // Nothing but the picture on standard output when it goes there.
  FILE *say = host::outputIsStandardOutput(a.output) ? stderr : stdout;
  try {
    host::checkRollView(a.view);
  } catch (const std::invalid_argument &e) {
    throw CLI::ValidationError(e.what());
  }
  // Cairo is in the outputs module: one that does not load is said for what
  // it is, not as a fault of the file, and before the render.
  if (format == Format::Png) host::outputs();
  const std::string name = host::inputName(a.file);  // "standard input" for "-"
  try {
    host::checkOutputNotInput(a.output, {a.file});
    // Opened first, so that a place it cannot be written fails before the
    // render; nothing appears there unless the picture is whole.
    host::OutputOptions how;
    how.binary = format == Format::Png;
    how.maxBytes = options.maxBytes;
    host::Output out(a.output, how);
    std::vector<uint8_t> image;
    host::RollScene scene = sceneOf(a, options, say, name, image);
    host::Drawing drawing = host::drawRoll(scene, a.view);
    // Written as it is made: the text of a long roll is never held whole.
    auto write = [&](std::string_view piece) { out.write(piece.data(), piece.size()); };
    if (format == Format::Svg) host::writeRollSvg(drawing, write);
    if (format == Format::Html && !a.audio) host::writeRollHtml(drawing, write);
    if (format == Format::Html && a.audio)
      writePlayingPage(a, options, image, name, scene, drawing, out, write);
    if (format == Format::Png) {
      std::vector<uint8_t> png = host::rollPng(drawing);
      out.write(png.data(), png.size());
    }
    out.commit();
    if (!quiet() && !scene.leftOut.empty())
      std::fprintf(say, "%s: %s\n", host::printable(name).c_str(), scene.leftOut.c_str());
    if (!quiet())
      std::fprintf(say, "%s -> %s: %s%s, %zu notes, %zu loop and repeat marks, %zu blocks\n",
                   host::printable(name).c_str(), host::printable(a.output).c_str(),
                   host::seconds(scene.durationUsec).c_str(), scene.cut ? " (cut)" : "",
                   scene.notes.size(), scene.marks.size(), scene.blocks.size());
  } catch (const std::exception &e) {
    throw asFileError(e, name);
  }
}

}  // namespace

void addRollCommand(CLI::App &app) {
  auto *cmd = app.add_subcommand(
      "roll",
      "Draw a piano roll of a block or song as the library plays it.\n"
      "Notes by channel (velocity as shade, drums apart), bar lines, loop passes and song\n"
      "repeats, the song's blocks and commands, the volume curves and the loop lint's\n"
      "hanging notes.\n"
      "OUT ends in .svg, .png or .html (one page, zoom and scroll, details on hover).\n"
      "FILE is sequence data or a Standard MIDI File (built in memory as one block).");
  auto args = std::make_shared<RollArgs>();
  auto options = std::make_shared<host::RenderOptions>();
  cmd->add_option("FILE", args->file, "sequence-data file or Standard MIDI File")->required();
  cmd->add_option("-o,--output", args->output, "the picture: OUT.svg, OUT.png or OUT.html")
      ->required();
  cmd->add_option("--format", args->format,
                  "svg, png or html, whatever the name says (needed for -o -, standard output)")
      ->transform(oneOf({"svg", "png", "html"}));
  addRenderOptions(cmd, *options);
  cmd->add_option("--width", args->view.width,
                  "width of the picture in pixels, 400 to 30000 (default: about 40 a second)");
  cmd->add_option("--from", args->view.from, "draw from this many seconds into the render");
  cmd->add_option("--to", args->view.to, "draw up to this many seconds (default: the end)");
  auto *audio = cmd->add_flag("--audio", args->audio,
                              "with -o OUT.html: the sound too (FluidSynth, Ogg Opus or Vorbis "
                              "in the page), "
                              "with play and pause, a cursor that follows it, a click that seeks");
  cmd->add_option("--soundfont", args->sound.soundfont, "SF2 soundfont for --audio")
      ->capture_default_str()
      ->needs(audio);
  auto *rate = cmd->add_option("--rate", args->sound.sampleRate,
                               "sample rate of --audio, 8000-96000 Hz (default 48000; Opus at "
                               "8000, 12000, 16000, 24000 and 48000, Vorbis at any other)");
  rate->check(wholeNumber("a sample rate", 8000, 96000))->needs(audio);
  cmd->add_option("--gain", args->sound.gain, "synthesizer gain of --audio, 0-10")
      ->capture_default_str()
      ->check(decimalNumber("a gain", 0, 10))
      ->needs(audio);
  cmd->callback([cmd, args, options, rate] {
    requireTarget(cmd, {args->file});
    args->rateGiven = rate->count() > 0;
    runRoll(*args, *options);
  });
}

}  // namespace kelvora::cli
