#!/bin/bash
# The generated bash completion, run as bash runs it: the values of
# enumerated options, the commands after help, the ports that play -l
# lists after -p. usage: completion.sh KELVORA.BASH
set -u
source /usr/share/bash-completion/bash_completion
source "$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A stand-in for kelvora whose play -l lists two ports, one of them JACK's.
cat >"$dir/kelvora" <<'SH'
#!/bin/sh
[ "$1 $2" = "play -l" ] || exit 1
echo ' Port          Client name                      Port name'
echo ' 128:0         Synth                            Synth port'
echo ' synth:midi_in synth                            midi_in'
echo '-p A,B,...: library output port 0 plays to A, 1 to B, ...'
SH
chmod +x "$dir/kelvora"

fail=0
# expect WANT WORD...: completing the last word of the line gives WANT.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _kelvora
  if [[ "${COMPREPLY[*]}" != "$want" ]]; then
    echo "kelvora completion of '$*': '${COMPREPLY[*]}', expected '$want'"
    fail=1
  fi
}
expect "keep drop" kelvora build --nrpn ""
expect "cc111 cc116" kelvora build --loop-style cc
expect "16 24 float" kelvora play x.kv --wav o.wav --sample-format ""
expect "svg" kelvora roll --format s
expect "render roll" kelvora help r
expect "info" kelvora help inf
expect "128:0 synth:midi_in" "$dir/kelvora" play -p ""
expect "synth:midi_in" "$dir/kelvora" play --port sy
expect "--nrpn" kelvora build --nr
exit $fail
