"""orv-tools copy with a backup under faults: whatever the run met, applying the backup gives
back the destination as it was (content, modes, owners, links, special bits)."""

import os
import stat
import subprocess

import pytest

from conftest import (DURABILITY_TRACE, LIMIT, NO_MOUNT_ID, ORV, STOP_AT_CALL, STOPPED_AT_SH,
                      durability_events, missing_tools, preload_list, program_env, snapshot,
                      synced_after_rename, write)


def orv_copy(*args):
    return subprocess.run([ORV, "copy", *map(str, args)], capture_output=True, env=program_env(),
                          timeout=LIMIT)


def leftovers(backup):
    """Names in the backup tree that a save in progress would carry."""
    return [p for p in snapshot(backup, owners=True) if p.endswith(".orv-saving")]


def test_out_of_space_while_saving_leaves_no_truncated_copy(tmp_path, private_mounts):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    big = os.urandom(1 << 20)
    write(f"{dest}/data/big", big, 0o640)
    write(f"{dest}/data/small", b"small")
    write(f"{src}/rootfs/data/big", b"replacement")
    before = snapshot(dest, owners=True)
    bk.mkdir()
    r = private_mounts(f'"$ORV" copy {src} {dest} --backup-dir {bk} && exit 90\n'
                       f'test -e {bk}/rootfs/data/big && exit 91\n'
                       f'ls -A {bk}/rootfs/data 2>/dev/null | grep . && exit 92\n'
                       f'"$ORV" copy {bk} {dest}', tmpfs={str(bk): "size=256k"})
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert snapshot(dest, owners=True) == before


def test_entry_that_cannot_be_removed_is_not_kept_in_the_backup(tmp_path, private_mounts):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/ro/fixed.conf", b"fixed", 0o644)
    write(f"{dest}/rw/old", b"old")
    write(f"{src}/remove.list", b"rw/old\nro/fixed.conf\n")
    (src / "rootfs").mkdir()
    before = snapshot(dest, owners=True)
    r = private_mounts(f'mount -o remount,ro,bind {dest}/ro\n'
                       f'"$ORV" copy {src} {dest} --backup-dir {bk} && exit 90\n'
                       f'test -e {bk}/rootfs/ro/fixed.conf && exit 91\n'
                       f'test -d {bk}/rootfs/ro && exit 92\n'
                       f'"$ORV" copy {bk} {dest}', binds={f"{dest}/ro": f"{dest}/ro"})
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert snapshot(dest, owners=True) == before


def test_directory_replaced_by_a_link_to_a_directory_comes_back(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/etc/keys/host_key", b"etc key", 0o600)
    os.chmod(f"{dest}/etc/keys", 0o700)
    write(f"{dest}/data/keys/host_key", b"data key", 0o600)
    os.makedirs(f"{src}/rootfs/etc")
    os.symlink("../data/keys", f"{src}/rootfs/etc/keys")
    before = snapshot(dest, owners=True)
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    assert os.path.islink(f"{dest}/etc/keys")
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    assert snapshot(dest, owners=True) == before


@pytest.mark.parametrize("where", ["inside", "is", "contains", "same list"])
def test_backup_overlapping_the_runs_inputs_is_refused_before_anything_changes(tmp_path, where):
    dest, src = tmp_path / "dest", tmp_path / "src"
    write(f"{dest}/etc/old", b"old")
    write(f"{dest}/etc/replaced", b"before")
    write(f"{src}/rootfs/etc/replaced", b"after")
    write(f"{src}/rootfs/etc/added", b"new")
    write(f"{src}/remove.list", b"etc/old\n")
    extra = []
    backup = {"inside": src / "rootfs" / "sub", "is": src / "rootfs", "contains": tmp_path,
              "same list": tmp_path / "bk"}[where]
    if where == "same list":  # an absolute name replaces the directory it is joined to
        extra = ["--remove-list-name", str(src / "remove.list")]
    before = (snapshot(dest, owners=True), snapshot(src, owners=True))
    r = orv_copy(src, dest, "--backup-dir", backup, *extra)
    assert r.returncode == 1
    assert b"refusing to back up into " + str(backup).encode() in r.stderr, r.stderr
    assert (snapshot(dest, owners=True), snapshot(src, owners=True)) == before


@pytest.mark.parametrize("inside", ["backup", "source"])
def test_backup_or_overlay_inside_a_removed_directory_is_neither_saved_nor_removed(tmp_path,
                                                                                   inside):
    dest = tmp_path / "dest"
    src = dest / "var" / "src" if inside == "source" else tmp_path / "src"
    bk = dest / "var" / "bk" if inside == "backup" else tmp_path / "bk"
    write(f"{dest}/var/cache/blob", b"blob", 0o640)
    write(f"{dest}/var/state", b"state")
    write(f"{dest}/etc/conf", b"conf")
    write(f"{src}/remove.list", b"var\n")
    write(f"{src}/rootfs/etc/added", b"added")
    own = os.path.basename(src if inside == "source" else bk)
    kept = f"var/{own}/rootfs" if inside == "source" else f"var/{own}"
    before = {p: e for p, e in snapshot(dest, owners=True).items() if not p.startswith(f"var/{own}")}
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(f"{dest}/var")) == [own]
    assert not os.path.exists(f"{bk}/rootfs/{kept}")
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    after = {p: e for p, e in snapshot(dest, owners=True).items() if not p.startswith(f"var/{own}")}
    assert after == before


