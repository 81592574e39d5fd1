#include "cli/render_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "host/io/output.h"

namespace kelvora::cli {

namespace {

// The workers that a signal to the command is passed on to, in static
// storage: the signal handler may only use async-signal-safe calls. Each
// entry records the process that made it, since a forked worker inherits a
// copy of the table and must leave its parent's entries to the parent.
struct ChildSlot {
  volatile pid_t pid = 0;
  volatile pid_t owner = 0;
};
ChildSlot childSlots[256];

void passSignalOn(int sig) {
  pid_t self = getpid();
  for (auto &c : childSlots)
    if (c.pid > 0 && c.owner == self) kill(c.pid, sig);
  for (auto &c : childSlots)
    if (c.pid > 0 && c.owner == self) waitpid(c.pid, nullptr, 0);
}

// fork() for a worker: 0 in the worker, its pid in the command, -1 when it
// failed. The signals stay blocked from the fork until the worker is on the
// list, so that no signal can end the command with a worker it does not
// know of left running (and its temporary file in place).
pid_t forkWorker() {
  host::setSignalHook(passSignalOn);
  sigset_t set, old;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &old);
  const pid_t parent = getpid();
  pid_t pid = fork();
  const int error = errno;
  // A command killed outright runs no handler to stop its workers: the
  // kernel ends them instead. The parent may have gone before the call.
  if (pid == 0 && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) _exit(143);
  if (pid > 0) {
    for (auto &c : childSlots)
      if (c.pid <= 0 || c.owner != getpid()) {
        c.owner = getpid();
        c.pid = pid;
        break;
      }
  }
  sigprocmask(SIG_SETMASK, &old,
              nullptr);  // in the worker too: a signal sent meanwhile is handled now
  errno = error;
  return pid;
}

// A worker that has ended and been waited for leaves the list.
void forgetWorker(pid_t pid) {
  for (auto &c : childSlots)
    if (c.pid == pid && c.owner == getpid()) c.pid = 0;
}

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
  RenderPool(size_t count, unsigned jobs, const std::vector<std::string> &names,
             const RenderFile &render)
      : count_(count), names_(names), render_(render), bar_(count), accounted_(count, false) {
    jobs_ = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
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
    while (done_ < count_) {
      while (running_.size() < jobs_ && taken() < count_) startWorker();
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

  size_t taken() const { return std::min(next_->load(), count_); }

  void startWorker() {
    int reports[2];
    if (pipe(reports) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_t pid = forkWorker();  // a signal to the command goes on to it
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
    if (index < count_) record('B', std::to_string(index));
    while (index < count_) {
      uint64_t last = 0;
      std::string error = render_(
          index, [&](const std::string &s) { record('S', s); },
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
      if (index < count_) record('B', std::to_string(index));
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
        bar_.line(errorLine(text), stderr);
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
    bar_.line(errorLine(fileErrorText(host::FileError(names_[index], "the worker died"))), stderr);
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
    forgetWorker(w.pid);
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

  size_t count_;
  const std::vector<std::string> &names_;
  const RenderFile &render_;
  ProgressBar bar_;
  unsigned jobs_ = 1;
  std::atomic<size_t> *next_ = nullptr;  // the next file to take, shared with the workers
  size_t done_ = 0;
  int failures_ = 0;
  uint64_t finishedUsec_ = 0;
  std::vector<bool> accounted_;  // done, or reported lost
  std::vector<Worker> running_;
};

}  // namespace

int renderInWorkers(size_t count, unsigned jobs, const std::vector<std::string> &names,
                    const RenderFile &render) {
  return RenderPool(count, jobs, names, render).run();
}

}  // namespace kelvora::cli
