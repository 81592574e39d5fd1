// kelvora render FILE... (--song N | --block N) -o OUT: plays sequence data
// on the virtual-time driver and writes what the library sends as a Standard
// MIDI File. Several files render side by side, one worker process each: the
// library keeps its tick interval, notification records and console sink
// module-wide and asks its client to serialise every call, so threads in one
// process could not share it.
#include "host/render.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "host/inspect.h"
#include "host/output.h"
#include "host/playable.h"
#include "host/smf.h"

namespace kelvora::cli {

namespace {

namespace fs = std::filesystem;

struct RenderArgs {
  std::vector<std::string> files;
  std::string output;
  unsigned jobs = 0;
};

std::string seconds(uint64_t usec) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(usec) / 1e6);
  return text;
}

// The library's lines that tell of trouble. Its chunk trace on loading and
// its note of every tempo change are routine, and overruns are counted.
bool worthSaying(const std::string &line) {
  if (line.rfind("TEMPO = ", 0) == 0) return false;
  if (line.size() == 13 && line[0] == '[' && line[5] == ']' && line[7] == '[') return false;
  return line.find("OverRun") == std::string::npos;
}

// Where each input's file goes: OUT itself for one input, OUT/<name>.mid
// for several.
// Checks every output before anything is read or created.
std::vector<std::string> outputPaths(const RenderArgs &a) {
  if (a.files.size() == 1) {
    host::checkOutputNotInput(a.output, a.files);
    return {a.output};
  }
  host::checkOutputDirectory(a.output);
  std::vector<std::string> out;
  for (const auto &f : a.files) {
    std::string path = (fs::path(a.output) / fs::path(f).stem()).string() + ".mid";
    if (std::find(out.begin(), out.end(), path) != out.end())
      throw std::runtime_error(f + ": two inputs would both write " + path);
    host::checkOutputNotInput(path, a.files);
    out.push_back(path);
  }
  return out;
}

// Renders one file. Lines for the user go to say (warnings, the summary);
// the result is the error line, or empty on success.
std::string renderOne(const std::string &in, const std::string &out,
                      const host::RenderOptions &options,
                      const std::function<void(const std::string &)> &say,
                      const std::function<void(uint64_t)> &progress) {
  try {
    host::Output output(out, {.seekable = true});
    host::Playable in_ = host::readPlayable(in);
    for (const auto &n : in_.notes) say("warning: " + n);
    host::RenderResult r = host::renderImage(in_.image, options, progress);
    for (const auto &d : r.diagnostics)
      if (worthSaying(d.line)) say(in + ": at " + seconds(d.timeUsec) + ": " + d.line);
    if (r.overruns != 0)
      return in + ": " + std::to_string(r.overruns) + " messages lost to full output buffers; " +
             out + " not written";
    if (!r.failure.empty()) return in + ": " + r.failure + "; " + out + " not written";
    output.write(host::writeSmf(host::renderToSmf(r)));
    output.commit();
    std::vector<size_t> ports = host::messagesPerPort(r.messages);
    std::string perPort;
    for (size_t p = 0; p < ports.size(); ++p)
      if (ports[p] != 0) perPort += " port " + std::to_string(p) + ": " + std::to_string(ports[p]);
    say(in + " -> " + out + ": " + seconds(r.durationUsec) + (r.cut ? " (cut)" : "") + ", " +
        std::to_string(r.messages.size()) + " messages" +
        (perPort.empty() ? "" : " (" + perPort.substr(1) + ")"));
    return {};
  } catch (const std::exception &e) {
    std::string what = e.what();
    return what.rfind(in, 0) == 0 ? what : in + ": " + what;
  }
}

class ProgressBar {
 public:
  explicit ProgressBar(size_t total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
  void update(size_t done, uint64_t usec) {
    done_ = done;
    usec_ = usec;
    draw();
  }
  // Prints a line above the bar.
  void line(const std::string &text, FILE *to) {
    clear();
    std::fprintf(to, "%s\n", text.c_str());
    std::fflush(to);
    draw();
  }
  void finish() { clear(); }

 private:
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  void draw() {
    if (!shown_) return;
    constexpr size_t width = 30;
    size_t filled = total_ == 0 ? width : done_ * width / total_;
    std::string bar(filled, '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r[%s] %zu/%zu files, %.1f s of music", bar.c_str(), done_, total_,
                 static_cast<double>(usec_) / 1e6);
    std::fflush(stderr);
  }
  size_t total_;
  bool shown_;
  size_t done_ = 0;
  uint64_t usec_ = 0;
};

// One worker process per file, at most jobs at a time. A worker reports on
// its pipe, one record a line: "T usec" for progress, "S text" for a line
// for the user, "E text" for its error.
int runJobs(const RenderArgs &a, const std::vector<std::string> &outs,
            const host::RenderOptions &options) {
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
    uint64_t usec = 0;
    size_t index = 0;
  };
  ProgressBar bar(a.files.size());
  size_t next = 0, done = 0;
  int failures = 0;
  uint64_t finishedUsec = 0;
  std::vector<Worker> running;
  unsigned jobs = a.jobs != 0 ? a.jobs : std::max(1u, std::thread::hardware_concurrency());

  auto total = [&] {
    uint64_t t = finishedUsec;
    for (const auto &w : running) t += w.usec;
    return t;
  };
  auto handle = [&](Worker &w, const std::string &record) {
    if (record.size() < 2) return;
    std::string text = record.substr(2);
    if (record[0] == 'T')
      w.usec = std::stoull(text);
    else if (record[0] == 'S')
      bar.line(text, stdout);
    else if (record[0] == 'E') {
      bar.line("kelvora render: " + text, stderr);
      ++failures;
    }
  };