def test_missing_destination_is_emptied_again_by_its_backup(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{src}/rootfs/etc/conf", b"conf")
    write(f"{src}/rootfs/top", b"top")
    os.symlink("etc/conf", f"{src}/rootfs/link")
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(dest)) == ["etc", "link", "top"]
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    assert snapshot(dest, owners=True) == {}


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to own files as another user")
def test_setuid_file_of_another_owner_never_comes_back_as_setuid_root(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/bin/tool", b"#!/bin/sh\n", 0o755)
    os.chown(f"{dest}/bin/tool", 4321, 4321)
    os.chmod(f"{dest}/bin/tool", 0o6755)
    write(f"{dest}/bin/own", b"own")
    os.chmod(f"{dest}/bin/own", 0o4750)  # owned by root like its copy: kept as it is
    write(f"{src}/rootfs/bin/tool", b"new tool", 0o755)
    write(f"{src}/rootfs/bin/own", b"new own", 0o755)
    before = snapshot(dest, owners=True)
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(os.lstat(f"{bk}/rootfs/bin/tool").st_mode) == 0o755
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    expected = dict(before)
    expected["bin/tool"] = ("file", "0o755", 0, 0, b"#!/bin/sh\n")
    assert snapshot(dest, owners=True) == expected
    assert leftovers(bk) == []


def overlay_over(dest, src):
    """A destination with a file, an executable, a link and a directory that an overlay
    replaces, and the overlay that replaces them."""
    write(f"{dest}/etc/conf", os.urandom(70000), 0o640)
    write(f"{dest}/bin/tool", b"#!/bin/sh\necho old\n", 0o755)
    os.symlink("../etc/conf", f"{dest}/bin/conf-link")
    write(f"{dest}/share/doc/a", b"doc a")
    write(f"{dest}/lib/shared", b"one inode, two names")
    os.link(f"{dest}/lib/shared", f"{dest}/lib/other-name")
    write(f"{src}/rootfs/etc/conf", b"new conf")
    write(f"{src}/rootfs/lib/shared", b"new shared")
    write(f"{src}/rootfs/bin/tool", b"new tool", 0o700)
    os.symlink("elsewhere", f"{src}/rootfs/bin/conf-link")
    write(f"{src}/rootfs/share/doc", b"now a file")


def test_entries_saved_on_the_same_file_system_are_moved_and_come_back(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    overlay_over(dest, src)
    before = snapshot(dest, owners=True)
    inodes = {p: os.lstat(f"{dest}/{p}").st_ino
              for p in ("etc/conf", "bin/tool", "bin/conf-link", "share/doc", "share/doc/a")}
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    # The very entries, renamed into the backup: nothing was copied; but a file with another
    # name is copied, so that writing through that name cannot change what was saved.
    assert {p: os.lstat(f"{bk}/rootfs/{p}").st_ino for p in inodes} == inodes
    assert not os.path.samefile(f"{bk}/rootfs/lib/shared", f"{dest}/lib/other-name")
    saved = snapshot(f"{bk}/rootfs", owners=True)
    assert {p: saved[p] for p in inodes} == {p: before[p] for p in inodes}
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    assert snapshot(dest, owners=True) == before
    assert leftovers(bk) == []


def test_backup_on_another_file_system_is_copied_and_comes_back(tmp_path, private_mounts):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    overlay_over(dest, src)
    before = snapshot(dest, owners=True)
    bk.mkdir()
    r = private_mounts(f'"$ORV" copy {src} {dest} --backup-dir {bk} || exit 90\n'
                       f'test -f {bk}/rootfs/etc/conf || exit 91\n'
                       f'test -L {bk}/rootfs/bin/conf-link || exit 92\n'
                       f'test -f {bk}/rootfs/share/doc/a || exit 93\n'
                       f'"$ORV" copy {bk} {dest}', tmpfs={str(bk): ""})
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert snapshot(dest, owners=True) == before


def test_directory_holding_a_mount_is_not_moved_into_the_backup(tmp_path, private_mounts):
    # A bind mount of the same file system has the same device number as its surroundings:
    # renaming the directory above it would carry the mounted tree into the backup.
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/t/m/inner", b"mounted")
    write(f"{dest}/t/plain", b"plain")
    write(f"{src}/rootfs/t", b"a file now")
    r = private_mounts(f'ino=$(stat -c %i {dest}/t)\n'
                       f'"$ORV" copy {src} {dest} --backup-dir {bk} || true\n'
                       f'mountpoint -q {dest}/t/m || exit 91\n'
                       f'test "$(stat -c %i {bk}/rootfs/t 2>/dev/null)" != "$ino" || exit 92\n',
                       binds={f"{dest}/t/m": f"{dest}/t/m"}, tools=("mountpoint", "stat"))
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)


@pytest.mark.parametrize("mark", ["file bind mount", "immutable", "append-only"])
def test_directory_holding_a_marked_entry_is_saved_as_a_copy_would(tmp_path, private_mounts,
                                                                   mark):
    # A rename would carry a mounted file, live, into the backup, and would get past an entry
    # that no removal can take away: the run must meet what the same run without a backup meets.
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/t/a/deep", b"deep")
    write(f"{dest}/t/plain", b"plain")
    write(f"{dest}/t/a/special", b"special")
    write(f"{tmp_path}/mounted", b"mounted over special")
    write(f"{src}/rootfs/t", b"a file now")
    special = f"{dest}/t/a/special"
    before = snapshot(dest, owners=True)
    marking = {"file bind mount": f"mount --bind {tmp_path}/mounted {special}",
               "immutable": f"chattr +i {special}",
               "append-only": f"chattr +a {special}"}[mark]
    r = private_mounts(
        f"trap 'chattr -R -i -a {dest} {bk} 2>/dev/null || true' EXIT\n"
        f"{marking}\n"
        f'ino=$(stat -c %i {dest}/t)\n'
        f'"$ORV" copy {src} {dest} --backup-dir {bk} && exit 90\n'
        # No mount anywhere under the backup directory, and the directory not moved there.
        f"awk -v p={bk} '$5 == p || index($5, p \"/\") == 1 {{ exit 1 }}' /proc/self/mountinfo"
        f" || exit 91\n"
        f'test "$(stat -c %i {bk}/rootfs/t 2>/dev/null)" != "$ino" || exit 92\n'
        f'test -f {special} || exit 93\n'
        f'"$ORV" copy {bk} {dest}\n', tools=("chattr", "stat", "awk"))
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert snapshot(dest, owners=True) == before


# Each case: the directories made empty beforehand, the bind mounts (target: source), the
# backup directory (None: no backup) and the destination, and the refusal's text.
OTHER_PATHS_TO_THE_INPUTS = {
    "backup bound onto the source": (
        ["bk"], {"bk": "src"}, "bk", "dest",
        "refusing to back up into {t}/bk: it overlaps the overlay root {t}/src/rootfs"),
    "backup bound onto a directory of the overlay": (
        ["bk", "src/rootfs/sub"], {"bk": "src/rootfs/sub"}, "bk", "dest",
        "refusing to back up into {t}/bk: it overlaps the overlay root {t}/src/rootfs"),
    "backup inside a bind of the overlay root": (
        ["view"], {"view": "src/rootfs"}, "view/bk", "dest",
        "refusing to back up into {t}/view/bk: it overlaps the overlay root {t}/src/rootfs"),
    "backup bound onto a directory that holds the source": (
        ["bk"], {"bk": "."}, "bk", "dest",
        "refusing to back up into {t}/bk: it overlaps the overlay root {t}/src/rootfs"),
    "overlay root bound from the backup root": (
        ["bk/rootfs"], {"src/rootfs": "bk/rootfs"}, "bk", "dest",
        "refusing to back up into {t}/bk: it overlaps the overlay root {t}/src/rootfs"),
    "backup's removal list bound onto the source's": (
        ["bk"], {"bk/remove.list": "src/remove.list"}, "bk", "dest",
        "refusing to back up into {t}/bk: its removal list {t}/bk/remove.list is the source's"
        " removal list"),
    "destination inside the overlay root": (
        ["src/rootfs/d"], {}, None, "src/rootfs/d",
        "refusing to copy into {t}/src/rootfs/d: it is or lies inside the overlay root"
        " {t}/src/rootfs"),
    "destination bound onto the overlay root": (
        ["view"], {"view": "src/rootfs"}, "bk", "view",
        "refusing to copy into {t}/view: it is or lies inside the overlay root {t}/src/rootfs"),
    "destination bound onto a directory of the overlay": (
        ["dd"], {"dd": "src/rootfs/etc"}, None, "dd",
        "refusing to copy into {t}/dd: it is or lies inside the overlay root {t}/src/rootfs"),
}


# A kernel before Linux 5.8 gives no mount id: the refusals must not depend on one.
@pytest.mark.parametrize("mount_ids", ["given", "hidden"])
@pytest.mark.parametrize("case", OTHER_PATHS_TO_THE_INPUTS)
def test_another_path_to_the_runs_inputs_is_refused_before_anything_changes(tmp_path,
                                                                            private_mounts, case,
                                                                            mount_ids):
    made, binds, backup, dest, message = OTHER_PATHS_TO_THE_INPUTS[case]
    t = tmp_path
    write(f"{t}/dest/etc/old", b"old")
    write(f"{t}/dest/etc/replaced", b"before")
    write(f"{t}/src/rootfs/etc/replaced", b"after")
    write(f"{t}/src/rootfs/etc/added", b"new")
    write(f"{t}/src/remove.list", b"etc/old\n")
    if "removal list" in case:
        write(f"{t}/bk/remove.list")
    for d in made:
        os.makedirs(t / d, exist_ok=True)
    before = {d: snapshot(t / d, owners=True) for d in ("dest", "src", "bk")}
    extra = ["--backup-dir", t / backup] if backup else []
    env = {"PRELOAD": preload_list(ORV, NO_MOUNT_ID) if mount_ids == "hidden" else ""}
    r = private_mounts('LD_PRELOAD="$PRELOAD" "$ORV" copy "$@"', t / "src", t / dest, *extra,
                       binds={str(t / k): str(t / v) for k, v in binds.items()}, env=env)
    assert r.returncode == 1, r.stderr
    assert message.format(t=t).encode() in r.stderr, r.stderr
    assert {d: snapshot(t / d, owners=True) for d in ("dest", "src", "bk")} == before


def test_the_program_sees_no_mount_id_under_the_statx_wrapper(tmp_path):
    # What the rows without mount ids above rely on: the program's statx calls go through the
    # wrapper, and it then takes the cautious road of a kernel without mount ids (a directory
    # is saved as a copy, never moved whole).
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/t/a", b"a")
    write(f"{src}/rootfs/t", b"a file now")
    inode = os.lstat(dest / "t").st_ino
    seen = tmp_path / "statx-wrapped"
    r = subprocess.run([ORV, "copy", "--backup-dir", bk, src, dest], capture_output=True,
                       env=program_env({"LD_PRELOAD": preload_list(ORV, NO_MOUNT_ID),
                                        "NO_MOUNT_ID_SEEN": str(seen)}), timeout=LIMIT)
    assert r.returncode == 0, r.stderr
    assert seen.exists()
    assert os.lstat(bk / "rootfs/t").st_ino != inode
    assert (bk / "rootfs/t/a").read_bytes() == b"a"


def test_link_that_cannot_be_recorded_is_refused_before_it_replaces_a_directory(tmp_path):
    # A line feed cannot be written into a removal list. Were the link made first, applying the
    # backup would keep it and put the saved directory's contents through it into x.
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/d/a\nb/f", b"saved")
    write(f"{dest}/x/keep", b"keep")
    os.makedirs(f"{src}/rootfs/d")
    os.symlink("../x", f"{src}/rootfs/d/a\nb")
    before = snapshot(dest, owners=True)
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 1
    # The log indents the lines after the first of a record.
    assert b"cannot record d/a\n    b in the backup's removal list: the name contains a line" \
        b" break" in r.stderr, r.stderr
    assert not os.path.lexists(f"{dest}/d/a\nb")
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    assert snapshot(dest, owners=True) == before


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to own a file as another user")
def test_own_directory_with_the_bits_of_an_unfinished_one_is_kept_whole(tmp_path):
    # A directory of the user's own may carry exactly the bits that a run gives the directories
    # it has not filled yet. It is neither widened nor saved whole: applying the backup takes
    # away only what the run added, and nothing of the directory is lost or changed.
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    d = dest / "opt" / "app"
    write(f"{d}/tool", b"#!/bin/sh\n")
    os.chown(d / "tool", 1000, 1000)
    os.chmod(d / "tool", 0o4755)
    write(f"{d}/data", b"one inode, two names")
    os.link(d / "data", d / "data-link")
    os.mkfifo(d / "pipe")
    os.chmod(d, 0o1700)
    write(f"{src}/rootfs/opt/app/new", b"new")
    os.chmod(src / "rootfs/opt/app", 0o755)
    before = snapshot(dest, owners=True)
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    after = snapshot(dest, owners=True)
    assert after.pop("opt/app/new")[-1] == b"new"
    assert after == before
    write(f"{d}/later", b"written after the run")
    later = snapshot(dest, owners=True)["opt/app/later"]
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    assert snapshot(dest, owners=True) == {**before, "opt/app/later": later}
    assert os.path.samefile(d / "data", d / "data-link")


def orv_copy_with_umask(mask, *args):
    return subprocess.run(["sh", "-c", f'umask {mask:03o}; exec "$@"', "sh", ORV, "copy",
                           *map(str, args)], capture_output=True, env=program_env(),
                          timeout=LIMIT)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a directory another group")
def test_backup_directories_are_open_no_wider_than_those_they_stand_for(tmp_path):
    # A file that only its directory keeps private stays private in the backup; a group's bits
    # count only for that group.
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/root/.ssh/authorized_keys", b"ssh-ed25519 old", 0o644)
    os.chmod(f"{dest}/root/.ssh", 0o700)
    os.chmod(f"{dest}/root", 0o750)
    write(f"{dest}/srv/www/index", b"old index", 0o644)
    os.chmod(f"{dest}/srv/www", 0o775)
    os.chown(f"{dest}/srv/www", 0, 4321)
    write(f"{dest}/pub/readme", b"old readme", 0o644)
    os.chmod(dest, 0o711)
    for rel in ("root/.ssh/authorized_keys", "srv/www/index", "pub/readme"):
        write(f"{src}/rootfs/{rel}", b"new", 0o644)
    before = snapshot(dest, owners=True)
    r = orv_copy_with_umask(0o022, src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    modes = {d: oct(stat.S_IMODE(os.lstat(f"{bk}/rootfs/{d}").st_mode))
             for d in ("", "root", "root/.ssh", "srv", "srv/www", "pub")}
    assert modes == {"": "0o711", "root": "0o750", "root/.ssh": "0o700", "srv": "0o755",
                     "srv/www": "0o705", "pub": "0o755"}
    assert orv_copy(bk, dest).returncode == 0
    assert snapshot(dest, owners=True) == before


def test_directory_saved_whole_after_an_entry_inside_it_comes_back_with_its_bits(tmp_path):
    # The removal list saves a/f first, making the backup's a; the overlay then replaces all of
    # a, whose save joins that directory.
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/a/f", b"f")
    write(f"{dest}/a/g", b"g")
    os.chmod(f"{dest}/a", 0o751)
    write(f"{src}/remove.list", b"a/f\n")
    write(f"{src}/rootfs/a", b"a file now")
    before = snapshot(dest, owners=True)
    r = orv_copy_with_umask(0o027, src, dest, "--backup-dir", bk)
    assert r.returncode == 0, r.stderr
    assert orv_copy(bk, dest).returncode == 0
    assert snapshot(dest, owners=True) == before


def full_disk_fixture(tmp_path):
    """A destination with `usr/bin/sh`, an overlay that adds 16 files to its directory `filler`,
    whose removal-list lines take 4,093 bytes, and then `usr/share/newpkg/f`. The filler
    directory is one that the overlay root lists before `usr`."""
    dest, src = tmp_path / "dest", tmp_path / "src"
    write(f"{dest}/usr/bin/sh", b"#!shell", 0o755)
    os.makedirs(f"{dest}/usr/share")
    write(f"{src}/rootfs/usr/share/newpkg/f")
    for filler in (f"d{i}" for i in range(64)):
        os.makedirs(f"{src}/rootfs/{filler}")
        names = os.listdir(f"{src}/rootfs")
        if names.index(filler) < names.index("usr"):
            break
        os.rmdir(f"{src}/rootfs/{filler}")
    os.makedirs(f"{dest}/{filler}")
    # Lines "<filler>/<name>\n": 15 of 255-byte names and one that ends the lines at 4,093.
    lengths = [255] * 15 + [4093 - 15 * (len(filler) + 257) - len(filler) - 2]
    for i, n in enumerate(lengths):
        write(f"{src}/rootfs/{filler}/{i:02d}" + "x" * (n - 2))
    return dest, src, filler, len(lengths)


def test_a_full_disk_leaves_no_list_line_that_names_a_prefix_of_an_entry(tmp_path,
                                                                       private_mounts):
    # The list's first page is the file system's last one: "usr/share/newpkg\n" starts 3 bytes
    # before its end, so the disk takes "usr" and refuses the rest. A line "usr" would make the
    # backup delete all of usr.
    template, src, filler, added = full_disk_fixture(tmp_path)
    before = snapshot(template, owners=True)
    fs, after = tmp_path / "fs", tmp_path / "after"
    fs.mkdir()
    dest, bk = fs / "dest", fs / "bk"
    r = private_mounts(
        f'cp -a {template} {dest}\n'
        f'free=$(stat -f -c %a {fs})\n'
        f'head -c $(( (free - 1) * 4096 )) /dev/zero > {fs}/fill\n'
        f'test "$(stat -f -c %a {fs})" = 1 || exit 80\n'
        f'"$ORV" copy {src} {dest} --backup-dir {bk} 2>{tmp_path}/err && exit 90\n'
        f'cp {bk}/remove.list {tmp_path}/list\n'
        f'rm {fs}/fill\n'
        f'"$ORV" copy {bk} {dest}\n'
        f'cp -a {dest} {after}', tmpfs={str(fs): "size=256k"})
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert b"No space left on device (os error 28)" in (tmp_path / "err").read_bytes()
    lines = (tmp_path / "list").read_bytes().split(b"\n")
    assert lines[-1] == b"" and len(lines) == added + 1, lines[-2:]
    assert all(line.startswith(filler.encode() + b"/") for line in lines[:-1])
    assert snapshot(after, owners=True) == before


def test_a_last_list_line_cut_short_by_a_power_cut_removes_nothing(tmp_path):
    # What a power cut between a line's write and its sync can leave: a part of the line
    # without its "\n". The backup's list is the program's, whose lines all end in one.
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/usr/bin/sh", b"#!shell", 0o755)
    write(f"{dest}/etc/passwd", b"root")
    write(f"{src}/rootfs/new", b"new")
    before = snapshot(dest, owners=True)
    for torn in (b"usr", b"etc/passwd", b"etc/\\", b"caf\xc3"):
        assert orv_copy(src, dest, "--backup-dir", bk).returncode == 0
        with open(bk / "remove.list", "ab") as f:
            f.write(torn)
        r = orv_copy(bk, dest)
        assert r.returncode == 0, (torn, r.stderr)
        assert snapshot(dest, owners=True) == before, torn
        os.remove(bk / "remove.list")


def test_a_directory_of_the_saving_name_that_is_not_the_programs_keeps_its_files(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/etc/conf", b"old")
    write(f"{src}/rootfs/etc/conf", b"new")
    write(f"{bk}/.rootfs.orv-saving/mine", b"the user's")
    before = snapshot(dest, owners=True)
    r = orv_copy(src, dest, "--backup-dir", bk)
    assert r.returncode == 1
    assert f"refusing to back up into {bk}: {bk}/.rootfs.orv-saving is in the way of the saves " \
           f"in progress, and it is no leftover of this program's".encode() in r.stderr, r.stderr
    assert (bk / ".rootfs.orv-saving/mine").read_bytes() == b"the user's"
    assert snapshot(dest, owners=True) == before
    # An empty one loses nothing: the run goes on.
    os.remove(bk / ".rootfs.orv-saving/mine")
    assert orv_copy(src, dest, "--backup-dir", bk).returncode == 0
    assert orv_copy(bk, dest).returncode == 0
    assert snapshot(dest, owners=True) == before


def test_a_directory_of_the_saving_name_without_room_for_a_mark_keeps_its_files(tmp_path,
                                                                             private_mounts):
    # On ramfs no entry can carry an extended attribute: the program's own leftover cannot be
    # told by its mark, and nothing there is taken for one.
    dest, src, bk, out = (tmp_path / n for n in ("dest", "src", "bk", "out"))
    write(f"{dest}/etc/conf", b"old")
    write(f"{src}/rootfs/etc/conf", b"new")
    before = snapshot(dest, owners=True)
    bk.mkdir()
    out.mkdir()
    r = private_mounts('mount -t ramfs ramfs "$1"\n'
                       'mkdir "$1/.rootfs.orv-saving"; printf mine > "$1/.rootfs.orv-saving/mine"\n'
                       '"$ORV" copy --backup-dir "$1" "$2" "$3" 2> "$4/refused" && exit 90\n'
                       'cp -a "$1/.rootfs.orv-saving" "$3" "$4/"\n'
                       'rm "$1/.rootfs.orv-saving/mine"\n'
                       '"$ORV" -q copy --backup-dir "$1" "$2" "$3" || exit 91\n'
                       '"$ORV" -q copy "$1" "$3" || exit 92\n', bk, src, dest, out)
    assert r.returncode == 0, (r.returncode, r.stderr.decode()[-600:])
    assert f"refusing to back up into {bk}: {bk}/.rootfs.orv-saving is in the way of the saves " \
           f"in progress, and it is no leftover of this program's".encode() \
        in (out / "refused").read_bytes()
    assert (out / ".rootfs.orv-saving/mine").read_bytes() == b"mine"
    assert snapshot(out / "dest", owners=True) == before
    assert snapshot(dest, owners=True) == before


SAVES_IN_PROGRESS = "is or lies inside {bk}/.{rootfs}.orv-saving, which holds the run's saves " \
    "in progress"
MARK = "is {bk}/{name}, which marks the state of the backup"


# The saves in progress and the marks of the backup's state live beside its tree: a removal list
# there would be removed with the leftover saves, or taken for a mark.
@pytest.mark.parametrize("rootfs, name, why", [("rootfs", ".rootfs.orv-saving", SAVES_IN_PROGRESS),
                                                ("rootfs", ".rootfs.orv-saving/list",
                                                 SAVES_IN_PROGRESS),
                                                ("sys", ".sys.orv-saving", SAVES_IN_PROGRESS),
                                                ("rootfs", ".rootfs.orv-applied", MARK),
                                                ("rootfs", ".rootfs.orv-backup", MARK),
                                                ("sys", ".sys.orv-applied", MARK)])
def test_a_list_name_beside_the_backup_tree_is_refused_before_anything_changes(tmp_path, rootfs,
                                                                              name, why):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/etc/conf", b"old")
    write(f"{src}/{rootfs}/etc/conf", b"new")
    write(f"{src}/{rootfs}/etc/added", b"new")
    before = snapshot(dest, owners=True)
    r = orv_copy(src, dest, "--backup-dir", bk, "--remove-list-name", name, "--rootfs-name",
                 rootfs)
    assert r.returncode == 1
    assert (f"refusing to back up into {bk}: its removal list {bk}/{name} " +
            why.format(bk=bk, rootfs=rootfs, name=name)).encode() in r.stderr, r.stderr
    assert snapshot(dest, owners=True) == before
    assert not bk.exists()


def test_an_applied_backup_is_marked_durably_and_never_applied_again(tmp_path):
    reason = missing_tools("strace")
    if reason:
        pytest.skip(reason)
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/etc/app.conf", b"original")
    write(f"{src}/rootfs/etc/app.conf", b"updated")
    write(f"{src}/rootfs/etc/extra.conf", b"added")
    assert orv_copy(src, dest, "--backup-dir", bk).returncode == 0
    trace = tmp_path / "trace"
    # No leak check under ptrace in a sanitizer build.
    r = subprocess.run([*DURABILITY_TRACE, "-o", str(trace), ORV, "copy", str(bk), str(dest)],
                       capture_output=True, env=program_env({"ASAN_OPTIONS": "detect_leaks=0"}),
                       timeout=LIMIT)
    assert r.returncode == 0, r.stderr
    events = durability_events(trace.read_text())
    assert synced_after_rename(events, f"{bk}/.rootfs.orv-backup", f"{bk}/.rootfs.orv-applied",
                               str(bk)), events
    write(f"{dest}/etc/app.conf", b"edited by the user")
    write(f"{dest}/etc/extra.conf", b"the user's own")
    before = snapshot(dest, owners=True)
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr
    assert f"{bk} holds a backup that was applied already ({bk}/.rootfs.orv-applied): nothing " \
           f"is changed".encode() in r.stderr, r.stderr
    assert snapshot(dest, owners=True) == before


# Destinations with a link between directories, and overlays that reach one file by two paths:
# (links of the destination, its files, the overlay's files in the order they are made).
LINKED = {
    "merged usr": ({"lib": "usr/lib"}, {"usr/lib/libc.so.6": b"libc"},
                   [("usr/lib/libfoo.so.1", b"by usr"), ("lib/libfoo.so.1", b"by lib")]),
    "merged usr, file there": ({"lib": "usr/lib"}, {"usr/lib/libfoo.so.1": b"old foo"},
                               [("usr/lib/libfoo.so.1", b"by usr"),
                                ("lib/libfoo.so.1", b"by lib")]),
    "file over the linked directory": ({"l": "real"}, {"real/f": b"old f"},
                                       [("real", b"a file now"), ("l/f", b"by l")]),
    "merged usr, a new directory under both names": (
        {"lib": "usr/lib"}, {"usr/lib/firmware/old.bin": b"old"},
        [("usr/lib/firmware/new/a", b"a"), ("lib/firmware/new/b", b"b")]),
    "chain of links, a new tree under each name": (
        {"t/l1": "real", "t/l2": "l1"}, {"t/real/old": b"old"},
        [("t/real/new/a", b"a"), ("t/l2/new/sub/b", b"b"), ("t/l1/new/sub/c", b"c")]),
    "merged usr, a file replaced by a directory under both names": (
        {"lib": "usr/lib"}, {"usr/lib/plugin": b"a file"},
        [("usr/lib/plugin/x", b"x"), ("lib/plugin/y", b"y")]),
}


def backup_run_matches_plain_run(private_mounts, tmp_path, made, tmpfs):
    """Runs `made` (sh, making the source in "$1"), then copy from "$1" into tmp_path/ref
    without a backup and into tmp_path/dest with one in tmp_path/bk: the two destinations must
    end alike, and the backup applied must give tmp_path/dest back as it was before."""
    dest, ref, src, bk = (tmp_path / n for n in ("dest", "ref", "src", "bk"))
    before = snapshot(dest, owners=True)
    src.mkdir(exist_ok=True)
    bk.mkdir()
    r = private_mounts(made +
                       '"$ORV" -q copy "$1" "$2"\n'
                       '"$ORV" -q copy --backup-dir "$4" "$1" "$3" || exit 90\n'
                       'cp -a "$3" "$5"\n'
                       '"$ORV" -q copy "$4" "$3"\n',
                       src, ref, dest, bk, tmp_path / "after", tmpfs=tmpfs)
    assert r.returncode == 0, (r.returncode, r.stderr.decode()[-600:])
    assert snapshot(tmp_path / "after", owners=True) == snapshot(ref, owners=True)
    assert snapshot(dest, owners=True) == before


@pytest.mark.parametrize("backup", ["beside", "other file system"])
@pytest.mark.parametrize("reverse", [False, True], ids=["in order", "reversed"])
@pytest.mark.parametrize("layout", LINKED)
def test_links_between_directories_give_the_result_of_a_run_without_backup(
        tmp_path, private_mounts, layout, reverse, backup):
    links, files, overlay = LINKED[layout]
    for d in ("dest", "ref"):
        for path, data in files.items():
            write(f"{tmp_path}/{d}/{path}", data)
        for name, to in links.items():
            os.symlink(to, f"{tmp_path}/{d}/{name}")
    # The source on a tmpfs, which lists entries in the order they were made: both orders of
    # the walk are met, whatever the order of the test's own file system.
    made = "".join(f"mkdir -p \"$1/rootfs/$(dirname '{p}')\"\n"
                   f"printf '{d.decode()}' > \"$1/rootfs/{p}\"\n"
                   for p, d in (reversed(overlay) if reverse else overlay))
    tmpfs = {str(tmp_path / "src"): ""}
    if backup != "beside":
        tmpfs[str(tmp_path / "bk")] = ""
    backup_run_matches_plain_run(private_mounts, tmp_path, made, tmpfs)


@pytest.mark.parametrize("backup", [False, True], ids=["", "backup"])
def test_a_new_directory_reached_through_a_bind_mount_is_made_once(tmp_path, private_mounts,
                                                                  backup):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/a/old", b"old")
    os.makedirs(dest / "b")
    write(f"{src}/rootfs/a/new/x", b"x")
    write(f"{src}/rootfs/b/new/y", b"y")
    for name in ("a", "b"):
        os.chmod(src / "rootfs" / name / "new", 0o750)
    before = snapshot(dest, owners=True)
    r = private_mounts('"$ORV" -q copy ' + ('--backup-dir "$3" ' if backup else "") +
                       '"$2" "$1"\n' + ('"$ORV" -q copy "$3" "$1"\n' if backup else ""),
                       dest, src, bk, binds={f"{dest}/b": f"{dest}/a"})
    assert r.returncode == 0, (r.returncode, r.stderr.decode()[-600:])
    if backup:
        assert snapshot(dest, owners=True) == before
    else:
        assert {p: e[:3] for p, e in snapshot(dest / "a").items()} == {
            "old": ("file", "0o644", b"old"), "new": ("dir", "0o750"),
            "new/x": ("file", "0o644", b"x"), "new/y": ("file", "0o644", b"y")}


# Removal lists whose rules meet what an earlier rule of the same batch takes.
OVERLAPPING_RULES = {
    "one entry twice": b"etc/a\netc/*\n",
    "a taken entry, through a link": b"real/x\nl/*\n",
    "a link, then a path through it": b"l\nl/x\n",
    "an entry, then its directory": b"etc/sub/f\netc\n",
}


@pytest.mark.parametrize("rules", OVERLAPPING_RULES)
def test_overlapping_removal_rules_give_the_result_of_a_run_without_backup(
        tmp_path, private_mounts, rules):
    for d in ("dest", "ref"):
        for path in ("etc/a", "etc/b", "etc/sub/f", "real/x", "real/y"):
            write(f"{tmp_path}/{d}/{path}", path.encode())
        os.symlink("real", f"{tmp_path}/{d}/l")
    write(f"{tmp_path}/src/remove.list", OVERLAPPING_RULES[rules])
    (tmp_path / "src/rootfs").mkdir()
    # On another file system, where saves are copies that wait for the batch's sync.
    backup_run_matches_plain_run(private_mounts, tmp_path, "", {str(tmp_path / "bk"): ""})


def test_long_removal_list_with_the_backup_on_another_ext4_is_synced_in_batches(
        tmp_path, private_mounts):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    lines = []
    for i in range(1000):
        write(f"{dest}/d{i % 10}/f{i}", f"old {i}\n".encode())
        lines.append(f"d{i % 10}/f{i}\n")
    write(f"{dest}/d0/kept", b"kept")
    write(f"{src}/remove.list", "".join(lines).encode())
    (src / "rootfs").mkdir()
    before = snapshot(dest, owners=True)
    bk.mkdir()
    trace = tmp_path / "trace"
    r = private_mounts('truncate -s 64M "$1/bk.img"; mkfs.ext4 -q -F "$1/bk.img"\n'
                       'mount -o loop "$1/bk.img" "$4"\n'
                       'ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "$5" -e trace=fsync,fdatasync,syncfs,sync '
                       '"$ORV" -q copy --backup-dir "$4" "$2" "$3"\n'
                       'ls "$3"/d*/ | grep -q "^f" && exit 90\n'
                       '"$ORV" -q copy "$4" "$3"\n',
                       tmp_path, src, dest, bk, trace, tools=("strace", "mkfs.ext4", "truncate"))
    assert r.returncode == 0, (r.returncode, r.stderr.decode()[-600:])
    syncs = [line for line in trace.read_text().splitlines() if "(" in line]
    assert len(syncs) <= 24, f"{len(syncs)} syncs: {syncs[:5]}"
    assert snapshot(dest, owners=True) == before


# Several runs into one backup, as the firmware's scripts make them: an update run again at the
# next boot, two updates before a rollback, an update retried after a rollback. Each case: the
# destination (files, as data or (data, mode); directories by mode; links) and the sources
# (overlay files, directories and links, the files in the order they are made, and a removal
# list; `rootfs` False for a source without its overlay root), then the steps: a source's name
# runs `copy --backup-dir bk <source> DEST`, "apply" runs `copy bk DEST`, ("fails", source)
# a run into the backup that must end 1, ("killed", source or "apply", call) one killed right
# before its first `call`, ("edit", path, data) writes a file of DEST as its user would, and
# "before" marks the state that the last step, an application, must give back whole (by
# default the first).
def source(overlay=(), dirs=None, remove=b"", links=None, rootfs=True):
    return {"overlay": list(overlay), "dirs": dirs or {}, "remove": remove, "links": links or {},
            "rootfs": rootfs}


APP_CONF = {"files": {"etc/app.conf": b"original"}}
UPDATE = source([("etc/app.conf", b"updated"), ("etc/extra.conf", b"added")])
# The user's changes after a rollback: an edit, and a file of a name the update added.
USER_AFTER_ROLLBACK = [("edit", "etc/app.conf", b"edited by the user"),
                       ("edit", "etc/extra.conf", b"the user's own"), "before"]


MERGED_USR = {"links": {"lib": "usr/lib"}, "files": {"usr/lib/libfoo.so.1": b"old foo"}}
USR_FIRST = source([("usr/lib/libfoo.so.1", b"new foo"), ("usr/lib/libnew.so", b"new"),
                    ("lib/libfoo.so.1", b"new foo"), ("lib/libnew.so", b"new")])
LIB_FIRST = source(list(reversed(USR_FIRST["overlay"])))

SEVERAL_RUNS = {
    "merged usr, the same update twice": (MERGED_USR, {"u": USR_FIRST}, ["u", "u", "apply"]),
    "merged usr, the same update twice, the link's name first":
        (MERGED_USR, {"u": LIB_FIRST}, ["u", "u", "apply"]),
    "merged usr, the second run meets the other name first":
        (MERGED_USR, {"u": USR_FIRST, "v": LIB_FIRST}, ["u", "v", "apply"]),
    "two links to one directory, each run by another name":
        ({"links": {"lib": "usr/lib", "lib64": "usr/lib"}, "files": {"usr/lib/libfoo.so.1": b"old"}},
         {"a": source([("lib/libfoo.so.1", b"a"), ("lib/liba.so", b"a")]),
          "b": source([("lib64/libfoo.so.1", b"b"), ("lib64/liba.so", b"b")])},
         ["a", "b", "a", "apply"]),
    "a list removes the directory that an update added to":
        ({"files": {"etc/sub/x": b"x", "etc/sub/deep.conf": b"deep"}},
         {"one": source([("etc/sub/newfile", b"new")], remove=b"etc/sub/x\n"),
          "two": source(remove=b"etc/sub\n")},
         ["one", "two", "apply"]),
    "a list removes by its own name the directory that an update added to through a link":
        (MERGED_USR,
         {"one": source([("lib/libnew.so", b"new")]), "two": source(remove=b"usr/lib\n")},
         ["one", "two", "apply"]),
    "a list removes the directory that an update only added a tree to":
        ({"files": {"etc/sub/deep.conf": b"deep"}},
         {"one": source([("etc/sub/new/f", b"new")]), "two": source(remove=b"etc/sub\n")},
         ["one", "two", "apply"]),
    "a list removes a directory that an earlier run's list took a file from":
        ({"dirs": {"q": 0o1775}, "files": {"q/x": b"x", "q/y": b"y"}},
         {"one": source(remove=b"q/x\n"), "two": source(remove=b"q\n")},
         ["one", "two", "apply"]),
    "a private directory replaced by a file, then a directory again":
        ({"dirs": {"q": 0o700}, "files": {"q/r": b"r"}},
         {"file": source([("q", b"a file now")]),
          "dir": source([("q/z", b"z")], dirs={"q": 0o755})},
         ["file", "dir", "apply"]),
    "a private directory replaced by a link, then a directory again":
        ({"dirs": {"q": 0o700}, "files": {"q/r": b"r"}},
         {"link": source(links={"q": "elsewhere"}),
          "dir": source([("q/z", b"z")], dirs={"q": 0o755})},
         ["link", "dir", "apply"]),
    "a private directory removed by a list, then made again":
        ({"dirs": {"q": 0o700}, "files": {"q/r": b"r"}},
         {"gone": source(remove=b"q\n"), "dir": source([("q/z", b"z")], dirs={"q": 0o755})},
         ["gone", "dir", "dir", "apply"]),
    "an update retried after a rollback keeps the user's edit":
        ({"files": {"etc/app.conf": b"original", "etc/other": b"other"}},
         {"u": source([("etc/app.conf", b"updated"), ("etc/added", b"added")],
                      remove=b"etc/other\n")},
         ["u", "apply", ("edit", "etc/app.conf", b"edited by the user"), "before", "u", "apply"]),
    "an update retried after a rollback, run twice":
        ({"files": {"etc/app.conf": b"original"}},
         {"u": source([("etc/app.conf", b"updated"), ("etc/added", b"added")])},
         ["u", "apply", ("edit", "etc/app.conf", b"edited by the user"), "before", "u", "u",
          "apply"]),
    "an update after a rollback starts a new backup, without the old one's list":
        (APP_CONF, {"one": source([("etc/added", b"added")]),
                    "two": source([("etc/app.conf", b"updated")])},
         ["one", "apply", ("edit", "etc/added", b"the user's own"), "before", "two", "apply"]),
    # An applied backup is applied no more, whatever came to it since.
    "a rollback run again":
        (APP_CONF, {"u": UPDATE}, ["u", "apply", *USER_AFTER_ROLLBACK, "apply"]),
    "an update retried after a rollback fails for want of its overlay root, then the rollback":
        (APP_CONF, {"u": UPDATE, "bare": source(rootfs=False)},
         ["u", "apply", *USER_AFTER_ROLLBACK, ("fails", "bare"), "apply"]),
    "an update retried after a rollback fails on a bad list line, then the rollback":
        (APP_CONF, {"u": UPDATE, "bad": source([("etc/app.conf", b"updated")],
                                               remove=b"etc/a[\n")},
         ["u", "apply", *USER_AFTER_ROLLBACK, ("fails", "bad"), "apply"]),
    "an update retried after a rollback killed at its first rename, then the rollback":
        (APP_CONF, {"u": UPDATE},
         ["u", "apply", *USER_AFTER_ROLLBACK, ("killed", "u", "rename"), "apply"]),
    # The retried update saves the directories the rollback had begun to restore, unfinished:
    # the saves of the first run keep their bits.
    "a rollback killed while it restores directories, the update retried, then the rollback":
        ({"dirs": {"old": 0o700, "var/d": 0o750}, "files": {"old/f": b"f", "var/d/g": b"g"}},
         {"u": source(remove=b"old\nvar/d\n")},
         ["u", ("killed", "apply", "copy_file_range"), "u", "apply"]),
}
for name, (links, files, overlay) in LINKED.items():
    SEVERAL_RUNS[f"{name}, the same update twice"] = (
        {"links": links, "files": files}, {"u": source(overlay)}, ["u", "u", "apply"])


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def several_runs_script(sources, steps):
    """The script that makes the sources under "$S" in their order, then runs the steps on
    "$D" with the backup "$B", copying DEST to "$K" where the state to give back is."""
    lines = [STOPPED_AT_SH]
    for name, s in sources.items():
        lines.append(f'mkdir -p "$S/{name}"' + (f' "$S/{name}/rootfs"' if s["rootfs"] else ""))
        for path, mode in s["dirs"].items():
            lines.append(f'mkdir -p "$S/{name}/rootfs/{path}"; chmod {mode:o} "$S/{name}/rootfs/{path}"')
        for path, data in s["overlay"]:
            lines.append(f'mkdir -p "$(dirname "$S/{name}/rootfs/{path}")"')
            lines.append(f'printf %s {shell_quote(data.decode())} > "$S/{name}/rootfs/{path}"')
        for path, target in s["links"].items():
            lines.append(f'ln -s {shell_quote(target)} "$S/{name}/rootfs/{path}"')
        if s["remove"]:
            lines.append(f'printf %s {shell_quote(s["remove"].decode())} > "$S/{name}/remove.list"')
    def run(name):
        if name == "apply":
            return '"$ORV" -q copy "$B" "$D"'
        return f'"$ORV" -q copy --backup-dir "$B" "$S/{name}" "$D"'

    lines.append('cp -a "$D" "$K"')
    for i, step in enumerate(steps):
        if step == "before":
            lines.append('rm -rf "$K"; cp -a "$D" "$K"')
        elif isinstance(step, tuple) and step[0] == "edit":
            _, path, data = step
            lines.append(f'printf %s {shell_quote(data.decode())} > "$D/{path}"')
        elif isinstance(step, tuple) and step[0] == "fails":
            lines.append(f's=0; {run(step[1])} 2>/dev/null || s=$?; [ $s = 1 ] || exit {100 + i}')
        elif isinstance(step, tuple) and step[0] == "killed":
            _, name, call = step
            lines.append(f'STOP_AT_CALL={call} STOP_AT_NOTE="$T/stop{i}" LD_PRELOAD="$PRELOAD" '
                         f'{run(name)} & p=$!\n'
                         f'stopped_at "$T/stop{i}" > /dev/null || exit {100 + i}\n'
                         f'kill -9 $p; s=0; wait $p || s=$?; [ $s = 137 ] || exit {100 + i}')
        else:
            lines.append(f'{run(step)} || exit {100 + i}')
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("backup", ["beside", "other file system"])
@pytest.mark.parametrize("fs_type", ["ext4", "tmpfs"])
@pytest.mark.parametrize("case", SEVERAL_RUNS)
def test_several_runs_into_one_backup_are_undone_by_one_application(tmp_path, private_mounts,
                                                                    case, fs_type, backup):
    dest, sources, steps = SEVERAL_RUNS[case]
    seed = tmp_path / "seed"
    seed.mkdir()
    for path, mode in dest.get("dirs", {}).items():
        os.makedirs(seed / path, exist_ok=True)
        os.chmod(seed / path, mode)
    for path, data in dest.get("files", {}).items():
        write(f"{seed}/{path}", *(data if isinstance(data, tuple) else (data,)))
    for name, to in dest.get("links", {}).items():
        os.symlink(to, seed / name)
    disk, other, src = tmp_path / "disk", tmp_path / "other", tmp_path / "src"
    for d in (disk, other, src):
        d.mkdir()
    # The sources on a tmpfs, which lists entries in the order they were made.
    tmpfs = {str(src): "", str(other): ""}
    if fs_type == "tmpfs":
        tmpfs[str(disk)] = ""
        mount = ""
    else:
        mount = ('truncate -s 64M "$T/disk.img"; mkfs.ext4 -q -F "$T/disk.img"\n'
                 'mount -o loop "$T/disk.img" "$T/disk"\n')
    bk = "$T/disk/bk" if backup == "beside" else "$T/other/bk"
    r = private_mounts(f'T=$1; S=$T/src; D=$T/disk/dest; B={bk}; K=$T/disk/kept\n' + mount +
                       'cp -a "$T/seed" "$D"\n' + several_runs_script(sources, steps) +
                       'cp -a "$D" "$T/after"; cp -a "$K" "$T/before"\n',
                       tmp_path, tmpfs=tmpfs, tools=("mkfs.ext4", "truncate"),
                       env={"PRELOAD": preload_list(ORV, STOP_AT_CALL)})
    assert r.returncode == 0, (r.returncode, r.stderr.decode()[-600:])
    assert snapshot(tmp_path / "after", owners=True) == snapshot(tmp_path / "before", owners=True)
