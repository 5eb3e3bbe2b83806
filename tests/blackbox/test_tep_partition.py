"""tep-nix-cli prepare-data-partition, mount and is-initialized as root on real loop devices.
Each test gets a private mount namespace of its own, kept alive by a sleeping process that the
commands enter, so every mount dies with the test; loop devices are detached in teardown. The
system tools run through logging wrappers that record each argv and then run the real tool;
stand-ins replace a tool only for exit codes a real device cannot be made to give."""

import hashlib
import re
import shutil
import subprocess
import time

import pytest

from conftest import (FAIL_DEVICE_PREAD, LIMIT, NO_MOUNT_ID, SANITIZED, TEP as CLI,
                      namespace_command, preload_list, program_env, require_private_mounts)

TOOLS = ("test", "blkid", "mkfs.ext4", "e2fsck", "mount")

PREEN_WARN = "preen fsck could not repair the filesystem, escalating to e2fsck -y"
REPAIR_WARN = ("filesystem needed non-preen repair; if the store misbehaves, recover with "
               "`tep-nix-cli init --wipe` while /nix is not an active mount")
REFORMAT_ERROR = "filesystem is unrecoverable even by e2fsck -y, reformatting"
BACKUP_WARN = ("no filesystem found at the primary superblock; repairing it from the backup "
               "superblock at block {}")
DESCRIPTORS_WARN = ("the group descriptors of the primary superblock are damaged; repairing it "
                    "from the backup superblock at block {}")
FORMAT_INFO = ("no ext2/3/4 filesystem at the primary superblock or at any backup superblock, "
               "formatting the device")

LOGGING_TOOL = '#!/bin/sh\necho "{name} $*" >> {log}\nexec {real} "$@"\n'
STAND_IN = '#!/bin/sh\necho "{name} $*" >> {log}\ncase "$1" in\n{cases}\nesac\nexec {real} "$@"\n'


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def behaviour(action):
    """Shell for one stand-in outcome: an exit code, a signal, or a message and a code."""
    if action == "kill":
        return "kill -KILL $$"
    if isinstance(action, tuple):
        message, code = action
        return f"echo '{message}' >&2; exit {code}"
    return f"exit {action}"


class Box:
    """A private mount namespace, scratch images on loop devices and the wrapped tools."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.log = tmp_path / "argv.log"
        self.loops = []
        for name in TOOLS:
            self.wrap(name, LOGGING_TOOL.format(name=name, log=self.log, real=shutil.which(name)))
        self.holder = subprocess.Popen(namespace_command("echo ready; exec sleep 1d"),
                                       stdout=subprocess.PIPE)
        assert self.holder.stdout.readline() == b"ready\n"

    def close(self):
        self.holder.kill()
        self.holder.wait()
        for dev in self.loops:
            subprocess.run(["losetup", "-d", dev], check=False)

    def wrap(self, name, script):
        path = self.bin / name
        path.write_text(script)
        path.chmod(0o755)

    def stand_in(self, name, by_first_arg):
        """`name` acts as given for the listed first arguments (shell patterns) and runs the
        real tool otherwise; every call is logged."""
        cases = "\n".join(f"  {arg}) {behaviour(a)} ;;" for arg, a in by_first_arg.items())
        self.wrap(name, STAND_IN.format(name=name, log=self.log, cases=cases,
                                        real=shutil.which(name)))

    def image(self, name="disk.img", size="32M", fs=None, files=None, debugfs=None):
        path = self.dir / name
        subprocess.run(["truncate", "-s", size, path], check=True)
        if fs == "ext4":
            subprocess.run(["mkfs.ext4", "-q", "-F", "-O", "^extent,^64bit", path], check=True)
        elif fs == "swap":
            subprocess.run(["mkswap", path], check=True, capture_output=True)
        for i, content in enumerate(files or []):
            src = self.dir / f"content{i}"
            src.write_text(content)
            subprocess.run(["debugfs", "-w", "-R", f"write {src} f{i}", path], check=True,
                           capture_output=True)
        if debugfs:
            cmds = self.dir / "debugfs.cmds"
            cmds.write_text(debugfs(path))
            subprocess.run(["debugfs", "-w", "-f", cmds, path], check=True, capture_output=True)
        return path

    def attach(self, image):
        dev = subprocess.run(["losetup", "-f", "--show", image], check=True,
                             capture_output=True, text=True).stdout.strip()
        self.loops.append(dev)
        return dev

    def sh(self, script):
        """Runs a shell script inside the namespace with the real tools."""
        subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", "sh", "-ec", script],
                       check=True)

    def out(self, *argv):
        return subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", *argv],
                              check=True, capture_output=True, text=True).stdout

    def cli(self, *args, cwd="/", log="warn", env=None):
        # Warnings on: the repair events show on stderr.
        env = program_env({"LOG_FILTER": log, **(env or {})})
        env["PATH"] = f"{self.bin}:{env.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}"
        env["BLKID_FILE"] = "/dev/null"
        self.log.unlink(missing_ok=True)
        return subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", f"--wd={cwd}", "--",
                               CLI, *args], capture_output=True, text=True, env=env,
                              timeout=LIMIT)

    def argv(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def mount_points(self):
        return [line.split()[4] for line in self.out("cat", "/proc/self/mountinfo").splitlines()]


@pytest.fixture
def box(tmp_path):
    require_private_mounts("nsenter", "losetup", "truncate", "mkswap", "debugfs", *TOOLS)
    b = Box(tmp_path)
    yield b
    b.close()


def prepare(box, dev, data, cwd="/", **kw):
    return box.cli("prepare-data-partition", "--data-partition", dev, "--data-dir", str(data),
                   cwd=cwd, **kw)


# The backup superblocks are read from the device, no tool runs for them; a blank device says
# why it is formatted.
@pytest.mark.parametrize("size", ["32M", "400M"])
def test_blank_device_is_formatted_checked_and_mounted_and_then_left_alone(box, size):
    dev = box.attach(box.image(size=size))
    data = box.dir / "mnt" / "data"
    r = prepare(box, dev, data, log="info")
    assert (r.returncode, r.stdout) == (0, "")
    assert split_events(r.stderr) == ([("INFO", FORMAT_INFO, dev)], "")
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}",
                          f"mkfs.ext4 -F {dev}", f"e2fsck -p {dev}",
                          f"mount -t ext4 {dev} {data}"]
    assert box.mount_points().count(str(data)) == 1
    assert "ext4" in box.out("blkid", "-p", "-o", "value", "-s", "TYPE", dev)

    # Mounted already, by its own name or through a link: nothing runs, not even `test`.
    link = box.dir / "dev-link"
    link.symlink_to(dev)
    for name in (dev, str(link)):
        r = prepare(box, name, data)
        assert (r.returncode, r.stderr, box.argv()) == (0, "", [])
    assert box.mount_points().count(str(data)) == 1


def dirty_links(path):
    return "sif <2> links_count 7\nssv state 0\n"


def duplicate_block(path):
    block = subprocess.run(["debugfs", "-R", "bmap <12> 0", path], capture_output=True,
                           text=True, check=True).stdout.strip()
    return f"sif <13> block[0] {block}\nssv state 0\n"


# The record of a store to check whole, as a repair leaves it.
RECORD = "tep-check-store: e2fsck repaired the file system at boot\n"


@pytest.mark.parametrize("damage, checks, events, record", [
    (lambda path: "", ["-n", "-p"], [], ""),
    (lambda path: "ssv state 0\n", ["-n", "-p"], [], RECORD),
    (dirty_links, ["-n", "-y"], [REPAIR_WARN], RECORD),
    (duplicate_block, ["-n", "-y"], [REPAIR_WARN], RECORD),
], ids=["clean", "not cleanly unmounted, no errors: preen pass", "wrong link count",
        "block claimed twice"])
def test_damaged_file_system_is_repaired_and_its_data_kept(box, damage, checks, events, record):
    # The partition holds a store's state directory (nix/var/nix) beside its files.
    dev = box.attach(box.image(fs="ext4", files=["kept data\n", "other\n"], debugfs=lambda path:
                               "mkdir nix\nmkdir nix/var\nmkdir nix/var/nix\n" + damage(path)))
    data = box.dir / "data"
    r = prepare(box, dev, data)
    assert r.returncode == 0, r.stderr
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}",
                          *(f"e2fsck {c} {dev}" for c in checks), f"mount -t ext4 {dev} {data}"]
    assert split_events(r.stderr) == ([("WARN", e, dev) for e in events], "")
    assert box.out("cat", str(data / "f0")) == "kept data\n"
    # A check that wrote to the file system (e2fsck exited 1 to 3) leaves the store's next build
    # a record to check the whole store; one that found nothing to do leaves none.
    assert box.out("sh", "-c", f"cd {data}/nix/var/nix; for f in *; do [ ! -e $f ] ||"
                   ' echo "$f: $(cat $f)"; done') == record
    assert subprocess.run(["e2fsck", "-n", dev], capture_output=True).returncode == 0


def overwrite(img, *places):
    """Writes each (offset, bytes) into the image."""
    with open(img, "r+b") as f:
        for offset, data in places:
            f.seek(offset)
            f.write(data)


def torn_descriptors(box, img, block_size):
    # A torn write over the first block of group descriptors, right after the superblock.
    overwrite(img, (4096 if block_size == 4096 else 2048, b"\xa5" * 1024))


def lost_superblocks(box, img, block_size):
    group_1 = 8193 * 1024 if block_size == 1024 else 32768 * 4096
    overwrite(img, (1024, bytes(1024)), (group_1, bytes(1024)))


def bad_checksum(box, img, block_size):
    # One byte of the volume name, which the superblock's checksum covers.
    with open(img, "rb") as f:
        f.seek(1144)
        byte = f.read(1)[0]
    overwrite(img, (1144, bytes([byte ^ 0x41])))


def bad_checksum_and_lost_group_1(box, img, block_size):
    bad_checksum(box, img, block_size)
    overwrite(img, (8193 * 1024, bytes(1024)))


def unreplayed_journal(box, img, block_size):
    """The disk a power cut leaves right after a file was written and synced: the copy of a
    mounted image, whose journal holds the file's metadata and needs replaying."""
    mnt = box.dir / "writer"
    box.sh(f"""loop=$(losetup -f --show {img}); trap 'umount -q {mnt}; losetup -d $loop' EXIT
               mkdir -p {mnt}; mount $loop {mnt}; echo journalled > {mnt}/journalled
               python3 -c 'import os; os.fsync(os.open("{mnt}/journalled", os.O_RDONLY))'
               cp --sparse=always {img} {img}.cut""")
    (box.dir / f"{img.name}.cut").rename(img)
    with open(img, "rb") as f:  # needs_recovery is set in the copy
        f.seek(1024 + 0x60)
        assert int.from_bytes(f.read(4), "little") & 0x4
    return {"journalled": "journalled\n"}


