"""The ctest entries of the black-box tests, from pytest's collection: one entry per test
function (its rows run together, sharing the fixtures they build), and one per row for a test
marked `entry_per_row` (rows that each take long). ctest then spreads the tests over the cores,
and its time limit names the test that passed it.

Usage: entries.py OUT TEST_FILE...  (TEP_BUILD_DIR set, as for the tests)
Writes OUT, a CMake file: one `tep_blackbox_entry(<name> <pytest argument>)` per entry, in
collection order, each as a bracket argument, so that any text of a row id stays as it is. The
name is "<file stem>.<function>", with "[<row id>]" for a row of its own; the argument is the
pytest node id of the function or the row. A file that cannot be collected is one entry,
"<file stem>", which fails with the error. Collection only imports the test files; nothing is
built or run.
"""

import os
import sys

import pytest


class Collect:
    def __init__(self):
        self.entries = {}  # entry name -> pytest argument, in collection order

    def pytest_collectreport(self, report):
        # A file that cannot be collected is one entry, which fails with the error.
        if report.failed and report.nodeid.endswith(".py"):
            self.entries.setdefault(os.path.splitext(os.path.basename(report.nodeid))[0],
                                    report.nodeid)

    def pytest_collection_modifyitems(self, items):
        for item in items:
            path, _, rest = item.nodeid.partition("::")
            stem = os.path.splitext(os.path.basename(path))[0]
            function = getattr(item, "originalname", None) or item.name
            if item.get_closest_marker("entry_per_row") is not None and rest != function:
                name, argument = f"{stem}.{rest}", item.nodeid
            else:
                name, argument = f"{stem}.{function}", f"{path}::{function}"
            self.entries.setdefault(name, argument)


def main(out, files):
    collect = Collect()
    status = pytest.main(["--collect-only", "-q", "-p", "no:cacheprovider",
                          "--continue-on-collection-errors", *files], plugins=[collect])
    if status not in (pytest.ExitCode.OK, pytest.ExitCode.TESTS_FAILED) or not collect.entries:
        return 1
    with open(out, "w") as f:
        for name, argument in collect.entries.items():
            f.write(f"tep_blackbox_entry({bracket(name)} {bracket(argument)})\n")
    return 0


def bracket(text):
    """`text` as a CMake bracket argument: taken as it is, whatever it holds."""
    level = 1
    while f"]{'=' * level}]" in text:
        level += 1
    return f"[{'=' * level}[{text}]{'=' * level}]"


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
