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
    """Options of one help page: [(names, takes_value)]."""
    found = []
    for line in sections(text).get("Options", []):
        if not line.startswith("  -"):
            continue
        # The names and the value's type come before the description's column.
        head = re.split(r"\s{2,}", line.strip())[0].split()
        names = [n for n in head[0].split(",") if n.startswith("-")]
        value = len(head) > 1 and head[1] not in ("REQUIRED", "Excludes:", "Needs:")
        found.append((names, value))
    return found


def man_page(binary, version, outdir, command=None):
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
    subprocess.run(["help2man", "-N", "--no-discard-stderr", f"--version-string={version}",
                    f"--name={summary}", f"--output={os.path.join(outdir, 'man1', name + '.1')}",
                    program], check=True)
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
    lines = ["# bash completion for kelvora, generated from its --help", "_kelvora() {",
             "  local cur prev words cword",
             "  _init_completion || return",
             f'  local commands="{" ".join(commands)}"',
             "  if ((cword == 1)); then",
             '    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))',
             "    return",
             "  fi",
             "  local opts='' valued=''",
             '  case "${words[1]}" in']
    for command in commands:
        opts = options(help_text(binary, command))
        flat = " ".join(n for names, _ in opts for n in names)
        valued = " ".join(n for names, v in opts if v for n in names)
        lines.append(f"    {command}) opts='{flat}' valued=' {valued} ' ;;")
    lines += ["  esac",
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
    man_page(binary, version, outdir)
    for command in commands:
        man_page(binary, version, outdir, command)
    with open(os.path.join(outdir, "kelvora.bash"), "w") as f:
        f.write(completion(binary, commands))


if __name__ == "__main__":
    main()
