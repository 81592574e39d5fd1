// Loading the outputs module: host/outputs/outputs.h.
#include "host/outputs/outputs.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "outputs_build_id.h"

namespace kelvora::host {

namespace {

// The directory of the running executable, from the kernel: not argv[0],
// the environment or the working directory.
std::string executableDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    throw std::runtime_error(std::string("/proc/self/exe: cannot find the running program: ") +
                             std::strerror(errno));
  path[n] = '\0';
  std::string dir(path, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/'));
}

const OutputsModule *load() {
  // The directory is the kernel's, links resolved: "bin/../lib" is lib.
  std::string path = std::filesystem::path(executableDirectory() + "/" + KELVORA_OUTPUTS_MODULE)
                         .lexically_normal()
                         .string();
  auto refuse = [&path](const std::string &why) {
    return std::runtime_error(path +
                              ": cannot load the outputs module (audio, MIDI ports, PNG): " + why);
  };
  // Kept for the life of the process: its objects and their code are in use
  // until the end.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string why = dlerror();
    // dlerror begins with the path, which the line names already.
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
    throw refuse(why);
  }
  using Entry = const OutputsModule *(*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, outputsModuleSymbol));
  if (entry == nullptr) throw refuse(std::string("no ") + outputsModuleSymbol);
  const OutputsModule *module = entry();
  if (std::strcmp(module->abi, KELVORA_OUTPUTS_ABI) != 0)
    throw refuse(std::string("built for kelvora ") + module->abi + ", not " + KELVORA_OUTPUTS_ABI);
  // The same version from another build: its std::string, std::vector and
  // classes need not be laid out as ours.
  if (module->size != sizeof(OutputsModule) ||
      std::strcmp(module->buildId, KELVORA_OUTPUTS_BUILD_ID) != 0)
    throw refuse("from another build of kelvora " KELVORA_OUTPUTS_ABI
                 " (its compiler, flags or sources differ)");
  return module;
}

}  // namespace

const OutputsModule &outputs() {
  static std::mutex lock;
  static const OutputsModule *module = nullptr;
  std::lock_guard<std::mutex> held(lock);
  if (module == nullptr) module = load();
  return *module;
}

std::vector<uint8_t> rollPng(const Drawing &drawing) { return outputs().rollPng(drawing); }

}  // namespace kelvora::host
