// kelvora render FILE... (--song N | --block N) -o OUT: plays sequence data
// on the virtual-time driver and writes what the library sends as a Standard
// MIDI File. Several files render side by side, one worker process each: the
// library keeps its tick interval, notification records and console sink
// module-wide and asks its client to serialise every call, so threads in one
// process could not share it.
#include "host/render/render.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli/commands.h"
#include "host/builder/playable.h"
#include "host/formats/inspect.h"
#include "host/io/output.h"
#include "host/io/text.h"
#include "host/render/render_smf.h"

namespace kelvora::cli {

namespace {

using host::seconds;

struct RenderArgs {
  std::vector<std::string> files;
  std::string output;
  unsigned jobs = 0;
};

// Puts the rendered file together on the output and makes it appear whole.
void writeRendered(host::Output &output, host::SmfRenderWriter &smf, uint64_t durationUsec) {
  try {
    smf.finish(durationUsec, output.stream());
  } catch (const std::runtime_error &e) {
    if (std::ferror(output.stream())) output.fail(errno);
    throw std::runtime_error(output.path() + ": " + e.what());
  }
  output.commit();
}

// What std::filesystem::path(file).stem() gives (the name less its last
// extension; ".name" and ".." keep theirs), without the path's parse and
// its heap blocks: a thousand inputs are looked at before any worker
// starts.
std::string stemOf(const std::string &file) {
  size_t slash = file.rfind('/');
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name == "..") return name;
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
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
  out.reserve(a.files.size());
  // Both checks in time linear in the files: they run before any worker.
  std::unordered_set<std::string> taken;
  host::InputFiles inputs(a.files);
  const std::string dir = a.output.back() == '/' ? a.output : a.output + "/";
  for (const auto &f : a.files) {
    std::string path = dir + stemOf(f) + ".mid";
    if (!taken.insert(path).second)
      throw std::runtime_error(f + ": two inputs would both write " + path);
    inputs.checkOutput(path);
    out.push_back(std::move(path));
  }
  return out;
}

// The library's lines worth telling, one per distinct line with its count.
void sayLines(const std::string &in, const host::LineDigest &lines,
              const std::function<void(const std::string &)> &say) {
  for (const auto &e : lines.entries())
    say(in + ": at " + seconds(e.firstUsec) + ": " + e.line +
        (e.count > 1 ? " (" + std::to_string(e.count) + " times)" : ""));
  if (lines.dropped() != 0)
    say(in + ": ... and " + std::to_string(lines.dropped()) + " more lines");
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
                      const host::RenderOptions &options,
                      const std::function<void(const std::string &)> &say,
                      const std::function<void(uint64_t)> &progress) {
  const std::string name = host::inputName(in);  // "standard input" for "-"
  try {
    // The file is put together at the end and written in order: no seeking,
    // so a pipe or a device takes it straight.
    host::Output output(out);
    host::Playable in_ = host::readPlayable(in);
    if (!quiet())
      for (const auto &n : in_.notes) say("warning: " + n);
    host::SmfRenderWriter smf(options.intervalUsec);
    host::RenderSummary r = host::renderStream(
        in_.image, options, [&smf](const host::MidiMessage &m) { smf.add(m); }, progress);
    if (!quiet()) sayLines(name, r.lines, say);
    if (r.overruns != 0)
      return name + ": " + std::to_string(r.overruns) + " messages lost to full output buffers; " +
             out + " not written";
    if (!r.failure.empty()) return name + ": " + r.failure + "; " + out + " not written";
    writeRendered(output, smf, r.durationUsec);
    if (!quiet()) say(summaryLine(name, out, r));
    return {};
  } catch (const std::exception &e) {
    std::string what = e.what();
    return what.rfind(name, 0) == 0 ? what : name + ": " + what;
  }
}

using Clock = std::chrono::steady_clock;
// The bar redraws and the workers report progress at most this often.
constexpr auto redrawEvery = std::chrono::milliseconds(100);

// A progress bar on standard error when it is a terminal: drawn at most ten
// times a second (a line printed above it hides it until its next turn) and
// cleared when done.
class ProgressBar {
 public:
  explicit ProgressBar(size_t total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
  void update(size_t done, uint64_t usec) {
    done_ = done;
    usec_ = usec;
    drawIfDue();
  }
  // Prints a line above the bar.
  void line(const std::string &text, FILE *to) {
    clear();
    std::fprintf(to, "%s\n", text.c_str());
    std::fflush(to);
    drawIfDue();
  }
  void finish() { clear(); }

 private:
  void drawIfDue() {
    if (!shown_) return;
    Clock::time_point now = Clock::now();
    if (everDrawn_ && now - drawnAt_ < redrawEvery) return;
    everDrawn_ = true;
    drawnAt_ = now;
    draw();
  }
  void clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
  void draw() {
    constexpr size_t width = 30;
    size_t filled = total_ == 0 ? width : done_ * width / total_;
    std::string bar(filled, '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files, %.1f s of music", bar.c_str(), done_, total_,
                 static_cast<double>(usec_) / 1e6);
    std::fflush(stderr);
    drawn_ = true;
  }
  size_t total_;
  bool shown_;
  bool drawn_ = false, everDrawn_ = false;
  Clock::time_point drawnAt_{};
  size_t done_ = 0;
  uint64_t usec_ = 0;
};

// A small pool of worker processes, at most jobs of them, each rendering
// file after file: a fork per file would cost more than rendering most
// files. A worker takes the index of its next file from a counter in memory
// shared by the pool, so that it never waits for the parent between two
// files and no worker sits idle while a file is left. It reports on its own
// pipe, one record a line, all of a file's records in one write when the
// file is done: "B index" when it begins a file, "T usec" for progress (at
// most ten a second, across its files), "S text" for a line for the user,
// "E text" for its file's error, "D usec" when its file is done, with the
// file's whole length of music.
class RenderPool {
 public:
  RenderPool(const RenderArgs &a, const std::vector<std::string> &outs,
             const host::RenderOptions &options)
      : a_(a),
        outs_(outs),
        options_(options),
        bar_(a.files.size()),
        accounted_(a.files.size(), false) {
    jobs_ = a.jobs != 0 ? a.jobs : std::max(1u, std::thread::hardware_concurrency());
    void *shared = mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
      throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    static_assert(std::atomic<size_t>::is_always_lock_free, "the counter is shared by processes");
    next_ = new (shared) std::atomic<size_t>(0);
  }
  ~RenderPool() { munmap(next_, sizeof(std::atomic<size_t>)); }
  RenderPool(const RenderPool &) = delete;
  RenderPool &operator=(const RenderPool &) = delete;