  while (done < a.files.size()) {
    while (running.size() < jobs && next < a.files.size()) {
      int fds[2];
      if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
      std::fflush(nullptr);
      pid_t pid = fork();
      if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
      if (pid == 0) {
        close(fds[0]);
        FILE *report = fdopen(fds[1], "w");
        auto send = [&](char kind, const std::string &text) {
          std::string one = text;
          std::replace(one.begin(), one.end(), '\n', ' ');
          std::fprintf(report, "%c %s\n", kind, one.c_str());
          std::fflush(report);
        };
        std::string error = renderOne(
            a.files[next], outs[next], options, [&](const std::string &s) { send('S', s); },
            [&](uint64_t usec) { send('T', std::to_string(usec)); });
        if (!error.empty()) send('E', error);
        std::fclose(report);
        _exit(error.empty() ? 0 : 1);
      }
      close(fds[1]);
      host::registerChildProcess(pid);
      running.push_back({pid, fds[0], {}, 0, next});
      ++next;
    }
    std::vector<pollfd> pfds;
    for (const auto &w : running) pfds.push_back({w.fd, POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    for (size_t i = pfds.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      Worker &w = running[i];
      char chunk[4096];
      ssize_t n = read(w.fd, chunk, sizeof chunk);
      if (n > 0) {
        w.pending.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = w.pending.find('\n')) != std::string::npos) {
          handle(w, w.pending.substr(0, nl));
          w.pending.erase(0, nl + 1);
        }
        bar.update(done, total());
        continue;
      }
      close(w.fd);
      int status = 0;
      waitpid(w.pid, &status, 0);
      host::unregisterChildProcess(w.pid);
      bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 1)) {
        bar.line("kelvora render: " + a.files[w.index] + ": the worker died", stderr);
        ++failures;
      }
      finishedUsec += w.usec;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      ++done;
      bar.update(done, total());
    }
  }
  bar.finish();
  return failures;
}

void runRender(const RenderArgs &a, const host::RenderOptions &options) {
  host::checkRenderOptions(options);
  std::vector<std::string> outs = outputPaths(a);
  int failures = 0;
  if (a.files.size() == 1) {
    ProgressBar bar(1);
    uint64_t shown = 0;
    // The summary must not land in the data written to standard output.
    FILE *say = host::outputIsStandardOutput(outs[0]) ? stderr : stdout;
    std::string error = renderOne(
        a.files[0], outs[0], options, [&](const std::string &s) { bar.line(s, say); },
        [&](uint64_t usec) {
          shown = usec;
          bar.update(0, shown);
        });
    bar.finish();
    if (!error.empty()) {
      std::fprintf(stderr, "kelvora render: %s\n", error.c_str());
      failures = 1;
    }
  } else {
    host::OutputDirectory dir(a.output);
    failures = runJobs(a, outs, options);
  }
  if (failures != 0) throw CLI::RuntimeError(1);
}

}  // namespace

void addRenderOptions(CLI::App *cmd, host::RenderOptions &o) {
  auto *song = cmd->add_option("--song", o.index, "play song N of the data");
  auto *block = cmd->add_option("--block", o.index, "play MIDI block N of the data");
  song->excludes(block);
  song->each([&o](const std::string &) { o.target = host::RenderTarget::Song; });
  block->each([&o](const std::string &) { o.target = host::RenderTarget::Block; });
  cmd->add_option("--interval", o.intervalUsec, "microseconds between two library ticks")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000000u));
  cmd->add_option("--loops", o.loops,
                  "endless loops and song repeats are followed K times, then let go")
      ->capture_default_str();
  cmd->add_option("--max-seconds", o.maxSeconds, "cut the render at S seconds; 0: no limit")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1e6));
  cmd->add_option("--fade-out", o.fadeOutSeconds,
                  "fade to silence over the last SECONDS before the cut (--max-seconds)")
      ->check(CLI::Range(0.0, 1e6));
  cmd->add_option("--speed", o.speed,
                  "play FACTOR times as fast, through the library's tempo scale (2: twice as "
                  "fast)")
      ->check(CLI::Range(1.0 / 256, 255.99));
  cmd->add_option("--start", o.startSeconds,
                  "start SECONDS into the music at its written tempo; a song starts at the "
                  "block playing then, from that block's start")
      ->check(CLI::Range(0.0, 1e6));
}

void requireTarget(CLI::App *cmd, const std::vector<std::string> &files) {
  if (cmd->count("--song") + cmd->count("--block") != 0) return;
  // A file that cannot be read is left for reading it to name the reason.
  for (const auto &f : files)
    if (!host::isSmfFile(f) && std::ifstream(f).good())
      throw CLI::RequiredError("--song or --block");
}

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
                  "sequence-data files, or Standard MIDI Files (built in memory as block 0)")
      ->required();
  cmd->add_option("-o,--output", args->output,
                  "output file; with several inputs, a directory for NAME.mid each")
      ->required();
  addRenderOptions(cmd, *options);
  cmd->add_option("-j,--jobs", args->jobs, "files rendered at once (default: one per core)");
  cmd->callback([cmd, args, options] {
    requireTarget(cmd, args->files);
    runRender(*args, *options);
  });
}

}  // namespace kelvora::cli
