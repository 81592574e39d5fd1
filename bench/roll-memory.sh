#!/usr/bin/env bash
# Peak resident memory of `kelvora roll` against `kelvora render` of the
# same input (the command's base: program, libraries, the data and the
# render session), and the difference per message played:
#  1. a long file: a corpus song with an endless loop followed 1,000 times,
#     rendered to a Standard MIDI File of about 3 hours, then drawn whole
#     (--max-seconds 11520) as SVG and as HTML;
#  2. a dense endless block of 116 bytes (two notes struck and ended on
#     every tick of an endless one-tick loop, millions of messages a
#     second) at the default cut, which the roll draws up to its bound.
# Usage: roll-memory.sh [BUILD_DIR]   (default build/bench)
# Environment: KELVORA_CORPUS (a directory holding coconut_run2.mid).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
kelvora=$(realpath "$build/bin/kelvora")
[ -x "$kelvora" ] || { echo "roll-memory.sh: $kelvora not built" >&2; exit 1; }
corpus=${KELVORA_CORPUS:-/usr/share/games/openttd/baseset/openmsx}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The dense block as sequence data (what tests/unit/test_roll.cpp builds).
printf '\117\126\125\110\163\162\145\126\014\000\000\000\117\126\125\110\165\161\145\123\000\000\000\000\000\000\000\000\377\377\377\377\044\000\000\000\117\126\125\110\151\144\151\115\000\000\000\000\000\000\000\000\024\000\000\000\012\000\000\000\200\000\000\000\000\000\000\377\121\003\000\000\001\000\261\040\001\000\260\143\000\000\260\006\001\000\220\074\144\000\221\074\144\001\200\074\000\201\074\000\260\143\001\000\260\006\001\000\260\046\000\001\377\057\000\000' >"$tmp/dense.kv"

/usr/bin/python3 examples/add_loop_points.py "$corpus/coconut_run2.mid" "$tmp/looped.mid" 32 64
"$kelvora" render "$tmp/looped.mid" --block 0 --loops 1000 --max-seconds 11520 \
  -o "$tmp/long.mid" >/dev/null

python3 - "$kelvora" "$tmp" <<'PY'
import os, re, subprocess, sys

kelvora, tmp = sys.argv[1], sys.argv[2]

def peak(args):
    """Peak resident KiB of one run of the command, and what it said."""
    p = subprocess.Popen([kelvora] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read().decode()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("roll-memory.sh: %s failed" % " ".join(args))
    return usage.ru_maxrss, out

long = tmp + "/long.mid"
cut = ["--max-seconds", "11520"]
base, said = peak(["render", long, "--block", "0"] + cut + ["-o", os.devnull])
messages = int(re.search(r"(\d+) messages", said).group(1))
print("long file: %d messages, %s" % (messages, re.search(r" -> .*?: ([\d.]+ s)", said).group(1)))
print("  render            peak %7.1f MiB (the base)" % (base / 1024))
for out in ["long.svg", "long.html"]:
    kib, _ = peak(["roll", long, "--block", "0"] + cut + ["-o", tmp + "/" + out])
    size = os.path.getsize(tmp + "/" + out)
    print("  roll -o %-10s peak %7.1f MiB, %+.1f bytes a message beyond the base (%.1f MB written)"
          % (out, kib / 1024, (kib - base) * 1024 / messages, size / 1e6))
dense = tmp + "/dense.kv"
for out in ["dense.svg", "dense.png"]:
    kib, _ = peak(["roll", dense, "--block", "0", "--loops", "4000000000", "-o", tmp + "/" + out])
    size = os.path.getsize(tmp + "/" + out)
    print("dense endless block at the default cut, -o %s: peak %.1f MiB, %.2f MB written" %
          (out, kib / 1024, size / 1e6))
PY
