#include "host/io/output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace kelvora::host {

namespace {

// What the signal handler cleans up, in static storage: it may only use
// async-signal-safe calls, so no allocation, no locks. Each entry records
// the process that made it, since a forked worker inherits a copy of the
// table and must leave its parent's entries to the parent.
constexpr int kSlots = 64;
struct PathSlot {
  volatile sig_atomic_t used = 0;
  pid_t owner = 0;
  char path[PATH_MAX] = {};
};
PathSlot tempSlots[kSlots];
PathSlot dirSlots[8];
void (*volatile signalHook)(int) = nullptr;

void blockSignals(sigset_t &old) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, &old);
}
void restoreSignals(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

template <size_t N>
int registerPath(PathSlot (&slots)[N], const std::string &path) {
  if (path.size() >= PATH_MAX) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].owner = getpid();
    slots[i].used = 1;
    return static_cast<int>(i);
  }
  return -1;
}
template <size_t N>
void unregisterPath(PathSlot (&slots)[N], const std::string &path) {
  for (size_t i = 0; i < N; ++i)
    if (slots[i].used && slots[i].owner == getpid() && path == slots[i].path) slots[i].used = 0;
}

void onSignal(int sig) {
  int saved = errno;
  pid_t self = getpid();
  if (signalHook != nullptr) signalHook(sig);
  for (auto &s : tempSlots)
    if (s.used && s.owner == self) unlink(s.path);
  for (auto &s : dirSlots)
    if (s.used && s.owner == self) rmdir(s.path);
  errno = saved;
  _exit(128 + sig);
}

std::string reason(int error) { return std::strerror(error); }

[[noreturn]] void throwError(const std::string &path, const std::string &what, int error) {
  throw OutputError(path, what + (error != 0 ? ": " + reason(error) : std::string()));
}

std::string dirName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
std::string baseName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor a path names by itself (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), or -1. Such a path is a link to whatever the
// descriptor holds; the descriptor is written, not the file behind it.
int descriptorPath(const std::string &p) {
  if (p == "/dev/stdin") return 0;
  if (p == "/dev/stdout") return 1;
  if (p == "/dev/stderr") return 2;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    size_t n = std::strlen(prefix);
    if (p.compare(0, n, prefix) != 0 || p.size() == n || p.size() > n + 6) continue;
    int fd = 0;
    for (size_t i = n; i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return -1;
      fd = fd * 10 + (p[i] - '0');
    }
    return fd;
  }
  return -1;
}

// Follows the symbolic links of path itself (not of its directories) to
// the file that a write would reach. Stops at a descriptor path (fd set).
std::string followLinks(const std::string &given, int &fd) {
  std::string p = given;
  fd = -1;
  for (int depth = 0; depth < 40; ++depth) {
    if ((fd = descriptorPath(p)) >= 0) return p;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char target[PATH_MAX];
    ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    if (n < 0) throwError(given, "cannot follow the link", errno);
    target[n] = '\0';
    p = target[0] == '/' ? std::string(target) : dirName(p) + "/" + target;
  }
  throwError(given, "cannot follow the link", ELOOP);
}

bool writeAll(int fd, const void *data, size_t size, int &error) {
  const char *at = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void installOutputSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // A file size limit then fails the write with EFBIG instead of killing
  // the process with its temporary file in place.
  std::signal(SIGXFSZ, SIG_IGN);
}

void setSignalHook(void (*hook)(int)) {
  installOutputSignalHandlers();
  signalHook = hook;
}

namespace {

// The output's file, when there is one that reading could lose: not a
// terminal or device, which is read and written without harm.
bool statOutput(const std::string &output, struct stat &out) {
  if ((output == "-" ? fstat(1, &out) : stat(output.c_str(), &out)) != 0) return false;
  return !S_ISCHR(out.st_mode);
}

bool statInput(const std::string &in, struct stat &st) {
  return (in == "-" ? fstat(0, &st) : stat(in.c_str(), &st)) == 0;
}

[[noreturn]] void sameFile(const std::string &output, const std::string &input) {
  throw OutputError(output, "output is the same file as input " + input);
}

}  // namespace

