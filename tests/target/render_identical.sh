#!/usr/bin/env bash
# The target plays real music byte for byte as the host does. Every file of
# Debian's openttd-openmsx corpus (block 0) and the example song are built
# with the host command, rendered by `kelvora render` on the host and by the
# target program under qemu-mipsel, at the intervals 1000 and 4167 us (and a
# cut with a fade for a block and the song), and the Standard MIDI Files must
# be identical.
#
# Usage: render_identical.sh HOST_KELVORA TARGET_RENDER WORKDIR
# Environment: KELVORA_CORPUS (default /usr/share/games/openttd/baseset/openmsx),
# RENDER_JOBS (renders side by side, default 6).
set -euo pipefail
kelvora=$1
target=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
corpus=${KELVORA_CORPUS:-/usr/share/games/openttd/baseset/openmsx}
jobs=${RENDER_JOBS:-6}

[ -x "$kelvora" ] || { echo "render_identical: no host command $kelvora (build the default preset first)" >&2; exit 1; }
shopt -s nullglob
files=("$corpus"/*.mid)
[ ${#files[@]} -gt 0 ] || { echo "render_identical: no corpus in $corpus (scripts/setup.sh host)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/data" "$work/host" "$work/target"
start=$(date +%s)

# The data: each corpus file on its own, and the example of scripts/run-example.sh.
for f in "${files[@]}"; do
  "$kelvora" build -o "$work/data/$(basename "$f" .mid).kv" "$f" >/dev/null
done
/usr/bin/python3 "$source/examples/add_loop_points.py" "$corpus/coconut_run2.mid" \
  "$work/coconut_run2_looped.mid" 32 64
"$kelvora" build -o "$work/data/example.kv" --song "$source/examples/example.song" \
  "$corpus/5432gone_redfarn.mid" "$work/coconut_run2_looped.mid" \
  "$corpus/ttsong_iii_imuh3.mid" >/dev/null

# One case a line: name, then the render arguments.
cases=$work/cases
: >"$cases"
for kv in "$work"/data/*.kv; do
  name=$(basename "$kv" .kv)
  what="--block 0"
  [ "$name" = example ] && what="--song 0"
  for interval in 1000 4167; do
    echo "$name.$interval $kv $what --interval $interval" >>"$cases"
  done
done
echo "example.fade $work/data/example.kv --song 0 --max-seconds 60 --fade-out 10" >>"$cases"
first=$(basename "${files[0]}" .mid)
echo "$first.fade $work/data/$first.kv --block 0 --max-seconds 30 --fade-out 5 --loops 1" >>"$cases"

export kelvora target work
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 bash -c '
  name=$0
  "$kelvora" render "$@" -o "$work/host/$name.mid" >"$work/host/$name.log" 2>&1 ||
    { echo "$name: host render failed:"; cat "$work/host/$name.log"; exit 255; }
  qemu-mipsel "$target" "$@" -o "$work/target/$name.mid" >"$work/target/$name.log" 2>&1 ||
    { echo "$name: target render failed:"; cat "$work/target/$name.log"; exit 255; }
  cmp "$work/host/$name.mid" "$work/target/$name.mid" ||
    { echo "$name: the target render differs from the host render"; exit 255; }
' <"$cases"

count=$(wc -l <"$cases")
echo "render_identical: $count renders identical on host and target" \
  "($(du -cb "$work"/target/*.mid | tail -1 | cut -f1) bytes, $(($(date +%s) - start)) s)"
