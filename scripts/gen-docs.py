#!/usr/bin/env python3
"""Writes the man pages and the bash completion of kelvora from the built
command's own --help, so neither can drift from what the command accepts.

usage: gen-docs.py KELVORA VERSION OUTDIR

OUTDIR/man1/kelvora.1 and kelvora-CMD.1 come from help2man; OUTDIR/kelvora.bash
is the completion.
"""
import os
import re
import stat
import subprocess
import sys


def help_text(binary, *args):
    run = subprocess.run([binary, *args, "--help"], capture_output=True, text=True, check=True)
    return run.stdout


def sections(text):
    """Splits CLI11's help into {heading: [lines]}."""
    out, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^(\w[\w ]*):\s*$", line)
        if m:
            current = m.group(1)
            out[current] = []
        elif current is not None:
            out[current].append(line)
    return out


def subcommands(text):
    names = []
    for line in sections(text).get("Subcommands", []):
        m = re.match(r"^  (\S+)\s", line + " ")
        if m:
            names.append(m.group(1))
    return names


def options(text):
    """Options of one help page: [(names, takes_value, choices)]; choices is
    the list an option's value is one of ("TEXT:{keep,drop}"), or []."""
    found = []
    for line in sections(text).get("Options", []):
        if not line.startswith("  -"):
            continue
        # The names and the value's type come before the description's column.
        head = re.split(r"\s{2,}", line.strip())[0].split()
        names = [n for n in head[0].split(",") if n.startswith("-")]
        value = len(head) > 1 and head[1] not in ("REQUIRED", "Excludes:", "Needs:")
        listed = re.search(r":\{([^}]*)\}", head[1]) if value else None
        found.append((names, value, listed.group(1).split(",") if listed else []))
    return found


# What help2man cannot read from --help: examples, the environment, and the
# other pages. Each page gets its own; kelvora(1) also the exit status.
EXAMPLES = {
    None: ["kelvora build -o music.kv theme.mid", "kelvora info music.kv",
           "kelvora render music.kv --block 0 -o out.mid", "kelvora play music.kv --block 0"],
    "info": ["kelvora info music.kv", "kelvora info --json music.kv",
             "kelvora info --loops 1 music.kv"],
    "build": ["kelvora build -o music.kv intro.mid level1.mid",
              "kelvora build -o music.kv --song music.song intro.mid level1.mid",
              "kelvora build --compress --loop-style cc111 -o music.kv theme.mid"],
    "disasm": ["kelvora disasm music.kv --block 0", "kelvora disasm music.kv --song 0"],
    "render": ["kelvora render music.kv --block 0 -o out.mid",
               "kelvora render music.kv --song 0 --max-seconds 120 --fade-out 5 -o out.mid",
               "kelvora render a.kv b.kv --block 0 -o rendered/",
               "kelvora render music.kv --block 0 --stats -o out.mid"],
    "play": ["kelvora play -l", "kelvora play music.kv --block 0 -p 128:0",
             "kelvora play theme.mid intro.mid -d 2", "kelvora play theme.mid --wav theme.wav"],
    "roll": ["kelvora roll music.kv --block 0 -o roll.svg",
             "kelvora roll theme.mid --from 10 --to 20 -o roll.png",
             "kelvora roll theme.mid -o - --format svg > roll.svg"],
    "help": ["kelvora help render"],
}
ENVIRONMENT = [("ALSA_OUTPUT_PORTS", "the ALSA port or ports play uses when -p is not given, "
                "in the form -p takes (ALSA 128:0, or a list A,B,...)"),
               ("JACK_DEFAULT_SERVER", "the JACK server that play connects to, when not the "
                "default one")]


def include_file(outdir, command, commands):
    """The sections help2man adds to a page, as an include file."""
    roff = lambda text: text.replace("\\", "\\e").replace("-", "\\-")
    out = ["[EXAMPLES]"]
    for example in EXAMPLES.get(command, []):
        out += [".PP", ".nf", roff(example), ".fi"]
    if command in (None, "play"):
        out.append("[ENVIRONMENT]")
        for name, what in ENVIRONMENT:
            out += [".TP", f".B {name}", roff(what)]
    pages = ["kelvora"] + [f"kelvora-{c}" for c in commands]
    name = "kelvora" if command is None else f"kelvora-{command}"
    out += ["[SEE ALSO]", ", ".join(f"\\fB{p}\\fR(1)" for p in pages if p != name)]
    path = os.path.join(outdir, f".{name}.h2m")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return path


