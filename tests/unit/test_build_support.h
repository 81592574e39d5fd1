// Shared by the authoring-tool tests: the real-music corpus, the python3-mido
// oracle, running commands, and small SMF builders.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/smf.h"
#include "support/hex.h"

namespace kelvora::test {

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  // Standard output only; a command that wants its error output here, or wants it hidden, has to
  // redirect it.
  std::string out;
};

// The command goes through the shell, so file names in it need quoted(). Output is read to the end
// before pclose, so the child cannot stall on a full pipe.
inline CommandResult runCommand(const std::string &command) {
  CommandResult r;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // This is a wait status, not an exit code. If pclose itself fails, its -1 does not count as a
  // normal exit and the result stays -1.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
inline std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The .mid files of Debian's openttd-openmsx package; empty when absent.
inline std::vector<std::string> corpusFiles() {
  std::vector<std::string> files;
  // dpkg lists one path per line. If the package or dpkg is missing, the output is empty and so is
  // the result.
  CommandResult r = runCommand("dpkg -L openttd-openmsx 2>/dev/null");
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    std::string line = r.out.substr(pos, eol - pos);
    // The length test comes first because size() - 4 would wrap around on a shorter line.
    if (line.size() > 4 && line.substr(line.size() - 4) == ".mid") files.push_back(line);
    pos = eol + 1;
  }
  return files;
}

// Tries the import with the same interpreter that midoDump runs, so a yes here holds there too.
inline bool midoAvailable() {
  return runCommand("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1").status == 0;
}

// mido's merged events per file, lines as tests/fixtures/mido_dump.py prints them;
// a file mido cannot read maps to a single line starting with "!!".
inline std::map<std::string, std::vector<std::string>> midoDump(
    const std::vector<std::string> &files) {
  // All files go into one command, so Python and mido are started once for the whole corpus.
  std::string cmd = "/usr/bin/python3 " +
                    quoted(std::string(KELVORA_SOURCE_DIR) + "/tests/fixtures/mido_dump.py");
  for (const auto &f : files) cmd += " " + quoted(f);
  CommandResult r = runCommand(cmd);
  std::map<std::string, std::vector<std::string>> out;
  // Points into the map at the list being filled. It stays valid as files are added, since
  // std::map does not move its elements.
  std::vector<std::string> *current = nullptr;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    std::string line = r.out.substr(pos, eol - pos);
    // "== PATH" opens the list of a file, and the lines after it belong to that file until the
    // next heading. Lines before the first heading are dropped.
    if (line.rfind("== ", 0) == 0)
      current = &out[line.substr(3)];
    else if (current != nullptr)
      current->push_back(line);
    pos = eol + 1;
  }
  return out;
}

inline std::string hexBytes(const std::vector<uint8_t> &bytes) { return hex(bytes); }

// SMF events for building test files.
inline host::SmfEvent ch(uint32_t tick, uint8_t status, std::vector<uint8_t> data) {
  // Ticks are absolute, not deltas. Track and order are left for smfOf to fill in.
  host::SmfEvent e;
  e.tick = tick;
  e.status = status;
  e.data = std::move(data);
  return e;
}
// The type is kept in metaType, apart from the data, as every meta event has the status 0xFF.
inline host::SmfEvent meta(uint32_t tick, uint8_t type, std::vector<uint8_t> data) {
  host::SmfEvent e;
  e.tick = tick;
  e.status = 0xFF;
  e.metaType = type;
  e.data = std::move(data);
  return e;
}
inline host::SmfEvent text(uint32_t tick, uint8_t type, const std::string &s) {
  return meta(tick, type, std::vector<uint8_t>(s.begin(), s.end()));
}
// Status 0xF0 begins a message; 0xF7 continues an open one or is an escape. No closing 0xF7 is
// added, so tests can leave a message open.
inline host::SmfEvent sysex(uint32_t tick, uint8_t status, std::vector<uint8_t> data) {
  host::SmfEvent e;
  e.tick = tick;
  e.status = status;
  e.data = std::move(data);
  return e;
}

// One track makes a format 0 file, more make format 1. The tracks are taken by value because the
// events are changed here.
inline host::Smf smfOf(std::vector<std::vector<host::SmfEvent>> tracks, uint16_t division = 96) {
  host::Smf smf;
  smf.format = tracks.size() == 1 ? 0 : 1;
  smf.division = division;
  for (size_t t = 0; t < tracks.size(); ++t) {
    host::SmfTrack track;
    for (size_t i = 0; i < tracks[t].size(); ++i) {
      // Every event is stamped with its track and its place there, so its position in the file
      // stays known once tracks are merged.
      tracks[t][i].track = static_cast<uint16_t>(t);
      tracks[t][i].order = static_cast<uint32_t>(i);
      track.events.push_back(tracks[t][i]);
    }
    smf.tracks.push_back(track);
  }
  return smf;
}

}  // namespace kelvora::test