def erased(start, end, fill=b"\0"):
    """Damage that writes `fill` over the bytes from `start` to `end`: what an erase unit of a
    failing card leaves."""
    def damage(box, img, block_size):
        overwrite(img, (start, fill * (end - start)))
    return damage


def primary_lost_and_journal_cleared(box, img, block_size):
    subprocess.run(["debugfs", "-w", "-R", "clri <8>", img], check=True, capture_output=True)
    overwrite(img, (1024, bytes(1024)))


def garbage_but_the_magic(box, img, block_size):
    """Garbage over the superblock but its magic, and over the first descriptor block: blkid
    still finds a file system, e2fsck cannot open it."""
    garbage = bytearray(b"\x5a" * 1024)
    garbage[56:58] = b"\x53\xef"
    overwrite(img, (1024, bytes(garbage)), (4096 if block_size == 4096 else 2048, b"\x5a" * 1024))


LOOK = ["e2fsck -n {dev}"]
REPAIRED_AT_ONCE = [*LOOK, "e2fsck -y {dev}"]

# (id, image size, block size, damage, the tools after the probe, events). Each image is what
# mkfs.ext4 makes by default, with a file written before the damage. A tuple of block sizes
# makes the file system again over the last one without discarding (a card whose discard does
# not zero), each but the last one made a year before.
DAMAGED = [
    ("torn group descriptors, 1 KiB blocks", "64M", 1024, torn_descriptors, REPAIRED_AT_ONCE,
     [REPAIR_WARN]),
    ("torn group descriptors, 4 KiB blocks", "400M", 4096, torn_descriptors, REPAIRED_AT_ONCE,
     [REPAIR_WARN]),
    ("primary and group-1 superblocks lost, 1 KiB blocks", "64M", 1024, lost_superblocks,
     ["e2fsck -y -b 24577 -B 1024 {dev}"],
     [BACKUP_WARN.format(24577), REPAIR_WARN]),
    ("primary and group-1 superblocks lost, 4 KiB blocks", "400M", 4096, lost_superblocks,
     ["e2fsck -y -b 98304 -B 4096 {dev}"],
     [BACKUP_WARN.format(98304), REPAIR_WARN]),
    ("primary superblock checksum fails, 1 KiB blocks", "64M", 1024, bad_checksum,
     REPAIRED_AT_ONCE, [REPAIR_WARN]),
    ("primary superblock checksum fails, 4 KiB blocks", "400M", 4096, bad_checksum,
     REPAIRED_AT_ONCE, [REPAIR_WARN]),
    ("checksum fails and group 1 lost: repaired from group 3", "64M", 1024,
     bad_checksum_and_lost_group_1,
     [*REPAIRED_AT_ONCE, "e2fsck -y -b 24577 -B 1024 {dev}"],
     [BACKUP_WARN.format(24577), REPAIR_WARN]),
    ("journal needs replaying: the preen pass replays it", "64M", 1024, unreplayed_journal,
     [*LOOK, "e2fsck -p {dev}"], []),
    ("first 8 KiB zeroed, 4 KiB blocks", "400M", 4096, erased(0, 8192),
     ["e2fsck -y -b 32768 -B 4096 {dev}"], [BACKUP_WARN.format(32768), REPAIR_WARN]),
    ("first 64 KiB erased to 0xFF, 4 KiB blocks", "400M", 4096, erased(0, 65536, b"\xff"),
     ["e2fsck -y -b 32768 -B 4096 {dev}"], [BACKUP_WARN.format(32768), REPAIR_WARN]),
    ("bytes 1024-4095 zeroed, 1 KiB blocks", "64M", 1024, erased(1024, 4096),
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("primary superblock zeroed and journal inode cleared", "64M", 1024,
     primary_lost_and_journal_cleared,
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("garbage over the superblock but its magic and over the descriptors", "64M", 1024,
     garbage_but_the_magic, [*REPAIRED_AT_ONCE, "e2fsck -y -b 8193 -B 1024 {dev}"],
     [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("made with 4 KiB blocks, then 1 KiB: the older copy at 32768 loses", "400M", (4096, 1024),
     erased(1024, 2048),
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("made with 1 KiB blocks, then 4 KiB: the newer copy wins over more older ones", "400M",
     (1024, 4096), erased(0, 4096),
     ["e2fsck -y -b 32768 -B 4096 {dev}"], [BACKUP_WARN.format(32768), REPAIR_WARN]),
]


@pytest.mark.parametrize("size, block_size, damage, tools, events", [r[1:] for r in DAMAGED],
                         ids=[r[0] for r in DAMAGED])
def test_damaged_file_system_keeps_its_files_and_is_never_formatted(box, size, block_size,
                                                                     damage, tools, events):
    img = box.dir / "disk.img"
    subprocess.run(["truncate", "-s", size, img], check=True)
    if isinstance(block_size, tuple):
        a_year_ago = {**program_env(), "E2FSPROGS_FAKE_TIME": str(int(time.time()) - 365 * 86400)}
        for i, size_made in enumerate(block_size):
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-b", str(size_made), img],
                           check=True, env=a_year_ago if i + 1 < len(block_size) else None)
        block_size = block_size[-1]
    else:
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", str(block_size), img], check=True)
    (box.dir / "content").write_text("kept data\n")
    subprocess.run(["debugfs", "-w", "-R", f"write {box.dir}/content f0", img], check=True,
                   capture_output=True)
    files = {"f0": "kept data\n", **(damage(box, img, block_size) or {})}
    dev = box.attach(img)
    data = box.dir / "data"
    r = prepare(box, dev, data)
    assert r.returncode == 0, r.stderr
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}",
                          *(t.format(dev=dev) for t in tools), f"mount -t ext4 {dev} {data}"]
    assert split_events(r.stderr) == ([("WARN", e, dev) for e in events], "")
    for name, content in files.items():
        assert box.out("cat", str(data / name)) == content
    assert box.mount_points().count(str(data)) == 1


def made(box, size, *layers):
    """An image of `size` made by each layer in turn, without discarding what the one before
    left: (mke2fs arguments, the clock of that mkfs or None, the file it then gets as
    {name: content}). Returns the image."""
    img = box.dir / "disk.img"
    subprocess.run(["truncate", "-s", size, img], check=True)
    for args, clock, files in layers:
        env = program_env({"E2FSPROGS_FAKE_TIME": str(clock)} if clock else None)
        subprocess.run(["mke2fs", "-q", "-F", "-E", "nodiscard", *args, img], check=True,
                       env=env)
        for name, content in files.items():
            (box.dir / "content").write_text(content)
            subprocess.run(["debugfs", "-w", "-R", f"write {box.dir}/content {name}", img],
                           check=True, capture_output=True)
    return img


def zeroed(*ranges, fill=b"\0"):
    return lambda img: overwrite(img, *((a, fill * (b - a)) for a, b in ranges))


def group_number_0_in_every_backup(img):
    """What BusyBox's mke2fs writes: one superblock image in every group, group number 0
    (ext2, no checksum to mend). Then the primary is lost."""
    for group in (1, 3, 5, 7, 9):
        overwrite(img, ((1 + group * 8192) * 1024 + 90, bytes(2)))
    overwrite(img, (1024, bytes(1024)))


def start_and_group_1_descriptors_lost(img):
    # The partition's start and, a second torn page, group 1's descriptor block.
    overwrite(img, (1024, bytes(65 * 1024)), (8194 * 1024, b"\xa5" * 1024))


def primary_descriptors_lost_and_group_1_garbled(img):
    overwrite(img, (2048, bytes(64 * 1024)), (8194 * 1024, b"\xa5" * 1024))


EXT4 = ["-t", "ext4"]
EARLY, LATE = 1700000000, 1750000000
NO_CSUM = [*EXT4, "-O", "^metadata_csum"]
KiB = 1024


def descriptor_block(block_size, group):
    """The byte offset of the first descriptor block after group `group`'s copy."""
    first = 1 if block_size == 1024 else 0
    return (first + group * 8 * block_size + 1) * block_size


def flipped_free_count(block_size, copy_group, group, desc_size=64):
    """One bit of group `group`'s free-blocks count in the descriptors after `copy_group`'s
    copy: the places still fit, the checksum fails."""
    def damage(img):
        at = descriptor_block(block_size, copy_group) + group * desc_size + 0x0C
        with open(img, "r+b") as f:
            f.seek(at)
            byte = f.read(1)[0]
            f.seek(at)
            f.write(bytes([byte ^ 1]))
    return damage


def each(*damages):
    """The damages one after another."""
    def damage(img):
        for d in damages:
            d(img)
    return damage


def grown_to(size):
    """The partition grows past the file system made on it."""
    return lambda img: subprocess.run(["truncate", "-s", size, img], check=True)


def layered(old_size, old_clock, live_size, live_clock):
    return [([*EXT4, "-b", str(old_size)], old_clock, {"old": "old layer\n"}),
            ([*EXT4, "-b", str(live_size)], live_clock, {"live": "live layer\n"})]


def single(*args):
    return [(list(args), None, {"live": "live layer\n"})]


# (id, image size, layers, damage, the tools after the probe, events). The last layer is the
# live file system and holds "live"; an older one beneath it holds "old". A copy's time never
# decides: the older layer's clock comes first, last or in the same second.
REPAIR_SOURCES = [
    ("old 1 KiB layer with a later clock under a live 4 KiB one", "400M",
     layered(1024, LATE, 4096, EARLY), zeroed((1024, 2048)),
     ["e2fsck -y -b 32768 -B 4096 {dev}"], [BACKUP_WARN.format(32768), REPAIR_WARN]),
    ("old 4 KiB layer with a later clock under a live 1 KiB one", "400M",
     layered(4096, LATE, 1024, EARLY), zeroed((1024, 2048)),
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("old 1 KiB layer under a live 4 KiB one, the same second", "400M",
     layered(1024, EARLY, 4096, EARLY), zeroed((1024, 2048)),
     ["e2fsck -y -b 32768 -B 4096 {dev}"], [BACKUP_WARN.format(32768), REPAIR_WARN]),
    ("old 4 KiB layer under a live 1 KiB one, the same second", "400M",
     layered(4096, EARLY, 1024, EARLY), zeroed((1024, 2048)),
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("ext3 without descriptor checksums: old 2 KiB layer with a later clock under a live 4 KiB one",
     "400M", [(["-t", "ext3", "-b", "2048"], LATE, {"old": "old layer\n"}),
              (["-t", "ext3", "-b", "4096"], EARLY, {"live": "live layer\n"})],
     zeroed((1024, 2048)),
     ["e2fsck -y -b 32768 -B 4096 {dev}"], [BACKUP_WARN.format(32768), REPAIR_WARN]),
    # Both made alike but the live one keeps copies only in groups 1 and 15: the older one's copies
    # in groups 3, 5, 7 and 9 are whole, and its descriptors' places those of the primary ones.
    # Only the checksums, made with each file system's identity, tell whose they are.
    ("old layer of the same layout under a sparse_super2 one, descriptor checksums", "128M",
     [([*EXT4, "-b", "1024"], None, {"old": "old layer\n"}),
      ([*EXT4, "-b", "1024", "-O", "sparse_super2"], None, {"live": "live layer\n"})],
     zeroed((1024, 2048)),
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("the same, crc16 descriptor checksums", "128M",
     [([*EXT4, "-b", "1024", "-O", "^metadata_csum,uninit_bg"], None, {"old": "old layer\n"}),
      ([*EXT4, "-b", "1024", "-O", "^metadata_csum,uninit_bg,sparse_super2"], None,
       {"live": "live layer\n"})],
     zeroed((1024, 2048)),
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("start lost and group 1's descriptors garbled: group 3", "128M", single(*EXT4, "-b", "1024"),
     start_and_group_1_descriptors_lost,
     ["e2fsck -y -b 24577 -B 1024 {dev}"], [BACKUP_WARN.format(24577), REPAIR_WARN]),
    ("primary intact, its descriptors lost and group 1's garbled: group 3", "128M",
     single(*EXT4, "-b", "1024"), primary_descriptors_lost_and_group_1_garbled,
     [*LOOK, "e2fsck -y -b 24577 -B 1024 {dev}"], [DESCRIPTORS_WARN.format(24577), REPAIR_WARN]),
    # Without descriptor checksums a zeroed descriptor points every place at block 0, where a
    # file system of 2 or 4 KiB blocks keeps its superblock.
    ("no descriptor checksums, 2 KiB blocks: start lost, group 1's descriptors zeroed: group 3",
     "128M", single(*NO_CSUM, "-b", "2048"),
     zeroed((1024, 66 * KiB), (descriptor_block(2048, 1), descriptor_block(2048, 1) + 2048)),
     ["e2fsck -y -b 49152 -B 2048 {dev}"], [BACKUP_WARN.format(49152), REPAIR_WARN]),
    ("the same, 4 KiB blocks", "400M", single(*NO_CSUM, "-b", "4096"),
     zeroed((1024, 66 * KiB), (descriptor_block(4096, 1), descriptor_block(4096, 1) + 4096)),
     ["e2fsck -y -b 98304 -B 4096 {dev}"], [BACKUP_WARN.format(98304), REPAIR_WARN]),
    ("the same, 2 KiB blocks, the primary superblock intact", "128M",
     single(*NO_CSUM, "-b", "2048"),
     zeroed((2048, 66 * KiB), (descriptor_block(2048, 1), descriptor_block(2048, 1) + 2048)),
     [*LOOK, "e2fsck -y -b 49152 -B 2048 {dev}"], [DESCRIPTORS_WARN.format(49152), REPAIR_WARN]),
    # Every copy damaged: the one that describes the most groups soundly.
    ("start lost, group 1's descriptors garbled, one descriptor wrong in each later copy",
     "128M", single(*EXT4, "-b", "1024"),
     each(start_and_group_1_descriptors_lost,
          *(flipped_free_count(1024, g, 10) for g in (3, 5, 7, 9))),
     ["e2fsck -y -b 24577 -B 1024 {dev}"], [BACKUP_WARN.format(24577), REPAIR_WARN]),
    ("the same, two wrong in group 3's copy: group 5", "128M", single(*EXT4, "-b", "1024"),
     each(start_and_group_1_descriptors_lost, flipped_free_count(1024, 3, 11),
          *(flipped_free_count(1024, g, 10) for g in (3, 5, 7, 9))),
     ["e2fsck -y -b 40961 -B 1024 {dev}"], [BACKUP_WARN.format(40961), REPAIR_WARN]),
    ("the same, 2 KiB blocks, two wrong in group 3's copy: group 5", "400M",
     single(*EXT4, "-b", "2048"),
     each(zeroed((1024, 66 * KiB)),
          lambda img: overwrite(img, (descriptor_block(2048, 1), b"\xa5" * 2048)),
          flipped_free_count(2048, 3, 11),
          *(flipped_free_count(2048, g, 10) for g in (3, 5, 7, 9))),
     ["e2fsck -y -b 81920 -B 2048 {dev}"], [BACKUP_WARN.format(81920), REPAIR_WARN]),
    ("a copy whose descriptors fit but fail their checksum is passed over", "128M",
     single(*EXT4, "-b", "1024"), each(zeroed((1024, 66 * KiB)), flipped_free_count(1024, 1, 10)),
     ["e2fsck -y -b 24577 -B 1024 {dev}"], [BACKUP_WARN.format(24577), REPAIR_WARN]),
    ("1 KiB blocks, group 1's second descriptor block torn: group 3", "400M",
     single(*EXT4, "-b", "1024"),
     each(zeroed((1024, 66 * KiB)), lambda img: overwrite(
         img, (descriptor_block(1024, 1) + 1024, b"\xa5" * 1024))),
     ["e2fsck -y -b 24577 -B 1024 {dev}"], [BACKUP_WARN.format(24577), REPAIR_WARN]),
    ("primary intact over an older 1 KiB layer, its descriptors and group 1's torn: the live "
     "group 3", "400M", layered(1024, EARLY, 4096, LATE),
     lambda img: overwrite(img, (4096, b"\xa5" * 1024),
                           (descriptor_block(4096, 1), b"\xa5" * 1024)),
     [*LOOK, "e2fsck -y -b 98304 -B 4096 {dev}"], [DESCRIPTORS_WARN.format(98304), REPAIR_WARN]),
    ("ext2 whose backups all carry group number 0", "128M", single("-t", "ext2", "-b", "1024"),
     group_number_0_in_every_backup,
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("sparse_super2, primary and group 1 lost: the last group", "128M",
     single(*EXT4, "-b", "1024", "-O", "sparse_super2"),
     zeroed((1024, 2048), (8193 * 1024, 8194 * 1024)),
     ["e2fsck -y -b 122881 -B 1024 {dev}"], [BACKUP_WARN.format(122881), REPAIR_WARN]),
    ("sparse_super2 on 200 MiB of a 256 MiB partition, primary and group 1 lost: the file "
     "system's last group", "200M", single(*EXT4, "-b", "1024", "-O", "sparse_super2"),
     each(zeroed((1024, 2048), (8193 * 1024, 8194 * 1024)), grown_to("256M")),
     ["e2fsck -y -b 196609 -B 1024 {dev}"], [BACKUP_WARN.format(196609), REPAIR_WARN]),
    ("the same, 2 KiB blocks, 90 MiB of 160 MiB", "90M",
     single(*EXT4, "-b", "2048", "-O", "sparse_super2"),
     each(zeroed((1024, 2048), (16384 * 2048, 16384 * 2048 + 1024)), grown_to("160M")),
     ["e2fsck -y -b 32768 -B 2048 {dev}"], [BACKUP_WARN.format(32768), REPAIR_WARN]),
    ("the same, 4 KiB blocks, 300 MiB of 640 MiB", "300M",
     single(*EXT4, "-b", "4096", "-O", "sparse_super2"),
     each(zeroed((1024, 2048), (32768 * 4096, 32768 * 4096 + 1024)), grown_to("640M")),
     ["e2fsck -y -b 65536 -B 4096 {dev}"], [BACKUP_WARN.format(65536), REPAIR_WARN]),
    ("meta_bg, primary lost: group 1", "128M",
     single(*EXT4, "-b", "1024", "-O", "meta_bg,^resize_inode"), zeroed((1024, 2048)),
     ["e2fsck -y -b 8193 -B 1024 {dev}"], [BACKUP_WARN.format(8193), REPAIR_WARN]),
    ("bigalloc, first 16 KiB lost: groups of 16 KiB clusters", "1G",
     single(*EXT4, "-b", "4096", "-O", "bigalloc", "-C", "16384"), zeroed((0, 16384)),
     ["e2fsck -y -b 131072 -B 4096 {dev}"], [BACKUP_WARN.format(131072), REPAIR_WARN]),
]


@pytest.mark.parametrize("size, layers, damage, tools, events", [r[1:] for r in REPAIR_SOURCES],
                         ids=[r[0] for r in REPAIR_SOURCES])
def test_repair_starts_from_the_copy_the_live_file_system_looks_whole_from(
        box, size, layers, damage, tools, events):
    img = made(box, size, *layers)
    damage(img)
    dev = box.attach(img)
    data = box.dir / "data"
    r = prepare(box, dev, data)
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}",
                          *(t.format(dev=dev) for t in tools), f"mount -t ext4 {dev} {data}"]
    assert (r.returncode, split_events(r.stderr)) == (0, ([("WARN", e, dev) for e in events], ""))
    assert box.out("ls", str(data)) == "live\nlost+found\n"
    assert box.out("cat", str(data / "live")) == "live layer\n"


def truncated(img):
    # Made on a larger partition: every copy counts more blocks than the device holds.
    overwrite(img, (1024, bytes(1024)))
    subprocess.run(["truncate", "-s", "48M", img], check=True)


# (id, image size, layers, damage, error). Nothing is changed, nothing formatted.
REFUSED_PROBES = [
    ("two file systems that look whole", "128M", layered(1024, EARLY, 2048, LATE),
     zeroed((1024, 66 * 1024)),
     "Error: data partition {dev} holds different file systems that look whole, with backup "
     "superblocks at 16384 (2048-byte blocks), 8193 (1024-byte blocks); refusing to repair or "
     "format it\n"),
    # A 4 KiB file system of one group keeps no copy; the older one's copies beneath it are not
    # its copies: its descriptor lies where the older one keeps none.
    ("a live 4 KiB file system of one group over an older 1 KiB one, its superblock lost",
     "128M", layered(1024, EARLY, 4096, LATE), zeroed((1024, 2048)),
     "Error: data partition {dev} shows an ext2/3/4 superblock at block 8193 (1024-byte blocks) "
     "that no repair can start from; refusing to format it\n"),
    ("the same over an older 2 KiB one with a later clock", "128M",
     layered(2048, LATE, 4096, EARLY), zeroed((1024, 2048)),
     "Error: data partition {dev} shows an ext2/3/4 superblock at block 16384 (2048-byte blocks) "
     "that no repair can start from; refusing to format it\n"),
    # The live one's inode table, zeroed by mkfs, lies over the older one's group 1.
    ("the same, ext2 over an older ext3 of 1 KiB blocks", "128M",
     [(["-t", "ext3", "-b", "1024"], EARLY, {"old": "old layer\n"}),
      (["-t", "ext2", "-b", "4096"], LATE, {"live": "live layer\n"})], zeroed((1024, 2048)),
     "Error: data partition {dev} shows an ext2/3/4 superblock at block 24577 (1024-byte blocks) "
     "that no repair can start from; refusing to format it\n"),
    ("copies that the device cannot hold", "64M", single(*EXT4, "-b", "1024"), truncated,
     "Error: data partition {dev} shows an ext2/3/4 superblock at block 8193 (1024-byte blocks) "
     "that no repair can start from; refusing to format it\n"),
]


@pytest.mark.parametrize("size, layers, damage, error", [r[1:] for r in REFUSED_PROBES],
                         ids=[r[0] for r in REFUSED_PROBES])
def test_probe_that_cannot_decide_changes_nothing(box, size, layers, damage, error):
    img = made(box, size, *layers)
    damage(img)
    dev = box.attach(img)
    before = sha256(img)
    r = prepare(box, dev, box.dir / "data")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", error.format(dev=dev))
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}"]
    assert sha256(img) == before


def test_backup_places_that_cannot_be_read_stop_the_run_unformatted(box):
    img = made(box, "64M", *single(*EXT4, "-b", "1024"))
    overwrite(img, (1024, bytes(1024)))
    dev = box.attach(img)
    before = sha256(img)
    env = {"LD_PRELOAD": preload_list(CLI, FAIL_DEVICE_PREAD), "FAIL_DEVICE_PREAD": CLI}
    r = prepare(box, dev, box.dir / "data", env=env)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith(f"Error: failed to stat data partition {dev}: Input/output error")
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}"]
    assert sha256(img) == before


MiB = 1 << 20
READ_ERROR = ("Error: failed to stat data partition {dev}: Input/output error (os error 5)\n\n"
              "Caused by:\n    Input/output error (os error 5)\n")

# (id, image size, layers, damage, where reads start failing, the tools after the probe, the
# error or None). Every process reads through the failing card: blkid, whose last read fails,
# then finds nothing. The ending keeps the live files, or nothing is written.
UNREADABLE = [
    ("one group of 4 KiB blocks, the last MiB unreadable: checked, not formatted", "128M",
     single(*EXT4, "-b", "4096"), None, 127 * MiB, [*LOOK, "e2fsck -p {dev}"], None),
    ("the same with 1 KiB blocks", "64M", single(*EXT4, "-b", "1024"), None, 63 * MiB,
     [*LOOK, "e2fsck -p {dev}"], None),
    ("1 KiB blocks, reads past 9 MiB fail: no repair from group 1", "64M",
     single(*EXT4, "-b", "1024"), None, 9 * MiB, [], READ_ERROR),
    ("2 KiB blocks, reads past 33 MiB fail", "128M", single(*EXT4, "-b", "2048"), None, 33 * MiB,
     [], READ_ERROR),
    ("primary lost, reads past 9 MiB fail: not formatted", "64M", single(*EXT4, "-b", "1024"),
     zeroed((1024, 2048)), 9 * MiB, [], READ_ERROR),
]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime, first in the preload list, would "
                    "be loaded into the system tools too")
@pytest.mark.parametrize("size, layers, damage, fail_from, tools, error",
                         [r[1:] for r in UNREADABLE], ids=[r[0] for r in UNREADABLE])
def test_card_whose_reads_fail_is_never_taken_for_blank(box, size, layers, damage, fail_from,
                                                       tools, error):
    img = made(box, size, *layers)
    if damage:
        damage(img)
    dev = box.attach(img)
    data = box.dir / "data"
    before = sha256(img)
    env = {"LD_PRELOAD": FAIL_DEVICE_PREAD, "FAIL_DEVICE_PREAD": "*",
           "FAIL_DEVICE_PREAD_FROM": str(fail_from)}
    r = prepare(box, dev, data, env=env)
    probe = [f"test -b {dev}", f"blkid -o value -s TYPE {dev}"]
    if error:
        assert (r.returncode, r.stdout, r.stderr) == (2, "", error.format(dev=dev))
        assert box.argv() == probe
        assert sha256(img) == before
    else:
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
        assert box.argv() == [*probe, *(t.format(dev=dev) for t in tools),
                              f"mount -t ext4 {dev} {data}"]
        assert box.out("cat", str(data / "live")) == "live layer\n"


def test_lost_primary_superblock_is_repaired_from_a_backup_never_formatted(box):
    # 1 KiB blocks (a small image): the primary superblock is the second KiB, zeroed here.
    img = box.image(fs="ext4", files=["kept data\n"])
    with open(img, "r+b") as f:
        f.seek(1024)
        f.write(bytes(1024))
    dev = box.attach(img)
    assert subprocess.run(["blkid", "-p", dev], capture_output=True).returncode == 2
    data = box.dir / "data"
    r = prepare(box, dev, data)
    assert r.returncode == 0, r.stderr
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}",
                          f"e2fsck -y -b 8193 -B 1024 {dev}", f"mount -t ext4 {dev} {data}"]
    assert split_events(r.stderr) == ([("WARN", BACKUP_WARN.format(8193), dev),
                                       ("WARN", REPAIR_WARN, dev)], "")
    assert box.out("cat", str(data / "f0")) == "kept data\n"

    # Mounted now: a second run leaves it alone.
    r = prepare(box, dev, data)
    assert (r.returncode, r.stderr, box.argv()) == (0, "", [])


