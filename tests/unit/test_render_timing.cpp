// Timing truth on real music: every file of Debian's openttd-openmsx corpus,
// built and rendered by the kelvora command at 1000 and 4167 us, read back by
// python3-mido and compared with mido's reading of the original (note events
// in count, order, channel, key and velocity; times within one interval, less
// the drift bound computed from each file's division and tempos). The
// comparison lives in tests/render/timing_truth.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *corpusDir = "/usr/share/games/openttd/baseset/openmsx";

std::string run(const std::string &command, int &status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return "cannot run: " + command;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  status = pclose(p);
  return out;
}

}  // namespace

TEST(RenderTimingTruth, EveryCorpusFileAtTwoIntervals) {
  std::string kelvora = std::string(KELVORA_BINARY_DIR) + "/bin/kelvora";
  ASSERT_TRUE(fs::exists(kelvora)) << kelvora << " is not built";
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "python3-mido is needed (scripts/setup.sh)";
  std::vector<std::string> files;
  if (fs::is_directory(corpusDir))
    for (const auto &e : fs::directory_iterator(corpusDir))
      if (e.path().extension() == ".mid") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u) << "the openttd-openmsx corpus is missing (scripts/setup.sh)";

  fs::path work = fs::temp_directory_path() / ("kelvora_timing_" + std::to_string(getpid()));
  std::string command = "/usr/bin/python3 " + std::string(KELVORA_SOURCE_DIR) +
                        "/tests/render/timing_truth.py " + kelvora + " " + work.string() +
                        " 1000,4167";
  for (const auto &f : files) command += " " + f;
  int status = 0;
  std::string out = run(command + " 2>&1", status);
  fs::remove_all(work);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("; 0 failures"), std::string::npos) << out;
  // One line per file and interval.
  size_t ok = 0;
  for (size_t at = out.find("ok   "); at != std::string::npos; at = out.find("ok   ", at + 1)) ++ok;
  EXPECT_EQ(ok, 2 * files.size()) << out;
}
