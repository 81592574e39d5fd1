#!/usr/bin/python3
"""Marks a loop in a Standard MIDI File, the way many game tools do: marker
meta events named "loopStart" and "loopEnd" in the first track. `kelvora
build` turns them into the library's loop controllers.

Usage: add_loop_points.py IN.mid OUT.mid START_BEAT END_BEAT
Beats are quarter notes from the start of the file.
"""
import sys

import mido


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, target = sys.argv[1], sys.argv[2]
    start, end = int(sys.argv[3]), int(sys.argv[4])
    if not 0 <= start < end:
        print("add_loop_points.py: START_BEAT must be below END_BEAT", file=sys.stderr)
        return 2
    mid = mido.MidiFile(source)
    ticks = [start * mid.ticks_per_beat, end * mid.ticks_per_beat]
    track = mid.tracks[0]
    events, now = [], 0
    for msg in track:
        now += msg.time
        events.append((now, msg))
    last = max(now, ticks[1])
    # Markers go in front of the other events at their tick; end of track last.
    for tick, name in zip(ticks, ("loopStart", "loopEnd")):
        at = next((i for i, (t, _) in enumerate(events) if t >= tick), len(events))
        events.insert(at, (tick, mido.MetaMessage("marker", text=name)))
    events = [(t, m) for t, m in events if m.type != "end_of_track"]
    events.append((last, mido.MetaMessage("end_of_track")))
    out, now = mido.MidiTrack(), 0
    for t, m in events:
        out.append(m.copy(time=t - now))
        now = t
    mid.tracks[0] = out
    mid.save(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