# The data directory as given: (id, name, working directory).
DATA_DIR_NAMES = [
    ("trailing slash", "{data}/", "/"),
    ("relative path", "data", "{dir}"),
    ("link to the directory", "{link}", "/"),
    ("dot and repeated slashes", "{dir}/.//data", "/"),
]


@pytest.mark.parametrize("given, cwd", [r[1:] for r in DATA_DIR_NAMES],
                         ids=[r[0] for r in DATA_DIR_NAMES])
def test_data_directory_mounted_under_another_name_is_left_alone(box, given, cwd):
    dev = box.attach(box.image(fs="ext4", files=["kept\n"]))
    data = box.dir / "data"
    data.mkdir()
    (box.dir / "link").symlink_to(data)
    names = {"data": data, "dir": box.dir, "link": box.dir / "link"}
    given, cwd = given.format(**names), cwd.format(**names)
    r = prepare(box, dev, given, cwd=cwd)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert box.argv() == [f"test -b {dev}", f"blkid -o value -s TYPE {dev}", f"e2fsck -n {dev}",
                          f"e2fsck -p {dev}", f"mount -t ext4 {dev} {given}"]
    for _ in range(2):
        r = prepare(box, dev, given, cwd=cwd)
        assert (r.returncode, r.stdout, r.stderr, box.argv()) == (0, "", "", [])
    assert box.mount_points().count(str(data)) == 1
    assert box.out("cat", str(data / "f0")) == "kept\n"


