#include "host/io/output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    // A link planted in a shared directory would otherwise let another user
    // choose what a privileged command replaces.
    struct stat dir;
    if (stat(dirName(p).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        (dir.st_mode & S_IWOTH) != 0 && st.st_uid != geteuid() && st.st_uid != dir.st_uid)
      throw OutputError(given,
                        "not followed: a symbolic link in a sticky world-writable directory "
                        "that belongs to neither this user nor the directory's owner");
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

namespace {

std::string scratchDirectory() {
  const char *dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// An unnamed file in dir, or -1 with errno (EOPNOTSUPP and the like when
// the filesystem has no O_TMPFILE).
int unnamedFile(const std::string &dir, mode_t mode) {
  return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

std::string sizeText(uint64_t bytes) {
  if (bytes != 0 && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes != 0 && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (uint64_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Copies from one descriptor to another, from where each stands, until the
// end of in: false with error when a write or read fails.
bool copyAll(int in, int out, int &error) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(out, buffer, static_cast<size_t>(n), error)) return false;
  }
}

}  // namespace

Output::Output(const std::string &path, OutputOptions options)
    : path_(path), maxBytes_(options.maxBytes), limitWhy_(options.limitWhy) {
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
  try {
    stream_ = spool();
  } catch (const OutputError &) {
    close(fd);
    throw;
  }
  targetFd_ = fd;
  closeTarget_ = true;
  seekable_ = true;
}

// A regular file or a new path: a temporary file beside it.
void Output::openTemporary(const std::string &target, const struct stat *existing) {
  finalPath_ = target;
  replaces_ = true;
  tempDir_ = dirName(target);
  mode_t mask = umask(0);
  umask(mask);
  mode_ = 0666 & ~mask;
  if (existing != nullptr) takeOver(target, *existing);
  int tfd = createTemporary(target);
  auto failWith = [&](const std::string &what, int e) {
    close(tfd);
    discard();
    throwError(path_, what, e);
  };
  if (!inPlace_) {
    if (existing != nullptr && (uid_ != geteuid() || gid_ != getegid()))
      (void)!fchown(tfd, uid_, gid_);  // keeps the owner where allowed (root)
    // After the owner: a change of owner may clear mode bits.
    if (fchmod(tfd, mode_) != 0) failWith("cannot set the permissions", errno);
    if (existing != nullptr) {
      try {
        copyAttributes(tfd);
      } catch (const OutputError &) {
        close(tfd);
        discard();
        throw;
      }
    }
  }
  stream_ = fdopen(tfd, "w+b");
  if (stream_ == nullptr) failWith("cannot write", errno);
  seekable_ = true;
}

// What replacing an existing file keeps of it, and how it is replaced.
void Output::takeOver(const std::string &target, const struct stat &existing) {
  const std::string dir = dirName(target);
  // A file its user may not write is not replaced either, although the
  // directory would allow the rename.
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    throwError(path_, "cannot write", errno);
  struct stat d;
  if (stat(dir.c_str(), &d) != 0) throwError(path_, "cannot write", errno);
  const uid_t me = geteuid();
  if ((d.st_mode & S_ISVTX) != 0 && existing.st_uid != me && d.st_uid != me && me != 0)
    throw OutputError(path_,
                      "cannot replace the file: it belongs to another user in a sticky "
                      "directory (Operation not permitted)");
  // Set-id bits are a privilege of the old content, not of ours.
  mode_ = existing.st_mode & 01777;
  uid_ = existing.st_uid;
  gid_ = existing.st_gid;
  dev_ = existing.st_dev;
  ino_ = existing.st_ino;
  if (existing.st_nlink > 1) {
    inPlace_ = true;  // every name keeps the file
  } else if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    inPlace_ = true;  // no rename into a directory we may not write
    tempDir_ = scratchDirectory();
  }
}

// The temporary file in tempDir_: unnamed, or where the filesystem has no
// O_TMPFILE a hidden name, removed by the handlers and discard().
int Output::createTemporary(const std::string &target) {
  sigset_t old;
  blockSignals(old);
  int tfd = unnamedFile(tempDir_, inPlace_ ? 0600 : mode_);
  int error = errno;
  if (tfd < 0 && error != ENOENT && error != EACCES && error != EROFS && error != ENOSPC &&
      error != EDQUOT) {
    std::string base = baseName(target);
    if (base.size() > 200) base.resize(200);
    std::string templ = tempDir_ + "/." + base + ".kelvora-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    tfd = mkostemp(name.data(), O_CLOEXEC);
    error = errno;
    if (tfd >= 0) {
      tempPath_ = name.data();
      if (registerPath(tempSlots, tempPath_) < 0) {
        unlink(tempPath_.c_str());
        close(tfd);
        restoreSignals(old);
        throw OutputError(path_, "too many outputs open at once");
      }
    }
  }
  restoreSignals(old);
  if (tfd < 0) {
    if (error == ENOENT) throw OutputError(path_, "no such directory: " + tempDir_);
    throwError(path_, "cannot create a file in " + tempDir_, error);
  }
  return tfd;
}

// The extended attributes of the file replaced, ACLs among them
// (system.posix_acl_*), onto its successor. File capabilities are a
// privilege like the set-id bits and stay behind; the security and trusted
// namespaces are copied where this user may set them.
void Output::copyAttributes(int tfd) {
  ssize_t size = listxattr(finalPath_.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return;
    throwError(path_, "cannot read the extended attributes", errno);
  }
  std::vector<char> names(static_cast<size_t>(size) + 1);
  size = listxattr(finalPath_.c_str(), names.data(), names.size());
  if (size < 0) throwError(path_, "cannot read the extended attributes", errno);
  std::vector<char> value;
  for (const char *name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
    if (std::strcmp(name, "security.capability") == 0) continue;
    const bool optional =
        std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
    ssize_t n = getxattr(finalPath_.c_str(), name, nullptr, 0);
    if (n >= 0) {
      value.resize(static_cast<size_t>(n) + 1);
      n = getxattr(finalPath_.c_str(), name, value.data(), value.size());
    }
    if (n < 0) {
      if (optional || errno == ENODATA) continue;
      throwError(path_, std::string("cannot read the extended attribute ") + name, errno);
    }
    if (fsetxattr(tfd, name, value.data(), static_cast<size_t>(n), 0) != 0 && !optional)
      throwError(path_, std::string("cannot copy the extended attribute ") + name, errno);
  }
}

Output::~Output() {
  if (!done_) discard();
}

int Output::fd() const { return stream_ != nullptr ? fileno(stream_) : -1; }

void Output::charge(uint64_t bytes) {
  charged_ += bytes;
  if (maxBytes_ != 0 && charged_ > maxBytes_)
    throw OutputError(
        path_, "not written: it would be larger than " + sizeText(maxBytes_) + ", " + limitWhy_);
}

void Output::write(const void *data, size_t size) {
  if (size == 0) return;
  charge(size);
  if (std::fwrite(data, 1, size, stream_) != size) fail(errno);
}

void Output::fail(int error) const { throwError(path_, "cannot write", error); }

std::FILE *Output::spool() const {
  const std::string dir = tempDir_.empty() ? scratchDirectory() : tempDir_;
  sigset_t old;
  blockSignals(old);
  int fd = unnamedFile(dir, 0600);
  int error = errno;
  if (fd < 0 && error != ENOENT && error != EACCES && error != EROFS && error != ENOSPC &&
      error != EDQUOT) {
    std::string templ = dir + "/.kelvora-spool-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    error = errno;
    if (fd >= 0) unlink(name.data());  // signals are blocked until it is gone
  }
  restoreSignals(old);
  if (fd < 0) throwError(path_, "cannot create a spool file in " + dir, error);
  std::FILE *f = fdopen(fd, "w+b");
  if (f == nullptr) {
    error = errno;
    close(fd);
    throwError(path_, "cannot create a spool file in " + dir, error);
  }
  return f;
}

// An unnamed temporary file gets a hidden name beside the target, to be
// renamed over it at once: linkat cannot replace a file.
void Output::linkIn() {
  int fd = fileno(stream_);
  std::string base = baseName(finalPath_);
  if (base.size() > 200) base.resize(200);
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (unsigned attempt = 0;; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x",
                  static_cast<unsigned>((getpid() * 2654435761u + attempt * 40503u) & 0xFFFFFF));
    std::string name = tempDir_ + "/." + base + ".kelvora-" + suffix;
    // Registered before it exists, so that no signal leaves it behind.
    if (registerPath(tempSlots, name) < 0)
      throw OutputError(path_, "too many outputs open at once");
    tempPath_ = name;
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; /proc works for everyone.
    if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
        linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return;
    int error = errno;
    unregisterPath(tempSlots, name);
    tempPath_.clear();
    if (error != EEXIST || attempt > 100)
      throwError(path_, "cannot create a file in " + tempDir_, error);
  }
}

// The finished content into the existing file itself: its room reserved
// first, so that a full filesystem fails before the old content is touched.
void Output::copyInPlace() {
  int in = fileno(stream_);
  struct stat t;
  if (fstat(in, &t) != 0) fail(errno);
  int out = open(finalPath_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) throwError(path_, "cannot write", errno);
  auto failWith = [&](const std::string &what, int error) {
    close(out);
    throwError(path_, what, error);
  };
  struct stat st;
  if (fstat(out, &st) != 0) failWith("cannot write", errno);
  if (st.st_dev != dev_ || st.st_ino != ino_)
    failWith("cannot replace the file: it was replaced while this was written", 0);
  if (t.st_size > st.st_size) {
    int error = posix_fallocate(out, 0, t.st_size);
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL) failWith("cannot write", error);
  }
  if ((st.st_mode & 06000) != 0 && fchmod(out, st.st_mode & 01777) != 0)
    failWith("cannot set the permissions", errno);
  int error = 0;
  if (lseek(in, 0, SEEK_SET) != 0 || !copyAll(in, out, error)) failWith("cannot write", error);
  if (ftruncate(out, t.st_size) != 0 || fsync(out) != 0) failWith("cannot write", errno);
  if (close(out) != 0 && errno != EINTR) fail(errno);
}

