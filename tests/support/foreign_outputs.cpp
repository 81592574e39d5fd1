// An outputs module as another build of kelvora would make it: its table
// names another version (KELVORA_FOREIGN_VERSION), or the same version with
// another build id. The command must refuse it rather than call into
// functions whose types it cannot know.
#include "host/outputs/outputs.h"

namespace {

kelvora::host::OutputsModule foreignTable() {
  kelvora::host::OutputsModule t{};
  t.abi = KELVORA_FOREIGN_VERSION;
  t.buildId = "another-build";
  t.size = sizeof t;
  return t;
}

const kelvora::host::OutputsModule table = foreignTable();

}  // namespace

extern "C" __attribute__((visibility("default"))) const kelvora::host::OutputsModule *
kelvora_outputs_module() {
  return &table;
}
