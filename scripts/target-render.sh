#!/usr/bin/env bash
# Renders as `kelvora render` does, with the library built for the embedded
# target (MIPS R3000) and run under qemu-mipsel; the Standard MIDI File is the
# very same, byte for byte, as the host command's for the same arguments.
# Usage: scripts/target-render.sh DATA (--block N | --song N) [--interval US]
#          [--loops K] [--max-seconds S] [--fade-out S] -o OUT.mid
# Builds the mips preset first when its program is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$root/build/mips/tests/target/kelvora_target_render
if [ ! -x "$program" ]; then
  bash "$root/scripts/setup.sh" target >&2
  (cd "$root" && cmake --preset mips >/dev/null && cmake --build build/mips -j 6 --target kelvora_target_render >&2)
fi
exec qemu-mipsel "$program" "$@"
