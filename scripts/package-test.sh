#!/usr/bin/env bash
# Checks the Debian packages made by `make package` without installing them:
# their fields and /usr/share/doc files, that apt could install them here
# (`apt-get --simulate`: every dependency is on this machine already), then
# unpacks them into a temporary root and builds a C client with pkg-config
# (shared and --static) and two with find_package (kelvora::kelvora,
# kelvora::shared) against that root, runs them there, and runs the unpacked
# kelvora with its outputs module, man pages and completion. The machine's
# installed packages stay as they were; the root is removed whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/package
debs=()
for p in kelvora libkelvora1 libkelvora-dev; do
  d=$(ls "$dir"/${p}_*.deb 2>/dev/null | head -1)
  [ -n "$d" ] || { echo "package-test: no $p package in $dir: run make package" >&2; exit 1; }
  debs+=("$d")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
fail() { echo "package-test: $*" >&2; exit 1; }

# Fields and documentation of each package.
synopses=()
for d in "${debs[@]}"; do
  p=$(dpkg-deb -f "$d" Package)
  synopses+=("$(dpkg-deb -f "$d" Description | head -1)")
  files=$(dpkg-deb -c "$d" | awk '{print $6}')
  for f in copyright changelog.Debian.gz; do
    grep -qx "./usr/share/doc/$p/$f" <<<"$files" || fail "$p has no /usr/share/doc/$p/$f"
  done
done
[ "$(printf '%s\n' "${synopses[@]}" | sort -u | wc -l)" = 3 ] ||
  fail "the packages share a synopsis: $(printf '%s; ' "${synopses[@]}")"
version=$(dpkg-deb -f "${debs[1]}" Version)
dpkg-deb -f "${debs[2]}" Depends | grep -q "libkelvora1 (= $version)" ||
  fail "libkelvora-dev does not depend on libkelvora1 (= $version)"
dpkg-deb -f "${debs[0]}" Recommends | grep -q fluid-soundfont-gm ||
  fail "kelvora does not recommend fluid-soundfont-gm"
grep -q "usr/share/doc/kelvora/examples/example.song" <<<"$(dpkg-deb -c "${debs[0]}")" ||
  fail "kelvora does not hold the examples"
grep -q "usr/share/doc/libkelvora-dev/library.md" <<<"$(dpkg-deb -c "${debs[2]}")" ||
  fail "libkelvora-dev does not hold the library guide"

# What apt would do with them: install exactly these three, nothing else.
plan=$(apt-get --simulate --no-install-recommends install "${debs[@]/#/./}" 2>&1) ||
  fail "apt-get --simulate refuses the packages: $(grep -E '^E:' <<<"$plan" | head -3)"
others=$(grep -E '^Inst ' <<<"$plan" | awk '{print $2}' | grep -vxE 'kelvora|libkelvora1|libkelvora-dev' || true)
[ -z "$others" ] || fail "the packages need what this machine lacks: $(echo $others)"

for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
libdir=$(dirname "$(find "$root/usr/lib" -name libkelvora.so.1 | head -1)")
[ -n "$libdir" ] || fail "no libkelvora.so.1 in libkelvora1"
pc=$(dirname "$(find "$root/usr/lib" -name kelvora.pc | head -1)")

# pkg-config, as a Makefile would use it: shared, and with --static the archive.
cc -std=c99 tests/consumer/main.c $(PKG_CONFIG_LIBDIR="$pc" pkg-config --cflags --libs kelvora) \
  -o "$work/client-pc"
LD_LIBRARY_PATH=$libdir "$work/client-pc" | grep -q "^consumer: kelvora" || fail "pkg-config client did not run"
LD_LIBRARY_PATH=$libdir ldd "$work/client-pc" | grep -q "$libdir/libkelvora.so.1" ||
  fail "pkg-config client does not load the unpacked libkelvora.so.1"
cc -std=c99 tests/consumer/main.c \
  $(PKG_CONFIG_LIBDIR="$pc" pkg-config --static --cflags --libs kelvora) -o "$work/client-static"
readelf -d "$work/client-static" | grep -q libkelvora && fail "pkg-config --static client needs libkelvora.so"
"$work/client-static" | grep -q "^consumer: kelvora" || fail "pkg-config --static client did not run"

# find_package, from the root's prefix, by the names the guide gives.
cmake -S tests/package -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/client" | grep -q "^consumer: kelvora" || fail "find_package client did not run"
"$work/cmake/client-shared" | grep -q "^consumer: kelvora" || fail "kelvora::shared client did not run"
ldd "$work/cmake/client-shared" | grep -q "$libdir/libkelvora.so.1" ||
  fail "kelvora::shared client does not load the unpacked libkelvora.so.1"

# The unpacked command, its man pages and its completion.
tool=$root/usr/bin/kelvora
said=$("$tool" --version 2>&1 || true)
[ "$said" = "kelvora $version" ] || fail "kelvora --version said '$said'"
for page in kelvora kelvora-build kelvora-render; do
  [ -f "$root/usr/share/man/man1/$page.1" ] || [ -f "$root/usr/share/man/man1/$page.1.gz" ] ||
    fail "no man page $page"
done
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
  source "$1/usr/share/bash-completion/completions/kelvora"
  COMP_WORDS=(kelvora ren); COMP_CWORD=1; COMP_LINE="kelvora ren"; COMP_POINT=${#COMP_LINE}
  _kelvora; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kelvora render --max-s); COMP_CWORD=2; COMP_LINE="kelvora render --max-s"; COMP_POINT=${#COMP_LINE}
  _kelvora; echo "${COMPREPLY[*]}"' _ "$root")
[ "$completion" = "render
--max-seconds" ] || fail "completion gave '$completion'"
# The outputs module: the command links none of its libraries, and roll finds
# it where the package put it, beside the command.
if readelf -d "$tool" | grep -qE 'NEEDED.*(fluidsynth|sndfile|asound|jack|cairo|kelvora)'; then
  fail "kelvora links the outputs module's libraries or libkelvora"
fi
midi=$(dpkg -L openttd-openmsx 2>/dev/null | grep '\.mid$' | head -1)
[ -n "$midi" ] || fail "no openttd-openmsx file to build from"
"$tool" build -o "$work/a.kv" "$midi" >/dev/null
"$tool" roll --block 0 --max-seconds 2 "$work/a.kv" -o "$work/a.png" >/dev/null ||
  fail "kelvora roll did not load the unpacked outputs module"
[ -s "$work/a.png" ] || fail "kelvora roll wrote no picture"
echo "package-test: $(basename -a "${debs[@]}" | tr '\n' ' ')checked, unpacked, clients built and run, kelvora $version"
