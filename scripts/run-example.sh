#!/usr/bin/env bash
# The bundled example: three tracks of Debian's openttd-openmsx package, one
# of them given loop points, played as the song of examples/example.song.
# Builds the data with `kelvora build`, renders it to out/example.mid and
# out/example.wav, draws its piano roll to out/example.svg and
# out/example.html, makes the page that plays it (out/example-listen.html),
# and prints a short summary. `make run` calls this after
# building; run alone it installs and builds what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh core example
kelvora=build/default/bin/kelvora
if [ ! -x "$kelvora" ]; then
  cmake --preset default >/dev/null
  cmake --build build/default -j "$(nproc)"
fi

corpus=/usr/share/games/openttd/baseset/openmsx
out=out
mkdir -p "$out/example"

# Loop points around bars 9-16 (beats 32-64) of the second track.
/usr/bin/python3 examples/add_loop_points.py "$corpus/coconut_run2.mid" \
  "$out/example/coconut_run2_looped.mid" 32 64

"$kelvora" build -o "$out/example.kv" --song examples/example.song \
  "$corpus/5432gone_redfarn.mid" "$out/example/coconut_run2_looped.mid" \
  "$corpus/ttsong_iii_imuh3.mid" >"$out/example/build.log"

"$kelvora" info "$out/example.kv" >"$out/example/info.txt"
"$kelvora" render "$out/example.kv" --song 0 -o "$out/example.mid" >"$out/example/render.txt"
"$kelvora" play "$out/example.kv" --song 0 --wav "$out/example.wav" >"$out/example/wav.txt"
"$kelvora" roll "$out/example.kv" --song 0 -o "$out/example.svg" >"$out/example/roll.txt"
"$kelvora" roll "$out/example.kv" --song 0 -o "$out/example.html" >>"$out/example/roll.txt"
"$kelvora" roll "$out/example.kv" --song 0 --audio -o "$out/example-listen.html" \
  >"$out/example/listen.txt"

blocks=$(sed -n 's/^blocks: //p' "$out/example/info.txt")
songs=$(sed -n 's/^songs: //p' "$out/example/info.txt")
# "IN -> OUT: 303.663 s, 13126 messages (port 0: 13126)"
render=$(sed -n 's/^.* -> [^:]*: //p' "$out/example/render.txt")
duration=${render%%,*}
messages=${render#*, }
echo "example: $blocks blocks, $songs song(s); song 0 lasts $duration"
echo "  $out/example.mid: $messages"
echo "  $out/example.wav: $(sed -n 's/^[^:]*: //p' "$out/example/wav.txt")"
# "IN -> OUT: 303.663 s, 5297 notes, 7 loop and repeat marks, 4 blocks"
echo "  $out/example.svg, $out/example.html: $(sed -n '1s/^[^,]*, //p' "$out/example/roll.txt")"
echo "  $out/example-listen.html: the page that plays, $(($(stat -c %s "$out/example-listen.html") / 1000)) kB"
