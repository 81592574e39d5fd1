#!/usr/bin/env bash
# Line coverage of the library core (frame/ midi/ song/ platform/):
#
#   fuzz/coverage.sh tests   the whole test suite, built with gcc --coverage,
#                            measured by gcovr (build/coverage/tests/)
#   fuzz/coverage.sh fuzz    every fuzz target replaying its corpus and seeds
#                            (build/fuzz/corpus/*, build/fuzz/seeds/*), built with clang's source
#                            coverage, measured by llvm-cov (build/coverage/fuzz/)
#
# Each prints a per-file summary; the tests report also lists the lines no
# test reaches (build/coverage/tests/uncovered.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-tests}
jobs=${JOBS:-4}
core_filter=(--filter "$root/frame/" --filter "$root/midi/" --filter "$root/song/" --filter "$root/platform/")

case $what in
tests)
  out=$root/build/coverage/tests
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage \
    -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
  cmake --build "$out" -j "$jobs" >/dev/null
  find "$out" -name '*.gcda' -delete
  ctest --test-dir "$out" -j "$jobs" >/dev/null
  cd "$root"
  gcovr --root "$root" --object-directory "$out" "${core_filter[@]}" --txt "$out/summary.txt" >/dev/null
  gcovr --root "$root" --object-directory "$out" "${core_filter[@]}" --json-summary "$out/summary.json" >/dev/null
  # Lines no test reaches, file:line, from gcovr's per-line data.
  gcovr --root "$root" --object-directory "$out" "${core_filter[@]}" --json "$out/lines.json" >/dev/null
  python3 - "$out/lines.json" >"$out/uncovered.txt" <<'PY'
import json, sys
for f in json.load(open(sys.argv[1]))["files"]:
    for l in f["lines"]:
        if l["count"] == 0 and not l.get("gcovr/noncode", False):
            print(f'{f["file"]}:{l["line_number"]}')
PY
  cat "$out/summary.txt"
  echo "uncovered lines: $(wc -l <"$out/uncovered.txt") (build/coverage/tests/uncovered.txt)"
  ;;
fuzz)
  out=$root/build/coverage/fuzz
  flags="-fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer-no-link"
  cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_FUZZ=ON -DKELVORA_TESTS=OFF \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
  cmake --build "$out/build" -j "$jobs" --target fuzz_midi fuzz_song fuzz_tick fuzz_smf fuzz_script \
    fuzz_build fuzz_inspect fuzz_rmi fuzz_mus fuzz_xmi >/dev/null
  rm -rf "$out/profiles" && mkdir -p "$out/profiles"
  objects=()
  for t in midi song tick smf script build inspect rmi mus xmi; do
    corpus=$root/build/fuzz/corpus/$t
    [ -d "$corpus" ] || continue
    LLVM_PROFILE_FILE="$out/profiles/$t-%p.profraw" "$out/build/fuzz/fuzz_$t" -runs=0 \
      -max_len=16384 "$corpus" "$root/build/fuzz/seeds/$t" >"$out/$t.log" 2>&1 || true
    objects+=(-object "$out/build/fuzz/fuzz_$t")
  done
  # Each target alone, then all of them together.
  : >"$out/per-target.txt"
  for t in midi song tick smf script build inspect rmi mus xmi; do
    compgen -G "$out/profiles/$t-*.profraw" >/dev/null || continue
    llvm-profdata-14 merge -sparse "$out"/profiles/$t-*.profraw -o "$out/$t.profdata"
    line=$(llvm-cov-14 report "$out/build/fuzz/fuzz_$t" -instr-profile="$out/$t.profdata" \
      "$root/frame" "$root/midi" "$root/song" "$root/platform" | grep '^TOTAL')
    echo "$t: library core lines $(echo "$line" | awk '{print $10 " (" $9 " of " $8 " missed)"}')" |
      tee -a "$out/per-target.txt"
  done
  llvm-profdata-14 merge -sparse "$out"/profiles/*.profraw -o "$out/all.profdata"
  llvm-cov-14 report "${objects[@]:1}" -instr-profile="$out/all.profdata" \
    "$root/frame" "$root/midi" "$root/song" "$root/platform" | tee "$out/summary.txt"
  ;;
*)
  echo "usage: $0 tests|fuzz" >&2
  exit 2
  ;;
esac