def mount_elsewhere(box, dev, data):
    box.sh(f"mkdir -p {box.dir}/elsewhere && mount -o ro {dev} {box.dir}/elsewhere")


def mount_foreign(box, dev, data):
    box.sh(f"mkdir -p {data} && mount -t tmpfs foreign {data}")


def mount_stacked(box, dev, data):
    box.sh(f"mkdir -p {data} && mount -o ro {dev} {data} && mount -t tmpfs stacked {data}")


# (id, image, setup, device as given, expected argv, expected stderr); "{dev}", "{data}",
# "{img}" and "{link}" are filled in.
REFUSALS = [
    ("swap signature", "swap", None, "{dev}",
     ["test -b {dev}", "blkid -o value -s TYPE {dev}", "e2fsck -n {dev}", "e2fsck -y {dev}"],
     "Error: e2fsck exited with exit status: 8: "),
    ("mounted elsewhere", "ext4", mount_elsewhere, "{dev}", ["test -b {dev}"],
     "Error: data partition {dev} is mounted; refusing to fsck or format it\n"),
    ("mounted elsewhere, named through a link", "ext4", mount_elsewhere, "{link}",
     ["test -b {link}"],
     "Error: data partition {link} is mounted; refusing to fsck or format it\n"),
    ("foreign mount on the data directory", "ext4", mount_foreign, "{dev}", [],
     "Error: mount point {data} already holds foreign, but {dev} was requested\n"),
    ("stacked mount over the right device", "ext4", mount_stacked, "{dev}", [],
     "Error: mount point {data} already holds stacked, but {dev} was requested\n"),
    ("regular file as the device", "ext4", None, "{img}", ["test -b {img}"],
     "Error: data partition does not exist or is not a block device: {img}\n"),
]


