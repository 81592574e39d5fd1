// kelvora info FILE [--json]: loads sequence data through the library and
// shows what it holds: per block its timing, loops and compression table,
// per song its commands, and warnings about loops that would sound wrong.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "host/builder/build.h"
#include "host/formats/disasm.h"
#include "host/formats/input.h"
#include "host/formats/inspect.h"
#include "host/formats/seqdata.h"
#include "host/io/files.h"
#include "host/render/render.h"

namespace kelvora::cli {

namespace {

struct InfoArgs {
  std::string path;
  bool json = false;
  uint32_t loops = host::RenderOptions().loops;
};

struct LoopSpan {
  uint8_t id;
  uint32_t start;
  int64_t end;  // -1: never closed
  uint8_t count;
};

// Pairs each loop end with the latest start of its id.
std::vector<LoopSpan> loopSpans(const host::DecodedBlock &d) {
  std::vector<LoopSpan> spans;
  for (const host::LoopPoint &p : d.loops) {
    if (p.start) {
      spans.push_back({p.id, p.tick, -1, 0});
      continue;
    }
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
      if (it->id == p.id) {
        if (it->end < 0) {
          it->end = p.tick;
          it->count = p.count;
        }
        break;
      }
  }
  return spans;
}

// Console lines hold the chunk tags as they are in the file: any byte at
// all. Shown escaped, they are safe on a terminal and valid UTF-8 in JSON.
std::string traceLine(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return host::escapeBytes(s, 200);
}

using Json = nlohmann::ordered_json;

Json blockJson(const std::vector<uint8_t> &image, const host::BlockInfo &b) {
  Json jb;
  jb["index"] = b.index;
  if (!b.error.empty()) {
    jb["error"] = b.error;
    return jb;
  }
  host::DecodedBlock d = host::decodeBlock(image, b, false);
  jb["division"] = b.division;
  jb["events"] = d.eventCount;
  jb["ticks"] = d.endTick;
  jb["seconds"] = d.untimed.empty() ? Json(d.seconds) : Json();
  if (!d.untimed.empty()) jb["untimed"] = d.untimed;
  jb["loops"] = Json::array();
  for (const LoopSpan &s : loopSpans(d)) {
    Json jl{{"id", s.id}, {"startTick", s.start}};
    jl["endTick"] = s.end < 0 ? Json() : Json(s.end);
    jl["count"] = s.end < 0 ? Json() : Json(s.count);
    jb["loops"].push_back(jl);
  }
  jb["compressionTable"] = Json::array();
  for (auto [status, data1] : b.comprTable) jb["compressionTable"].push_back({status, data1});
  jb["warnings"] = d.warnings;
  if (!d.error.empty()) jb["error"] = d.error;
  return jb;
}

// How long a song lasts as the library plays it, endless repeats and loops
// followed loops times: the render's own length, since a song's blocks, its
// tempo commands and repeats all count.
void songLength(Json &js, const std::vector<uint8_t> &image, uint32_t index, uint32_t loops) {
  host::RenderOptions options;
  options.target = host::RenderTarget::Song;
  options.index = index;
  options.loops = loops;
  try {
    host::RenderSummary r = host::renderStream(image, options, [](const host::MidiMessage &) {});
    js["seconds"] = static_cast<double>(r.durationUsec) / 1e6;
    js["cut"] = r.cut;
    if (!r.failure.empty()) js["playError"] = r.failure;
  } catch (const std::exception &e) {
    js["seconds"] = nullptr;
    js["playError"] = e.what();
  }
}

Json songJson(const std::vector<uint8_t> &image, const host::SongInfo &s, uint32_t loops) {
  Json js{{"index", s.index}, {"present", s.present}};
  if (!s.present) return js;
  js["offset"] = s.offset;
  js["loops"] = loops;
  songLength(js, image, s.index, loops);
  js["commands"] = Json::array();
  for (const auto &c : host::decodeSong(image, s.offset).commands) {
    Json jc{{"offset", c.offset}, {"text", host::describeCommand(c)}};
    if (c.error.empty()) {
      jc["op"] = c.op;
      jc["value"] = c.value;
      if (c.hasTarget) jc["target"] = c.target;
    }
    js["commands"].push_back(jc);
  }
  return js;
}

// Everything info shows, as the one object --json prints; the text form is
// printed from it, so the two cannot disagree.
Json infoJson(const std::string &path, const host::SequenceFile &file, uint32_t loops) {
  Json j;
  j["file"] = host::escapeBytes(path, path.size());
  j["trace"] = Json::array();
  for (const auto &line : file.info.trace) j["trace"].push_back(traceLine(line));
  j["blocks"] = Json::array();
  for (const auto &b : file.info.blocks) j["blocks"].push_back(blockJson(file.image, b));
  j["songs"] = Json::array();
  for (const auto &s : file.info.songs) j["songs"].push_back(songJson(file.image, s, loops));
  if (!file.info.hasSongChunk) j["songs"] = nullptr;
  return j;
}

void printLoop(const Json &jl) {
  if (jl["endTick"].is_null()) {
    std::printf("    loop %u: from tick %u, not closed\n", jl["id"].get<unsigned>(),
                jl["startTick"].get<unsigned>());
    return;
  }
  std::string count =
      jl["count"] == 0 ? "endless" : std::to_string(jl["count"].get<unsigned>()) + " repeats";
  std::printf("    loop %u: ticks %u-%u, %s\n", jl["id"].get<unsigned>(),
              jl["startTick"].get<unsigned>(), jl["endTick"].get<unsigned>(), count.c_str());
}

void printBlock(const Json &jb) {
  unsigned index = jb["index"];
  if (!jb.contains("division")) {
    std::printf("  block %u: %s\n", index, jb["error"].get<std::string>().c_str());
    return;
  }
  std::string length =
      jb["seconds"].is_null()
          ? "no length: " + jb["untimed"].get<std::string>()
          : host::seconds(static_cast<uint64_t>(std::llround(jb["seconds"].get<double>() * 1e6)));
  std::printf("  block %u: division %u, %zu events, %u ticks, %s\n", index,
              jb["division"].get<unsigned>(), jb["events"].get<size_t>(),
              jb["ticks"].get<unsigned>(), length.c_str());
  for (const auto &jl : jb["loops"]) printLoop(jl);
  const auto &table = jb["compressionTable"];
  if (table.empty()) {
    std::printf("    compression table: none\n");
  } else {
    std::printf("    compression table: %zu entries\n", table.size());
    for (size_t k = 0; k < table.size(); ++k)
      if (table[k][0] != 0)
        std::printf("      %3zu: %02x %02x\n", k, table[k][0].get<unsigned>(),
                    table[k][1].get<unsigned>());
  }
  for (const auto &w : jb["warnings"])
    std::printf("    warning: %s\n", host::printable(w.get<std::string>()).c_str());
  if (jb.contains("error")) std::printf("    error: %s\n", jb["error"].get<std::string>().c_str());
}

void printSongs(const Json &songs) {
  if (songs.is_null()) {
    std::printf("songs: none\n");
    return;
  }
  std::printf("songs: %zu\n", songs.size());
  for (const auto &js : songs) {
    unsigned index = js["index"];
    if (!js["present"]) {
      std::printf("  song %u: absent\n", index);
      continue;
    }
    std::string played;
    if (js["seconds"].is_number()) {
      unsigned loops = js["loops"];
      played =
          ", " +
          host::seconds(static_cast<uint64_t>(std::llround(js["seconds"].get<double>() * 1e6))) +
          (js["cut"].get<bool>() ? " (cut)" : "") + " as played" +
          (loops == 1 ? " (endless repeats followed once)"
                      : " (endless repeats followed " + std::to_string(loops) + " times)");
    }
    if (js.contains("playError")) played += ", stops: " + js["playError"].get<std::string>();
    std::printf("  song %u: at 0x%x, %zu commands%s\n", index, js["offset"].get<unsigned>(),
                js["commands"].size(), host::printable(played).c_str());
    for (const auto &jc : js["commands"])
      std::printf("    %04x  %s\n", jc["offset"].get<unsigned>(),
                  jc["text"].get<std::string>().c_str());
  }
}

// The library's loading trace is for -v: what the data holds comes first.
void printInfo(const Json &j) {
  std::printf("blocks: %zu\n", j["blocks"].size());
  for (const auto &jb : j["blocks"]) printBlock(jb);
  printSongs(j["songs"]);
  if (!verbose()) return;
  std::printf("loading trace:\n");
  for (const auto &line : j["trace"]) std::printf("  %s\n", line.get<std::string>().c_str());
}

// The tempo a sequence starts at and how many times it changes, from its
// tempo events (none: the 120 bpm default).
struct TempoSummary {
  double startBpm = 120;
  size_t changes = 0;
};

TempoSummary tempoOf(const host::Smf &smf) {
  std::vector<std::pair<uint32_t, uint32_t>> tempos;  // tick, us a quarter; in time order
  for (const host::SmfEvent *e : host::mergeOrder(smf))
    if (e->isMeta(host::kMetaTempo) && e->data.size() == 3)
      tempos.emplace_back(e->tick,
                          static_cast<uint32_t>(e->data[0] << 16 | e->data[1] << 8 | e->data[2]));
  TempoSummary t;
  uint32_t now = 500000;
  for (auto [tick, usec] : tempos) {
    if (tick != 0 && usec != now) ++t.changes;
    now = usec;
    if (tick == 0 && usec != 0) t.startBpm = 60e6 / usec;
  }
  return t;
}

std::string bpmText(double bpm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bpm);
  std::string s = text;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// A MIDI file that build reads (not sequence data), described as build's
// input: its reader, and per block (numbered as build numbers them) its
// tracks, timing, loop convention, length and tempo, with what build would
// warn about; then how to build it.
Json inputJson(const InfoArgs &args, const std::vector<uint8_t> &bytes) {
  const std::string name = host::inputName(args.path);
  host::InputFile in = host::readInput(bytes, name);
  Json j;
  j["file"] = host::escapeBytes(name, name.size());
  j["input"] = in.format;
  j["build"] = host::buildCommand(args.path);
  j["blocks"] = Json::array();
  std::vector<host::BlockSpec> specs;
  std::vector<host::BuiltBlock> built;
  for (size_t k = 0; k < in.sequences.size(); ++k) {
    std::string blockName =
        in.sequences.size() == 1 ? name : name + ", sequence " + std::to_string(k + 1);
    built.push_back(host::buildBlock(in.sequences[k], {}, blockName));
    specs.push_back(built.back().spec);
  }
  // The length as the player would time the built blocks.
  host::DataImage image = host::writeSequenceData(specs, {}, {.songChunk = false});
  host::SequenceInfo info = host::inspectSequenceData(image.bytes);
  for (size_t k = 0; k < in.sequences.size(); ++k) {
    const host::Smf &smf = in.sequences[k];
    TempoSummary tempo = tempoOf(smf);
    Json jb{{"index", k},
            {"tracks", smf.tracks.size()},
            {"division", smf.division},
            {"loops", built[k].loops},
            {"seconds", nullptr},
            {"tempoBpm", tempo.startBpm},
            {"tempoChanges", tempo.changes}};
    std::vector<std::string> warnings = built[k].notes;
    if (k < info.blocks.size()) {
      host::DecodedBlock d = host::decodeBlock(image.bytes, info.blocks[k], false);
      if (d.untimed.empty()) jb["seconds"] = d.seconds;
      for (const std::string &w : d.warnings) warnings.push_back(w);
    }
    jb["warnings"] = warnings;
    j["blocks"].push_back(jb);
  }
  return j;
}

void printInput(const Json &j) {
  std::printf("%s: %s, input for kelvora build\n", j["file"].get<std::string>().c_str(),
              j["input"].get<std::string>().c_str());
  for (const auto &jb : j["blocks"]) {
    size_t tracks = jb["tracks"];
    std::string length =
        jb["seconds"].is_null()
            ? "no length"
            : host::seconds(static_cast<uint64_t>(std::llround(jb["seconds"].get<double>() * 1e6)));
    size_t changes = jb["tempoChanges"];
    std::string tempo = "tempo " + bpmText(jb["tempoBpm"]) + " bpm";
    if (changes != 0)
      tempo += ", " + std::to_string(changes) + (changes == 1 ? " change" : " changes");
    std::printf("  block %zu: %zu %s, division %u, loops by %s, %s, %s\n",
                jb["index"].get<size_t>(), tracks, tracks == 1 ? "track" : "tracks",
                jb["division"].get<unsigned>(), jb["loops"].get<std::string>().c_str(),
                length.c_str(), tempo.c_str());
    for (const auto &w : jb["warnings"])
      std::printf("    warning: %s\n", host::printable(w.get<std::string>()).c_str());
  }
  std::printf("build it: %s\n", j["build"].get<std::string>().c_str());
}

void runInfo(const InfoArgs &args) {
  std::vector<uint8_t> bytes = host::readFile(args.path);
  // A MIDI file that build reads is described as build's input.
  if (host::isMidiKind(host::sniffFileKind(bytes))) {
    Json j = inputJson(args, bytes);
    if (args.json)
      std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    else
      printInput(j);
    return;
  }
  Json j = infoJson(args.path, host::checkSequenceFile(args.path, std::move(bytes)), args.loops);
  // Every text in j is escaped already; should one slip through, a byte
  // that is not UTF-8 is replaced rather than failing the whole dump.
  if (args.json)
    std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  else
    printInfo(j);
}

}  // namespace

void addInfoCommand(CLI::App &app) {
  auto args = std::make_shared<InfoArgs>();
  auto *cmd = app.add_subcommand(
      "info", "Show the blocks, loops, compression tables and songs of a sequence-data file");
  cmd->add_option("FILE", args->path, "sequence-data file (-: standard input)")->required();
  cmd->add_flag("--json", args->json, "print the same as one JSON object");
  cmd->add_option("--loops", args->loops,
                  "for each song's length as played: endless repeats and loops are followed K "
                  "times, then let go, as render does")
      ->capture_default_str()
      ->check(wholeNumber("a number of times", 0, UINT32_MAX));
  cmd->callback([args] { runInfo(*args); });
}

}  // namespace kelvora::cli
