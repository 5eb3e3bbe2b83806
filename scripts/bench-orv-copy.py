#!/usr/bin/python3
"""Compares `orv-tools copy` with `cp -a` (and `rsync -a` when installed) on a tree of small
files and prints the time ratios. A measurement, not a test: nothing here passes or fails.

    scripts/bench-orv-copy.py [--build DIR] [--files N] [--rounds R]
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time


def make_tree(root, files):
    per_dir = 100
    for i in range(files):
        d = os.path.join(root, f"d{i // (per_dir * 20)}", f"s{(i // per_dir) % 20}")
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}"), "wb") as f:
            f.write(b"x" * (64 + i % 512))
        if i % 1000 == 0:
            os.symlink(f"f{i}", os.path.join(d, f"l{i}"))


def timed(cmd, rounds, prepare):
    best = None
    for _ in range(rounds):
        prepare()
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(here, "..", "build", "host"))
    p.add_argument("--files", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    orv = os.path.join(a.build, "open", "orv-tools", "src", "orv-tools")

    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        make_tree(os.path.join(src, "rootfs"), a.files)
        dest = os.path.join(tmp, "dest")
        bk = os.path.join(tmp, "bk")

        def fresh():
            for d in (dest, bk):
                shutil.rmtree(d, ignore_errors=True)

        def existing():
            fresh()
            os.makedirs(dest)
            subprocess.run(["cp", "-a", os.path.join(src, "rootfs", "."), dest], check=True)

        new_dest = os.path.join(src, "rootfs")
        scenarios = [
            ("new destination", [orv, "-q", "copy", src, dest], fresh,
             [("cp -a", ["cp", "-a", new_dest, dest]),
              ("rsync -a", ["rsync", "-a", new_dest + "/", dest])]),
            ("over the same tree, with backup",
             [orv, "-q", "copy", "--backup-dir", bk, src, dest], existing,
             [("cp -a", ["cp", "-a", new_dest + "/.", dest]),
              ("rsync -a", ["rsync", "-a", "-I", new_dest + "/", dest])]),
        ]
        print(f"{a.files} files, best of {a.rounds}; ratio = orv-tools time / reference time")
        for title, orv_cmd, prepare, references in scenarios:
            ours = timed(orv_cmd, a.rounds, prepare)
            print(f"{title}: orv-tools copy {ours:.3f} s")
            for name, cmd in references:
                if not shutil.which(cmd[0]):
                    continue
                ref = timed(cmd, a.rounds, prepare)
                print(f"    {name:10} {ref:.3f} s   ratio {ours / ref:.2f}")


if __name__ == "__main__":
    main()
