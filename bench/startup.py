#!/usr/bin/python3
"""Start-up of both programs: `--help` of the host build against /bin/true, and of the static
armv7 release under qemu-arm-static against a static empty program built the same way; then
the release binaries' sizes.

    bench/startup.py [--build DIR] [--rows] [--armhf DIR] [--runs N]

--armhf is the release tree of scripts/build-release.sh (default build/release-armhf); its
rows are left out when it has not been built. Each time is the best per-run average of five
batches of N runs; within a batch the commands that are compared take turns run by run, so that
a change in the machine's load falls on each of them alike.
"""
import os
import shutil
import subprocess
import tempfile
import time

from _rows import TOP, emit, parser, program

NAMES = ("orv-tools", "tep-nix-cli")


def per_run(cmds, runs):
    """The best per-run average in ms of each command in `cmds`, run in turns."""
    best = [None] * len(cmds)
    for _ in range(5):
        took = [0.0] * len(cmds)
        for _ in range(runs):
            for i, cmd in enumerate(cmds):
                start = time.perf_counter()
                subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                took[i] += time.perf_counter() - start
        best = [t / runs if b is None else min(b, t / runs) for b, t in zip(best, took)]
    return [b * 1000 for b in best]


def release_programs(armhf):
    listing = os.path.join(armhf, "tep-programs.txt")
    if not os.path.exists(listing):
        return {}
    with open(listing) as f:
        return {name: path for name, path in (line.split() for line in f if line.strip())}


def empty_static(tmp):
    source = os.path.join(tmp, "empty.c")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    out = os.path.join(tmp, "empty")
    subprocess.run(["arm-linux-gnueabihf-gcc", "-static", "-Os", "-s", source, "-o", out],
                   check=True)
    return out


def main():
    p = parser(__doc__)
    p.add_argument("--armhf", default=os.path.join(TOP, "build", "release-armhf"))
    p.add_argument("--runs", type=int, default=40)
    a = p.parse_args()
    rows = []
    true, *host = per_run([["/bin/true"]] + [[program(a.build, n), "--help"] for n in NAMES],
                          a.runs)
    for name, ms in zip(NAMES, host):
        rows.append((f"{name} --help, host build", ms, "ms", "/bin/true", true))
    release = release_programs(a.armhf)
    qemu = shutil.which("qemu-arm-static")
    if release and qemu:
        with tempfile.TemporaryDirectory() as tmp:
            empty = empty_static(tmp)
            empty_ms, *armv7 = per_run(
                [[qemu, empty]] + [[qemu, release[n], "--help"] for n in NAMES], a.runs)
            for name, ms in zip(NAMES, armv7):
                rows.append((f"{name} --help, static armv7 under qemu", ms, "ms",
                             "static empty program", empty_ms))
            for name in NAMES:
                rows.append((f"{name} static armv7 release size", os.path.getsize(release[name]),
                             "bytes", "static empty program", os.path.getsize(empty)))
    emit(rows, a.rows)


if __name__ == "__main__":
    main()