  // Renders every file; returns the number that failed.
  int run() {
    // Standard output may be a pipe whose reader goes away: the files under
    // way are still finished (and their lines lost), not cut short.
    struct IgnorePipe {
      void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
      ~IgnorePipe() { std::signal(SIGPIPE, previous); }
    } ignorePipe;
    while (done_ < a_.files.size()) {
      while (running_.size() < jobs_ && taken() < a_.files.size()) startWorker();
      if (running_.empty()) {
        lostToDeadWorkers();
        break;
      }
      waitForReports();
    }
    bar_.finish();
    return failures_;
  }

 private:
  static constexpr size_t idle = SIZE_MAX;
  struct Worker {
    pid_t pid = -1;
    int reports = -1;  // the worker's records
    std::string pending;
    uint64_t usec = 0;
    size_t index = idle;  // the file it is rendering
  };

  size_t taken() const { return std::min(next_->load(), a_.files.size()); }

  void startWorker() {
    int reports[2];
    if (pipe(reports) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_t pid = host::forkChildProcess();  // a signal to the command goes on to it
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      close(reports[0]);
      // Not the other workers' pipes: the parent's end of file must mean
      // the worker has gone.
      for (const Worker &w : running_) close(w.reports);
      _exit(work(reports[1]));
    }
    close(reports[1]);
    running_.push_back({pid, reports[0], {}, 0, idle});
  }