@pytest.mark.parametrize("fs, setup, given, argv, stderr", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refusal_leaves_the_device_untouched(box, fs, setup, given, argv, stderr):
    img = box.image(fs=fs, files=["kept\n"] if fs == "ext4" else None)
    dev = box.attach(img)
    data = box.dir / "data"
    link = box.dir / "dev-link"
    link.symlink_to(dev)
    names = {"dev": dev, "data": data, "img": img, "link": link}
    if setup:
        setup(box, dev, data)
    before = sha256(img)
    r = prepare(box, given.format(**names), data)
    assert (r.returncode, r.stdout) == (2, "")
    if stderr.endswith("\n"):
        assert r.stderr == stderr.format(**names)
    else:
        assert r.stderr.startswith(stderr.format(**names)) and "Bad magic number" in r.stderr
    assert box.argv() == [a.format(**names) for a in argv]
    assert sha256(img) == before


@pytest.mark.parametrize("made_again", [False, True],
                         ids=["data directory gone", "data directory made again on the tmpfs"])
@pytest.mark.parametrize("mount_ids", ["statx", "none"])
def test_partition_hidden_by_a_later_mount_over_a_parent_is_not_taken_as_mounted(
        box, made_again, mount_ids):
    # The table still lists the partition on the data directory's path, but the path leads into
    # the tmpfs now. Still mounted underneath, the partition is never checked.
    img = box.image(fs="ext4", files=["kept\n"])
    dev = box.attach(img)
    parent = box.dir / "mnt"
    data = parent / "data"
    box.sh(f"mkdir -p {data} && mount {dev} {data} && mount -t tmpfs later {parent}"
           + (f" && mkdir {data}" if made_again else ""))
    seen = box.dir / "statx-wrapped"
    env = {"LD_PRELOAD": preload_list(CLI, NO_MOUNT_ID), "NO_MOUNT_ID_SEEN": str(seen)}
    r = prepare(box, dev, data, env=env if mount_ids == "none" else None)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"Error: data partition {dev} is mounted; refusing to fsck or format it\n"
    assert box.argv() == [f"test -b {dev}"]
    assert seen.exists() == (mount_ids == "none" and made_again)  # statx of what exists
    assert box.out("ls", "-A", str(parent)) == ("data\n" if made_again else "")


PROBE = ["test -b {dev}", "blkid -o value -s TYPE {dev}"]
PREEN = [*PROBE, *LOOK, "e2fsck -p {dev}"]
FORCED = [*PREEN, "e2fsck -y {dev}"]

# (id, blkid, e2fsck by first argument, expected argv, status, events, error report)
STAND_INS = [
    ("blkid exit 4, empty output", 4, {}, PROBE, 2, [],
     "Error: blkid exited with exit status: 4: \n"),
    ("blkid exit 8, empty output", 8, {}, PROBE, 2, [],
     "Error: blkid exited with exit status: 8: \n"),
    ("blkid exit 2 with a message", ("cannot read device", 2), {}, PROBE, 2, [],
     "Error: blkid exited with exit status: 2: cannot read device\n"),
    ("blkid killed", "kill", {}, PROBE, 2, [],
     "Error: blkid exited with signal: 9 (SIGKILL): \n"),
    ("preen exit 8", None, {"-p": 8}, PREEN, 2, [],
     "Error: e2fsck exited with exit status: 8: \n"),
    ("preen killed", None, {"-p": "kill"}, PREEN, 2, [],
     "Error: e2fsck exited with signal: 9 (SIGKILL): \n"),
    ("preen 4, forced repair 8", None, {"-p": 4, "-y": 8}, FORCED, 2, [PREEN_WARN],
     "Error: e2fsck exited with exit status: 8: \n"),
    ("preen 4, forced repair killed", None, {"-p": 4, "-y": "kill"}, FORCED, 2, [PREEN_WARN],
     "Error: e2fsck exited with signal: 9 (SIGKILL): \n"),
    ("preen 7, forced repair 3", None, {"-p": 7, "-y": 3}, [*FORCED, "mount -t ext4 {dev} {data}"],
     0, [PREEN_WARN, REPAIR_WARN], ""),
    ("nothing at the primary, repair from the backup leaves errors: not formatted", 2,
     {"-y": 4}, [*PROBE, "e2fsck -y -b 8193 -B 1024 {dev}"], 2,
     [BACKUP_WARN.format(8193)], "Error: e2fsck exited with exit status: 4: \n"),
    ("blkid finds nothing, the primary holds: checked as a file system, not from a backup", 2,
     {}, [*PREEN, "mount -t ext4 {dev} {data}"], 0, [], ""),
    ("preen 4, forced repair 4: reformatted", None, {"-p": 4, "-y": 4},
     [*FORCED, "mkfs.ext4 -F {dev}", "mount -t ext4 {dev} {data}"], 0,
     [PREEN_WARN, REFORMAT_ERROR], ""),
    ("look killed", None, {"-n": "kill"}, [*PROBE, *LOOK], 2, [],
     "Error: e2fsck exited with signal: 9 (SIGKILL): \n"),
    ("look finds errors, forced repair 4: reformatted without a preen pass", None,
     {"-n": 4, "-y": 4},
     [*PROBE, *REPAIRED_AT_ONCE, "mkfs.ext4 -F {dev}", "mount -t ext4 {dev} {data}"], 0,
     [REFORMAT_ERROR], ""),
    ("look cannot open it, forced repair killed", None, {"-n": 8, "-y": "kill"},
     [*PROBE, *REPAIRED_AT_ONCE], 2, [], "Error: e2fsck exited with signal: 9 (SIGKILL): \n"),
]


def split_events(stderr):
    """The log events' lines (level, then message) and the rest of stderr."""
    events, rest = [], []
    for line in stderr.splitlines(keepends=True):
        m = re.match(r"\d{4}-\d\d-\d\dT[\d:.]+Z  ?(INFO|WARN|ERROR) tep_nix::partition: (.*) "
                     r'partition="([^"]*)"\n', line)
        if m:
            events.append((m[1], m[2], m[3]))
        else:
            rest.append(line)
    return events, "".join(rest)


# The rows whose image has lost its primary superblock.
PRIMARY_LOST = {"nothing at the primary, repair from the backup leaves errors: not formatted"}


@pytest.mark.parametrize("blkid, e2fsck, argv, status, events, error, primary_lost",
                         [(*r[1:], r[0] in PRIMARY_LOST) for r in STAND_INS],
                         ids=[r[0] for r in STAND_INS])
def test_exit_code_bands_of_stand_in_tools(box, blkid, e2fsck, argv, status, events, error,
                                           primary_lost):
    img = box.image(fs="ext4", files=["kept\n"])
    if primary_lost:
        overwrite(img, (1024, bytes(1024)))
    dev = box.attach(img)
    data = box.dir / "data"
    if blkid is not None:
        box.stand_in("blkid", {"*": blkid})
    if e2fsck:
        box.stand_in("e2fsck", e2fsck)
    before = sha256(img)
    r = prepare(box, dev, data)
    assert box.argv() == [a.format(dev=dev, data=data) for a in argv]
    assert (r.returncode, r.stdout) == (status, "")
    levels = {PREEN_WARN: "WARN", REPAIR_WARN: "WARN", REFORMAT_ERROR: "ERROR",
              BACKUP_WARN.format(8193): "WARN"}
    assert split_events(r.stderr) == ([(levels[e], e, dev) for e in events], error)
    if status:
        assert sha256(img) == before
    else:
        assert str(data) in box.mount_points()


# The report lines show the paths' control characters escaped (the mount table writes a line
# feed in octal).
ESCAPED = ("a\x1b[2J\n", "a\\u{1b}[2J\\n")


@pytest.mark.parametrize("source, name, shown, listed", [
    (("data", "data"), "a", "a", "a"),
    (("data", "data"), ESCAPED[0], ESCAPED[1], "a\x1b[2J\\012"),
    (ESCAPED, "a", "a", "a")],
    ids=["plain", "target with ESC and LF", "source with ESC and LF"])
def test_mount_binds_the_store_once_and_not_recursively(box, source, name, shown, listed):
    src = box.dir / source[0] / "nix"
    (src / "sub").mkdir(parents=True)
    (src / "marker").write_text("store\n")
    box.sh(f"mount -t tmpfs inner '{src}/sub' && echo hidden > '{src}/sub/file'")
    target = box.dir / name / "nix"
    r = box.cli("mount", "--source", str(src), "--target", str(target))
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "", f"mount: bound {box.dir}/{source[1]}/nix -> {box.dir}/{shown}/nix\n")
    assert box.out("cat", str(target / "marker")) == "store\n"
    assert box.out("ls", "-A", str(target / "sub")) == ""
    for given, given_shown in ((str(target), f"{box.dir}/{shown}/nix"),
                               (f"{target}//", f"{box.dir}/{shown}/nix//"),
                               (f"{box.dir}/{name}/./nix/", f"{box.dir}/{shown}/./nix/")):
        r = box.cli("mount", "--source", str(src), "--target", given)
        assert (r.returncode, r.stdout, r.stderr) == (
            0, "", f"mount: {given_shown} already mounted\n")
    assert box.mount_points().count(f"{box.dir}/{listed}/nix") == 1


