#!/usr/bin/env bash
# Installs the Debian packages made by `make package` on this machine, builds a
# C client with pkg-config and another with find_package against them, runs
# both and the installed kelvora, checks the man pages and the completion, and
# removes the packages again whatever happens. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/package
debs=("$dir"/kelvora_*.deb "$dir"/libkelvora-dev_*.deb)
for d in "${debs[@]}"; do [ -f "$d" ] || { echo "package-test: $d missing: run make package" >&2; exit 1; }; done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if dpkg-query -W -f='${Status}' kelvora 2>/dev/null | grep -q "install ok installed"; then
  echo "package-test: kelvora is installed on this machine already; not touching it" >&2
  exit 1
fi
work=$(mktemp -d)
cleanup() {
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq kelvora libkelvora-dev >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${debs[@]/#/./}" >/dev/null

fail() { echo "package-test: $*" >&2; exit 1; }

# pkg-config, as a Makefile would use it.
cc -std=c99 tests/consumer/main.c $(pkg-config --cflags --libs kelvora) -o "$work/client-pc"
"$work/client-pc" | grep -q "^consumer: kelvora" || fail "pkg-config client did not run"

# find_package, from the system prefix with no hints.
cmake -S tests/package -B "$work/cmake" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/client" | grep -q "^consumer: kelvora" || fail "find_package client did not run"

# The installed command, its man pages and its completion.
version=$(/usr/bin/kelvora --version 2>&1 || true)
echo "$version" | grep -q "1\.[0-9]" || fail "kelvora --version said '$version'"
for page in kelvora kelvora-build kelvora-render; do
  man -w "$page" >/dev/null 2>&1 || [ -f "/usr/share/man/man1/$page.1" ] || fail "no man page $page"
done
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
  source /usr/share/bash-completion/completions/kelvora
  COMP_WORDS=(kelvora ren); COMP_CWORD=1; COMP_LINE="kelvora ren"; COMP_POINT=${#COMP_LINE}
  _kelvora; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kelvora render --max-s); COMP_CWORD=2; COMP_LINE="kelvora render --max-s"; COMP_POINT=${#COMP_LINE}
  _kelvora; echo "${COMPREPLY[*]}"')
[ "$completion" = "render
--max-seconds" ] || fail "completion gave '$completion'"
# The outputs module: the command links none of its libraries, and play and
# roll find it where the package put it.
if readelf -d /usr/bin/kelvora | grep -qE 'NEEDED.*(fluidsynth|sndfile|asound|jack|cairo)'; then
  fail "/usr/bin/kelvora links the outputs module's libraries"
fi
/usr/bin/kelvora build -o "$work/a.kv" /usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid >/dev/null
/usr/bin/kelvora roll --block 0 --max-seconds 2 "$work/a.kv" -o "$work/a.png" >/dev/null ||
  fail "kelvora roll did not load the installed outputs module"
[ -s "$work/a.png" ] || fail "kelvora roll wrote no picture"
echo "package-test: installed kelvora and libkelvora-dev, built and ran both clients, $version"
