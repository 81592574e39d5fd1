#!/usr/bin/env bash
# Installs every Debian package the project needs, and nothing when all are present.
# Usage: scripts/setup.sh [group...]   groups: core host check target fuzz bench package browser example (default: all)
set -euo pipefail

core="build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev"
check="clang-format clang-tidy"
host="libcli11-dev nlohmann-json3-dev libasound2-dev jackd2 libjack-jackd2-dev libfluidsynth-dev libsndfile1-dev libcairo2-dev fonts-dejavu-core libtinyxml2-dev python3-mido libwildmidi-dev wildmidi openttd-openmsx fluid-soundfont-gm"
target="gcc-mipsel-linux-gnu g++-mipsel-linux-gnu qemu-user binutils-mipsel-linux-gnu"
fuzz="clang libclang-rt-14-dev gcovr"
bench="libbenchmark-dev libsmf-dev libportsmf-dev valgrind"
package="help2man dpkg-dev bash-completion man-db"
# The roll's HTML page is opened in a real browser by the host tests.
browser="chromium"
example="$host"

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(core host check target fuzz bench package browser)

want=""
for g in "${groups[@]}"; do
  case "$g" in
    core|host|check|target|fuzz|bench|package|browser|example) want="$want ${!g}" ;;
    *) echo "setup.sh: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

echo "setup.sh: installing:$missing" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
