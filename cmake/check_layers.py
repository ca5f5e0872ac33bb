#!/usr/bin/env python3
"""Fails when a file of the library includes a header its folder may not.

The rules file names each folder of the library and what its files may
include: other folders, or single files by path. A folder's own headers are
always allowed. Only quoted includes with a folder ("folder/file.h") name the
project's headers, and only those are checked.

    check_layers.py --root DIR --rules FILE
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = {".h", ".cc", ".cpp", ".c", ".inc"}


def read_rules(path):
    rules = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, sep, allowed = line.partition(":")
        if not sep or not folder.strip():
            sys.exit(f"{path}:{number}: expected 'folder: allowed...'")
        rules[folder.strip()] = set(allowed.split())
    return rules


def violations(root, rules):
    for folder, allowed in sorted(rules.items()):
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in SOURCES or not source.is_file():
                continue
            text = source.read_text(errors="replace")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                top = target.split("/", 1)[0]
                if "/" not in target or top == folder:
                    continue
                if top in allowed or target in allowed:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                yield f"{source.relative_to(root)}:{line}: {folder}/ may not include {target}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, required=True)
    parser.add_argument("--rules", type=pathlib.Path, required=True)
    args = parser.parse_args()
    rules = read_rules(args.rules)
    missing = [folder for folder in rules if not (args.root / folder).is_dir()]
    if missing:
        sys.exit(f"no such folder under {args.root}: {' '.join(missing)}")
    found = list(violations(args.root, rules))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the layers of {args.rules.name}")
        return 1
    print(f"layers hold: {len(rules)} folders checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
