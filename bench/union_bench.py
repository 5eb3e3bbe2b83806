#!/usr/bin/python3
"""Times the union of package trees against `cp -rs` of the same trees, in one run.

Usage: bench/union_bench.py [--build DIR] [--rows] [--packages N] [--files N]
Builds nothing: run `cmake --build DIR --target tepnix_union_bench` first.
Each package holds FILES files (a fifth in bin, two fifths in lib, the rest in share/doc/NAME),
so bin, lib, share and share/doc are shared by all packages and must be merged. Prints the best
of five runs of each and their ratio; the union should take no longer than the copy.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from _rows import emit, parser

RUNS = 5


def make_packages(store, count, files):
    paths = []
    for i in range(count):
        pkg = os.path.join(store, f"{i:032d}-pkg{i}")
        bins, libs = files // 5, 2 * files // 5
        layout = [("bin", f"tool{i}-{j}") for j in range(bins)]
        layout += [("lib", f"libp{i}-{j}.so") for j in range(libs)]
        layout += [(os.path.join("share", "doc", f"pkg{i}"), f"f{j}")
                   for j in range(files - bins - libs)]
        for sub, name in layout:
            os.makedirs(os.path.join(pkg, sub), exist_ok=True)
            with open(os.path.join(pkg, sub, name), "w") as f:
                f.write(name)
        paths.append(pkg)
    return paths


def best_time(command, target):
    best = None
    for _ in range(RUNS):
        shutil.rmtree(target, ignore_errors=True)
        os.mkdir(target)
        start = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"{command[0]} failed: {done.stderr.strip()}")
        best = elapsed if best is None else min(best, elapsed)
    return best


def count_links(root):
    return sum(1 for d, dirs, names in os.walk(root) for n in dirs + names
               if os.path.islink(os.path.join(d, n)))


def main():
    p = parser(__doc__)
    p.add_argument("--packages", type=int, default=50)
    p.add_argument("--files", type=int, default=200)
    a = p.parse_args()
    driver = os.path.join(a.build, "tepnix_union_bench")
    if not os.path.exists(driver):
        driver = os.path.join(a.build, "tep-nix", "src", "profile", "union", "tepnix_union_bench")
    count, files = a.packages, a.files
    with tempfile.TemporaryDirectory() as tmp:
        paths = make_packages(os.path.join(tmp, "store"), count, files)
        union_root, copy_root = os.path.join(tmp, "union"), os.path.join(tmp, "copy")
        union = best_time([driver, union_root] + paths, union_root)
        copy = best_time(["cp", "-rs"] + [p + "/." for p in paths] + [copy_root], copy_root)
        links = count_links(union_root), count_links(copy_root)
    emit([(f"union of {count} packages x {files} files (best of {RUNS})", union * 1000, "ms",
           "cp -rs", copy * 1000),
          ("links made by the union", links[0], "links", "cp -rs", links[1])], a.rows)

if __name__ == "__main__":
    main()
