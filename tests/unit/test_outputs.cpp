// Every command that writes a file, run as people run it, against every
// kind of output: the same file as an input, links, devices, FIFOs, pipes,
// missing and read-only directories, signals, size limits and two writers
// at once. Whatever fails, an existing output is left byte for byte as it
// was and no temporary file stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/formats/seqdata.h"
#include "host/outputs/fluid_out.h"
#include "support/hostile.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace kelvora::host;

namespace {

const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";
const char *kMidi = "/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid";

std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void spit(const std::string &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Result {
  int status = -1;  // exit status, or minus the signal that killed it
  std::string err;
};

struct Spawn {
  std::vector<std::string> args;
  std::string out = "/dev/null";  // standard output; "" keeps the test's
  std::string err;                // standard error file
  std::function<void()> inChild;  // runs in the child before exec
};

pid_t start(const Spawn &s) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  if (!s.out.empty()) {
    int out = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
  }
  int err = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(err, 2);
  // The test runner may ignore or block signals; the command must not
  // inherit that.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
  if (s.inChild) s.inChild();
  std::vector<char *> argv;
  for (const auto &a : s.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

Result finish(pid_t pid, const std::string &err) {
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  // Killed by a signal (its handler did not run): negative, so that it is
  // never mistaken for the exit status 128 + signal.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.err = slurp(err);
  return r;
}

// Temporary files left beside outputs (the layer names them ".NAME.kelvora-XXXXXX").
std::vector<std::string> leftovers(const fs::path &dir) {
  std::vector<std::string> found;
  std::error_code ec;  // an entry may go while the command runs
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".kelvora-") != std::string::npos)
      found.push_back(it->path().string());
  return found;
}

// The files in dir that process pid (or one of its workers) holds open for
// writing, as /proc/PID/fd/N paths: outputs are unnamed temporary files, so
// this is how a test sees one that is being written.
std::vector<std::string> openOutputs(pid_t pid, const fs::path &dir) {
  std::vector<std::string> found;
  std::vector<pid_t> pids = {pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child; children >> child;) pids.push_back(child);
  for (pid_t p : pids) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(p) + "/fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      fs::path to = fs::read_symlink(it->path(), lec);
      if (lec || to.string().rfind(dir.string() + "/", 0) != 0) continue;
      if (to.string().find("(deleted)") != std::string::npos ||
          to.filename().string().find(".kelvora-") != std::string::npos)
        found.push_back(it->path().string());
    }
  }
  return found;
}

class Outputs : public kelvora::test::ScratchTest {
 protected:
  Outputs() : ScratchTest("kelvora_outputs_") {}
  void SetUp() override {
    fs::permissions(dir_, fs::perms::all);  // the unprivileged case reads here
    fs::copy_file(kMidi, path("in.mid"));
    Result b = kelvora({"build", "-o", path("in.kv"), path("in.mid")});
    ASSERT_EQ(b.status, 0) << b.err;
  }
  // A read-only directory of the unprivileged case is opened again, so that
  // the scratch directory can be removed.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "ro", fs::perms::all, ec);
  }

  Result kelvora(std::vector<std::string> args, const std::string &out = "/dev/null") {
    args.insert(args.begin(), kTool);
    return finish(start({args, out, path("stderr.txt"), {}}), path("stderr.txt"));
  }
};

// How each writing command is run with its input and output.
struct Command {
  const char *name;
  const char *input;  // file in the test directory
  std::function<std::vector<std::string>(const std::string &in, const std::string &out)> args;
  const char *suffix = "";  // that output names need
  bool mine = true;         // also run for pipes, terminals and signals
};

const std::vector<Command> &commands() {
  static const std::vector<Command> list = {
      {"build", "in.mid",
       [](auto in, auto out) {
         return std::vector<std::string>{"build", "-o", out, in};
       }},
      {"render", "in.kv",
       [](auto in, auto out) {
         return std::vector<std::string>{"render", in, "--block", "0", "-o", out};
       }},
      {"play --wav", "in.kv",
       [](auto in, auto out) {
         return std::vector<std::string>{"play",   in,     "--block",       "0", "--wav", out,
                                         "--rate", "8000", "--max-seconds", "3"};
       }},
      // The roll's format comes from its name, and it writes no pipe.
      {"roll", "in.kv",
       [](auto in, auto out) {
         return std::vector<std::string>{"roll",          in,   "--block", "0",
                                         "--max-seconds", "10", "-o",      out};
       },
       ".svg", false},
  };
  return list;
}

bool isRoot() { return geteuid() == 0; }