void checkOutputNotInput(const std::string &output, const std::vector<std::string> &inputs) {
  struct stat out;
  if (!statOutput(output, out)) return;
  for (const std::string &in : inputs) {
    struct stat st;
    if (statInput(in, st) && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
      sameFile(output, in);
  }
}

InputFiles::InputFiles(const std::vector<std::string> &inputs) : inputs_(inputs) {}

void InputFiles::checkOutput(const std::string &output) {
  struct stat out;
  if (!statOutput(output, out)) return;
  if (!looked_) {
    looked_ = true;
    for (size_t i = 0; i < inputs_.size(); ++i) {
      struct stat st;
      if (statInput(inputs_[i], st)) files_.push_back({st.st_dev, st.st_ino, i});
    }
    std::sort(files_.begin(), files_.end());
  }
  // The first input of that file, as checkOutputNotInput names it.
  auto at = std::lower_bound(files_.begin(), files_.end(), File{out.st_dev, out.st_ino, 0});
  if (at != files_.end() && at->dev == out.st_dev && at->ino == out.st_ino)
    sameFile(output, inputs_[at->index]);
}

void checkOutputDirectory(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw OutputError(dir, "with several inputs -o names a directory, and this is not one");
  }
  if (errno != ENOENT) throwError(dir, "cannot use as the output directory", errno);
  if (dir.empty() || dir.back() != '/')
    throw OutputError(dir,
                      "with several inputs -o names a directory: an existing one, or a new "
                      "name ending in /");
}

OutputDirectory::OutputDirectory(const std::string &dir) : dir_(dir) {
  checkOutputDirectory(dir);
  installOutputSignalHandlers();
  sigset_t old;
  blockSignals(old);
  if (mkdir(dir.c_str(), 0777) == 0) {
    created_ = true;
    registerPath(dirSlots, dir_);
  } else if (errno != EEXIST) {
    int error = errno;
    restoreSignals(old);
    throwError(dir, "cannot create the directory", error);
  }
  restoreSignals(old);
}

OutputDirectory::~OutputDirectory() {
  if (!created_) return;
  rmdir(dir_.c_str());  // fails, as it should, once an output is in it
  unregisterPath(dirSlots, dir_);
}

Output::Output(const std::string &path, OutputOptions options) : path_(path) {
  installOutputSignalHandlers();
  if (path.empty()) throw OutputError("output", "an empty name");
  int fd = -1;
  std::string target = path == "-" ? std::string("/dev/stdout") : followLinks(path, fd);
  if (path == "-") fd = 1;

  struct stat st;
  bool exists = false;
  if (fd >= 0) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throwError(path, "cannot write", errno);
    toStdout_ = fd == 1;
    fd = copy;
  } else if (stat(target.c_str(), &st) == 0) {
    exists = true;
    if (S_ISDIR(st.st_mode)) throw OutputError(path, "is a directory");
    if (!S_ISREG(st.st_mode)) {
      // Straight through: a device, a FIFO (waits for its reader), a terminal.
      fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) throwError(path, "cannot write", errno);
    }
  } else if (errno != ENOENT) {
    throwError(path, "cannot write", errno);
  }

  if (fd >= 0)
    openThrough(fd, options);
  else
    openTemporary(target, exists ? &st : nullptr);
}

// Written through. A terminal gets no binary data.
void Output::openThrough(int fd, const OutputOptions &options) {
  auto refuse = [&](const std::string &what, int error) {
    close(fd);
    throwError(path_, what, error);
  };
  if (options.binary && isatty(fd))
    refuse(
        "binary data is not written to a terminal; redirect it (> FILE or | COMMAND) or name "
        "a file with -o",
        0);
  if (toStdout_) std::fflush(stdout);
  if (!options.seekable) {
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) refuse("cannot write", errno);
    return;
  }
  // A regular file behind a descriptor may be open for appending or at an
  // offset: only a spool of ours is safe to seek in.
  stream_ = std::tmpfile();
  if (stream_ == nullptr) refuse("cannot create a temporary spool file", errno);
  targetFd_ = fd;
  closeTarget_ = true;
  seekable_ = true;
}

