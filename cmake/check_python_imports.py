#!/usr/bin/env python3
"""Fails when a Python file finds modules by changing sys.path, or when one
under apps/ imports a module that lives in tests/.

Scripts import the lab package (apps/lab/veqlab) and their own folder's
modules; the package comes from PYTHONPATH. So no file needs sys.path, and
the programs and scripts of apps/ never depend on tests/.

    check_python_imports.py --root DIR [--exclude FOLDER ...]
"""
import argparse
import ast
import pathlib
import sys

FOLDERS = ("apps", "tests", "cmake", "scripts", "examples", "packaging")


def python_files(root, excluded):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*.py")):
            if not any(path.is_relative_to(root / skip) for skip in excluded):
                yield path


def changes_sys_path(node):
    """sys.path.insert(...), sys.path.append(...), sys.path = ..., site.addsitedir(...)."""
    def is_sys_path(value):
        return (isinstance(value, ast.Attribute) and value.attr == "path"
                and isinstance(value.value, ast.Name) and value.value.id == "sys")
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
        if is_sys_path(node.func.value):
            return node.func.attr in ("insert", "append", "extend")
        return (node.func.attr == "addsitedir" and isinstance(node.func.value, ast.Name)
                and node.func.value.id == "site")
    if isinstance(node, (ast.Assign, ast.AugAssign)):
        targets = node.targets if isinstance(node, ast.Assign) else [node.target]
        return any(is_sys_path(target) for target in targets)
    return False


def imported_modules(node):
    if isinstance(node, ast.Import):
        return [alias.name.split(".")[0] for alias in node.names]
    if isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
        return [node.module.split(".")[0]]
    return []


def violations(root, excluded=()):
    test_modules = {path.stem for path in (root / "tests").rglob("*.py")}
    app_modules = {path.stem for path in (root / "apps").rglob("*.py")}
    app_modules |= {path.name for path in (root / "apps").rglob("*") if path.is_dir()}
    for path in python_files(root, excluded):
        name = path.relative_to(root)
        try:
            tree = ast.parse(path.read_text(errors="replace"), str(name))
        except SyntaxError as error:
            yield "%s:%s: does not parse: %s" % (name, error.lineno, error.msg)
            continue
        in_apps = name.parts[0] == "apps"
        found = []
        for node in ast.walk(tree):
            if changes_sys_path(node):
                found.append((node.lineno, "changes sys.path"))
            for module in imported_modules(node) if in_apps else []:
                if module in test_modules and module not in app_modules:
                    found.append((node.lineno, "apps/ imports %s from tests/" % module))
        for line, what in sorted(found):
            yield "%s:%d: %s" % (name, line, what)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, required=True)
    parser.add_argument("--exclude", action="append", default=[],
                        help="a folder under the root that is not checked (a fixture)")
    args = parser.parse_args()
    found = list(violations(args.root, args.exclude))
    for line in found:
        print(line)
    if found:
        print("%d import(s) go around the lab package" % len(found))
        return 1
    print("python imports hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
