#!/usr/bin/python3
"""Timing truth on real music.

For every Standard MIDI File given: `kelvora build` it into one block, then
`kelvora render --block 0` it at each interval, and compare the note events
of the render, as python3-mido reads them, with mido's reading of the
original: the same count and order, channel and key, the same velocity for
note-ons, and every time within one tick interval of the original's time in
microseconds (its tempo map applied).

The library keeps the length of a MIDI tick in whole 1/128 us, so its clock
runs early by a small amount that grows along the file. For each event the
bound on that drift is computed from the file's division and tempos: every
tick before the event, at tempo U and division D, is (U * 128 mod D) / (D *
128) us short. A rendered time must lie in [original - drift, original +
interval]. Endless loops are let go at once (--loops 0), so each file plays
once through.

Usage: timing_truth.py KELVORA WORKDIR INTERVAL[,INTERVAL...] FILE...
Prints one line per file and interval and a summary; exit status 0 when every
file matches.
"""
import multiprocessing
import os
import subprocess
import sys
from fractions import Fraction

import mido


def note_events(mid):
    """(tick, kind, channel, key, velocity) of every note event, in mido's
    merged order; a note-on with velocity 0 is a note-off."""
    out = []
    tick = 0
    for msg in mido.merge_tracks(mid.tracks):
        tick += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            out.append((tick, "on", msg.channel, msg.note, msg.velocity))
        elif msg.type in ("note_on", "note_off"):
            out.append((tick, "off", msg.channel, msg.note, None))
    return out


def tempo_changes(mid):
    """(tick, usec per quarter) in merged order, starting with the default."""
    changes = [(0, 500000)]
    tick = 0
    for msg in mido.merge_tracks(mid.tracks):
        tick += msg.time
        if msg.type == "set_tempo":
            changes.append((tick, msg.tempo))
    return changes


def timeline(mid, ticks):
    """For each tick in ticks (ascending): its exact time in us and the
    library's drift bound at it, both as Fractions."""
    division = mid.ticks_per_beat
    changes = tempo_changes(mid)
    result = []
    i = 0  # index of the tempo in force
    at_tick, exact, drift = 0, Fraction(0), Fraction(0)
    for t in ticks:
        while at_tick < t:
            while i + 1 < len(changes) and changes[i + 1][0] <= at_tick:
                i += 1
            tempo = changes[i][1]
            nxt = t
            if i + 1 < len(changes) and changes[i + 1][0] < nxt:
                nxt = changes[i + 1][0]
            n = nxt - at_tick
            exact += Fraction(tempo * n, division)
            drift += Fraction((tempo * 128 % division) * n, division * 128)
            at_tick = nxt
        result.append((exact, drift))
    return result


def rendered_notes(mid):
    """(usec, kind, channel, key, velocity) of the render's notes. The render
    has one tempo, set at its start, so ticks convert exactly."""
    tempo = None
    for msg in mid.tracks[0]:
        if msg.type == "set_tempo":
            tempo = msg.tempo
            break
    if tempo is None:
        raise ValueError("the render has no tempo")
    return [(Fraction(t * tempo, mid.ticks_per_beat), k, c, n, v) for t, k, c, n, v in note_events(mid)]


def expected(original):
    """The original's note events and, for each, its time and drift bound."""
    want = note_events(original)
    return want, timeline(original, [w[0] for w in want])


def check(want, times, rendered, interval):
    """Returns (error or None, worst drift bound, worst earliness) in us."""
    got = rendered_notes(rendered)
    if len(want) != len(got):
        return "%d note events, the original has %d" % (len(got), len(want)), 0, 0
    worst_bound, worst_early = Fraction(0), Fraction(0)
    for j, (w, g, (exact, drift)) in enumerate(zip(want, got, times)):
        if w[1:] != g[1:]:
            return "event %d is %s, the original's is %s" % (j, g[1:], w[1:]), 0, 0
        if not (exact - drift <= g[0] <= exact + interval):
            return ("event %d at %.3f us, the original's at %.3f us (drift bound %.3f us)"
                    % (j, float(g[0]), float(exact), float(drift))), 0, 0
        worst_bound = max(worst_bound, drift)
        worst_early = max(worst_early, exact - g[0])
    return None, worst_bound, worst_early


def check_file(job):
    path, rendered, interval = job
    want, times = expected(mido.MidiFile(path))
    return check(want, times, mido.MidiFile(rendered), interval)


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    kelvora, work = sys.argv[1], sys.argv[2]
    intervals = [int(x) for x in sys.argv[3].split(",")]
    files = sys.argv[4:]
    os.makedirs(work, exist_ok=True)
    failures = 0
    worst_bound, worst_early = Fraction(0), Fraction(0)
    data = []
    for path in files:
        out = os.path.join(work, os.path.splitext(os.path.basename(path))[0] + ".kvd")
        r = subprocess.run([kelvora, "build", "-o", out, path], capture_output=True, text=True)
        if r.returncode != 0:
            print("FAIL %s: kelvora build: %s" % (path, r.stderr.strip()))
            failures += 1
            continue
        data.append((path, out))
    jobs = []
    for interval in intervals:
        outdir = os.path.join(work, "render-%d" % interval)
        # All files at once: the renders run in parallel, one file each in
        # outdir; a single input names its output file itself.
        os.makedirs(outdir, exist_ok=True)
        target = outdir
        if len(data) == 1:
            target = os.path.join(outdir, os.path.splitext(os.path.basename(data[0][1]))[0] + ".mid")
        r = subprocess.run([kelvora, "render", "--block", "0", "--loops", "0", "--interval",
                            str(interval), "-o", target] + [d for _, d in data],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("FAIL kelvora render at %d us: %s" % (interval, r.stderr.strip()))
            failures += 1
            continue
        for path, kvd in data:
            rendered = os.path.join(outdir, os.path.splitext(os.path.basename(kvd))[0] + ".mid")
            jobs.append((path, rendered, interval))
    with multiprocessing.Pool() as pool:
        results = pool.map(check_file, jobs)
    for (path, _, interval), (error, bound, early) in zip(jobs, results):
        name = os.path.basename(path)
        if error:
            print("FAIL %s at %d us: %s" % (name, interval, error))
            failures += 1
        else:
            print("ok   %s at %d us: drift bound %.3f us, earliest %.3f us before" %
                  (name, interval, float(bound), float(early)))
            worst_bound = max(worst_bound, bound)
            worst_early = max(worst_early, early)
    print("worst drift bound %.3f us; worst measured drift %.3f us; %d failures" %
          (float(worst_bound), float(worst_early), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