// A regular file or a new path: a temporary file beside it.
void Output::openTemporary(const std::string &target, const struct stat *existing) {
  const std::string &path = path_;
  finalPath_ = target;
  if (existing != nullptr) {
    // A file its user may not write is not replaced either, although the
    // directory would allow the rename.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      throwError(path, "cannot write", errno);
    mode_ = existing->st_mode & 07777;
    uid_ = existing->st_uid;
    gid_ = existing->st_gid;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode_ = 0666 & ~mask;
  }
  std::string base = baseName(target);
  if (base.size() > 200) base.resize(200);
  std::string dir = dirName(target);
  std::string templ = dir + "/." + base + ".kelvora-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  sigset_t old;
  blockSignals(old);
  int tfd = mkostemp(name.data(), O_CLOEXEC);
  int error = errno;
  if (tfd >= 0) {
    tempPath_ = name.data();
    if (registerPath(tempSlots, tempPath_) < 0) {
      unlink(tempPath_.c_str());
      close(tfd);
      restoreSignals(old);
      throw OutputError(path, "too many outputs open at once");
    }
  }
  restoreSignals(old);
  if (tfd < 0) {
    if (error == ENOENT) throw OutputError(path, "no such directory: " + dir);
    throwError(path, "cannot create a file in " + dir, error);
  }
  if (fchmod(tfd, mode_) != 0) {
    error = errno;
    close(tfd);
    discard();
    throwError(path, "cannot set the permissions", error);
  }
  if (existing != nullptr && (uid_ != geteuid() || gid_ != getegid()))
    (void)!fchown(tfd, uid_, gid_);  // keeps the owner where allowed (root)
  stream_ = fdopen(tfd, "w+b");
  if (stream_ == nullptr) {
    error = errno;
    close(tfd);
    discard();
    throwError(path, "cannot write", error);
  }
  seekable_ = true;
}

Output::~Output() {
  if (!done_) discard();
}

int Output::fd() const { return stream_ != nullptr ? fileno(stream_) : -1; }

void Output::write(const void *data, size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, stream_) != size) fail(errno);
}

void Output::fail(int error) const { throwError(path_, "cannot write", error); }

void Output::commit() {
  if (done_) return;
  if (std::fflush(stream_) != 0) fail(errno);
  if (targetFd_ >= 0) {
    // The spool goes through to its target.
    std::rewind(stream_);
    int in = fileno(stream_);
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throwError(path_, "cannot read the spool file", errno);
      if (n == 0) break;
      int error = 0;
      if (!writeAll(targetFd_, buffer, static_cast<size_t>(n), error)) fail(error);
    }
    std::fclose(stream_);
    stream_ = nullptr;
    int target = targetFd_;
    targetFd_ = -1;
    if (closeTarget_ && close(target) != 0 && errno != EINTR) fail(errno);
    done_ = true;
    return;
  }
  if (tempPath_.empty()) {
    FILE *s = stream_;
    stream_ = nullptr;
    if (std::fclose(s) != 0) fail(errno);
    done_ = true;
    return;
  }
  if (fsync(fileno(stream_)) != 0) fail(errno);
  FILE *s = stream_;
  stream_ = nullptr;
  if (std::fclose(s) != 0) fail(errno);
  sigset_t old;
  blockSignals(old);
  if (rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    int error = errno;
    restoreSignals(old);
    throwError(path_, "cannot replace the file", error);
  }
  unregisterPath(tempSlots, tempPath_);
  tempPath_.clear();
  done_ = true;
  restoreSignals(old);
  // The rename itself survives a crash once the directory is synced.
  int dfd = open(dirName(finalPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

void Output::discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (targetFd_ >= 0) {
    if (closeTarget_) close(targetFd_);
    targetFd_ = -1;
  }
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    unregisterPath(tempSlots, tempPath_);
    tempPath_.clear();
  }
  done_ = true;
}

bool outputIsStandardOutput(const std::string &path) {
  if (path == "-") return true;
  int fd = -1;
  try {
    followLinks(path, fd);
  } catch (const OutputError &) {
    return false;
  }
  return fd == 1;
}

void writeOutput(const std::string &path, const std::vector<uint8_t> &bytes) {
  Output out(path);
  out.write(bytes);
  out.commit();
}

}  // namespace kelvora::host
