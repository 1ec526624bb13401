#!/usr/bin/env python3
"""The layering check (scripts/check-layers.py) on small source trees of three libraries, low
to high: base, mid, gui (the Qt one is gui's place in the real tree: dialogs and app)."""

import importlib.machinery
import os
import sys
import tempfile
import types
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "check-layers.py")
loader = importlib.machinery.SourceFileLoader("check_layers", str(SCRIPT))
layers = types.ModuleType(loader.name)
loader.exec_module(layers)
layers.QT_FOLDERS = {"gui"}

ORDER = "foreach(dir base mid gui)\n    add_subdirectory(${dir})\nendforeach()\n"


def lib(name, *deps):
    return (f"add_library(keyvio_{name} STATIC a.cpp)\n"
            f"target_link_libraries(keyvio_{name} PUBLIC {' '.join(deps)})\n")


# A tree that keeps every rule.
CLEAN = {
    "src/CMakeLists.txt": ORDER,
    "src/base/CMakeLists.txt": lib("base"),
    "src/base/a.cpp": '#include "base/a.h"\n#include <string>\n',
    "src/mid/CMakeLists.txt": lib("mid", "keyvio_base"),
    "src/mid/a.cpp": '#include "base/a.h"\n#include "mid/a.h"\n#include "local.h"\n',
    "src/gui/CMakeLists.txt": lib("gui", "keyvio_mid", "keyvio_base", "Qt6::Widgets"),
    "src/gui/a.cpp": '#include <QWidget>\n#include "mid/a.h"\n#include "base/a.h"\n',
}

CASES = [
    # name, changes to the clean tree, what the report must say (None: it passes)
    ("clean tree", {}, None),
    ("include of a later library",
     {"src/base/b.h": '#pragma once\n#include "mid/a.h"\n'},
     'src/base/b.h: includes "mid/a.h", but mid comes after base'),
    ("link of a later library",
     {"src/base/CMakeLists.txt": lib("base", "keyvio_gui")},
     "keyvio_base links keyvio_gui, which comes after it"),
    ("circle through links", {"src/base/CMakeLists.txt": lib("base", "keyvio_mid")},
     "circle: base -> mid -> base"),
    ("Qt header below the toolkit line", {"src/mid/q.cpp": "#include <QString>\n"},
     "src/mid/q.cpp: includes <QString>: Qt outside"),
    ("Qt module header below the toolkit line",
     {"src/base/q.h": "#include <QtCore/QTimer>\n"}, "includes <QtCore/QTimer>"),
    ("Qt linked below the toolkit line",
     {"src/mid/CMakeLists.txt": lib("mid", "keyvio_base", "Qt6::Core")},
     "src/mid/CMakeLists.txt: links Qt outside"),
    ("folder the list does not name", {"src/extra/a.cpp": "\n"},
     "src/extra: a folder that src/CMakeLists.txt does not list"),
    # What only looks like a breach: comments, and a header of the same name in a system path.
    ("includes in comments",
     {"src/base/c.cpp": '/* An example:\n#include <QWidget>\n#include "gui/a.h"\n*/\n'}, None),
    ("links in CMake comments",
     {"src/base/CMakeLists.txt": lib("base") + "# keyvio_gui is not linked here\n"}, None),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, changes, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**CLEAN, **changes})
                problems, _ = layers.check(root)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(expected in p for p in problems),
                                    f"{expected!r} not in {problems}")

    def test_known_exception_is_let_through_and_named_once_gone(self):
        saved = layers.KNOWN_EXCEPTIONS
        layers.KNOWN_EXCEPTIONS = {("base/b.cpp", "gui/a.h")}
        try:
            with tempfile.TemporaryDirectory() as root:
                write_tree(root, {**CLEAN, "src/base/b.cpp": '#include "gui/a.h"\n'})
                self.assertEqual(layers.check(root), ([], []))
            with tempfile.TemporaryDirectory() as root:
                write_tree(root, CLEAN)
                problems, notes = layers.check(root)
                self.assertEqual(problems, [])
                self.assertEqual(len(notes), 1)
                self.assertIn("src/base/b.cpp", notes[0])
        finally:
            layers.KNOWN_EXCEPTIONS = saved


if __name__ == "__main__":
    unittest.main()
