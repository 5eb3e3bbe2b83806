#!/usr/bin/python3
"""Times `orv-tools copy --backup-dir` run again into the backup of its first run (the firmware
runs an update again at the next boot), and the application of that backup (the rollback at
boot after a failed update), each against the first run: an overlay that adds many files to
one directory, so that the rerun meets each of them as a line of the earlier removal list and
the application removes each by a line of its own. Both times should stay near the first
run's; one that grows with the square of the files would show here first. A measurement, not
a test.

    bench/copy_rerun_bench.py [--build DIR] [--rows] [--rounds R] [--files N]

Every figure is the best of R rounds; the trees live under BENCH_TMP (default: the system's
temporary directory).
"""
import os
import shutil
import subprocess
import tempfile
import time

from _rows import emit, parser, program


def timed(cmd, synced):
    subprocess.run(["sync", "-f", synced], check=True)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = parser(__doc__)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--files", type=int, default=20000)
    a = p.parse_args()
    orv = program(a.build, "orv-tools")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        src, dest, bk = (os.path.join(tmp, n) for n in ("src", "dest", "bk"))
        added = os.path.join(src, "rootfs", "a")
        os.makedirs(added)
        for i in range(a.files):
            with open(os.path.join(added, f"new-{i}.conf"), "wb") as f:
                f.write(b"x" * (i % 64))
        cmd = [orv, "-q", "copy", "--backup-dir", bk, src, dest]
        apply = [orv, "-q", "copy", bk, dest]
        first = rerun = applied = None
        for _ in range(a.rounds):
            for d in (dest, bk):
                shutil.rmtree(d, ignore_errors=True)
            os.makedirs(os.path.join(dest, "a"))
            t = timed(cmd, tmp)
            first = t if first is None else min(first, t)
            t = timed(cmd, tmp)
            rerun = t if rerun is None else min(rerun, t)
            t = timed(apply, tmp)
            applied = t if applied is None else min(applied, t)
            if os.listdir(os.path.join(dest, "a")):
                raise SystemExit("the application left files of the update behind")
    emit([(f"copy run again into its backup ({a.files} files added to one directory)", rerun,
           "s", "its first run", first),
          (f"copy applying the backup of an update ({a.files} files added to one directory)",
           applied, "s", "the update", first)], a.rows)


if __name__ == "__main__":
    main()
