#!/usr/bin/env bash
# The arrows of the tree run one way. The library (frame, midi, song,
# platform) includes no host or command code, midi/ nothing of song/, the
# frame's base (all of frame/ but top.cpp) nothing of midi/ or song/; host/
# nothing of cli/; and within host/ a stage includes only its own folder and
# the stages below it: io, formats, builder, render, outputs.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
bad() { echo "layering: $1 includes $2" >&2; fail=1; }
level() { case "$1" in io) echo 0 ;; formats) echo 1 ;; builder) echo 2 ;; render) echo 3 ;; outputs) echo 4 ;; *) echo 9 ;; esac; }
while IFS= read -r f; do
  while IFS= read -r inc; do
    case "$f" in
      frame/* | midi/* | song/* | platform/* | include/*)
        case "$inc" in host/* | cli/*) bad "$f" "$inc" ;; esac
        case "$f:$inc" in midi/*:song/*) bad "$f" "$inc" ;; esac
        # The frame's top (seqInit, seqTick, the slot scan) calls the players;
        # the rest of the frame lies below them, as they include it.
        case "$f:$inc" in frame/top.cpp:*) ;; frame/*:midi/* | frame/*:song/*) bad "$f" "$inc (only frame/top.cpp calls the players)" ;; esac ;;
      host/*)
        case "$inc" in cli/*) bad "$f" "$inc" ;; esac
        own=$(echo "$f" | cut -d/ -f2)
        if [[ $inc == host/*/* ]]; then
          other=$(echo "$inc" | cut -d/ -f2)
          [ "$(level "$other")" -le "$(level "$own")" ] || bad "$f" "$inc"
        elif [[ $inc == host/* ]]; then
          bad "$f" "$inc (a host header outside the stage folders)"
        fi ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done < <(git ls-files 'frame/*' 'midi/*' 'song/*' 'platform/*' 'include/*' 'host/*' | grep -E '\.(cpp|h|c)$')
[ "$fail" -eq 0 ] && echo "layering: every include runs one way"
exit "$fail"