// An endless loop of 32 short notes: plays for as long as it is let.
void writeEndlessLoop(const std::string &file) {
  BlockSpec loop;
  loop.events = {0x00, 0xB0, 99, 0, 0x00, 0xB0, 6, 1};  // loop start
  for (uint8_t k = 0; k < 32; ++k)
    loop.events.insert(loop.events.end(),
                       {0x01, 0x90, uint8_t(40 + k), 100, 0x01, 0x80, uint8_t(40 + k)});
  loop.events.insert(loop.events.end(), {0x00, 0xB0, 99, 1, 0x00, 0xB0, 6, 1, 0x00, 0xB0, 38, 0,
                                         0x01, 0xFF, 0x2F, 0});  // loop end, count 0
  ImageOptions o;
  o.songChunk = false;
  std::vector<uint8_t> image = writeSequenceData({loop}, {}, o).bytes;
  spit(file, std::string(image.begin(), image.end()));
}

// Reads a FIFO until its writer closes it, or until stop is set and it has
// stayed quiet: a command that replaced the FIFO instead of writing it must
// fail the test, not hang it.
std::string readFifo(const std::string &path, const std::atomic<bool> &stop) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  std::string got;
  if (fd < 0) return got;
  bool connected = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 200);
    if (ready == 0) {
      if (stop) break;
      continue;
    }
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      connected = true;
    } else if ((n == 0 && (connected || (p.revents & POLLHUP))) || (n < 0 && errno != EAGAIN)) {
      break;  // the writer has gone, or the pipe failed
    }
  }
  close(fd);
  return got;
}

}  // namespace

