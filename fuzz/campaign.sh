#!/usr/bin/env bash
# A long fuzzing campaign for one target, to run in the background:
#
#   fuzz/campaign.sh TARGET SECONDS [PROCESSES]     e.g. fuzz/campaign.sh midi 1800 2
#   fuzz/campaign.sh --total                        executions so far, per target
#
# Runs in fork mode (findings are kept in build/fuzz/artifacts and the run
# goes on), grows build/fuzz/corpus/TARGET, and logs to
# build/fuzz/logs/campaign-TARGET-*.log, whose last line holds the count of
# executions. Needs the fuzz build and its seeds (make fuzz-short makes both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/build/fuzz"
mkdir -p logs artifacts

if [ "${1:-}" = "--total" ]; then
  for log in logs/campaign-*.log; do
    name=${log#logs/campaign-}
    name=${name%%-*}
    runs=$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
    finds=$(grep -Eo 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' "$log" | tail -n 1 || true)
    echo "$name ${runs:-0} ${finds#oom/timeout/crash: }"
  done | awk '{n[$1] += $2; f[$1] = f[$1] " " $3} END {for (t in n) printf "%-8s %12d executions; oom/timeout/crash per run:%s\n", t, n[t], f[t]}' | sort
  exit 0
fi

target=$1 seconds=$2 procs=${3:-1}
maxlen=16384
case $target in smf | build | script | inspect) maxlen=4096 ;; esac
mkdir -p "corpus/$target"
log=logs/campaign-$target-$(date +%H%M%S).log
"./fuzz/fuzz_$target" -fork="$procs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=20 -max_len="$maxlen" -artifact_prefix="artifacts/$target-" \
  "corpus/$target" "seeds/$target" >"$log" 2>&1
echo "$log"
