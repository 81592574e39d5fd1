// The outputs module: render, build, info and disasm start without the
// libraries of audio, MIDI ports and pictures; play and roll load them from
// the one place beside the executable, whatever the working directory or
// the environment say, and say in one line when they are not there.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "unit/test_build_support.h"

namespace kelvora::test {
namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";
const std::string kModule = KELVORA_OUTPUTS_MODULE_FILE;
// Handed to the shell unquoted by the tests, so the path has to stay free of spaces and shell
// characters.
const char *kMidi = "/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid";
// The libraries only the module may need.
const std::vector<std::string> kModuleLibraries = {"libfluidsynth", "libsndfile", "libasound",
                                                   "libjack", "libcairo"};

// Lists the libraries an ELF file names in its own dynamic section, so what those libraries pull
// in themselves is not seen. If readelf fails, the test is marked failed but goes on with whatever
// names were found, possibly none.
std::vector<std::string> needed(const std::string &elf) {
  CommandResult r = runCommand("readelf -d " + test::quoted(elf) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> libs;
  size_t at = 0;
  while ((at = r.out.find("Shared library: [", at)) != std::string::npos) {
    // 17 is the length of "Shared library: [", so the name starts here and runs to the next
    // bracket: "Shared library: [libcairo.so.2]" gives "libcairo.so.2". Moving past the match also
    // lets the next search advance.
    at += 17;
    libs.push_back(r.out.substr(at, r.out.find(']', at) - at));
  }
  return libs;
}

class OutputsModule : public ScratchTest {
 protected:
  OutputsModule() : ScratchTest("kelvora_module_") {}
  // A fatal failure here keeps the test body from running, so a missing binary is reported as such
  // and not as a failed copy or command.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
    ASSERT_TRUE(fs::exists(kModule)) << kModule << " is not built";
  }
  // A copy of the command at DIR/bin/kelvora, with no module beside it.
  std::string copyTool(const std::string &dir) {
    fs::create_directories(path(dir + "/bin"));
    std::string tool = path(dir + "/bin/kelvora");
    // Throws if the target exists, so a test must give each copy its own directory.
    fs::copy_file(kTool, tool);
    return tool;
  }
};

TEST_F(OutputsModule, OnlyTheModuleLinksTheOutputLibraries) {
  std::vector<std::string> tool = needed(kTool), module = needed(kModule);
  for (const std::string &lib : kModuleLibraries) {
    SCOPED_TRACE(lib);
    // Matches by prefix, so "libcairo" accepts "libcairo.so.2" whatever the version suffix.
    auto has = [&lib](const std::vector<std::string> &libs) {
      for (const auto &l : libs)
        if (l.rfind(lib, 0) == 0) return true;
      return false;
    };
    EXPECT_FALSE(has(tool)) << kTool << " needs it";
    // This also guards the list itself: a misspelt library would pass the check on the tool but
    // fail here.
    EXPECT_TRUE(has(module)) << kModule << " does not need it";
  }
}

TEST_F(OutputsModule, WithoutItOnlyTheOutputsFailInOneLine) {
  std::string tool = copyTool("alone");
  std::string kv = path("a.kv");
  // Run from the build's own bin directory, where a lookup by the working
  // directory would find the real module; and with the library path there.
  std::string cd = "cd " + test::quoted(KELVORA_BINARY_DIR "/bin") +
                   " && LD_LIBRARY_PATH=" + test::quoted(fs::path(kModule).parent_path().string()) +
                   " " + test::quoted(tool) + " ";
  struct Case {
    const char *name;
    std::string args;
    // False means the command needs the module and must fail with the exact message below.
    bool works;
  };
  // The order matters: build writes the a.kv that the later cases read. The two roll cases differ
  // only in the extension of the output file, and that alone decides whether the module is needed.
  const std::vector<Case> cases = {
      {"build", "build -o " + test::quoted(kv) + " " + kMidi, true},
      {"info", "info " + test::quoted(kv), true},
      {"disasm", "disasm --block 0 " + test::quoted(kv), true},
      {"render",
       "render --block 0 --max-seconds 2 " + test::quoted(kv) + " -o " +
           test::quoted(path("a.mid")),
       true},
      {"roll svg",
       "roll --block 0 --max-seconds 2 " + test::quoted(kv) + " -o " + test::quoted(path("a.svg")),
       true},
      {"roll png",
       "roll --block 0 --max-seconds 2 " + test::quoted(kv) + " -o " + test::quoted(path("a.png")),
       false},
      {"play wav",
       "play --block 0 --max-seconds 2 " + test::quoted(kv) + " --wav " +
           test::quoted(path("a.wav")),
       false},
      {"play ports", "play --list-ports --api jack", false},
  };
  // The macro is a path relative to bin. Any ".." in it is folded before the comparison, as
  // alone/bin/../x becomes alone/x, because the message is compared as text.
  const std::string missing = path("alone/bin/") + KELVORA_BIN_TO_MODULE;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = runCommand(cd + c.args + " 2>&1");
    if (c.works) {
      EXPECT_EQ(r.status, 0) << r.out;
      continue;
    }
    // Status 1 is the command's own failure; a library missing at program start would end in the
    // dynamic loader with another status.
    EXPECT_EQ(r.status, 1) << r.out;
    // Compares the whole output, stderr included, so an extra line or a partial result also fails.
    EXPECT_EQ(r.out, "kelvora: " + fs::path(missing).lexically_normal().string() +
                         ": cannot load the outputs module (audio, MIDI ports, PNG): cannot "
                         "open shared object file: No such file or directory\n");
  }
  // A refused command must leave no output file behind.
  EXPECT_FALSE(fs::exists(path("a.png")));
  EXPECT_FALSE(fs::exists(path("a.wav")));
}