// The output cases every command meets the same way.
TEST_F(Outputs, EveryCommandTreatsEveryKindOfOutputAlike) {
  for (const Command &c : commands()) {
    SCOPED_TRACE(c.name);
    const std::string in = path(c.input);
    auto out = [&](const std::string &name) { return path(name + c.suffix); };
    const std::string inBytes = slurp(in);

    // The reference: a new regular file.
    Result ref = kelvora(c.args(in, out("ref.out")));
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string expected = slurp(out("ref.out"));
    ASSERT_FALSE(expected.empty());
    fs::remove(out("ref.out"));

    // The same file as the input, by path, by a hard link, by a symbolic link.
    fs::create_hard_link(in, out("hard"));
    fs::create_symlink(in, out("soft"));
    for (const std::string &same : {in, out("hard"), out("soft")}) {
      if (same == in && *c.suffix != 0) continue;  // the input's name is no picture's
      SCOPED_TRACE(same);
      Result r = kelvora(c.args(in, same));
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(same + ": output is the same file as input " + in), std::string::npos)
          << r.err;
      EXPECT_EQ(slurp(in), inBytes) << "input changed";
      EXPECT_TRUE(fs::is_symlink(out("soft")));
    }
    fs::remove(out("hard"));
    fs::remove(out("soft"));

    // A link to a regular file: the link stays, its target is replaced
    // whole and keeps its permissions.
    spit(out("target"), "previous");
    fs::permissions(out("target"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(std::string("target") + c.suffix, out("link"));
    {
      Result r = kelvora(c.args(in, out("link")));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_symlink(out("link")));
      EXPECT_EQ(slurp(out("target")), expected);
      EXPECT_EQ(fs::status(out("target")).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    fs::remove(out("link"));
    fs::remove(out("target"));

    // A FIFO is written through and stays a FIFO.
    ASSERT_EQ(mkfifo(out("fifo").c_str(), 0644), 0);
    {
      std::string got;
      std::atomic<bool> stop = false;
      std::thread reader([&] { got = readFifo(out("fifo"), stop); });
      Result r = kelvora(c.args(in, out("fifo")));
      stop = true;
      reader.join();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(got, expected);
      struct stat st;
      ASSERT_EQ(lstat(out("fifo").c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    fs::remove(out("fifo"));

    // A character device of our own (the null device's numbers) is written
    // through and stays a device.
    if (isRoot()) {
      ASSERT_EQ(mknod(out("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      Result r = kelvora(c.args(in, out("null")));
      EXPECT_EQ(r.status, 0) << r.err;
      struct stat st;
      ASSERT_EQ(lstat(out("null").c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      fs::remove(out("null"));
    } else {
      std::printf("[ skipped  ] %s to a device node: mknod needs root\n", c.name);
    }

    // Standard output into a pipe: the same bytes as a file, and nothing
    // else on it.
    for (const char *stdoutName : {"-", "/dev/stdout"}) {
      if (!c.mine) break;
      SCOPED_TRACE(stdoutName);
      std::string command = kTool;
      for (const auto &a : c.args(in, stdoutName)) command += " '" + a + "'";
      command += " 2>/dev/null | cat > '" + path("piped") + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
      EXPECT_EQ(slurp(path("piped")), expected);
      fs::remove(path("piped"));
    }

    // A missing directory: an error naming the output, nothing created.
    {
      Result r = kelvora(c.args(in, out("missing/out")));
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(out("missing/out") + ": "), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(path("missing")));
    }

    // A failed command leaves an existing output as it was.
    spit(out("old"), "previous");
    spit(path("bad"), "not data at all");
    {
      Result r = kelvora(c.args(path("bad"), out("old")));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(slurp(out("old")), "previous");
    }

    // A read-only directory, as a user the permissions apply to.
    fs::create_directories(path("ro"));
    spit(out("ro/old"), "previous");
    fs::permissions(path("ro"), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    if (isRoot() && access("/usr/bin/setpriv", X_OK) == 0) {
      std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", kTool};
      for (const auto &a : c.args(in, out("ro/old"))) args.push_back(a);
      Result r = finish(start({args, "/dev/null", path("stderr.txt"), {}}), path("stderr.txt"));
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(out("ro/old") + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
      EXPECT_EQ(slurp(out("ro/old")), "previous");

      // A read-only file in a directory anyone may write.
      fs::create_directories(path("rw"));
      fs::permissions(path("rw"), fs::perms::all);
      spit(out("rw/old"), "previous");
      fs::permissions(out("rw/old"),
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      args.resize(5);
      for (const auto &a : c.args(in, out("rw/old"))) args.push_back(a);
      r = finish(start({args, "/dev/null", path("stderr.txt"), {}}), path("stderr.txt"));
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(out("rw/old") + ": cannot write: Permission denied"), std::string::npos)
          << r.err;
      EXPECT_EQ(slurp(out("rw/old")), "previous");
      fs::remove_all(path("rw"));
    } else {
      std::printf(
          "[ skipped  ] %s to a read-only directory: needs root and setpriv to drop "
          "privileges\n",
          c.name);
    }
    fs::permissions(path("ro"), fs::perms::all);
    fs::remove_all(path("ro"));

    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  }
}

TEST_F(Outputs, BinaryOutputToATerminalIsRefused) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal here";
  std::string slave = ptsname(master);
  for (const Command &c : commands()) {
    if (!c.mine) continue;
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args(path(c.input), "-");
    args.insert(args.begin(), kTool);
    Result r = finish(start({args, slave, path("stderr.txt"), {}}), path("stderr.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not written to a terminal; redirect it"), std::string::npos) << r.err;
  }
  close(master);
}

// With several inputs -o is a directory: an existing one or a name ending
// in '/'; nothing is made before every input has been checked, and a
// directory made for a render that failed is removed again.
TEST_F(Outputs, SeveralInputsNeedADirectoryAndLeaveNoneOnFailure) {
  fs::copy_file(path("in.kv"), path("b.kv"));
  spit(path("bad.kv"), "not data at all");
  Result file =
      kelvora({"render", path("in.kv"), path("b.kv"), "--block", "0", "-o", path("song.mid")});
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find("-o names a directory"), std::string::npos) << file.err;
  EXPECT_FALSE(fs::exists(path("song.mid")));

  Result failed = kelvora(
      {"render", path("bad.kv"), path("bad.kv") + "2", "--block", "0", "-o", path("new") + "/"});
  EXPECT_NE(failed.status, 0);
  EXPECT_FALSE(fs::exists(path("new"))) << failed.err;

  Result ok =
      kelvora({"render", path("in.kv"), path("b.kv"), "--block", "0", "-o", path("new") + "/"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(path("new/in.mid")));
  EXPECT_TRUE(fs::exists(path("new/b.mid")));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});

  // An output in the directory that is an input, by a hard link: refused
  // before anything renders, naming the first input of that file.
  fs::create_hard_link(path("b.kv"), path("x.kv"));
  fs::remove(path("new/b.mid"));
  fs::create_hard_link(path("b.kv"), path("new/b.mid"));
  spit(path("new/in.mid"), "previous");
  Result same = kelvora({"render", path("in.kv"), path("x.kv"), path("b.kv"), "--block", "0", "-o",
                         path("new") + "/"});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "kelvora: " + path("new/b.mid") + ": output is the same file as input " +
                          path("x.kv") + "\n");
  EXPECT_EQ(slurp(path("new/in.mid")), "previous");
  EXPECT_FALSE(fs::exists(path("new/x.mid")));
}

// A worker that dies (here killed while it waits on a FIFO nobody writes
// to) fails its own file in one line; the other files are rendered by the
// others, whole.
TEST_F(Outputs, AWorkerThatDiesFailsOnlyItsFile) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  fs::copy_file(path("in.kv"), path("a.kv"));
  fs::copy_file(path("in.kv"), path("b.kv"));
  ASSERT_EQ(kelvora({"render", path("in.kv"), "--block", "0", "-o", path("one.mid")}).status, 0);
  pid_t pid = start({{kTool, "render", "-j", "2", path("fifo"), path("a.kv"), path("b.kv"),
                      "--block", "0", "-o", path("out") + "/"},
                     "/dev/null",
                     path("stderr.txt"),
                     {}});
  // Until the other files are done and the one worker left waits, at most 10 s.
  std::vector<pid_t> workers;
  for (int i = 0; i < 1000; ++i) {
    workers.clear();
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    for (pid_t child; children >> child;) workers.push_back(child);
    if (fs::exists(path("out/a.mid")) && fs::exists(path("out/b.mid")) && workers.size() == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(workers.size(), 1u);
  kill(workers[0], SIGKILL);
  Result r = finish(pid, path("stderr.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvora: " + path("fifo") + ": the worker died\n");
  EXPECT_EQ(slurp(path("out/a.mid")), slurp(path("one.mid")));
  EXPECT_EQ(slurp(path("out/b.mid")), slurp(path("one.mid")));
  EXPECT_FALSE(fs::exists(path("out/fifo.mid")));
}

// A signal while a command is busy: the temporary file is removed, the
// previous output stays, the exit status is 128 + the signal. The input is a
// FIFO nobody writes to, so the command is caught mid-work every time, with
// its output opened; "big" cases are caught while writing a large output.
TEST_F(Outputs, SignalsLeaveThePreviousOutputAndNoTemporaryFile) {
  writeEndlessLoop(path("loop.kv"));

  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool waitForData;  // wait until the temporary file has grown
  };
  std::vector<Case> cases;
  for (const Command &c : commands())
    if (c.mine) cases.push_back({c.name, c.args(path("fifo"), path("old")), false});
  cases.push_back({"render big",
                   {"render", path("loop.kv"), "--block", "0", "--interval", "10", "--loops",
                    "1000000000", "--max-seconds", "100000", "-o", path("old")},
                   false});
  cases.push_back({"play --wav big",
                   {"play", path("loop.kv"), "--block", "0", "--loops", "1000000000",
                    "--max-seconds", "100000", "--rate", "8000", "--wav", path("old")},
                   true});
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);

  for (const Case &c : cases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (sig == SIGHUP && std::string(c.name) != "render") continue;  // once is enough
      SCOPED_TRACE(std::string(c.name) + " " + strsignal(sig));
      spit(path("old"), "previous");
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), kTool);
      pid_t pid = start({args, "/dev/null", path("stderr.txt"), {}});
      // Until the temporary file is there (and has data), at most 10 s.
      for (int i = 0; i < 1000; ++i) {
        std::vector<std::string> temps = openOutputs(pid, dir_);
        std::error_code ec;
        if (!temps.empty() && (!c.waitForData || fs::file_size(temps[0], ec) > 100000)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid, sig);
      Result r = finish(pid, path("stderr.txt"));
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_EQ(slurp(path("old")), "previous");
      EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    }
  }

  // Several inputs: the workers are stopped with the command, and the
  // directory it made is gone again.
  pid_t pid = start({{kTool, "render", path("fifo"), path("fifo") + "2", "--block", "0", "-o",
                      path("made") + "/"},
                     "/dev/null",
                     path("stderr.txt"),
                     {}});
  ASSERT_EQ(mkfifo(path("fifo2").c_str(), 0644), 0);
  for (int i = 0; i < 500 && openOutputs(pid, dir_).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, SIGTERM);
  Result r = finish(pid, path("stderr.txt"));
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_FALSE(fs::exists(path("made")));
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

// Two renders to one output at once: each either succeeds with its own whole
// file in place at its end or fails clearly; what stays is one of the two
// files whole, never a mixture.
TEST_F(Outputs, TwoRendersToOneOutputNeverMix) {
  std::vector<std::string> expected;
  for (const char *max : {"30", "50"}) {
    Result r = kelvora({"render", path("in.kv"), "--block", "0", "--max-seconds", max, "--interval",
                        "50", "-o", path(std::string("ref") + max)});
    ASSERT_EQ(r.status, 0) << r.err;
    expected.push_back(slurp(path(std::string("ref") + max)));
  }
  ASSERT_NE(expected[0], expected[1]);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    pid_t a = start({{kTool, "render", path("in.kv"), "--block", "0", "--max-seconds", "30",
                      "--interval", "50", "-o", path("same.mid")},
                     "/dev/null",
                     path("a.txt"),
                     {}});
    pid_t b = start({{kTool, "render", path("in.kv"), "--block", "0", "--max-seconds", "50",
                      "--interval", "50", "-o", path("same.mid")},
                     "/dev/null",
                     path("b.txt"),
                     {}});
    Result ra = finish(a, path("a.txt")), rb = finish(b, path("b.txt"));
    EXPECT_TRUE(ra.status == 0 || ra.err.find("same.mid: ") != std::string::npos) << ra.err;
    EXPECT_TRUE(rb.status == 0 || rb.err.find("same.mid: ") != std::string::npos) << rb.err;
    std::string got = slurp(path("same.mid"));
    EXPECT_TRUE((ra.status == 0 && got == expected[0]) || (rb.status == 0 && got == expected[1]))
        << got.size() << " bytes";
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  }
}

// The WAV file read back: container, sample format, rate, length, gain.
TEST_F(Outputs, WavFilesHoldWhatTheOptionsAsk) {
  struct Case {
    std::vector<std::string> options;
    int rate, bits;
    bool floating;
  };
  const std::vector<Case> cases = {
      {{}, 44100, 16, false},
      {{"--sample-format", "24", "--rate", "22050"}, 22050, 24, false},
      {{"--sample-format", "float", "--rate", "8000"}, 8000, 32, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    std::vector<std::string> args = {"play",          path("in.kv"), "--block", "0",
                                     "--max-seconds", "2",           "--wav",   path("out.wav")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = kelvora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    WavInfo w = readWav(path("out.wav"));
    EXPECT_FALSE(w.rf64);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.sampleRate, c.rate);
    EXPECT_EQ(w.bitsPerSample, c.bits);
    EXPECT_EQ(w.floating, c.floating);
    AudioOptions a;
    a.sampleRate = c.rate;
    EXPECT_EQ(w.frames, audioFrames(2000000, a));
    EXPECT_GT(w.rms, 0.001);
  }

  // Gain scales the sound; gain 0 is silence.
  std::vector<double> rms;
  for (const char *gain : {"0", "0.2", "0.4"}) {
    Result r =
        kelvora({"play", path("in.kv"), "--block", "0", "--max-seconds", "2", "--rate", "8000",
                 "--sample-format", "float", "--gain", gain, "--wav", path("g.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    rms.push_back(readWav(path("g.wav")).rms);
  }
  EXPECT_LT(rms[0], 1e-6);
  EXPECT_NEAR(rms[2] / rms[1], 2.0, 0.1);

  // The soundfont is an input too.
  spit(path("font.sf2"), "not really a soundfont");
  fs::create_symlink("font.sf2", path("font.wav"));
  Result font = kelvora({"play", path("in.kv"), "--block", "0", "--soundfont", path("font.sf2"),
                         "--wav", path("font.wav")});
  EXPECT_EQ(font.status, 1);
  EXPECT_NE(font.err.find("output is the same file as input " + path("font.sf2")),
            std::string::npos)
      << font.err;
  EXPECT_EQ(slurp(path("font.sf2")), "not really a soundfont");

  // Values out of range, in our own words.
  struct Bad {
    std::vector<std::string> options;
    const char *line;
  };
  for (const Bad &b :
       std::vector<Bad>{{{"--rate", "5"}, "--rate: expected a sample rate 8000-96000, got 5"},
                        {{"--gain", "11"}, "--gain: expected a gain 0-10, got 11"},
                        {{"--sample-format", "8"}, "expected 16, 24 or float, got 8"}}) {
    SCOPED_TRACE(b.line);
    std::vector<std::string> args = {"play", path("in.kv"), "--block", "0", "--wav", path("x.wav")};
    args.insert(args.end(), b.options.begin(), b.options.end());
    Result r = kelvora(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(b.line), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("x.wav")));
  }
}

// A file size limit (the signal it raises ignored, as a shell's ulimit -f
// with a careful tool): one line with the file and the reason, exit 1, the
// previous file whole and no temporary file.
TEST_F(Outputs, AWriteErrorKeepsThePreviousFile) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"play --wav",
       {"play", path("in.kv"), "--block", "0", "--max-seconds", "20", "--wav", path("old")}},
      {"render", {"render", path("in.kv"), "--block", "0", "--interval", "10", "-o", path("old")}},
      {"build", {"build", "-o", path("old"), path("in.mid")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("old"), "previous");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kTool);
    pid_t pid = start({args, "/dev/null", path("stderr.txt"), [] {
                         rlimit limit{4096, 4096};
                         setrlimit(RLIMIT_FSIZE, &limit);
                         signal(SIGXFSZ, SIG_IGN);
                       }});
    Result r = finish(pid, path("stderr.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path("old") + ": cannot write: File too large"), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(path("old")), "previous");
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  }
}

// --wav writes the kind its name's suffix asks for, and refuses one it
// cannot write, or options that kind cannot hold, before it writes a byte.
TEST_F(Outputs, AudioFilesAreOfTheKindTheirSuffixNames) {
  struct Case {
    const char *name, *container;
    int rate;
    bool exactLength;  // the lossy kinds pad to their own frames
  };
  for (const Case &c : std::vector<Case>{{"a.wav", "WAV", 44100, true},
                                         {"a", "WAV", 44100, true},
                                         {"a.FLAC", "FLAC", 44100, true},
                                         {"a.ogg", "Ogg Vorbis", 44100, false},
                                         {"a.opus", "Ogg Opus", 48000, false}}) {
    SCOPED_TRACE(c.name);
    Result r = kelvora(
        {"play", path("in.kv"), "--block", "0", "--max-seconds", "2", "--wav", path(c.name)});
    ASSERT_EQ(r.status, 0) << r.err;
    WavInfo w = readWav(path(c.name));
    EXPECT_EQ(w.container, c.container);
    EXPECT_EQ(w.sampleRate, c.rate);
    EXPECT_EQ(w.channels, 2);
    AudioOptions a;
    a.sampleRate = c.rate;
    if (c.exactLength)
      EXPECT_EQ(w.frames, audioFrames(2000000, a));
    else
      EXPECT_NEAR(static_cast<double>(w.frames), static_cast<double>(audioFrames(2000000, a)),
                  0.02 * c.rate);
    EXPECT_GT(w.rms, 0.001);
  }
  struct Bad {
    std::vector<std::string> options;
    const char *name, *line;
  };
  for (const Bad &b : std::vector<Bad>{
           {{}, "x.mp3", "x.mp3: cannot write .mp3 audio; the suffixes written are .wav, .flac"},
           {{}, "x.mid", "x.mid: the name says a Standard MIDI File, and --wav writes audio"},
           {{"--sample-format", "float"}, "x.flac", "FLAC holds 16 or 24-bit samples, not float"},
           {{"--rate", "44100"}, "x.opus", "--rate: Opus takes 8000, 12000, 16000, 24000 or"}}) {
    SCOPED_TRACE(b.name);
    std::vector<std::string> args = {"play", path("in.kv"), "--block", "0", "--wav", path(b.name)};
    args.insert(args.end(), b.options.begin(), b.options.end());
    Result r = kelvora(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(b.line), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(path(b.name)));
  }
}

// The audio is written as it is made: forty times the music takes no more
// memory. Holding the 420 s file (16-bit stereo at 8 kHz, 32,000 bytes a
// second) would take 13 MB more than the 10 s one, over half again the bound
// of 8 MB. The rest of the peak (about 170 MB) is the soundfont.
TEST_F(Outputs, WavMemoryDoesNotGrowWithTheMusic) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: peaks say nothing here";
#endif
  writeEndlessLoop(path("loop.kv"));
  std::vector<long> peakKb;
  for (const char *seconds : {"10", "420"}) {
    pid_t pid = start({{kTool, "play", path("loop.kv"), "--block", "0", "--loops", "100000000",
                        "--max-seconds", seconds, "--rate", "8000", "--wav", path("m.wav")},
                       "/dev/null",
                       path("stderr.txt"),
                       {}});
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(path("stderr.txt"));
    peakKb.push_back(usage.ru_maxrss);
  }
  AudioOptions a;
  a.sampleRate = 8000;
  EXPECT_EQ(readWav(path("m.wav")).frames, audioFrames(420000000, a)) << "the music ran its length";
  EXPECT_LT(peakKb[1] - peakKb[0], 8 * 1024) << peakKb[0] << " KB, then " << peakKb[1] << " KB";
}

namespace {

std::vector<std::string> asNobody(std::vector<std::string> args) {
  args.insert(args.begin(),
              {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kTool});
  return args;
}

bool canDropPrivileges() { return isRoot() && access("/usr/bin/setpriv", X_OK) == 0; }

}  // namespace

// What one render writes is bounded as it grows, and written on the
// output's own filesystem: here /tmp is read-only, and the output
// lies on a filesystem of 1 MiB. The loop is followed without end, at the
// default cut (an hour).
TEST_F(Outputs, ADenseEndlessBlockIsBoundedAndSpoolsBesideTheOutput) {
  if (!isRoot()) GTEST_SKIP() << "mounting needs root";
  std::vector<uint8_t> dense = kelvora::test::denseEndlessBlock();
  spit(path("dense.kv"), std::string(dense.begin(), dense.end()));
  ASSERT_LT(fs::file_size(path("dense.kv")), 200u);
  struct Case {
    std::vector<std::string> args;
    std::string line;
    const char *tmpdir = nullptr;  // where standard output's spool may go
  };
  const std::vector<Case> cases = {
      {{"render", "/mnt/in.kv", "--block", "0", "--loops", "4000000000", "-o", "/mnt/out.mid"},
       "kelvora: /mnt/out.mid: cannot write: No space left on device\n"},
      {{"render", "/mnt/in.kv", "--block", "0", "--loops", "4000000000", "--max-bytes", "256K",
        "-o", "/mnt/out.mid"},
       "kelvora: /mnt/out.mid: not written: it would be larger than 256 KiB, the bound "
       "of --max-bytes\n"},
      {{"render", "/mnt/in.kv", "--block", "0", "--loops", "4000000000", "--max-bytes", "256K",
        "-o", "-"},
       "kelvora: -: not written: it would be larger than 256 KiB, the bound of "
       "--max-bytes\n",
       "/mnt"},
      // Each second of this music is 4 million messages for the synthesizer:
      // a small bound keeps the case short.
      {{"play", "/mnt/in.kv", "--block", "0", "--loops", "4000000000", "--rate", "8000",
        "--max-bytes", "16K", "--wav", "/mnt/out.wav"},
       "kelvora: /mnt/out.wav: not written: it would be larger than 16 KiB, the bound of "
       "--max-bytes\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kTool);
    const std::string in = path("dense.kv");
    const char *tmpdir = c.tmpdir;
    pid_t pid = start(
        {args, "/dev/null", path("stderr.txt"), [in, tmpdir] {
           if (unshare(CLONE_NEWNS) != 0 ||
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", "/mnt", "tmpfs", 0, "size=1m") != 0)
             _exit(120);
           std::error_code ec;
           fs::copy_file(in, "/mnt/in.kv", ec);
           // /tmp read-only as it stands, not hidden: the
           // command itself may have been built under it.
           if (ec || mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
               mount(nullptr, "/tmp", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
             _exit(121);
           if (tmpdir != nullptr)
             setenv("TMPDIR", tmpdir, 1);
           else
             unsetenv("TMPDIR");
         }});
    Result r = finish(pid, path("stderr.txt"));
    ASSERT_LT(r.status, 120) << "could not set up the mounts";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);
  }
}

// A link planted in a sticky world-writable directory by another user is
// not followed (fs.protected_symlinks); one that belongs to the follower or
// sits in an ordinary directory is.
TEST_F(Outputs, ALinkPlantedInASharedDirectoryIsNotFollowed) {
  if (!isRoot()) GTEST_SKIP() << "chown needs root";
  fs::create_directories(path("shared"));
  fs::create_directories(path("plain"));
  fs::permissions(path("shared"), fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char *dir;
    uid_t owner;
    bool followed;
  };
  for (const Case &c : std::vector<Case>{
           {"shared", 65534, false}, {"shared", geteuid(), true}, {"plain", 65534, true}}) {
    SCOPED_TRACE(std::string(c.dir) + " " + std::to_string(c.owner));
    spit(path("secret"), "previous");
    fs::permissions(path("secret"), fs::perms::owner_read | fs::perms::owner_write);
    const std::string link = path(std::string(c.dir) + "/out.mid");
    fs::create_symlink(path("secret"), link);
    ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
    Result r = kelvora({"render", path("in.kv"), "--block", "0", "-o", link});
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(slurp(path("secret")), "previous");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kelvora: " + link +
                           ": not followed: a symbolic link in a sticky world-writable directory "
                           "that belongs to neither this user nor the directory's owner\n");
      EXPECT_EQ(slurp(path("secret")), "previous");
    }
    fs::remove(link);
  }
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

// Replacing a file: its attributes and ACL stay, set-id bits do not; a
// file with two names is written in place so both see the new content.
TEST_F(Outputs, AReplacedFileKeepsWhatACarefulToolKeeps) {
  Result ref = kelvora({"render", path("in.kv"), "--block", "0", "-o", path("ref.mid")});
  ASSERT_EQ(ref.status, 0) << ref.err;
  const std::string expected = slurp(path("ref.mid"));

  // An attribute of the user namespace and an ACL naming another user.
  spit(path("attr.mid"), "previous");
  ASSERT_EQ(setxattr(path("attr.mid").c_str(), "user.origin", "kept", 4, 0), 0);
  auto put = [](std::string &v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>(x >> (8 * i)));
  };
  std::string acl;
  put(acl, 2, 4);  // version
  for (auto [tag, perm, id] :
       std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{1, 6, UINT32_MAX},
                                                             {2, 6, 65534},
                                                             {4, 4, UINT32_MAX},
                                                             {0x10, 6, UINT32_MAX},
                                                             {0x20, 4, UINT32_MAX}}) {
    put(acl, tag, 2);
    put(acl, perm, 2);
    put(acl, id, 4);
  }
  bool aclSet =
      setxattr(path("attr.mid").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  Result r = kelvora({"render", path("in.kv"), "--block", "0", "-o", path("attr.mid")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("attr.mid")), expected);
  char value[256];
  ssize_t n = getxattr(path("attr.mid").c_str(), "user.origin", value, sizeof value);
  EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), "kept");
  if (aclSet) {
    n = getxattr(path("attr.mid").c_str(), "system.posix_acl_access", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), acl);
  }

  // Set-id bits belong to the old content.
  spit(path("setid.mid"), "previous");
  ASSERT_EQ(chmod(path("setid.mid").c_str(), 06755), 0);
  r = kelvora({"render", path("in.kv"), "--block", "0", "-o", path("setid.mid")});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(path("setid.mid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Two names of one file: both get the content, and stay one file.
  spit(path("one.mid"), "previous");
  fs::create_hard_link(path("one.mid"), path("two.mid"));
  fs::permissions(path("one.mid"), fs::perms::set_uid | fs::perms::owner_all);
  r = kelvora({"render", path("in.kv"), "--block", "0", "-o", path("one.mid")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("one.mid")), expected);
  EXPECT_EQ(slurp(path("two.mid")), expected);
  EXPECT_TRUE(fs::equivalent(path("one.mid"), path("two.mid")));
  EXPECT_EQ(fs::status(path("two.mid")).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

// As a user the permissions apply to: a writable file in a directory that
// user may not write is written in place, as a shell's > would; another
// user's file in a sticky directory is refused before anything is read (the
// input is a FIFO nobody writes to, which would hang a command that read
// it).
TEST_F(Outputs, WhereRenameCannotReplaceAFile) {
  if (!canDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to drop privileges";
  Result ref = kelvora({"render", path("in.kv"), "--block", "0", "-o", path("ref.mid")});
  ASSERT_EQ(ref.status, 0) << ref.err;
  fs::create_directories(path("closed"));
  fs::permissions(path("closed"), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  spit(path("closed/out.mid"), "previous");
  fs::permissions(
      path("closed/out.mid"),
      fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  Result r = finish(
      start({asNobody({"render", path("in.kv"), "--block", "0", "-o", path("closed/out.mid")}),
             "/dev/null",
             path("stderr.txt"),
             {}}),
      path("stderr.txt"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("closed/out.mid")), slurp(path("ref.mid")));

  fs::create_directories(path("sticky"));
  fs::permissions(path("sticky"), fs::perms::all | fs::perms::sticky_bit);
  spit(path("sticky/out.mid"), "previous");
  fs::permissions(
      path("sticky/out.mid"),
      fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  pid_t pid =
      start({asNobody({"render", path("fifo"), "--block", "0", "-o", path("sticky/out.mid")}),
             "/dev/null",
             path("stderr.txt"),
             {}});
  // A command that went on to read the FIFO is stopped after 30 s.
  for (int i = 0; i < 3000; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);  // nothing to one that has ended and waits to be reaped
  r = finish(pid, path("stderr.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvora: " + path("sticky/out.mid") +
                       ": cannot replace the file: it belongs to another user in a sticky "
                       "directory (Operation not permitted)\n");
  EXPECT_EQ(slurp(path("sticky/out.mid")), "previous");
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

// Text to a standard output that cannot take it is a failure of the
// command, in one line.
TEST_F(Outputs, AFailedWriteToStandardOutputIsAnError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"info", path("in.kv")},
           {"info", "--json", path("in.kv")},
           {"disasm", path("in.kv"), "--block", "0"},
           {"render", path("in.kv"), "--block", "0", "-o", path("out.mid")},
           {"--help"}}) {
    SCOPED_TRACE(args[0]);
    Result r = kelvora(args, "/dev/full");
    EXPECT_EQ(r.status, 1);
    // The reason is lost when the failed write was flushed by the command.
    EXPECT_EQ(r.err.rfind("kelvora: standard output: cannot write", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// What build writes, every command reads: data past the input limit is not
// written. Two copies of a 6 MB file build to data that info reads; three
// would pass 16 MiB.
TEST_F(Outputs, BuildWritesNoMoreThanTheCommandsRead) {
  std::string smf = "MThd";
  auto be = [&](uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) smf.push_back(static_cast<char>(v >> (8 * i)));
  };
  be(6, 4);
  be(0, 2);
  be(1, 2);
  be(96, 2);
  std::string events = {0x00, char(0x90), 60, 100};
  for (int i = 0; i < 1000000; ++i) events += {0x01, 60, 0x00, 0x01, 60, 100};
  events += {0x00, char(0xFF), 0x2F, 0x00};
  smf += "MTrk";
  be(static_cast<uint32_t>(events.size()), 4);
  spit(path("big.mid"), smf + events);

  Result two = kelvora({"build", "-o", path("two.kv"), path("big.mid"), path("big.mid")});
  ASSERT_EQ(two.status, 0) << two.err;
  Result info = kelvora({"info", path("two.kv")});
  EXPECT_EQ(info.status, 0) << info.err;

  Result three =
      kelvora({"build", "-o", path("three.kv"), path("big.mid"), path("big.mid"), path("big.mid")});
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err,
            "kelvora: " + path("three.kv") +
                ": not written: it would be larger than 16 MiB, the limit for an input\n");
  EXPECT_FALSE(fs::exists(path("three.kv")));
}

// A command killed outright leaves no temporary file, and its render
// workers end with it.
TEST_F(Outputs, NothingIsLeftAfterSigkill) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(path("fifo2").c_str(), 0644), 0);
  pid_t one = start({{kTool, "render", path("fifo"), "--block", "0", "-o", path("old")},
                     "/dev/null",
                     path("stderr.txt"),
                     {}});
  pid_t pool = start({{kTool, "render", "-j", "2", path("fifo"), path("fifo2"), "--block", "0",
                       "-o", path("made") + "/"},
                      "/dev/null",
                      path("stderr2.txt"),
                      {}});
  // Until both have their outputs open, at most 10 s.
  for (int i = 0;
       i < 1000 && (openOutputs(one, dir_).empty() || openOutputs(pool, dir_).size() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(openOutputs(one, dir_).empty());
  std::vector<pid_t> workers;
  std::ifstream children("/proc/" + std::to_string(pool) + "/task/" + std::to_string(pool) +
                         "/children");
  for (pid_t child; children >> child;) workers.push_back(child);
  ASSERT_EQ(workers.size(), 2u);
  kill(one, SIGKILL);
  kill(pool, SIGKILL);
  EXPECT_EQ(finish(one, path("stderr.txt")).status, -SIGKILL);
  EXPECT_EQ(finish(pool, path("stderr2.txt")).status, -SIGKILL);
  // A worker is gone once its process is, or is a zombie nobody reaps here.
  auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    return stat >> pidText >> name >> state && state != "Z" && state != "X";
  };
  for (pid_t w : workers)
    for (int i = 0; i < 3000 && alive(w); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (pid_t w : workers) EXPECT_FALSE(alive(w)) << "worker " << w << " outlived its command";
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}
