#!/usr/bin/env bash
# Instruction counts under valgrind --tool=callgrind. Unlike times they do not
# move with machine load: the same build gives the same counts, so they are
# the figures to compare across changes.
#
# Each workload of kelvora_callgrind counts only between its two toggles and
# says how many units of work it did; the table gives instructions per unit.
# "marginal" rows take the difference of two sizes of the same workload, so
# the fixed cost of the call and the loop around it drops out.
#
# Usage: bench/callgrind.sh [build dir]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
driver=$build/bench/kelvora_callgrind
[ -x "$driver" ] || { echo "callgrind.sh: $driver not built (make bench builds it)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs one workload; sets ir, units and allocs.
measure() {
  local out=$tmp/callgrind.out
  if ! valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
      "$driver" "$@" >"$tmp/stdout" 2>"$tmp/stderr"; then
    echo "callgrind.sh: '$*' failed:" >&2
    tail -5 "$tmp/stderr" >&2
    return 1
  fi
  ir=$(awk '/^totals:/ {print $2}' "$out")
  units=$(awk '/^units/ {print $2}' "$tmp/stdout")
  what=$(awk '/^units/ {$1 = ""; $2 = ""; sub(/^  /, ""); print}' "$tmp/stdout")
  allocs=$(awk '/^allocs/ {print $2}' "$tmp/stdout")
  if [ -z "$units" ] || [ "$units" = 0 ]; then
    echo "callgrind.sh: '$*' did no work (no corpus?)" >&2
    return 1
  fi
}

row() {  # label instructions units what allocs
  awk -v l="$1" -v i="$2" -v u="$3" -v w="$4" -v a="$5" \
    'BEGIN { printf "  %-44s %12.2f  per %-12s (%d units, %d heap allocations)\n", l, i / u, w, u, a }'
}

echo "Instructions (Ir) under callgrind"

declare -A kept
# Some workloads need the MIDI player or the corpus; they are skipped, with a
# note, when the driver refuses them.
try() {  # label args...
  local label=$1
  shift
  if measure "$@"; then
    row "$label" "$ir" "$units" "$what" "$allocs"
    kept[$label]="$ir $units"
  else
    echo "  $label: skipped"
  fi
}

# What a client gets through the public API, every message to the peers'
# per-message consumer, and the peers on the same music.
try "client: playEnv alone, corpus" client 0
try "client: seqTick every 30 s, corpus" client 30000000
try "client: seqTick at 60 Hz, corpus" client 16667
try "client: seqTick every 1 ms, corpus" client 1000
try "ideal decoder, corpus" ideal
try "libsmf, corpus walk" libsmf
try "portSMF, corpus walk" portsmf
try "FluidSynth player x1000, corpus" fluidsynth
try "hostile image, first seqTick call" hostile 1
try "hostile image, 20 seqTick calls" hostile 20
try "hostile image in 16 slots, 20 seqTick calls" hostile 20 16

calls=1000
try "seqTick, 1 idle slot (call included)" idle 1 $calls
try "seqTick, 4096 idle slots" idle 4096 $calls
if [ -n "${kept["seqTick, 1 idle slot (call included)"]:-}" ] && [ -n "${kept["seqTick, 4096 idle slots"]:-}" ]; then
  read -r i1 u1 <<<"${kept["seqTick, 1 idle slot (call included)"]}"
  read -r i2 u2 <<<"${kept["seqTick, 4096 idle slots"]}"
  row "seqTick, idle slot, marginal" $((i2 - i1)) $((u2 - u1)) "slot visit" 0
fi
try "seqTick, 1 playing slot (call included)" playing 1 $calls
try "seqTick, 4096 playing slots" playing 4096 $calls
try "playEnv, corpus" playenv
try "playEnv, dense block" playenv dense
try "playEnv through a callback, corpus" callback
try "seqTick-driven, corpus" seqtick
try "seqTick-driven, dense block" seqtick dense
try "seqTick-driven, corpus, per call" render
try "host render (renderImage), corpus, per call" hostrender
try "host render command (SMF written), corpus, per call" hostcommand

# The same ratios as the timed summary, in instructions: they hold whatever
# else the machine is doing.
ratio() {  # ours peer
  [ -n "${kept[$1]:-}" ] && [ -n "${kept[$2]:-}" ] || return 0
  read -r io uo <<<"${kept[$1]}"
  read -r ip up <<<"${kept[$2]}"
  awk -v a="$1" -v b="$2" -v io="$io" -v uo="$uo" -v ip="$ip" -v up="$up" \
    'BEGIN { printf "  %-36s vs %-34s %6.1fx fewer instructions per unit\n", a, b, (ip / up) / (io / uo) }'
}
echo
echo "Instruction ratios"
ratio "client: seqTick every 30 s, corpus" "libsmf, corpus walk"
ratio "ideal decoder, corpus" "libsmf, corpus walk"
ratio "client: seqTick at 60 Hz, corpus" "libsmf, corpus walk"
ratio "client: seqTick every 30 s, corpus" "portSMF, corpus walk"
ratio "client: seqTick at 60 Hz, corpus" "portSMF, corpus walk"
ratio "client: seqTick every 30 s, corpus" "FluidSynth player x1000, corpus"
ratio "client: playEnv alone, corpus" "client: seqTick every 30 s, corpus"
ratio "client: playEnv alone, corpus" "client: seqTick at 60 Hz, corpus"
ratio "playEnv, corpus" "libsmf, corpus walk"
ratio "playEnv, corpus" "FluidSynth player x1000, corpus"
ratio "playEnv through a callback, corpus" "libsmf, corpus walk"
ratio "playEnv through a callback, corpus" "FluidSynth player x1000, corpus"

# The floor: each way through the API against the ideal decoder.
above() {  # ours
  [ -n "${kept[$1]:-}" ] && [ -n "${kept["ideal decoder, corpus"]:-}" ] || return 0
  read -r io uo <<<"${kept[$1]}"
  read -r ii ui <<<"${kept["ideal decoder, corpus"]}"
  awk -v a="$1" -v io="$io" -v uo="$uo" -v ii="$ii" -v ui="$ui" \
    'BEGIN { printf "  %-36s %6.2fx the ideal decoder'"'"'s instructions per message\n", a, (io / uo) / (ii / ui) }'
}
echo
echo "Above the floor"
above "client: playEnv alone, corpus"
above "client: seqTick every 30 s, corpus"
above "client: seqTick at 60 Hz, corpus"
above "client: seqTick every 1 ms, corpus"
