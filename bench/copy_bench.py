#!/usr/bin/python3
"""Times `orv-tools copy` against `cp -a` and `rsync -a` on four trees: many small files, a
mix, large files, and fewer large files. Each tree is copied into a new destination, over the
same tree without and with a backup, and the backup applied back. A measurement, not a test.
`copy` reports success only once what it wrote is on disk: each peer is followed by `sync -f`
of the file systems it wrote, so that both sides are timed to the same point.

    bench/copy_bench.py [--build DIR] [--rows] [--rounds R] [--trees small,mix,large,large20]
                        [--backup-tmp DIR]

Every figure is the best of R rounds, ours and the peer's taken in turn; the tree is prepared
again before each round and its file systems synced (only those: others may be busy). The trees
live under BENCH_TMP (default: the system's temporary directory); with --backup-tmp the backups
go to a directory of their own there, on another file system, where saves are copies.
"""
import os
import shlex
import shutil
import subprocess
import tempfile
import time

from _rows import emit, parser, program

# name: list of (count, size in bytes) of the files of the tree
TREES = {
    "small": [(20000, 320)],
    "mix": [(4000, 320), (200, 256 << 10), (10, 5 << 20)],
    "large": [(50, 5 << 20)],
    # Where the final sync decides the figure: the data must be on its way before it.
    "large20": [(20, 5 << 20)],
}


def make_tree(root, layout):
    block = os.urandom(1 << 20)
    i = 0
    for count, size in layout:
        for _ in range(count):
            d = os.path.join(root, f"d{i // 2000}", f"s{(i // 100) % 20}")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"f{i}"), "wb") as f:
                left = size if size >= 1024 else size + i % 512
                while left:
                    n = min(left, len(block))
                    f.write(block[:n])
                    left -= n
            if i % 1000 == 0:
                os.symlink(f"f{i}", os.path.join(d, f"l{i}"))
            i += 1


def timed(prepare, cmd, synced):
    prepare()
    subprocess.run(["sync", "-f", *synced], check=True)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def then_synced(cmd, dirs):
    """`cmd` followed by `sync -f` of the file systems holding `dirs`."""
    return ["sh", "-c", f'"$@" && sync -f {" ".join(shlex.quote(d) for d in dirs)}', "sh", *cmd]


def best_of(rounds, prepare, cmds, synced):
    """The best time of each command, their rounds taken in turn, so that a change in the
    machine's load falls on all of them alike."""
    best = [None] * len(cmds)
    for _ in range(rounds):
        for i, cmd in enumerate(cmds):
            elapsed = timed(prepare, cmd, synced)
            best[i] = elapsed if best[i] is None else min(best[i], elapsed)
    return best


def tree_rows(orv, tmp, backup_tmp, name, layout, rounds):
    src = os.path.join(tmp, "src")
    overlay = os.path.join(src, "rootfs")
    make_tree(overlay, layout)
    dest, bk = os.path.join(tmp, "dest"), os.path.join(backup_tmp or tmp, "bk")
    synced = [tmp] + ([backup_tmp] if backup_tmp else [])

    def fresh():
        for d in (dest, bk):
            shutil.rmtree(d, ignore_errors=True)

    def existing():
        fresh()
        subprocess.run(["cp", "-a", overlay, dest], check=True)

    def backed_up():
        existing()
        subprocess.run([orv, "-q", "copy", "--backup-dir", bk, src, dest], check=True)

    cases = [
        ("new tree", fresh, [orv, "-q", "copy", src, dest], "cp -a", ["cp", "-a", overlay, dest]),
        ("over the same tree", existing, [orv, "-q", "copy", src, dest],
         "cp -a", ["cp", "-a", overlay + "/.", dest]),
        ("over the same tree, with backup", existing,
         [orv, "-q", "copy", "--backup-dir", bk, src, dest],
         "rsync -a --backup", ["rsync", "-a", "-I", "--backup", "--backup-dir", bk,
                               overlay + "/", dest]),
        ("backup applied back", backed_up, [orv, "-q", "copy", bk, dest],
         "rsync -a", ["rsync", "-a", "-I", os.path.join(bk, "rootfs") + "/", dest]),
    ]
    files = sum(count for count, _ in layout)
    mib = sum(count * size for count, size in layout) / (1 << 20)
    rows = []
    for title, prepare, ours_cmd, peer, peer_cmd in cases:
        peer_cmd = then_synced(peer_cmd, [dest] + ([bk] if "--backup" in peer else []))
        ours, theirs = best_of(rounds, prepare, [ours_cmd, peer_cmd], synced)
        rows.append((f"copy {name} ({files} files, {mib:.0f} MiB): {title}", ours, "s",
                     peer + ", sync -f", theirs))
    fresh()
    shutil.rmtree(src)
    return rows


def main():
    p = parser(__doc__)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--trees", default=",".join(TREES))
    p.add_argument("--backup-tmp", help="a directory on another file system for the backups")
    a = p.parse_args()
    orv = program(a.build, "orv-tools")
    rows = []
    for name in a.trees.split(","):
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp, \
                tempfile.TemporaryDirectory(dir=a.backup_tmp) as backup_tmp:
            rows += tree_rows(orv, tmp, a.backup_tmp and backup_tmp, name, TREES[name],
                              a.rounds)
    emit(rows, a.rows)


if __name__ == "__main__":
    main()