TEST_F(OutputsModule, ItIsFoundBesideTheExecutableWhereverThatIs) {
  std::string tool = copyTool("moved");
  fs::path at = fs::path(path("moved/bin")) / KELVORA_BIN_TO_MODULE;
  // copy_file does not create missing directories.
  fs::create_directories(at.parent_path());
  fs::copy_file(kModule, at);
  std::string kv = path("a.kv");
  ASSERT_EQ(runCommand(test::quoted(tool) + " build -o " + test::quoted(kv) + " " + kMidi).status,
            0);
  // Starting from the root directory means a lookup relative to the working directory could not
  // find the copied module.
  CommandResult r =
      runCommand("cd / && " + test::quoted(tool) + " roll --block 0 --max-seconds 2 " +
                 test::quoted(kv) + " -o " + test::quoted(path("a.png")) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // A rough check that a picture was written; its content is not decoded.
  EXPECT_GT(fs::file_size(path("a.png")), 100u);
}

TEST_F(OutputsModule, OneOfAnotherBuildIsRefusedInOneLine) {
  struct Case {
    const char *dir;
    const char *module;
    // The end of the expected message, after the part common to both cases.
    std::string why;
  } cases[] = {
      {"version", KELVORA_FOREIGN_VERSION_MODULE,
       "built for kelvora 0.0.0-another-build, not " KELVORA_VERSION},
      {"build", KELVORA_FOREIGN_BUILD_MODULE,
       "from another build of kelvora " KELVORA_VERSION " (its compiler, flags or sources differ)"},
  };
  // Built once with the original tool, since only roll is under test and both cases can read the
  // same input.
  std::string kv = path("a.kv");
  ASSERT_EQ(runCommand(test::quoted(kTool) + " build -o " + test::quoted(kv) + " " + kMidi).status,
            0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    std::string tool = copyTool(c.dir);
    // Normalised here because this path is also compared with the printed one.
    fs::path at =
        (fs::path(path(std::string(c.dir) + "/bin")) / KELVORA_BIN_TO_MODULE).lexically_normal();
    fs::create_directories(at.parent_path());
    fs::copy_file(c.module, at);
    CommandResult r = runCommand(test::quoted(tool) + " roll --block 0 --max-seconds 2 " +
                                 test::quoted(kv) + " -o " + test::quoted(path("a.png")) + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "kelvora: " + at.string() +
                         ": cannot load the outputs module (audio, MIDI ports, PNG): " + c.why +
                         "\n");
    // Both cases name the same picture, so one written by the first would fail the second as well.
    EXPECT_FALSE(fs::exists(path("a.png")));
  }
}

}  // namespace
}  // namespace kelvora::test
