#!/usr/bin/env bash
# The whole `kelvora render` command as a user runs it, process start, the
# worker pool, the output layer's syncs and all:
#  1. the corpus (every .mid built with `kelvora build` defaults) rendered
#     with `--block 0 -j 1` into a directory, on tmpfs and on disk, against
#     the seconds of music it holds (times real time);
#  2. 62 x N files on N cores (-j N) for N = 1, 2, 4, 8 and every core, on
#     tmpfs, as throughput against N times that of one (the efficiency),
#     with a perfectly parallel reference job beside it in the same run (N
#     copies of sha256sum over one 40 MB tmpfs file): the reference says
#     what the machine itself allows at N, the render what it keeps of that;
#  3. the process alone: `kelvora --version` against /bin/true.
# Every time is the fastest of BENCH_RUNS runs (default 10) and moves with
# the load of the machine, printed before and after.
# Usage: command.sh [BUILD_DIR]   (default build/bench)
# Environment: KELVORA_CORPUS (a directory of .mid files), BENCH_RUNS,
# BENCH_CORES (default "1 2 4 8 $(nproc)"), BENCH_DISK (a directory on disk
# for the outputs; default the build directory).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
kelvora=$(realpath "$build/bin/kelvora")
[ -x "$kelvora" ] || { echo "command.sh: $kelvora not built" >&2; exit 1; }
corpus=${KELVORA_CORPUS:-/usr/share/games/openttd/baseset/openmsx}
shm=$(mktemp -d /dev/shm/kelvora-command.XXXXXX)
disk=$(mktemp -d "${BENCH_DISK:-$build}/command.XXXXXX")
trap 'rm -rf "$shm" "$disk"' EXIT

mkdir -p "$shm/corpus"
for f in "$corpus"/*.mid; do
  name=$(basename "$f")
  "$kelvora" build -o "$shm/corpus/${name%.*}.kv" "$f" >/dev/null
done

python3 - "$kelvora" "$shm" "$disk" "${BENCH_RUNS:-10}" "${BENCH_CORES:-1 2 4 8 $(nproc)}" <<'EOF'
import glob, os, re, shutil, subprocess, sys, time

kelvora, shm, disk, runs, cores = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), \
    [int(n) for n in sys.argv[5].split()]
inputs = sorted(glob.glob(shm + "/corpus/*.kv"))

def load():
    return "load average %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),))

def fastest(commands, fresh=None):
    """Fastest wall time of running the commands side by side; fresh: a
    directory removed before each run (outside the time)."""
    best = float("inf")
    for _ in range(runs):
        if fresh:
            shutil.rmtree(fresh, ignore_errors=True)
        start = time.perf_counter()
        procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL) for c in commands]
        for p in procs:
            if p.wait() != 0:
                sys.exit("command.sh: %s failed" % " ".join(commands[0]))
        best = min(best, time.perf_counter() - start)
    return best

def render(files, out, jobs):
    return [kelvora, "render", "--block", "0", "-j", str(jobs), *files, "-o", out + "/"]

# The seconds of music, from the summary lines of one render.
said = subprocess.run(render(inputs, shm + "/music", 1), capture_output=True, text=True, check=True)
music = sum(float(s) for s in re.findall(r": ([0-9.]+) s(?: \(cut\))?, \d+ messages", said.stdout))
print("kelvora render, the whole command (%d files, %.0f s of music; %s)" %
      (len(inputs), music, load()))

print("%-58s %10s %12s" % ("", "time", "real time"))
for where, root in (("tmpfs", shm), ("disk (every file and directory synced)", disk)):
    t = fastest([render(inputs, root + "/one", 1)], fresh=root + "/one")
    print("%-58s %8.1f ms %11.0fx" % ("-j 1, output on " + where, t * 1e3, music / t))
t = fastest([render(inputs, shm + "/one", 1)])
print("%-58s %8.1f ms %11.0fx" % ("-j 1, tmpfs, over the previous outputs", t * 1e3, music / t))
t = fastest([[kelvora, "--version"]])
r = fastest([["/bin/true"]])
print("%-58s %8.2f ms" % ("kelvora --version", t * 1e3))
print("%-58s %8.2f ms" % ("/bin/true", r * 1e3))

# N cores: 62 x N files, the corpus twice per core, hard links to it.
reference = shm + "/reference.bin"
with open(reference, "wb") as f:
    f.write(os.urandom(40 << 20))
print()
print("62 x N files with -j N, output on tmpfs, against N x one (%s)" % load())
print("%4s %6s %10s %14s %11s %16s %11s" %
      ("N", "files", "time", "real time", "efficiency", "reference time", "efficiency"))
base = ref1 = None
for n in cores:
    folder = "%s/in%d" % (shm, n)
    os.makedirs(folder, exist_ok=True)
    files = []
    for copy in range(2 * n):
        for f in inputs:
            link = "%s/c%d_%s" % (folder, copy, os.path.basename(f))
            if not os.path.exists(link):
                os.link(f, link)
            files.append(link)
    out = "%s/out%d" % (shm, n)
    t = fastest([render(files, out, n)], fresh=out)
    ref = fastest([["sha256sum", reference]] * n)
    base = base or t
    ref1 = ref1 or ref
    print("%4d %6d %7.1f ms %13.0fx %11.2f %13.1f ms %11.2f" %
          (n, len(files), t * 1e3, music * 2 * n / t, base / t, ref * 1e3, ref1 / ref))
t = fastest([render(files, out, n)])
print("%4d %6d %7.1f ms %13.0fx   (over the previous outputs)" % (n, len(files), t * 1e3,
                                                                 music * 2 * n / t))
print("(efficiency: the time at 1 over the time at N, for N times the work; %s)" % load())
EOF
