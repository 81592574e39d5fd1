#!/usr/bin/env python3
"""Deepest stack use of every exported operation of the library core.

Reads the per-function frame sizes and the call graph that the compiler
leaves next to each object of the target build (-fstack-usage and
-fcallgraph-info=su, set in cmake/toolchain-mipsel.cmake), and walks the
graph from every function with C linkage: the deepest path is the sum of the
frames along the worst chain of calls.

What the walk cannot see is listed with the result rather than guessed at:
indirect calls (client callbacks and the console sink: their frames are the
client's, and with every callback null they are not made), calls that leave
the library (memcpy and friends: the platform's), recursion and frames of
dynamic size. Any of the last two makes the figure a lower bound.

Usage: scripts/stack-usage.py [BUILD_DIR] [--budget NAME=BYTES ...]
  BUILD_DIR defaults to build/mips. With --budget, exits 1 when an
  operation's deepest path exceeds its budget.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r'\\n(\d+) bytes \(([a-z,]+)\)')
INDIRECT = "__indirect_call"


def archive_members(path):
    """The object names in a static archive; none when it is not there."""
    if not os.path.exists(path):
        return set()
    tool = shutil.which("mipsel-linux-gnu-ar") or "ar"
    out = subprocess.run([tool, "t", path], check=True, capture_output=True, text=True).stdout
    return set(out.split())


def read_graph(build_dir):
    # The module's objects and, on the target, the stand-ins for the kernel's
    # services it calls: a console line's frames count as if the kernel's.
    # Only the graphs of objects that are in the archives now: a tree built
    # before (file by file, or with other sources) leaves graphs behind that
    # would add stale functions and frames.
    files = []
    for target, archive in (("kelvora_core.dir", "libkelvora.a"),
                            ("kelvora_kernel.dir", "libkelvora_kernel.a")):
        members = archive_members(os.path.join(build_dir, archive))
        for path in glob.glob(os.path.join(build_dir, "CMakeFiles", target, "**", "*.ci"),
                              recursive=True):
            if os.path.basename(path)[:-len(".ci")] + ".o" in members:
                files.append(path)
    if not files:
        sys.exit(f"stack-usage: no call graph (*.ci) under {build_dir}; build the mips preset first")
    frames, kinds, edges = {}, {}, {}
    for path in files:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = NODE.match(line)
                if m:
                    title, label = m.groups()
                    fm = FRAME.search(label)
                    if fm:  # the defining object; elsewhere the node is only a reference
                        frames[title] = int(fm.group(1))
                        kinds[title] = fm.group(2)
                    edges.setdefault(title, set())
                    continue
                m = EDGE.match(line)
                if m:
                    edges.setdefault(m.group(1), set()).add(m.group(2))
    return frames, kinds, edges


def demangler(names):
    tool = shutil.which("mipsel-linux-gnu-c++filt") or shutil.which("c++filt")
    plain = [n.split(":")[-1] for n in names]
    if tool is None:
        return dict(zip(names, plain))
    out = subprocess.run([tool, "-p"], input="\n".join(plain), capture_output=True, text=True)
    return dict(zip(names, out.stdout.splitlines()))


class Walker:
    def __init__(self, frames, kinds, edges):
        self.frames, self.kinds, self.edges = frames, kinds, edges
        self.memo = {}

    def deepest(self, fn, active=()):
        """(bytes, path, notes) of the worst chain of calls from fn."""
        if fn in self.memo:
            return self.memo[fn]
        if fn == INDIRECT:
            return 0, [], {("indirect call", "")}
        if fn not in self.frames:
            return 0, [], {("external", fn)}
        if fn in active:
            return 0, [], {("recursion through", fn)}
        notes = set()
        if self.kinds[fn] != "static":
            notes.add((f"{self.kinds[fn]} frame in", fn))
        best, best_path = 0, []
        for callee in sorted(self.edges.get(fn, ())):
            size, path, sub = self.deepest(callee, active + (fn,))
            notes |= sub
            if size > best:
                best, best_path = size, path
        result = (self.frames[fn] + best, [fn] + best_path, notes)
        if not any(kind.startswith("recursion") for kind, _ in notes):
            self.memo[fn] = result
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default="build/mips")
    parser.add_argument("--budget", action="append", default=[], metavar="NAME=BYTES")
    args = parser.parse_args()

    frames, kinds, edges = read_graph(args.build_dir)
    walker = Walker(frames, kinds, edges)
    roots = sorted(n for n in frames if not n.startswith("_Z") and ":" not in n)
    names = demangler(sorted(set(frames) | {c for cs in edges.values() for c in cs}))

    results = {}
    print(f"{'operation':24} {'frame':>5} {'deepest':>7}  deepest path / not counted")
    for root in roots:
        size, path, notes = walker.deepest(root)
        results[root] = size
        chain = " > ".join(names.get(p, p) for p in path)
        print(f"{root:24} {frames[root]:5} {size:7}  {chain}")
        if notes:
            shown = sorted(f"{kind} {names.get(fn, fn)}".strip() for kind, fn in notes)
            print(f"{'':39}not counted: {', '.join(shown)}")

    failed = False
    for budget in args.budget:
        name, _, limit = budget.partition("=")
        if name not in results:
            sys.exit(f"stack-usage: no operation named {name}")
        within = results[name] <= int(limit)
        print(f"budget {name}: {results[name]} of {limit} bytes: {'ok' if within else 'EXCEEDED'}")
        failed |= not within
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
