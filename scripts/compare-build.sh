#!/usr/bin/env bash
# Builds every corpus file with two kelvora binaries (default options,
# --compress, --keep-meta and both; then all files into one image) and
# reports any difference in the image, the messages or the exit status:
# the check that a change to `kelvora build` leaves its output alone.
# Usage: scripts/compare-build.sh BEFORE AFTER   (KELVORA_CORPUS: another directory)
set -uo pipefail
before=$1 after=$2
corpus=${KELVORA_CORPUS:-/usr/share/games/openttd/baseset/openmsx}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0 runs=0

# same ARGS...: both binaries, the same arguments, the same results
same() {
  # One output name for both: the messages name it.
  rm -f "$tmp/out.kv" "$tmp/b.kv" "$tmp/a.kv"
  "$before" build -o "$tmp/out.kv" "$@" >"$tmp/b.out" 2>"$tmp/b.err"
  local rb=$?
  [ -e "$tmp/out.kv" ] && mv "$tmp/out.kv" "$tmp/b.kv"
  "$after" build -o "$tmp/out.kv" "$@" >"$tmp/a.out" 2>"$tmp/a.err"
  local ra=$?
  [ -e "$tmp/out.kv" ] && mv "$tmp/out.kv" "$tmp/a.kv"
  runs=$((runs + 1))
  [ "$rb" = "$ra" ] && cmp -s "$tmp/b.kv" "$tmp/a.kv" && cmp -s "$tmp/b.out" "$tmp/a.out" &&
    cmp -s "$tmp/b.err" "$tmp/a.err"
}

for f in "$corpus"/*.mid; do
  for opts in "" "--compress" "--keep-meta" "--compress --keep-meta"; do
    # shellcheck disable=SC2086
    same -v $opts "$f" || { echo "differs: $f $opts"; fail=1; }
  done
done
same "$corpus"/*.mid || { echo "differs: all files into one image"; fail=1; }
echo "compare-build: $runs builds compared, $([ $fail = 0 ] && echo "all identical" || echo "some differ")"
exit $fail
