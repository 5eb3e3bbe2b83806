#!/usr/bin/python3
"""Times the union of package trees against `cp -rs` of the same trees, in one run.

Usage: bench/union_bench.py BUILD_DIR [PACKAGES] [FILES]
Builds nothing: run `cmake --build BUILD_DIR --target tepnix_union_bench` first.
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
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    driver = os.path.join(sys.argv[1], "tepnix_union_bench")
    if not os.path.exists(driver):
        driver = os.path.join(sys.argv[1], "tep-nix", "src", "profile", "union", "tepnix_union_bench")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    with tempfile.TemporaryDirectory() as tmp:
        paths = make_packages(os.path.join(tmp, "store"), count, files)
        union_root, copy_root = os.path.join(tmp, "union"), os.path.join(tmp, "copy")
        union = best_time([driver, union_root] + paths, union_root)
        copy = best_time(["cp", "-rs"] + [p + "/." for p in paths] + [copy_root], copy_root)
        print(f"{count} packages x {files} files, best of {RUNS}")
        print(f"union    {union * 1000:8.1f} ms  {count_links(union_root):6d} links")
        print(f"cp -rs   {copy * 1000:8.1f} ms  {count_links(copy_root):6d} links")
        print(f"union / cp -rs = {union / copy:.2f}")


if __name__ == "__main__":
    main()