  // In the worker: renders files while any is left, reporting on reportFd.
  int work(int reportFd) {
    FILE *report = fdopen(reportFd, "w");
    auto record = [&](char kind, const std::string &text) {
      std::string one = text;
      std::replace(one.begin(), one.end(), '\n', ' ');
      std::fprintf(report, "%c %s\n", kind, one.c_str());
    };
    Clock::time_point sent{};
    size_t index = next_->fetch_add(1);
    if (index < a_.files.size()) record('B', std::to_string(index));
    while (index < a_.files.size()) {
      uint64_t last = 0;
      std::string error = renderOne(
          a_.files[index], outs_[index], options_, [&](const std::string &s) { record('S', s); },
          [&](uint64_t usec) {
            last = usec;
            Clock::time_point now = Clock::now();
            if (now - sent < redrawEvery) return;
            sent = now;
            record('T', std::to_string(usec));
            std::fflush(report);
          });
      if (!error.empty()) record('E', error);
      record('D', std::to_string(last));
      index = next_->fetch_add(1);
      if (index < a_.files.size()) record('B', std::to_string(index));
      std::fflush(report);
    }
    std::fclose(report);
    return 0;
  }

  void waitForReports() {
    std::vector<pollfd> pfds;
    for (const auto &w : running_) pfds.push_back({w.reports, POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), -1) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    for (size_t i = pfds.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      if (!readReports(running_[i])) reap(i);
      bar_.update(done_, totalUsec());
    }
  }

  // Reads what the worker sent; false once its pipe is closed.
  bool readReports(Worker &w) {
    char chunk[4096];
    ssize_t n = read(w.reports, chunk, sizeof chunk);
    if (n <= 0) return false;
    w.pending.append(chunk, static_cast<size_t>(n));
    size_t from = 0, nl;
    while ((nl = w.pending.find('\n', from)) != std::string::npos) {
      handle(w, std::string_view(w.pending).substr(from, nl - from));
      from = nl + 1;
    }
    w.pending.erase(0, from);
    return true;
  }

  void handle(Worker &w, std::string_view record) {
    if (record.empty()) return;
    std::string text(record.size() > 2 ? record.substr(2) : std::string_view());
    switch (record[0]) {
      case 'B':
        w.index = std::stoull(text);
        w.usec = 0;
        break;
      case 'T':
        w.usec = std::stoull(text);
        break;
      case 'S':
        bar_.line(text, stdout);
        break;
      case 'E':
        bar_.line("kelvora render: " + text, stderr);
        ++failures_;
        break;
      case 'D':
        finishedUsec_ += std::stoull(text);
        w.usec = 0;
        if (w.index != idle) accounted_[w.index] = true;
        w.index = idle;
        ++done_;
        break;
      default:
        break;
    }
  }

  void died(size_t index) {
    bar_.line("kelvora render: " + a_.files[index] + ": the worker died", stderr);
    accounted_[index] = true;
    ++failures_;
    ++done_;
  }

