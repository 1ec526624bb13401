#!/usr/bin/env python3
"""Checks the layering of src/: every folder is one library, and the libraries are listed in
src/CMakeLists.txt from the bottom up. A folder may include and link only itself and folders
listed before it; no folder depends on itself through others (a circle); only src/dialogs and
src/app use Qt.

    python3 scripts/check-layers.py [SOURCE_ROOT]

Prints one line per breach and exits with 1 when there is any, 0 otherwise."""

import os
import re
import sys

# Includes that break the order today and are on their way out, with the reason. Each entry is
# (file below src/, included header); an entry that no longer matches is named in a note, so
# that it is taken out of the list.
KNOWN_EXCEPTIONS: set = set()

QT_FOLDERS = {"dialogs", "app"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cxx", ".inc")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
QT_HEADER = re.compile(r"^(Q[A-Za-z0-9]*|Qt[A-Za-z0-9]*/.*)$")
LIBRARY = re.compile(r"\bkeyvio_([a-z0-9_]+)\b")
QT_TARGET = re.compile(r"\bQt[56]?::")


def library_order(root):
    """The folders of the foreach in src/CMakeLists.txt, bottom first."""
    with open(os.path.join(root, "src", "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"foreach\s*\(\s*dir\s+([^)]*)\)", text)
    if not m:
        raise SystemExit("check-layers: no foreach(dir ...) list in src/CMakeLists.txt")
    return m.group(1).split()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def cmake_code(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def find_circles(edges, order):
    """Every circle of the folder graph, each once, as a list of folders."""
    circles, seen = [], set()
    state = {}  # folder -> 1 on the current path, 2 finished

    def visit(node, path):
        state[node] = 1
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                circle = path[path.index(nxt):]
                key = frozenset(circle)
                if key not in seen:
                    seen.add(key)
                    circles.append(circle + [nxt])
            elif state.get(nxt) is None:
                visit(nxt, path)
        path.pop()
        state[node] = 2

    for folder in order:
        if state.get(folder) is None:
            visit(folder, [])
    return circles


def check(root):
    order = library_order(root)
    rank = {folder: i for i, folder in enumerate(order)}
    src = os.path.join(root, "src")
    problems = []
    edges = {folder: set() for folder in order}
    used_exceptions = set()

    present = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for d in present:
        if d not in rank:
            problems.append(f"src/{d}: a folder that src/CMakeLists.txt does not list")
    for folder in order:
        if folder not in present:
            problems.append(f"src/CMakeLists.txt lists {folder}, which is not a folder of src/")

    for folder in order:
        base = os.path.join(src, folder)
        if not os.path.isdir(base):
            continue
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                if name == "CMakeLists.txt":
                    with open(path, encoding="utf-8") as f:
                        code = cmake_code(f.read())
                    for lib in sorted(set(LIBRARY.findall(code))):
                        if lib in rank and lib != folder:
                            edges[folder].add(lib)
                            if rank[lib] > rank[folder]:
                                problems.append(
                                    f"src/{rel}: keyvio_{folder} links keyvio_{lib}, "
                                    f"which comes after it in src/CMakeLists.txt")
                    if folder not in QT_FOLDERS and QT_TARGET.search(code):
                        problems.append(f"src/{rel}: links Qt outside src/dialogs and src/app")
                    continue
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = strip_comments(f.read())
                for kind, header in INCLUDE.findall(text):
                    if kind == "<":
                        if folder not in QT_FOLDERS and QT_HEADER.match(header):
                            problems.append(
                                f"src/{rel}: includes <{header}>: Qt outside src/dialogs "
                                f"and src/app")
                        continue
                    top = header.split("/", 1)[0]
                    if "/" not in header or top not in rank or top == folder:
                        continue
                    if (rel, header) in KNOWN_EXCEPTIONS:
                        used_exceptions.add((rel, header))
                        continue
                    edges[folder].add(top)
                    if rank[top] > rank[folder]:
                        problems.append(
                            f"src/{rel}: includes \"{header}\", but {top} comes after "
                            f"{folder} in src/CMakeLists.txt")

    for circle in find_circles(edges, order):
        problems.append("circle: " + " -> ".join(circle))
    notes = [f"note: src/{rel} no longer includes \"{header}\"; its exception can go"
             for rel, header in sorted(KNOWN_EXCEPTIONS - used_exceptions)]
    return problems, notes


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    problems, notes = check(root)
    for line in notes + problems:
        print(line)
    if problems:
        print(f"check-layers: {len(problems)} breach(es) of the layering")
        return 1
    print("check-layers: the layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