def man_page(binary, version, outdir, commands, command=None):
    """help2man reads a program's --help; a subcommand gets a small wrapper."""
    name = "kelvora" if command is None else f"kelvora-{command}"
    program = binary
    if command is not None:
        wrappers = os.path.join(outdir, ".wrappers")
        os.makedirs(wrappers, exist_ok=True)
        program = os.path.join(wrappers, name)
        with open(program, "w") as f:
            f.write(f'#!/bin/sh\nexec "{binary}" {command} "$@"\n')
        os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR)
    text = help_text(binary) if command is None else help_text(binary, command)
    summary = text.splitlines()[0].split(": ", 1)[-1] if text else name
    os.makedirs(os.path.join(outdir, "man1"), exist_ok=True)
    include = include_file(outdir, command, commands)
    subprocess.run(["help2man", "-N", "--no-discard-stderr", f"--version-string={version}",
                    f"--name={summary}", f"--include={include}",
                    f"--output={os.path.join(outdir, 'man1', name + '.1')}", program], check=True)
    os.remove(include)
    # help2man names the page after the program file; make it the command's.
    page = os.path.join(outdir, "man1", name + ".1")
    with open(page) as f:
        body = f.read()
    body = body.replace(program, name).replace(binary, "kelvora")
    with open(page, "w") as f:
        f.write(body)
    if command is not None:
        os.remove(program)
        os.rmdir(os.path.dirname(program))


def completion(binary, commands):
    """The command names first (and after help); an option's value from its
    choices, the ports that play -l lists after -p, a file name otherwise."""
    lines = ["# bash completion for kelvora, generated from its --help", "_kelvora() {",
             "  local cur prev words cword",
             "  _init_completion -n : || return",
             f'  local commands="{" ".join(commands)}"',
             "  if ((cword == 1)); then",
             '    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))',
             "    return",
             "  fi",
             "  if [[ ${words[1]} == help ]]; then",
             '    ((cword == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))',
             "    return",
             "  fi",
             "  local opts='' valued='' choices=''",
             '  case "${words[1]}" in']
    for command in commands:
        opts = options(help_text(binary, command))
        flat = " ".join(n for names, _, _ in opts for n in names)
        valued = " ".join(n for names, v, _ in opts if v for n in names)
        lines.append(f"    {command})")
        lines.append(f"      opts='{flat}' valued=' {valued} '")
        listed = [(names, c) for names, _, c in opts if c]
        if listed:
            lines.append('      case "$prev" in')
            for names, c in listed:
                lines.append(f"        {'|'.join(names)}) choices='{' '.join(c)}' ;;")
            lines.append("      esac")
        lines.append("      ;;")
    lines += ["  esac",
              '  if [[ -n $choices ]]; then COMPREPLY=($(compgen -W "$choices" -- "$cur")); return; fi',
              '  if [[ ${words[1]} == play && ( $prev == -p || $prev == --port ) ]]; then',
              "    local ports",
              "    ports=$(\"${words[0]}\" play -l 2>/dev/null | awk 'NR > 1 && /^ / {print $1}')",
              '    COMPREPLY=($(compgen -W "$ports" -- "$cur"))',
              "    __ltrim_colon_completions \"$cur\"",
              "    return",
              "  fi",
              '  if [[ $valued == *" $prev "* ]]; then _filedir; return; fi',
              '  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$opts" -- "$cur")); return; fi',
              "  _filedir",
              "}",
              "complete -F _kelvora kelvora",
              ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[-4])
    binary, version, outdir = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    os.makedirs(outdir, exist_ok=True)
    commands = subcommands(help_text(binary))
    if not commands:
        sys.exit(f"gen-docs.py: {binary} --help lists no subcommands")
    man_page(binary, version, outdir, commands)
    for command in commands:
        man_page(binary, version, outdir, commands, command)
    with open(os.path.join(outdir, "kelvora.bash"), "w") as f:
        f.write(completion(binary, commands))


if __name__ == "__main__":
    main()
