#!/usr/bin/env bash
# Runs every benchmark and the peers (make bench builds first), then the
# instruction counts. Times are CPU times on one core; with other work on the
# machine they move by tens of percent from run to run, so each benchmark is
# repeated and the summary keeps the fastest repetition. The callgrind
# counts that follow do not move with load.
#
# Environment: BENCH_ARGS adds Google Benchmark flags (for instance
# --benchmark_filter=libsmf); KELVORA_CORPUS names another directory of .mid
# files; BENCH_CPU pins the run to one CPU (default: the first CPU that
# taskset allows); BENCH_CALLGRIND=0 skips the instruction counts;
# BENCH_MEMORY=0 skips the peak heap of kelvora build and roll
# (bench/build-memory.sh, bench/roll-memory.sh);
# BENCH_COMMAND=0 skips the whole render command on one and N cores
# (bench/command.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
bin=$build/bench/kelvora_bench
[ -x "$bin" ] || { echo "run.sh: $bin not built; run make bench" >&2; exit 1; }

pin=()
if command -v taskset >/dev/null; then
  cpu=${BENCH_CPU:-$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')}
  pin=(taskset -c "$cpu")
fi

# shellcheck disable=SC2086
"${pin[@]}" "$bin" --benchmark_repetitions="${BENCH_REPETITIONS:-3}" \
  --benchmark_report_aggregates_only=false --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
  ${BENCH_ARGS:-}

if [ "${BENCH_MEMORY:-1}" != 0 ]; then
  echo
  bash bench/build-memory.sh "$build"
  echo
  bash bench/roll-memory.sh "$build"
fi

if [ "${BENCH_COMMAND:-1}" != 0 ]; then
  echo
  bash bench/command.sh "$build"
fi

if [ "${BENCH_CALLGRIND:-1}" != 0 ]; then
  echo
  bash bench/callgrind.sh "$build"
fi
