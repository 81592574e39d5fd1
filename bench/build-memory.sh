#!/usr/bin/env bash
# Peak heap of `kelvora build` per message of the input (a message: one
# channel, meta or exclusive event of the file, end of track included).
#  1. In process, every corpus file: kelvora_buildmem counts the live heap
#     around buildSequenceFiles, with the default options and with
#     --compress --keep-meta.
#  2. The whole command under valgrind's massif on the largest file: its
#     peak (useful and allocator overhead), and that peak less the peak of
#     the same command on a one-note file (the program's own heap: the C++
#     runtime, the command line parser, the libraries), per message.
# Usage: build-memory.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
mem=$build/bench/kelvora_buildmem
kelvora=$build/bin/kelvora
[ -x "$mem" ] || { echo "build-memory.sh: $mem not built; run make bench" >&2; exit 1; }
corpus=${KELVORA_CORPUS:-/usr/share/games/openttd/baseset/openmsx}

echo "kelvora build, peak heap per message (in process, beyond the heap live before)"
out=$("$mem" "$corpus")
echo "$out"
"$mem" "$corpus" compress,meta | tail -1 | sed 's/^build peak heap per message,/  the same with --compress --keep-meta,/'

command -v valgrind >/dev/null && [ -x "$kelvora" ] || exit 0
largest=$(echo "$out" | sort -k2 -n | tail -1)
file=$(echo "$largest" | awk '{print $1}')
msgs=$(echo "$largest" | awk '{print $2}')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# One note on, one note off, format 0.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\14\0\220\74\100\140\200\74\0\0\377\57\0' >"$tmp/one.mid"
peak() {
  valgrind --tool=massif --massif-out-file="$tmp/massif" "$kelvora" build -o "$tmp/x.kv" "$1" \
    >/dev/null 2>&1
  grep -E '^mem_heap(_extra)?_B=' "$tmp/massif" | paste -d' ' - - |
    sed 's/mem_heap_B=//; s/mem_heap_extra_B=//' | awk '{t = $1 + $2; if (t > m) m = t} END {print m}'
}
whole=$(peak "$corpus/$file")
own=$(peak "$tmp/one.mid")
awk -v f="$file" -v n="$msgs" -v w="$whole" -v o="$own" 'BEGIN {
  printf "kelvora build under massif, %s (%d messages): peak %.0f KB, %.1f B/msg;\n", f, n, w / 1024, w / n
  printf "  less the command'"'"'s own %.0f KB (a one-note file): %.1f B/msg\n", o / 1024, (w - o) / n }'