@pytest.mark.parametrize("source_kind", ["missing", "regular file"])
def test_mount_without_a_source_directory_exits_1_and_creates_nothing(box, source_kind):
    src = box.dir / "data" / "nix"
    if source_kind == "regular file":
        src.parent.mkdir()
        src.write_text("")
    target = box.dir / "t" / "nix"
    r = box.cli("mount", "--source", str(src), "--target", str(target))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"mount: source {src} does not exist\n")
    assert not (box.dir / "t").exists()


def test_mount_on_a_regular_file_fails(box):
    src = box.dir / "nix-src"
    src.mkdir()
    target = box.dir / "nix"
    target.write_text("")
    r = box.cli("mount", "--source", str(src), "--target", str(target))
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"Error: mount target '{target}' exists but is not a directory\n"
    assert str(target) not in box.mount_points()


def make_store(data, leave_out=None):
    store = data / "nix"
    parts = {"store": lambda: (store / "store" / "abc-pkg").mkdir(parents=True),
             "db": lambda: ((store / "var/nix/db").mkdir(parents=True),
                            (store / "var/nix/db/db.sqlite").write_text("")),
             "profiles": lambda: (store / "var/nix/gcroots/profiles/tep").mkdir(parents=True)}
    store.mkdir(parents=True)
    for name, make in parts.items():
        if name != leave_out:
            make()
    if leave_out == "store":
        (store / "store").mkdir()
    if leave_out == "db":
        (store / "var/nix/db/db.sqlite").mkdir(parents=True)
    return store


