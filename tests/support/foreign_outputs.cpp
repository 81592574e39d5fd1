// An outputs module as another build of kelvora would make it: its table
// names another version. The command must refuse it rather than call into
// functions whose types it cannot know.
#include "host/outputs/outputs.h"

namespace {

kelvora::host::OutputsModule foreignTable() {
  kelvora::host::OutputsModule t{};
  t.abi = "0.0.0-another-build";
  t.size = sizeof t;
  return t;
}

const kelvora::host::OutputsModule table = foreignTable();

}  // namespace

extern "C" __attribute__((visibility("default"))) const kelvora::host::OutputsModule *
kelvora_outputs_module() {
  return &table;
}