void Output::commit() {
  if (done_) return;
  if (std::fflush(stream_) != 0) fail(errno);
  if (targetFd_ >= 0) {
    // The spool goes through to its target.
    std::rewind(stream_);
    int error = 0;
    if (!copyAll(fileno(stream_), targetFd_, error)) fail(error);
    std::fclose(stream_);
    stream_ = nullptr;
    int target = targetFd_;
    targetFd_ = -1;
    if (closeTarget_ && close(target) != 0 && errno != EINTR) fail(errno);
    done_ = true;
    return;
  }
  if (!replaces_) {
    FILE *s = stream_;
    stream_ = nullptr;
    if (std::fclose(s) != 0) fail(errno);
    done_ = true;
    return;
  }
  if (inPlace_) {
    copyInPlace();
    discard();
    return;
  }
  if (fsync(fileno(stream_)) != 0) fail(errno);
  sigset_t old;
  blockSignals(old);
  try {
    if (tempPath_.empty()) linkIn();
  } catch (const OutputError &) {
    restoreSignals(old);
    throw;
  }
  FILE *s = stream_;
  stream_ = nullptr;
  if (std::fclose(s) != 0) {
    int error = errno;
    restoreSignals(old);
    fail(error);
  }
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

bool standardOutputWritten(std::string &error) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  error = std::string("standard output: cannot write") +
          (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
  return false;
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