  // The worker has closed its pipe: it has ended, or died.
  void reap(size_t i) {
    Worker &w = running_[i];
    close(w.reports);
    int status = 0;
    waitpid(w.pid, &status, 0);
    host::unregisterChildProcess(w.pid);
    // It died with a file half rendered; the files after it go to others.
    if (w.index != idle) died(w.index);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Every worker has ended and every file was taken, yet some were never
  // done: a worker died between taking a file and saying so.
  void lostToDeadWorkers() {
    for (size_t i = 0; i < accounted_.size(); ++i)
      if (!accounted_[i]) died(i);
  }

  uint64_t totalUsec() const {
    uint64_t t = finishedUsec_;
    for (const auto &w : running_) t += w.usec;
    return t;
  }

  const RenderArgs &a_;
  const std::vector<std::string> &outs_;
  const host::RenderOptions &options_;
  ProgressBar bar_;
  unsigned jobs_ = 1;
  std::atomic<size_t> *next_ = nullptr;  // the next file to take, shared with the workers
  size_t done_ = 0;
  int failures_ = 0;
  uint64_t finishedUsec_ = 0;
  std::vector<bool> accounted_;  // done, or reported lost
  std::vector<Worker> running_;
};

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
    failures = RenderPool(a, outs, options).run();
  }
  if (failures != 0) throw CLI::RuntimeError(1);
}

}  // namespace

void addRenderOptions(CLI::App *cmd, host::RenderOptions &o) {
  auto *song = cmd->add_option("--song", o.index, "play song N of the data")
                   ->check(wholeNumber("a song number", 0, 255));
  auto *block = cmd->add_option("--block", o.index, "play MIDI block N of the data")
                    ->check(wholeNumber("a block number", 0, 255));
  song->each([&o](const std::string &) { o.target = host::RenderTarget::Song; });
  block->each([&o](const std::string &) { o.target = host::RenderTarget::Block; });
  cmd->add_option("--interval", o.intervalUsec, "microseconds between two library ticks")
      ->capture_default_str()
      ->check(wholeNumber("an interval in microseconds", 1, 1000000));
  cmd->add_option("--loops", o.loops,
                  "endless loops and song repeats are followed K times, then let go")
      ->capture_default_str()
      ->check(wholeNumber("a number of times", 0, UINT32_MAX));
  cmd->add_option("--max-seconds", o.maxSeconds, "cut the render at S seconds; 0: no limit")
      ->capture_default_str()
      ->check(decimalNumber("seconds", 0, 1e6));
  cmd->add_option("--fade-out", o.fadeOutSeconds,
                  "fade to silence over the last SECONDS before the cut (--max-seconds)")
      ->check(decimalNumber("seconds", 0, 1e6));
  cmd->add_option("--speed", o.speed,
                  "play FACTOR times as fast, through the library's tempo scale (2: twice as "
                  "fast)")
      ->check(decimalNumber("a speed factor", 1.0 / 256, 255.99));
  cmd->add_option("--start", o.startSeconds,
                  "start SECONDS into the music at its written tempo; a song starts at the "
                  "block playing then, from that block's start")
      ->check(decimalNumber("seconds", 0, 1e6));
}

void requireTarget(CLI::App *cmd, const std::vector<std::string> &files) {
  refuseTogether(cmd, "--song", "--block", "plays a song, --block a block: give one of them");
  if (cmd->count("--fade-out") != 0 && cmd->count("--max-seconds") != 0 &&
      cmd->get_option("--max-seconds")->as<double>() == 0)
    throw CLI::ValidationError("--fade-out",
                               "fades before the cut, and --max-seconds 0 asks for none");
  // The fade ends at the cut; with no cut asked for there is nothing to end
  // at but the --max-seconds default.
  if (cmd->count("--fade-out") != 0 && cmd->count("--max-seconds") == 0 && !quiet())
    std::fprintf(stderr,
                 "kelvora %s: warning: --fade-out fades only a render cut by --max-seconds, and "
                 "none was given (it would fade at the default cut, %s s)\n",
                 cmd->get_name().c_str(),
                 cmd->get_option("--max-seconds")->get_default_str().c_str());
  if (cmd->count("--song") + cmd->count("--block") != 0) return;
  // A file that cannot be read is left for reading it to name the reason.
  for (const auto &f : files)
    if (!host::isMidiFile(f) && std::ifstream(f).good())
      throw CLI::ValidationError("give --song N or --block N");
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
                  "sequence-data files, or MIDI files: SMF, RIFF MIDI, MUS, XMI (built in memory)")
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
