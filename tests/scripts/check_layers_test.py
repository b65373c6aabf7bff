#!/usr/bin/env python3
"""The layer check refuses each kind of include it exists to refuse, in a copy of the tree."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

source_root = pathlib.Path(sys.argv[1])
check = source_root / "scripts" / "check-layers.py"

# Each case: the file an include is put into, the include, and what the check must say of it.
cases = [
    ("core/disk/cell_text.cpp", "#include <QString>", "the core has no Qt in it"),
    ("core/disk/cell_text.cpp", '#include "gui/main_window.h"', "outside the core"),
    ("core/platform/sqlite_files.cpp", '#include "core/job/download_job.h"', "a layer below"),
    ("core/transport/http_session.cpp", '#include "core/flickr/licences.h"', "a layer below"),
    ("gui/gradient.cpp", '#include "support/fake_flickr.h"', "gui may not use"),
    ("main.cpp", '#include "bench/job_bench.h"', "main.cpp may not use"),
    ("bench/job_bench.cpp", '#include "gui/main_window.h"', "bench may not use"),
    ("tests/support/test_rows.cpp", "#include <QWidget>", "Qt is the window's alone"),
    ("gui/main_window.cpp", '#include "core/job/photo_loop_detail.h"', "internal to the core"),
]


def copy_tree(target):
    for part in ("core", "gui", "bench", "tests/support"):
        shutil.copytree(source_root / part, target / part)
    shutil.copy(source_root / "main.cpp", target / "main.cpp")


def run_check(tree):
    return subprocess.run([sys.executable, str(check), str(tree)], capture_output=True, text=True)


failures = 0
with tempfile.TemporaryDirectory() as folder:
    tree = pathlib.Path(folder)
    copy_tree(tree)
    clean = run_check(tree)
    if clean.returncode != 0:
        print("the unchanged tree fails:\n" + clean.stdout)
        failures += 1
    for path, include, expected in cases:
        target = tree / path
        original = target.read_text(encoding="utf-8")
        target.write_text(include + "\n" + original, encoding="utf-8")
        result = run_check(tree)
        target.write_text(original, encoding="utf-8")
        if result.returncode != 1 or expected not in result.stdout:
            print(f"{path} with {include}: exit {result.returncode}, said:\n{result.stdout}")
            failures += 1
        else:
            print(f"refused as it should be: {path} with {include}")
print(f"{failures} of {len(cases) + 1} checks went wrong")
sys.exit(1 if failures else 0)
