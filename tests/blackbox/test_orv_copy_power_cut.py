"""orv-tools copy under a power cut. The file systems are ext4 in files on loop devices,
mounted with a 600 s commit interval, so that the files hold only what was synced. The run is
stopped after each step that can change what a cut leaves; there the journal is committed as
its timer would (every change of names and bits so far, no data that was not synced) and the
files are copied: each copy, mounted, is the disk that a power cut at that step leaves. A
backup taken from such a disk must give the destination back. Every step is cut; a sample of
the cuts is mounted and checked (`chosen`), every cut with TEP_CRASH_FULL=1."""

import concurrent.futures
import contextlib
import os
import subprocess
import time

import pytest

from conftest import LIMIT, ORV, program_env, require_private_mounts, snapshot, write

# The calls after which the disk can differ: each change of a name or of bits, and each sync.
# A file's creation shows at the next of them, together with what the journal commits then.
STEPS = ("mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,symlink,symlinkat,"
         "fchmod,fchmodat,chmod,fsync,fdatasync,syncfs")
STOPPED = "--- stopped by SIGSTOP ---"
FULL = os.environ.get("TEP_CRASH_FULL") == "1"

# Each run with its cuts takes seconds: ctest runs the rows side by side.
pytestmark = pytest.mark.entry_per_row


def make_image(path):
    subprocess.run(["truncate", "-s", "32M", path], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", path], check=True)


@contextlib.contextmanager
def mounted(image, mnt):
    """The ext4 file system in `image` mounted on `mnt` through a loop device of its own."""
    dev = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                         text=True).stdout.strip()
    try:
        os.makedirs(mnt, exist_ok=True)
        subprocess.run(["mount", "-o", "commit=600", dev, mnt], check=True)
        try:
            yield mnt
        finally:
            subprocess.run(["umount", mnt], check=True)
    finally:
        subprocess.run(["losetup", "-d", dev], check=True)


