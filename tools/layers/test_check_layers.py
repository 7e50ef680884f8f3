"""Runs check_layers.py against small trees built in a temporary folder."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().with_name("check_layers.py")

ROWS = """\
| `base` | 0 | text | — |
| `store` | 1 | records | base |
| `nodes` | 1 | node names | base |
"""


def readme(rows=ROWS):
    return ("# Project\n\n## Architecture\n\n<!-- layers:begin -->\n"
            "| folder | layer | owns | may use |\n|---|---|---|---|\n" + rows + "<!-- layers:end -->\n")


def cmake(folder, links=""):
    return (f"add_library(quorvine_{folder} {folder}.cpp)\n"
            f"target_link_libraries(quorvine_{folder}\n  PUBLIC {links}\n  PRIVATE quorvine_warnings)\n")


# The clean tree also holds the include forms the check must leave alone.
CLEAN = {
    "README.md": readme(),
    "src/base/base.hpp": '#pragma once\n#include <store/record.hpp>\n#include "base_detail.hpp"\n'
                         '#include "vendor/json.hpp"\n',
    "src/base/base.cpp": '#include "base/base.hpp"\n  // #include "store/record.hpp"\n',
    "src/base/CMakeLists.txt": cmake("base") + "# target_link_libraries(quorvine_base quorvine_store)\n"
                               "#[[ the old link:\ntarget_link_libraries(quorvine_base quorvine_store) ]]\n",
    "src/store/record.hpp": '#pragma once\n#include "base/base.hpp"\n',
    "src/store/detail/store.cpp": '#include "store/record.hpp"\n',
    "src/store/CMakeLists.txt": cmake("store", "quorvine_base quorvine_vendor"),
    "src/nodes/node.hpp": '#pragma once\n#include "base/base.hpp"\n',
    "src/nodes/CMakeLists.txt": cmake("nodes", "quorvine_base")
                                + "include(${CMAKE_CURRENT_LIST_DIR}/extra.cmake)\n",
    "src/nodes/extra.cmake": "target_sources(quorvine_nodes PRIVATE extra.cpp)\n",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**CLEAN, **files}.items():
            if text is None:
                continue
            path = Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, output = run({})
        self.assertEqual(code, 0, output)
        self.assertEqual(output.strip(), "layers: 9 files checked, no violations")

    def test_violations_are_reported_with_place_and_rule(self):
        cases = [
            ("upward include",
             {"src/base/base.hpp": '#pragma once\n\n#include "store/record.hpp"\n'},
             'src/base/base.hpp:3: includes "store/record.hpp" but base may use no other folder'),
            ("same layer, not in may use",
             {"src/nodes/node.hpp": '#include "base/base.hpp"\n#include "store/record.hpp"\n'},
             'src/nodes/node.hpp:2: includes "store/record.hpp" but nodes may use only base'),
            ("include from a nested file",
             {"src/store/detail/store.cpp": '#include "nodes/node.hpp"\n'},
             'src/store/detail/store.cpp:1: includes "nodes/node.hpp" but store may use only base'),
            ("src folder without a row",
             {"src/extra/extra.hpp": "#pragma once\n"},
             "src/extra: folder src/extra has no row in the README's layer table"),
            ("compiles another folder's file",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base")
              + "target_sources(quorvine_store PRIVATE ${PROJECT_SOURCE_DIR}/src/nodes/x.cpp)\n"},
             'src/store/CMakeLists.txt:5: "${PROJECT_SOURCE_DIR}/src/" reaches another folder\'s files'),
            ("relative path out of the folder",
             {"src/store/CMakeLists.txt": "add_library(quorvine_store ../nodes/x.cpp)\n"},
             'src/store/CMakeLists.txt:1: "../" reaches another folder\'s files'),
            ("another folder's objects",
             {"src/nodes/extra.cmake": "target_sources(quorvine_nodes PRIVATE $<TARGET_OBJECTS:quorvine_store>)\n"},
             'src/nodes/extra.cmake:1: "$<TARGET_OBJECTS:" reaches another folder\'s files'),
            ("adds sources to another folder's target",
             {"src/nodes/extra.cmake": "target_sources(quorvine_store PRIVATE node.cpp)\n"},
             "src/nodes/extra.cmake:1: target_sources(quorvine_store) adds files to a target"),
            ("links a higher folder, call spanning lines",
             {"src/base/CMakeLists.txt": cmake("base", "quorvine_store")},
             "src/base/CMakeLists.txt:3: links quorvine_store but base may use no other folder"),
            ("links a same-layer folder it may not use, below a bracket comment",
             {"src/nodes/CMakeLists.txt": "#[[ nodes used to\nlink the store ]]\n"
                                          + cmake("nodes", "quorvine_base\n  quorvine_store")},
             "src/nodes/CMakeLists.txt:6: links quorvine_store but nodes may use only base"),
            ("second library in a folder",
             {"src/store/CMakeLists.txt": cmake("store", "quorvine_base") + "add_library(quorvine_more more.cpp)\n"},
             "src/store/CMakeLists.txt:5: add_library(quorvine_more) is a second library"),
            ("library named after another folder",
             {"src/store/CMakeLists.txt": "add_library(quorvine_records record.cpp)\n"},
             "src/store/CMakeLists.txt: defines no add_library(quorvine_store)"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, output = run(files)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)

    def test_bad_table_stops_the_check(self):
        cases = [
            ("row allows an upward use", ROWS.replace("| text | — |", "| text | store |"),
             "base (layer 0) may use store (layer 1), which is not a lower layer"),
            ("row allows a same-layer use", ROWS.replace("| records | base |", "| records | base, nodes |"),
             "store (layer 1) may use nodes (layer 1)"),
            ("used folder has no row", ROWS.replace("| node names | base |", "| node names | base, shell |"),
             "nodes may use shell, which has no row of its own"),
            ("layer is not a number", ROWS.replace("| 1 | records", "| one | records"),
             "layer of `store` is not an integer"),
            ("missing column", ROWS.replace("| text ", ""), "row has 3 columns instead of 4"),
            ("folder listed twice", ROWS + "| `base` | 0 | more | — |\n", "folder base has two rows"),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                code, output = run({"README.md": readme(rows)})
                self.assertEqual(code, 2, output)
                self.assertIn(expected, output)

    def test_missing_markers_or_readme_stop_the_check(self):
        for name, text in [("no markers", "# Project\n\n| folder | layer | owns | may use |\n"),
                           ("no end marker", readme().replace("<!-- layers:end -->", "")),
                           ("no rows", readme(rows="")),
                           ("no readme", None)]:
            with self.subTest(name):
                code, output = run({"README.md": text})
                self.assertEqual(code, 2, output)
                self.assertIn("cannot read the layer table", output)


if __name__ == "__main__":
    unittest.main()
