#!/usr/bin/python3
"""Times `orv-tools copy --backup-dir` run again into the backup of its first run (the firmware
runs an update again at the next boot), against that first run: an overlay that adds many
files to one directory, so that the rerun meets each of them as a line of the earlier removal
list. The rerun's time should stay near the first run's; one that grows with the square of the
files would show here first. A measurement, not a test.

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
        first = rerun = None
        for _ in range(a.rounds):
            for d in (dest, bk):
                shutil.rmtree(d, ignore_errors=True)
            os.makedirs(os.path.join(dest, "a"))
            t = timed(cmd, tmp)
            first = t if first is None else min(first, t)
            t = timed(cmd, tmp)
            rerun = t if rerun is None else min(rerun, t)
    emit([(f"copy run again into its backup ({a.files} files added to one directory)", rerun,
           "s", "its first run", first)], a.rows)


if __name__ == "__main__":
    main()
