"""orv-tools copy: overlay, removal list and a backup that applies back."""

import os
import re
import stat
import subprocess

import pytest

from conftest import ORV, missing_tools, program_env, snapshot, write

RUN_LIMIT = 120
ERROR_RECORD = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR orv_tools\] (.*)$", re.M)


def orv_copy(*args):
    return subprocess.run([ORV, "copy", *map(str, args)], capture_output=True, env=program_env(),
                          timeout=RUN_LIMIT)


def build_destination(dest):
    write(f"{dest}/etc/hostname", b"miner\n")
    write(f"{dest}/etc/app.conf", b"old conf\n")
    write(f"{dest}/etc/obsolete.conf", b"bye\n")
    write(f"{dest}/etc/a1", b"not a[1]\n")
    write(f"{dest}/etc/name with space", b"spaces\n")
    write(f"{dest}/usr/bin/tool", b"#!/bin/sh\necho old\n", 0o755)
    write(f"{dest}/usr/lib/deep/nested/lib.so", b"\x7fELF old")
    write(f"{dest}/secret/key", b"k", 0o600)
    os.chmod(f"{dest}/secret", 0o700)
    write(f"{dest}/cache/private/blob", b"cached", 0o640)
    os.chmod(f"{dest}/cache/private", 0o700)
    write(f"{dest}/data/real/file", b"real")
    write(f"{dest}/replaced_dir/inner/x", b"x")
    os.chmod(f"{dest}/replaced_dir/inner", 0o750)
    write(f"{dest}/becomes_dir", b"a file before")
    os.symlink("hostname", f"{dest}/etc/host_link")
    os.symlink("data/real", f"{dest}/data_link")
    os.symlink("/nonexistent/target", f"{dest}/dangling")
    os.symlink("real", f"{dest}/data/gone_link")
    os.makedirs(f"{dest}/dir [x]")
    write(f"{dest}/dir [x]/kept", b"kept")


def build_source(src):
    root = f"{src}/rootfs"
    write(f"{root}/etc/app.conf", b"new conf\n", 0o640)
    write(f"{root}/etc/a[1]", b"glob-named\n")
    write(f"{root}/etc/star*", b"star\n")
    write(f"{root}/etc/new with space ", b"trailing blank\n")
    write(f"{root}/etc/host_link", b"link replaced by a file")
    write(f"{root}/usr/bin/tool", b"#!/bin/sh\necho new\n", 0o755)
    write(f"{root}/usr/bin/new-tool", b"#!/bin/sh\n", 0o750)
    write(f"{root}/usr/lib/deep/nested/lib.so", b"\x7fELF new")
    write(f"{root}/usr/share/new/doc/readme", b"doc")
    os.chmod(f"{root}/usr/share/new", 0o700)
    write(f"{root}/data_link/through", b"written through the link")
    write(f"{root}/replaced_dir", b"a file now")
    write(f"{root}/becomes_dir/child", b"child")
    os.chmod(f"{root}/becomes_dir", 0o751)
    os.symlink("/nonexistent/other", f"{root}/dangling")
    os.symlink("../etc", f"{root}/usr/etc_link")
    write(f"{root}/dir [x]/added", b"added")
    with open(f"{src}/remove.list", "w") as f:
        f.write("etc/obsolete.conf\r\ncache/private\n\ndata/gone_link\n#comment\n")


