#!/usr/bin/env bash
# MIPS I instructions on the embedded target, counted under qemu-mipsel by a
# TCG plugin (bench/target/insn_count.c) between the markers of
# bench/target/count.cpp, over Debian's openttd-openmsx corpus (block 0 of
# each file, built with the host command). Prints the figures against their
# goals, with the time they take at 33 MHz (one instruction a cycle, branch
# and load delay slots counted as executed), then the library's code size
# and seqTick's deepest stack; then the costliest call of each corpus file,
# the instructions of each kind of channel event, a synthetic set-up tick and
# the costliest call of 16 hostile slots, each as a share of a 1 ms interval
# at 33 MHz. Counts do not move with machine load.
#
# Usage: bench/target-count.sh [--profile PART] [host build] [target build]
#   (default build/default and build/mips; make bench-target builds both)
#   --profile playenv|ticks|corpus|kinds|setup|hostile runs that part alone and prints where its instructions go, by
#   function, instead of the figures.
# Environment: KELVORA_CORPUS names another directory of .mid files.
set -euo pipefail
cd "$(dirname "$0")/.."
profile=""
if [ "${1:-}" = --profile ]; then
  profile=$2
  shift 2
fi
host=${1:-build/default}
target=${2:-build/mips}
kelvora=$host/bin/kelvora
program=$target/bench/target/kelvora_count
corpus=${KELVORA_CORPUS:-/usr/share/games/openttd/baseset/openmsx}
for f in "$kelvora" "$program"; do
  [ -x "$f" ] || { echo "target-count.sh: $f not built (make bench-target builds it)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
plugin=$target/bench/target/insn_count.so
if [ ! -e "$plugin" ] || [ bench/target/insn_count.c -nt "$plugin" ]; then
  cc -O2 -Wall -Wextra -Werror -shared -fPIC -o "$plugin" bench/target/insn_count.c
fi

shopt -s nullglob
for f in "$corpus"/*.mid; do
  "$kelvora" build -o "$tmp/$(basename "$f" .mid).kv" "$f" >/dev/null
done
data=("$tmp"/*.kv)
[ ${#data[@]} -gt 0 ] || { echo "target-count.sh: no corpus in $corpus" >&2; exit 1; }

# The plugin learns the markers' addresses from the symbol table:
# kvCountBegin, and kvCountEndName as end_name.
args=$(mipsel-linux-gnu-nm "$program" | awk '
  $3 == "kvCountBegin" { printf "begin=0x%s", $1 }
  $3 == "kvCountCut" { printf ",cut=0x%s", $1 }
  $3 ~ /^kvCountEnd/ { n = substr($3, 11); printf ",end_%s=0x%s", tolower(substr(n, 1, 1)) substr(n, 2), $1 }')
if [ -n "$profile" ]; then
  qemu-mipsel -d plugin -D "$tmp/regions" -plugin "$plugin,$args,profile=1" "$program" \
    --only "$profile" "${data[@]}" >"$tmp/units"
  mipsel-linux-gnu-nm -n -C "$program" | awk '$2 ~ /^[tTwW]$/' >"$tmp/symbols"
  # Each block goes to the last function that starts at or below it.
  python3 - "$profile" "$tmp/symbols" "$tmp/regions" <<'PY'
import bisect, collections, sys
part, symbols, regions = sys.argv[1:]
starts, names = [], []
for line in open(symbols):
    addr, _, name = line.rstrip("\n").split(" ", 2)
    starts.append(int(addr, 16))
    names.append(name)
by = collections.Counter()
for line in open(regions):
    f = line.split()
    if f and f[0] == "block":
        by[names[bisect.bisect_right(starts, int(f[1], 16)) - 1]] += int(f[2])
total = sum(by.values())
print(f"Instructions inside the regions of part {part}: {total}")
for name, n in by.most_common(25):
    print(f"{n:12d} {100 * n / total:5.1f} %  {name}")
PY
  exit 0
fi
qemu-mipsel -d plugin -D "$tmp/regions" -plugin "$plugin,$args" "$program" "${data[@]}" >"$tmp/units"

# libkelvora.a is the module; libkelvora_kernel.a our stand-ins for the two
# kernel services it imports (printf, registerLibrary), shown apart.
size=$(mipsel-linux-gnu-size -t "$target/libkelvora.a" | awk '/TOTALS/ { print $1 }')
kernel=$(mipsel-linux-gnu-size -t "$target/libkelvora_kernel.a" | awk '/TOTALS/ { print $1 }')
python3 scripts/stack-usage.py "$target" >"$tmp/stack"
stack=$(awk '$1 == "seqTick" { print $3 }' "$tmp/stack")

awk -v size="$size" -v kernel="$kernel" -v stack="$stack" '
  FNR == NR && $1 == "region" { n[$2] = $3; sum[$2] = $4; lo[$2] = $5; hi[$2] = $6; next }
  $1 == "units" { units[$2] = $3; next }
  $1 == "densest" { densestFile = $2; sub(/.*\//, "", densestFile); densestAt = $3; next }
  function row(label, value, goal, unit) {
    mark = goal == "" ? "" : (value <= goal ? "  (goal <= " goal ": met)" : "  (goal <= " goal ": NOT met, " sprintf("%.1f", value - goal) " over)")
    printf "  %-52s %10.1f %-12s %8.3f us at 33 MHz%s\n", label, value, unit, value / 33, mark
  }
  END {
    calib = lo["calib"]
    check = lo["calibCheck"]
    print "MIPS I instructions under qemu-mipsel (markers subtracted: " calib " a region)"
    row("playEnv, corpus, per message", (sum["playenv"] - n["playenv"] * calib) / units["playenv"], 45, "/message")
    idle = (sum["idleMany"] - sum["idle1"]) / n["idle1"] / 4095
    row("seqTick, per idle slot (4096 slots less 1)", idle, 12, "/slot")
    row("seqTick call, 1 idle slot", sum["idle1"] / n["idle1"] - calib, "", "/call")
    quiet = sum["quiet"] / n["quiet"] - check
    row("seqTick call, 1 playing slot, nothing due (mean)", quiet, 40, "/call")
    printf "  %-52s %10s (%d of %d calls wrote nothing)\n", "  fewest / most", (lo["quiet"] - check) " / " (hi["quiet"] - check), n["quiet"], n["quiet"] + n["busy"]
    row("seqTick call, corpus at 1 ms (mean)", sum["tick"] / n["tick"] - calib, "", "/call")
    row("seqTick call, corpus, the costliest", hi["tick"] - calib, "", "/call")
    dense = lo["densest"] - calib
    row("densest corpus tick (" units["densest"] " messages)", dense, 24750, "/call")
    printf "  %-52s %s at %s\n", "  which", densestFile, densestAt " ms"
    printf "  %-52s %9.1f %%%s\n", "  share of a 1 ms interval at 33 MHz", dense / 33000 * 100, dense <= 16500 ? "  (stretch <= 50 %: met)" : "  (stretch <= 50 %: NOT met)"
    print ""
    print "Library (mipsel-linux-gnu-size -t, scripts/stack-usage.py)"
    printf "  %-52s %10d bytes%s\n", ".text, the module (libkelvora.a)", size, size <= 16384 ? "  (goal <= 16384: met)" : "  (goal <= 16384: NOT met, " size - 16384 " over)"
    printf "  %-52s %10d bytes\n", "  the kernel stand-ins (libkelvora_kernel.a)", kernel
    printf "  %-52s %10d bytes\n", "  both", size + kernel
    printf "  %-52s %10d bytes%s\n", "seqTick deepest stack", stack, stack <= 512 ? "  (goal <= 512: met)" : "  (goal <= 512: NOT met)"
  }' "$tmp/regions" "$tmp/units"

# The cut lines, in the order the program made them, against its names.
python3 - "$tmp/regions" "$tmp/units" <<'PY'
import sys
regions, units = sys.argv[1:]
cuts = [l.split() for l in open(regions) if l.startswith("cut ")]
calib = next(int(l.split()[4]) for l in open(regions) if l.startswith("region calib "))
unit = {}
files, kinds = [], []
for line in open(units):
    word, _, rest = line.rstrip("\n").partition(" ")
    if word == "units":
        name, n = rest.split()
        unit[name] = int(n)
    elif word == "file":
        files.append(rest.rsplit("/", 1)[-1])
    elif word == "kind":
        kinds.append(rest)
interval = 33000  # instructions in 1 ms at 33 MHz
def share(n):
    return f"{n:10.0f} {100 * n / interval:7.1f} % of 1 ms"
def goal(n, most):
    return f"  (goal <= {most:g}: met)" if n <= most else f"  (goal <= {most:g}: NOT met, {n - most:.1f} over)"
ticks = [c for c in cuts if c[1] == "tick"]
print()
print("Costliest seqTick call of each corpus file at 1 ms (goal <= 24,750, 75 %)")
worst = 0
for name, c in sorted(zip(files, ticks), key=lambda x: -int(x[1][5])):
    n = int(c[5]) - calib
    worst = max(worst, n)
    print(f"  {name:52s} {share(n)}")
few = [c for c in cuts if c[1] == "kindFew"]
many = [c for c in cuts if c[1] == "kindMany"]
step = unit.get("kindEvents", 1)
print()
print(f"Channel events by kind, on the 16 channels at one tick ({step} events more, marginal; goal <= 50)")
for name, a, b in zip(kinds, few, many):
    n = (int(b[3]) - int(a[3])) / step
    print(f"  {name:52s} {n:10.1f} /event {n / 33:7.3f} us at 33 MHz{goal(n, 50)}")
reg = {l.split()[1]: l.split()[2:] for l in open(regions) if l.startswith("region ")}
print()
if "setup" in reg and int(reg["setup"][0]) > 0:
    n = int(reg["setup"][1]) / int(reg["setup"][0]) - calib
    label = f"synthetic set-up tick ({unit['setup']} events)"
    stretch = "met" if n <= 16500 else "NOT met"
    print(f"  {label:52s} {share(n)}  ({n / unit['setup']:.1f} /event){goal(n, 24750)}, stretch <= 16500: {stretch}")
if "hostile" in reg and int(reg["hostile"][0]) > 0:
    n = int(reg["hostile"][3]) - calib
    label = f"16 hostile slots, the costliest of {reg['hostile'][0]} calls"
    print(f"  {label:52s} {share(n)}  ({n / interval:.2f} intervals)")
    msgs = unit.get("hostileMessages", 0) / max(1, unit.get("hostile", 1))
    print(f"  {'  messages written a call (mean)':52s} {msgs:10.0f}")
PY
