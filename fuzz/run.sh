#!/usr/bin/env bash
# Runs every fuzz target the build made (fuzz_midi, fuzz_song, fuzz_tick,
# fuzz_smf, fuzz_script, fuzz_build, fuzz_inspect, fuzz_rmi, fuzz_mus,
# fuzz_xmi) for a bounded time, from
# its seeds and the corpus kept in build/fuzz/corpus, after replaying the
# inputs of past findings
# (fuzz/regressions/<target>/). Fails when any target finds anything.
#
#   fuzz/run.sh [seconds per target]      (make fuzz-short; default 60)
#   FUZZ_JOBS=n   targets run side by side (default: one per core, at least 4,
#                 so that a 2-core machine spends no more time here than
#                 four at a time would)
#   FUZZ_FORK=n   processes per target (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
seconds=${1:-60}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores > 4 ? cores : 4))}
fork=${FUZZ_FORK:-1}
cd "$build"

mids=$(dpkg -L openttd-openmsx 2>/dev/null | grep '\.mid$' || true)
# shellcheck disable=SC2086
./fuzz/kelvora_fuzz_seeds seeds $mids >/dev/null
mkdir -p logs artifacts

run_one() {
  local target=$1 name=${1#fuzz_}
  local regress=$root/fuzz/regressions/$name
  mkdir -p "corpus/$name"
  if compgen -G "$regress/*" >/dev/null; then
    "./fuzz/$target" -runs=1 "$regress"/* >"logs/$name-regressions.log" 2>&1 ||
      { echo "fuzz $name: a past finding is back (logs/$name-regressions.log)"; return 1; }
  fi
  # The file targets get room for whole small files; the others stay small
  # and fast.
  local maxlen=16384
  case $name in smf|build|script|inspect|rmi|mus|xmi) maxlen=4096 ;; esac
  local extra=()
  [ "$fork" -gt 1 ] && extra+=(-fork="$fork")
  if "./fuzz/$target" "${extra[@]}" -max_total_time="$seconds" -timeout=20 -max_len="$maxlen" \
       -print_final_stats=1 -artifact_prefix="artifacts/$name-" "corpus/$name" "seeds/$name" \
       >"logs/$name.log" 2>&1; then
    local runs
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "logs/$name.log" | grep -Eo '[0-9]+$' || echo '?')
    echo "fuzz $name: ${seconds}s, $runs executions, nothing found"
  else
    echo "fuzz $name: FOUND something, see build/fuzz/logs/$name.log and build/fuzz/artifacts/"
    return 1
  fi
}
export -f run_one
export root seconds fork

ls fuzz | grep -E '^fuzz_[a-z_]+$' | xargs -P "$jobs" -I{} bash -c 'run_one {}'