def test_copy_with_backup_then_backup_applied_restores_the_tree(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    build_destination(dest)
    build_source(src)
    before = snapshot(dest)

    r = orv_copy("--backup-dir", bk, src, dest)
    assert r.returncode == 0, r.stderr.decode()
    after = snapshot(dest)
    assert after["etc/app.conf"] == ("file", "0o640", b"new conf\n")
    assert after["etc/a[1]"][2] == b"glob-named\n"
    assert after["usr/share/new"] == ("dir", "0o700")
    assert after["data/real/through"][2] == b"written through the link"
    assert after["data_link"] == ("link", "data/real")
    assert after["replaced_dir"][0] == "file"
    assert after["becomes_dir"] == ("dir", "0o751")
    for gone in ("etc/obsolete.conf", "cache/private", "data/gone_link"):
        assert gone not in after
    with open(bk / "remove.list", "rb") as f:
        listed = f.read().split(b"\n")
    assert b"etc/a\\[1\\]" in listed and b"etc/star\\*" in listed
    assert b"etc/new with space\\ " in listed and b"usr/share" in listed

    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr.decode()
    assert snapshot(dest) == before


def test_progress_lines_name_each_step(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/etc/old", b"o")
    write(f"{dest}/etc/gone", b"g")
    write(f"{src}/rootfs/etc/old", b"n")
    write(f"{src}/rootfs/etc/new", b"n")
    write(f"{src}/remove.list", b"etc/gone\n")
    r = orv_copy("--backup-dir", bk, src, dest)
    assert r.returncode == 0
    lines = [re.sub(r"^\[[^ ]+ INFO  ", "[", l) for l in r.stderr.decode().splitlines()]
    assert lines[0] == f"[orv_tools::backup] (f) {dest}/etc/gone -> {bk}/rootfs/etc"
    assert f"[orv_tools::backup] (f) {dest}/etc/old -> {bk}/rootfs/etc" in lines
    assert f"[orv_tools::copy] (f) {dest}/etc/old" in lines
    assert "[orv_tools::backup] (-) etc/new" in lines

    # Without a backup the same run logs no backup lines but still the recorded and copied ones.
    r = orv_copy(src, tmp_path / "fresh")
    text = r.stderr.decode()
    assert r.returncode == 0 and " -> " not in text
    assert "[orv_tools::backup] (-) \n" in re.sub(r"\[[^ ]+ INFO  ", "[", text)


@pytest.mark.parametrize("bad_line,message", [
    ("/etc/a", "removal list line 2: '/etc/a' is absolute"),
    ("../a", "removal list line 2: '../a' leaves the destination"),
    ("a/../b", "removal list line 2: 'a/../b' leaves the destination"),
    ("a/..", "removal list line 2: 'a/..' leaves the destination"),
    (".", "removal list line 2: '.' names no entry"),
    ("etc/x{a", "error parsing glob 'x{a': error parsing glob '**/x{a': unclosed alternate group;"
                " missing '}' (maybe escape '{' with '[{]'?)"),
])
def test_a_bad_line_anywhere_in_the_list_changes_nothing(tmp_path, bad_line, message):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/etc/a.conf", b"a")
    write(f"{src}/rootfs/etc/new", b"n")
    write(f"{src}/remove.list", f"etc/*.conf\n{bad_line}\n".encode())
    before = snapshot(dest)
    r = orv_copy("--backup-dir", bk, src, dest)
    assert r.returncode == 1
    assert ERROR_RECORD.findall(r.stderr.decode()) == [message]
    assert snapshot(dest) == before
    assert not bk.exists()


# An update whose unpacking left no overlay root, or a mistyped --rootfs-name, is not applied:
# whatever the source's removal list, and with or without a backup.
@pytest.mark.parametrize("backup", [False, True], ids=["", "backup"])
@pytest.mark.parametrize("rootfs_name", ["rootfs", "rootfs-typo"])
@pytest.mark.parametrize("removal_list", [b"etc/*.conf\n", b"", b"\n", None],
                         ids=["list", "empty list", "blank list", "no list"])
def test_a_missing_overlay_root_fails_and_changes_nothing(tmp_path, removal_list, rootfs_name,
                                                          backup):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/etc/a.conf", b"a")
    os.makedirs(src)
    if rootfs_name != "rootfs":
        write(f"{src}/rootfs/etc/new", b"n")
    if removal_list is not None:
        write(f"{src}/remove.list", removal_list)
    before = snapshot(dest)
    r = orv_copy(src, dest, "--rootfs-name", rootfs_name, *(["--backup-dir", bk] if backup else []))
    assert r.returncode == 1
    assert ERROR_RECORD.findall(r.stderr.decode()) == [
        f"IO error for operation on {src}/{rootfs_name}: No such file or directory (os error 2): "
        "the overlay root of the source is missing (an update not unpacked, or a wrong "
        "--rootfs-name): nothing was changed"]
    assert snapshot(dest) == before
    assert not bk.exists()


def test_a_run_failing_midway_leaves_a_backup_that_takes_back_its_additions(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    root = src / "rootfs"
    write(f"{root}/one", b"1")
    write(f"{root}/two", b"2")
    # The walk lists the overlay in directory order: the first name is added, the second lands
    # on a FIFO, whose removal fails and stops the copy.
    first, second = os.listdir(root)
    os.makedirs(dest)
    os.mkfifo(dest / second)
    before = snapshot(dest)
    r = orv_copy("--backup-dir", bk, src, dest)
    assert r.returncode == 1
    assert ERROR_RECORD.findall(r.stderr.decode()) == ["Not a directory (os error 20)"]
    assert (dest / first).exists()
    assert (bk / "remove.list").read_bytes() == first.encode() + b"\n"
    r = orv_copy(bk, dest)
    assert r.returncode == 0, r.stderr.decode()
    assert snapshot(dest) == before


def test_add_only_run_into_a_new_backup_dir_applies_back(tmp_path):
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "new" / "bk"
    write(f"{dest}/keep", b"k")
    write(f"{src}/rootfs/added/file", b"a")
    before = snapshot(dest)
    assert orv_copy("--backup-dir", bk, src, dest).returncode == 0
    assert (bk / "rootfs").is_dir()
    assert orv_copy(bk, dest).returncode == 0
    assert snapshot(dest) == before


def killed_on_creating(path, *args):
    """Runs `copy` with umask 022 and kills it (SIGKILL) as it is about to create `path`."""
    return subprocess.run(["sh", "-c", 'umask 022; exec "$@"', "sh", "strace", "-f", "-qq",
                           "-o", "/dev/null", "-P", str(path), "-e", "trace=openat",
                           "-e", "inject=openat:signal=KILL", ORV, "copy", *map(str, args)],
                          capture_output=True, env=program_env(), timeout=RUN_LIMIT)


# A directory whose overlay bits are owner-only would hide a next run that never finishes it.
@pytest.mark.parametrize("mode", [0o700, 0o755])
@pytest.mark.parametrize("run", ["copy", "applying a backup"])
def test_an_interrupted_run_leaves_no_directory_wider_than_the_overlays(tmp_path, run, mode):
    reason = missing_tools("strace")
    if reason:
        pytest.skip(reason)
    dest, src, bk = tmp_path / "dest", tmp_path / "src", tmp_path / "bk"
    write(f"{dest}/home/user/.profile", b"profile")
    write(f"{src}/rootfs/home/user/.ssh/authorized_keys", b"key")
    write(f"{src}/rootfs/home/user/.ssh/keys.d/extra", b"extra")
    os.chmod(f"{src}/rootfs/home/user/.ssh/keys.d", mode)
    os.chmod(f"{src}/rootfs/home/user/.ssh", mode)
    made = (dest / "home/user/.ssh", dest / "home/user/.ssh/keys.d")  # a new one in a new one
    if run == "applying a backup":  # the directory comes back from the backup of its removal
        assert orv_copy(src, dest).returncode == 0
        write(f"{tmp_path}/removal/remove.list", b"home/user/.ssh\n")
        os.makedirs(f"{tmp_path}/removal/rootfs")
        r = orv_copy("--backup-dir", bk, tmp_path / "removal", dest)
        assert r.returncode == 0, r.stderr
        assert not (dest / "home/user/.ssh").exists()
        src = bk
    r = killed_on_creating(dest / "home/user/.ssh/keys.d/extra", src, dest)
    assert r.returncode == -9, r.stderr  # strace ends with the signal that ended the run
    assert not (dest / "home/user/.ssh/keys.d/extra").exists()
    assert [stat.S_IMODE(os.lstat(d).st_mode) & 0o777 for d in made] == [0o700, 0o700]
    # The next run fills it and gives it the overlay's bits, as an undisturbed run would, and
    # its own backup takes the tree back to what the killed run left.
    killed = snapshot(dest)
    r = orv_copy("--backup-dir", tmp_path / "rerun-bk", src, dest)
    assert r.returncode == 0, r.stderr
    assert [stat.S_IMODE(os.lstat(d).st_mode) for d in made] == [mode, mode]
    assert (dest / "home/user/.ssh/authorized_keys").read_bytes() == b"key"
    assert (dest / "home/user/.ssh/keys.d/extra").read_bytes() == b"extra"
    subprocess.run(["cp", "-a", str(dest), str(tmp_path / "applied")], check=True)
    assert orv_copy(tmp_path / "rerun-bk", tmp_path / "applied").returncode == 0
    assert snapshot(tmp_path / "applied") == killed


def test_where_no_directory_can_be_marked_an_interrupted_run_leaves_the_overlays_bits(
        tmp_path, private_mounts):
    # ramfs keeps no extended attributes, so nothing can tell a directory left unfilled from a
    # user's own: a directory the run creates takes the overlay's bits from the start.
    dest, src = tmp_path / "dest", tmp_path / "src"
    write(f"{src}/rootfs/home/user/.ssh/authorized_keys", b"key")
    os.chmod(f"{src}/rootfs/home/user/.ssh", 0o750)
    dest.mkdir()
    r = private_mounts(
        'mount -t ramfs ramfs "$1"\n'
        'mkdir -p "$1/home/user"\n'
        'umask 022\n'
        'strace -f -qq -o /dev/null -P "$1/home/user/.ssh/authorized_keys" -e trace=openat'
        ' -e inject=openat:signal=KILL "$ORV" copy "$2" "$1" && exit 90 || true\n'
        'test ! -e "$1/home/user/.ssh/authorized_keys" || exit 91\n'
        'test "$(stat -c %a "$1/home/user/.ssh")" = 750 || exit 92\n'
        '"$ORV" copy "$2" "$1"\n'
        'test "$(stat -c %a "$1/home/user/.ssh")" = 750 || exit 93\n'
        'test "$(cat "$1/home/user/.ssh/authorized_keys")" = key || exit 94\n',
        dest, src, tools=("strace", "stat"))
    assert r.returncode == 0, (r.returncode, r.stderr)


# A run cut at each step of making a new directory, then the same command run again, twice: a
# cut there never leaves a directory that the next run takes for the user's own. The calls the
# run is killed at (the first of them on one of the paths below DEST: the name the copy makes a
# directory under, or the directory itself) and the file systems that have the step; ramfs
# keeps no extended attributes, so a directory there takes its bits instead of the mark.
MADE_UNDER = ".orv-tools.unfilled"
CUTS_AROUND_A_NEW_DIRECTORY = {
    "at its mark": ("lsetxattr", (MADE_UNDER, "opt"), ("tmpfs", "ext4", "ramfs")),
    "at its bits": ("chmod,fchmodat", (MADE_UNDER, "opt"), ("ramfs",)),
    "at its rename into place": ("renameat2", (MADE_UNDER,), ("tmpfs", "ext4", "ramfs")),
    "at its first file": ("openat", ("opt/app/bin/tool",), ("tmpfs", "ext4", "ramfs")),
}
MOUNT_DEST_FS = {
    "tmpfs": 'mount -t tmpfs tmpfs "$1"\n',
    "ext4": 'truncate -s 32M "$4/fs.img"; mkfs.ext4 -q -F "$4/fs.img"; mount -o loop "$4/fs.img" "$1"\n',
    "ramfs": 'mount -t ramfs ramfs "$1"\n',
}


@pytest.mark.parametrize("backup", [False, True], ids=["", "backup"])
@pytest.mark.parametrize("cut, fs", [(cut, fs) for cut, (_, _, kinds) in
                                     CUTS_AROUND_A_NEW_DIRECTORY.items() for fs in kinds])
def test_a_cut_around_making_a_directory_leaves_what_the_same_command_finishes(
        tmp_path, private_mounts, cut, fs, backup):
    calls, paths, _ = CUTS_AROUND_A_NEW_DIRECTORY[cut]
    src, out, mnt = tmp_path / "src", tmp_path / "out", tmp_path / "mnt"
    write(f"{src}/rootfs/opt/app/bin/tool", b"tool", 0o755)
    write(f"{src}/rootfs/etc/conf", b"new")
    for d, mode in (("opt", 0o755), ("opt/app", 0o750), ("opt/app/bin", 0o711)):
        os.chmod(src / "rootfs" / d, mode)
    out.mkdir()
    mnt.mkdir()
    copy = '"$ORV" -q copy ' + ('--backup-dir "$1/bk" ' if backup else "") + '"$2" "$1/dest"'
    filters = " ".join(f'-P "$1/dest/{p}"' for p in paths)
    r = private_mounts(
        "umask 022\n" + MOUNT_DEST_FS[fs] +
        'mkdir -p "$1/dest/etc"; printf old > "$1/dest/etc/conf"\n'
        'cp -a "$1/dest" "$3/before"\n'
        'cp -a "$1/dest" "$3/plain"; "$ORV" -q copy "$2" "$3/plain"\n'
        # The second cut meets what the first left.
        'for i in 1 2; do\n'
        f'  s=0; strace -f -qq -o /dev/null {filters} -e trace={calls}'
        f' -e inject={calls}:error=EIO:signal=KILL {copy} || s=$?\n'
        '  test $s = 137 || exit 9$i\n'  # strace ends with the signal that ended the run
        'done\n'
        f'{copy}\ncp -a "$1/dest" "$3/rerun"\n'
        f'{copy}\ncp -a "$1/dest" "$3/again"\n' +
        ('"$ORV" -q copy "$1/bk" "$1/dest"\ncp -a "$1/dest" "$3/applied"\n' if backup else ""),
        mnt, src, out, tmp_path, tools=("strace", "cp", "truncate", "mkfs.ext4"))
    assert r.returncode == 0, (r.returncode, r.stderr.decode()[-600:])
    plain = snapshot(out / "plain", owners=True)
    assert plain["opt/app"][:2] == ("dir", "0o750")
    assert snapshot(out / "rerun", owners=True) == plain
    assert snapshot(out / "again", owners=True) == plain
    if backup:
        assert snapshot(out / "applied", owners=True) == snapshot(out / "before", owners=True)


@pytest.mark.parametrize("mode, owner", [(0o700, None), (0o1777, None), (0o1755, None),
                                         (0o1700, 1000), (0o1700, None)])
def test_a_directory_already_there_keeps_its_bits(tmp_path, mode, owner):
    # Only an unfinished directory that a run of this user made is given the overlay's bits: a
    # directory of the user's own keeps them, even the bits such a directory is made with.
    if owner is not None and os.geteuid() != 0:
        pytest.skip("needs root to give the directory another owner")
    dest, src = tmp_path / "dest", tmp_path / "src"
    write(f"{dest}/d/old", b"old")
    os.chmod(dest / "d", mode)
    if owner is not None:
        os.chown(dest / "d", owner, owner)
    write(f"{src}/rootfs/d/new", b"new")
    os.chmod(f"{src}/rootfs/d", 0o755)
    r = orv_copy(src, dest)
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(os.lstat(dest / "d").st_mode) == mode
    assert (dest / "d/new").read_bytes() == b"new"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to set the mark of a root run")
def test_an_unfilled_directory_vouches_only_for_what_the_copy_made_in_it(tmp_path):
    # A directory left unfilled by a killed run (its bits and mark set here by hand) holds a
    # link to a directory of the user's own: what lies behind the link is the user's.
    dest, src = tmp_path / "dest", tmp_path / "src"
    left = dest / "opt/new"
    os.makedirs(left)
    write(f"{dest}/srv/own/sub/old", b"old")
    os.chmod(dest / "srv/own/sub", 0o1700)
    os.symlink("../../srv/own", left / "link")
    os.chmod(left, 0o1700)
    os.setxattr(left, "trusted.orv-tools.unfilled", b"")
    write(f"{src}/rootfs/opt/new/link/sub/new", b"new")
    for d in ("opt/new", "opt/new/link", "opt/new/link/sub"):
        os.chmod(src / "rootfs" / d, 0o755)
    r = orv_copy(src, dest)
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(os.lstat(left).st_mode) == 0o755
    assert stat.S_IMODE(os.lstat(dest / "srv/own/sub").st_mode) == 0o1700
    assert (dest / "srv/own/sub/new").read_bytes() == b"new"
    assert "trusted.orv-tools.unfilled" not in os.listxattr(left)