@pytest.mark.parametrize("leave_out", ["store", "db", "profiles"])
def test_is_initialized_without_a_complete_store_exits_1_silently(box, leave_out):
    data = box.dir / "data"
    make_store(data, leave_out)
    r = box.cli("is-initialized", "--data-dir", str(data), "--nix-dir", str(data / "nix"))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


def test_is_initialized_shows_paths_escaped_on_its_one_line(box):
    data = box.dir / "da\tta\nx"
    make_store(data)
    nix = box.dir / "nix\x1b[2J"
    r = box.cli("is-initialized", "--data-dir", str(data), "--nix-dir", str(nix))
    assert (r.returncode, r.stdout, r.stderr) == (
        3, "", f"store present at {box.dir}/da\\tta\\nx/nix but not mounted at "
               f"{box.dir}/nix\\u{{1b}}[2J\n")


def test_is_initialized_tells_whether_the_store_is_the_one_mounted(box):
    data = box.dir / "data"
    store = make_store(data)
    nix = box.dir / "nix"
    args = ("is-initialized", "--data-dir", str(data), "--nix-dir", str(nix))
    line = f"store present at {store} but not mounted at {nix}\n"

    r = box.cli(*args)  # no Nix directory at all
    assert (r.returncode, r.stdout, r.stderr) == (3, "", line)
    nix.mkdir()
    box.sh(f"mount -t tmpfs other {nix}")
    r = box.cli(*args)
    assert (r.returncode, r.stdout, r.stderr) == (3, "", line)
    box.sh(f"mount --bind {store} {nix}")
    r = box.cli(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def _sanitized(program):
    r = subprocess.run(["ldd", program], capture_output=True, text=True)
    return "libasan" in r.stdout


@pytest.mark.skipif(_sanitized(CLI), reason="the address sanitizer's run-time reads the real "
                    "/proc/self/maps, which this test replaces")
@pytest.mark.parametrize("mounts, mountinfo, error", [
    # No mountinfo at all: the failure shows that /proc/mounts is read first.
    (b"/dev/x /mnt/\xff ext4 rw 0 0\n", None,
     "Error: failed to read /proc/mounts: stream did not contain valid UTF-8\n\nCaused by:\n"
     "    stream did not contain valid UTF-8\n"),
    (b"/dev/x /mnt ext4 rw 0 0\n", None,
     "Error: failed to read /proc/self/mountinfo: No such file or directory (os error 2)\n\n"
     "Caused by:\n    No such file or directory (os error 2)\n"),
    (b"/dev/x /mnt ext4 rw 0 0\n", b"1 2 8:1 / /mnt\xfe rw - ext4 /dev/x rw\n",
     "Error: failed to read /proc/self/mountinfo: stream did not contain valid UTF-8\n\n"
     "Caused by:\n    stream did not contain valid UTF-8\n"),
], ids=["mounts not UTF-8", "no mountinfo", "mountinfo not UTF-8"])
def test_unreadable_mount_tables_stop_before_any_tool(box, mounts, mountinfo, error):
    fake = box.dir / "proc"
    (fake / "self").mkdir(parents=True)
    (fake / "mounts").write_bytes(mounts)
    if mountinfo is not None:
        (fake / "self" / "mountinfo").write_bytes(mountinfo)
    box.sh(f"mount --bind {fake} /proc")
    r = prepare(box, "/dev/x", box.dir / "data")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", error)
    assert box.argv() == []