def commit_journal(mnt):
    """Commits the journal of the file system at `mnt` as its timer would: the fsync of a file
    of the test's own commits the running transaction, every name and bit changed so far, but
    writes no other file's data."""
    fd = os.open(os.path.join(mnt, ".commit-mark"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        os.write(fd, b"x")
        os.fsync(fd)
    finally:
        os.close(fd)


def copy_image(image, to):
    subprocess.run(["cp", "--sparse=always", image, to], check=True)


def build(dest, src, bk):
    """A destination with text files, an executable, a file with two names, links, a private
    directory and a directory that the overlay turns into a file; an overlay that replaces,
    adds and removes some of each."""
    write(f"{dest}/etc/conf", b"old conf\n" * 400, 0o640)
    write(f"{dest}/etc/gone", b"gone\n")
    write(f"{dest}/etc/keep", b"keep\n")
    for i in range(6):
        write(f"{dest}/etc/many/f{i}", f"old {i}\n".encode())
    write(f"{dest}/bin/tool", b"#!/bin/sh\necho old\n", 0o755)
    os.symlink("../etc/conf", f"{dest}/bin/conf-link")
    write(f"{dest}/lib/shared", b"one inode, two names\n")
    os.link(f"{dest}/lib/shared", f"{dest}/lib/other-name")
    write(f"{dest}/share/doc/a", b"doc a\n")
    write(f"{dest}/share/doc/b", b"doc b\n")
    write(f"{dest}/root/.ssh/authorized_keys", b"ssh-ed25519 old\n", 0o644)
    os.chmod(f"{dest}/root/.ssh", 0o700)
    write(f"{dest}/var/cache/a", b"cache a\n")
    write(f"{dest}/var/cache/b", b"cache b\n")

    root = f"{src}/rootfs"
    write(f"{root}/etc/conf", b"new conf\n", 0o640)
    write(f"{root}/etc/new", b"added\n")
    for i in range(0, 6, 2):
        write(f"{root}/etc/many/f{i}", f"new {i}\n".encode())
    write(f"{root}/etc/many/g", b"added g\n")
    write(f"{root}/bin/tool", b"#!/bin/sh\necho new\n", 0o755)
    os.symlink("elsewhere", f"{root}/bin/conf-link")
    os.symlink("tool", f"{root}/bin/new-link")
    write(f"{root}/lib/shared", b"new shared\n")
    write(f"{root}/share/doc", b"now a file\n")
    write(f"{root}/root/.ssh/authorized_keys", b"ssh-ed25519 new\n", 0o644)
    os.chmod(f"{root}/root/.ssh", 0o700)
    write(f"{root}/usr/share/new/x", b"x\n")
    write(f"{src}/remove.list", b"etc/gone\nvar/cache\n")


def build_additions(dest, src, bk):
    """A destination directory that the overlay only adds a file and a link to: nothing is
    saved, the batch is the removal list's lines and the two creations."""
    write(f"{dest}/etc/keep", b"keep\n")
    write(f"{src}/rootfs/etc/added", b"added\n")
    os.symlink("added", f"{src}/rootfs/etc/added-link")


def build_new_directories(dest, src, bk):
    """New directories: one at the top of the destination holding one of other bits, and one
    that the overlay reaches under two names, through a link of the destination (nothing but
    the directory itself under the second name)."""
    write(f"{dest}/usr/lib/firmware/old.bin", b"old\n")
    os.symlink("usr/lib", f"{dest}/lib")
    root = f"{src}/rootfs"
    write(f"{root}/opt/app/tool", b"tool\n", 0o755)
    os.chmod(f"{root}/opt/app", 0o750)
    write(f"{root}/usr/lib/firmware/new/a", b"a\n")
    os.makedirs(f"{root}/lib/firmware/new")


def build_merged_usr(dest, src, bk):
    """A merged /usr (`lib` leads to `usr/lib`) and an overlay that replaces a library and adds
    one, each under both names."""
    write(f"{dest}/usr/lib/libfoo.so.1", b"old foo\n")
    os.symlink("usr/lib", f"{dest}/lib")
    for d in ("usr/lib", "lib"):
        write(f"{src}/rootfs/{d}/libfoo.so.1", b"new foo\n")
        write(f"{src}/rootfs/{d}/libnew.so", b"new\n")


def build_after_a_rollback(dest, src, bk):
    """An update, its backup applied, then an edit of the user's: the backup directory holds a
    backup that was applied, which the same update run again must not extend."""
    write(f"{dest}/etc/app.conf", b"original\n")
    write(f"{dest}/etc/other", b"other\n")
    write(f"{src}/rootfs/etc/app.conf", b"updated\n")
    write(f"{src}/rootfs/etc/added", b"added\n")
    write(f"{src}/remove.list", b"etc/other\n")
    for args in (["--backup-dir", bk, src, dest], [bk, dest]):
        subprocess.run([ORV, "-q", "copy", *args], check=True, env=program_env(), timeout=LIMIT)
    write(f"{dest}/etc/app.conf", b"edited by the user\n")


def run_with_cuts(argv, images, committed, out_dir):
    """Runs `argv` stopped after each step; at each stop the journals of the file systems
    mounted at `committed` are committed, and the images copied as a cut there leaves them.
    Returns the run's status and stderr and the cuts: (the step, the copies), the last one taken
    after the run, with nothing committed."""
    log = out_dir / "steps.log"
    cuts = []

    def take(step):
        for m in committed:
            commit_journal(m)
        copies = [out_dir / f"{len(cuts)}-{i}.img" for i in range(len(images))]
        for image, copy in zip(images, copies):
            copy_image(image, copy)
        cuts.append((step, copies))

    with open(out_dir / "stderr", "wb") as err:
        p = subprocess.Popen(["strace", "-f", "-qq", "-o", str(log), "-e", f"trace={STEPS}",
                              "-e", "signal=SIGSTOP", "-e", f"inject={STEPS}:signal=SIGSTOP",
                              *map(str, argv)], stderr=err,
                             # The leak checker refuses to run under a tracer.
                             env=program_env({"ASAN_OPTIONS": "detect_leaks=0"}))
    deadline = time.monotonic() + LIMIT
    try:
        while p.poll() is None:
            assert time.monotonic() < deadline, "the stopped run did not finish in time"
            lines = log.read_text().splitlines() if log.exists() else []
            stops = [i for i, line in enumerate(lines) if line.endswith(STOPPED)]
            if len(stops) == len(cuts):
                time.sleep(0.001)
                continue
            at = stops[len(cuts)]
            pid = int(lines[at].split()[0])
            step = next(line for line in reversed(lines[:at])
                        if line.startswith(f"{pid} ") and " --- " not in line)
            take(step.split(None, 1)[1])
            os.kill(pid, 18)
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
    committed = ()
    take("the end of the run")
    return p.returncode, (out_dir / "stderr").read_bytes(), cuts


SYNCS = ("fsync(", "fdatasync(", "syncfs(")


def chosen(cuts, dest):
    """The cuts worth mounting: the last step before each sync (where the most waits unsynced),
    each directory made in `dest` (until it is marked and filled, the next run must know it for
    its own), the first steps (the backup directory made, its tree not yet), one step in eight,
    and the end of the run."""
    picked = []
    for i, (step, copies) in enumerate(cuts):
        following = cuts[i + 1][0] if i + 1 < len(cuts) else ""
        made_in_dest = step.startswith(("mkdir(", "mkdirat(")) and f'"{dest}/' in step
        if (following.startswith(SYNCS) or made_in_dest or i < 3 or i % 8 == 0
                or i == len(cuts) - 1):
            picked.append((step, copies, i == len(cuts) - 1))
    return picked


def apply_failures(images, views, original, reference, rerun=None):
    """Mounts the copies in `images` (the destination's file system first) on `views` and
    applies the backup there: what differs from the destination as it was, as a list of
    texts. With `reference`, the destination must first be that (the run reported success).
    With `rerun` (the source), the same command is first run again, as the firmware does at
    the next boot: it must finish the copy (the destination then `reference`) and extend the
    backup, whose one application gives back the destination as it was before the first run."""
    with contextlib.ExitStack() as stack:
        mnts = [stack.enter_context(mounted(image, m)) for image, m in zip(images, views)]
        dest, bk = mnts[0] / "dest", mnts[-1] / "bk"
        if rerun is not None:
            r = subprocess.run([ORV, "copy", "--backup-dir", bk, rerun, dest],
                               capture_output=True, env=program_env(), timeout=LIMIT)
            if r.returncode != 0:
                return [f"the run again fails: {r.stderr.decode()[-300:]}"]
        if reference is not None and snapshot(dest, owners=True) != reference:
            return ["the destination is not the copy's result"]
        if not (bk / "rootfs").exists():
            # Cut before the backup's tree was made: nothing changed, and the backup applies
            # as any source without its overlay root, failing.
            if snapshot(dest, owners=True) != original:
                return ["the destination changed before the backup's tree existed"]
            if bk.exists() and subprocess.run([ORV, "copy", bk, dest], capture_output=True,
                                              env=program_env(), timeout=LIMIT).returncode != 1:
                return ["a backup without its tree applies"]
            return [] if snapshot(dest, owners=True) == original else [
                "a backup without its tree changed the destination"]
        r = subprocess.run([ORV, "copy", bk, dest], capture_output=True, env=program_env(),
                           timeout=LIMIT)
        if r.returncode != 0:
            return [f"the backup does not apply: {r.stderr.decode()[-300:]}"]
        got = snapshot(dest, owners=True)
        if got != original:
            diff = sorted(p for p in set(got) | set(original) if got.get(p) != original.get(p))
            return [f"the backup applied back differs at {diff[:6]}: "
                    f"{[(got.get(p), original.get(p)) for p in diff[:3]]}"]
        return []


def every(cuts):
    """Every cut."""
    return [(step, copies, i == len(cuts) - 1) for i, (step, copies) in enumerate(cuts)]


def checked(cuts, dest):
    """The cuts of a run into `dest` that are checked: a sample, or with TEP_CRASH_FULL=1 every
    one."""
    return every(cuts) if FULL else chosen(cuts, dest)


def cut_failures(tmp_path, name, committed_fs, builder, rerun=False):
    """One run with its backup on the destination's file system (one image) or on another (two
    images), each cut committing the journals of `committed_fs` (indexes of the images); the
    trees made by `builder` (given DEST, SOURCE and the backup directory), the cuts that
    `checked` chooses checked; with `rerun`, the same command is run again at each cut before
    the backup is applied."""
    work = tmp_path / name
    work.mkdir()
    images = [work / "dest.img"] + ([work / "backup.img"] if "other" in name else [])
    for image in images:
        make_image(image)
    src = work / "src"
    with contextlib.ExitStack() as stack:
        mounts = [stack.enter_context(mounted(image, work / f"live{i}"))
                  for i, image in enumerate(images)]
        dest, bk = mounts[0] / "dest", mounts[-1] / "bk"
        builder(dest, src, bk)
        original = snapshot(dest, owners=True)
        for m in mounts:
            subprocess.run(["sync", "-f", str(m)], check=True)
        status, stderr, cuts = run_with_cuts([ORV, "copy", "--backup-dir", bk, src, dest],
                                             images, [mounts[i] for i in committed_fs], work)
        assert status == 0, stderr.decode()
        reference = snapshot(dest, owners=True)
    picked = checked(cuts, dest)

    def check(n):
        step, copies, last = picked[n]
        views = [work / f"view{n}-{i}" for i in range(len(copies))]
        return [f"{name}, cut after {step[:120]}: {why}"
                for why in apply_failures(copies, views, original,
                                          reference if last or rerun else None,
                                          src if rerun else None)]

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        failures = [f for found in pool.map(check, range(len(picked))) for f in found]
    return failures, len(picked)


def assert_cuts_give_back(tmp_path, runs, builder, rerun=False):
    """Each of `runs` (a name and the images whose journals its cuts commit) cut at every step:
    each cut that `checked` chooses leaves a backup that gives the destination back (with
    `rerun`, after the same command run again at the cut)."""
    require_private_mounts("losetup", "mkfs.ext4", "strace", "truncate")
    failures, counted = [], 0
    for name, committed_fs in runs.items():
        found, n = cut_failures(tmp_path, name.replace(" ", "-").replace(",", ""), committed_fs,
                                builder, rerun)
        failures += found
        counted += n
    assert failures == [], f"{len(failures)} failures in {counted} cuts:\n" + "\n".join(failures)


RUNS = [
    # One file system: its journal commits everything in order.
    {"beside the destination": (0,)},
    # Two: each journal commits on its own timer. The destination's changes reach its disk while
    # the backup holds only what was synced; the backup's while the destination holds its own.
    {"other, destination committed": (0,), "other, backup committed": (1,)},
]


@pytest.mark.parametrize("runs", RUNS, ids=["backup beside the destination",
                                           "backup on another file system"])
def test_a_power_cut_at_any_step_leaves_a_backup_that_gives_the_destination_back(tmp_path,
                                                                                 runs):
    assert_cuts_give_back(tmp_path, runs, build)


@pytest.mark.parametrize("runs", RUNS, ids=["backup beside the destination",
                                           "backup on another file system"])
def test_a_cut_at_any_step_of_a_batch_that_only_adds_leaves_a_backup_that_takes_it_back(
        tmp_path, runs):
    # Nothing is saved: the removal list's sync is the one step that must come before the
    # creations, and every step is cut.
    assert_cuts_give_back(tmp_path, runs, build_additions)


@pytest.mark.parametrize("runs", RUNS, ids=["backup beside the destination",
                                           "backup on another file system"])
def test_the_same_command_run_again_after_a_power_cut_extends_the_backup(tmp_path, runs):
    assert_cuts_give_back(tmp_path, runs, build, rerun=True)


@pytest.mark.parametrize("rerun", [False, True], ids=["applied", "run again, then applied"])
@pytest.mark.parametrize("runs", RUNS, ids=["backup beside the destination",
                                           "backup on another file system"])
def test_a_cut_at_any_step_of_making_new_directories(tmp_path, runs, rerun):
    # Every step is cut: between making a directory and marking it lie no sync and no other
    # change of a name.
    assert_cuts_give_back(tmp_path, runs, build_new_directories, rerun)


@pytest.mark.parametrize("runs", RUNS, ids=["backup beside the destination",
                                           "backup on another file system"])
def test_a_merged_usr_cut_at_any_step_and_run_again_is_given_back_by_its_backup(tmp_path, runs):
    # The run again saves nothing that the first run wrote, by either name of the library.
    assert_cuts_give_back(tmp_path, runs, build_merged_usr, rerun=True)


@pytest.mark.parametrize("runs", RUNS, ids=["backup beside the destination",
                                           "backup on another file system"])
def test_an_update_into_an_applied_backup_cut_at_any_step_and_run_again_keeps_the_users_edit(
        tmp_path, runs):
    # The cuts fall in the start of a new backup too: the run again finishes it.
    assert_cuts_give_back(tmp_path, runs, build_after_a_rollback, rerun=True)
