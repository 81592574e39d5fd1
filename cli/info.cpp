// kelvora info FILE [--json]: loads sequence data through the library and
// shows what it holds: per block its timing, loops and compression table,
// per song its commands, and warnings about loops that would sound wrong.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "host/disasm.h"
#include "host/inspect.h"

namespace kelvora::cli {

namespace {

struct InfoArgs {
  std::string path;
  bool json = false;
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

std::string strip(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void runInfo(const InfoArgs &args) {
  host::SequenceFile file = host::readSequenceFile(args.path);
  const std::vector<uint8_t> &image = file.image;
  const host::SequenceInfo &info = file.info;
  nlohmann::ordered_json j;
  j["file"] = args.path;
  j["trace"] = nlohmann::json::array();
  for (const auto &line : info.trace) j["trace"].push_back(strip(line));
  j["blocks"] = nlohmann::json::array();
  for (const auto &b : info.blocks) {
    nlohmann::ordered_json jb;
    jb["index"] = b.index;
    if (!b.error.empty()) {
      jb["error"] = b.error;
      j["blocks"].push_back(jb);
      continue;
    }
    host::DecodedBlock d = host::decodeBlock(image, b);
    jb["division"] = b.division;
    jb["events"] = d.events.size();
    jb["ticks"] = d.endTick;
    jb["seconds"] = d.seconds;
    jb["loops"] = nlohmann::json::array();
    for (const LoopSpan &s : loopSpans(d)) {
      nlohmann::ordered_json jl{{"id", s.id}, {"startTick", s.start}};
      jl["endTick"] = s.end < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(s.end);
      jl["count"] = s.end < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(s.count);
      jb["loops"].push_back(jl);
    }
    jb["compressionTable"] = nlohmann::json::array();
    for (auto [status, data1] : b.comprTable) jb["compressionTable"].push_back({status, data1});
    jb["warnings"] = d.warnings;
    if (!d.error.empty()) jb["error"] = d.error;
    j["blocks"].push_back(jb);
  }
  j["songs"] = nlohmann::json::array();
  for (const auto &s : info.songs) {
    nlohmann::ordered_json js{{"index", s.index}, {"present", s.present}};
    if (s.present) {
      js["offset"] = s.offset;
      js["commands"] = nlohmann::json::array();
      for (const auto &c : host::decodeSong(image, s.offset).commands) {
        nlohmann::ordered_json jc{{"offset", c.offset}, {"text", host::describeCommand(c)}};
        if (c.error.empty()) {
          jc["op"] = c.op;
          jc["value"] = c.value;
          if (c.hasTarget) jc["target"] = c.target;
        }
        js["commands"].push_back(jc);
      }
    }
    j["songs"].push_back(js);
  }
  if (!info.hasSongChunk) j["songs"] = nullptr;

  if (args.json) {
    std::cout << j.dump(2) << "\n";
    return;
  }
  for (const auto &line : info.trace) std::fputs(line.c_str(), stdout);
  std::printf("blocks: %zu\n", j["blocks"].size());
  for (const auto &jb : j["blocks"]) {
    unsigned index = jb["index"];
    if (!jb.contains("division")) {
      std::printf("  block %u: %s\n", index, jb["error"].get<std::string>().c_str());
      continue;
    }
    std::printf("  block %u: division %u, %zu events, %u ticks, %.3f s\n", index,
                jb["division"].get<unsigned>(), jb["events"].get<size_t>(),
                jb["ticks"].get<unsigned>(), jb["seconds"].get<double>());
    for (const auto &jl : jb["loops"]) {
      if (jl["endTick"].is_null())
        std::printf("    loop %u: from tick %u, not closed\n", jl["id"].get<unsigned>(),
                    jl["startTick"].get<unsigned>());
      else
        std::printf("    loop %u: ticks %u-%u, %s\n", jl["id"].get<unsigned>(),
                    jl["startTick"].get<unsigned>(), jl["endTick"].get<unsigned>(),
                    jl["count"] == 0
                        ? "endless"
                        : (std::to_string(jl["count"].get<unsigned>()) + " repeats").c_str());
    }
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
      std::printf("    warning: %s\n", w.get<std::string>().c_str());
    if (jb.contains("error"))
      std::printf("    error: %s\n", jb["error"].get<std::string>().c_str());
  }
  if (j["songs"].is_null()) {
    std::printf("songs: none\n");
    return;
  }
  std::printf("songs: %zu\n", j["songs"].size());
  for (const auto &js : j["songs"]) {
    unsigned index = js["index"];
    if (!js["present"]) {
      std::printf("  song %u: absent\n", index);
      continue;
    }
    std::printf("  song %u: at 0x%x, %zu commands\n", index, js["offset"].get<unsigned>(),
                js["commands"].size());
    for (const auto &jc : js["commands"])
      std::printf("    %04x  %s\n", jc["offset"].get<unsigned>(),
                  jc["text"].get<std::string>().c_str());
  }
}

}  // namespace

void addInfoCommand(CLI::App &app) {
  auto args = std::make_shared<InfoArgs>();
  auto *cmd = app.add_subcommand(
      "info", "Show the blocks, loops, compression tables and songs of a sequence-data file");
  cmd->add_option("FILE", args->path, "sequence-data file")->required();
  cmd->add_flag("--json", args->json, "print the same as one JSON object");
  cmd->callback([args] { runInfo(*args); });
}

}  // namespace kelvora::cli
