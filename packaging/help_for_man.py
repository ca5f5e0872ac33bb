"""Runs a program with the arguments given and passes on what it prints, with
the usage lines of its --help in the form help2man reads as a synopsis: the
first line "usage: NAME ..." becomes "Usage: NAME ...", a wrapped line joins
the line above it, and a further form "NAME ..." becomes "  or:  NAME ...".
The man pages are made from the programs' own --help at build time with

    help2man ... "python3 packaging/help_for_man.py PROGRAM"
"""

import os
import subprocess
import sys


def help2man_usage(text, name):
    """The usage block of `text` as "Usage:" and "or:" lines, one per form."""
    lines = text.split("\n")
    if not lines[0].startswith("usage: "):
        return text
    forms = [lines[0][len("usage: "):].strip()]
    rest = 1
    while rest < len(lines) and lines[rest].startswith(" ") and lines[rest].strip():
        line = lines[rest].strip()
        if line == name or line.startswith(name + " "):
            forms.append(line)          # another form of the command
        else:
            forms[-1] += " " + line     # the form above, wrapped
        rest += 1
    usage = ["Usage: " + forms[0]] + ["  or:  " + form for form in forms[1:]]
    if rest < len(lines) and lines[rest].strip():
        usage.append("")                # the description is a paragraph of its own
    return "\n".join(usage + lines[rest:])


def main():
    program, arguments = sys.argv[1], sys.argv[2:]
    result = subprocess.run([program] + arguments, stdout=subprocess.PIPE, text=True,
                            check=True)
    text = result.stdout
    if arguments == ["--help"]:
        text = help2man_usage(text, os.path.basename(program))
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
