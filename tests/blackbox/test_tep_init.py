"""tep-nix-cli init: store initialisation from a factory tarball over HTTP on 127.0.0.1 (or a
local one), with the tarball packed from a real private Nix store and signed by openssl."""

import fcntl
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import (DURABILITY_TRACE, LIMIT, durability_events, flock_listed,
                      require_private_mounts, synced_after_rename)
# The fixtures box, factory and site come with the helpers.
from init_env import (CLI, FIRMWARE, PROFILE, SKIP, TARBALL_NAME, TOOLS, Box, box, factory,
                      kill_group, publish, site, wait_for)

pytestmark = SKIP


def report(*chain):
    """The failure report off the device: the message, then its causes."""
    text = "Error: " + chain[0]
    if len(chain) == 2:
        text += "\n\nCaused by:\n    " + chain[1]
    elif len(chain) > 2:
        text += "\n\nCaused by:\n" + "".join(f"    {i}: {c}\n" for i, c in
                                             enumerate(chain[1:]))[:-1]
    return text + "\n"


def assert_no_store(box):
    names = box.data_names()
    assert "nix" not in names and "nix.tmp" not in names, names


def test_the_suite_sees_nothing_of_the_machines_own_nix():
    """What the machine holds in its own /nix must not decide a result here (a store's
    absolute links would reach it); /nix itself is no mount, as on a fresh machine."""
    require_private_mounts()
    assert not os.path.ismount("/nix")
    assert not os.path.lexists("/nix/var/nix/profiles/tep")


def test_feed_install_on_a_blank_partition_then_nothing_then_wipe(factory, site, tmp_path):
    """The whole road on a real loop device: the partition is formatted and mounted, the
    tarball downloaded with progress, checked, extracted and promoted."""
    require_private_mounts("losetup", "truncate", "mkfs.ext4", "blkid", "e2fsck", *TOOLS)
    box = Box(tmp_path)
    image = tmp_path / "disk.img"
    subprocess.run(["truncate", "-s", "64M", image], check=True)
    dev = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                         text=True).stdout.strip()
    try:
        data = tmp_path / "blank"
        publish(factory, box, site)
        base = dict(device=dev, data=data)

        r = box.init(**base)
        assert (r.returncode, r.stdout, r.stderr) == (0, PROFILE + "\n", "")
        assert r.events and all(e["type"] == "download" for e in r.events)
        size = len(factory.data)
        assert (r.events[-1]["downloaded_bytes"], r.events[-1]["total_bytes"]) == (size, size)
        store = box.seen(data)
        listing = subprocess.run(f"cd {store} && find nix | LC_ALL=C sort", shell=True,
                                 capture_output=True, text=True, check=True).stdout
        assert listing == factory.listing
        assert sorted(p.name for p in store.iterdir()) == [".init.lock", "lost+found", "nix"]
        assert list(box.seen(box.downloads).iterdir()) == []
        assert site.requests() == ["nix-package-feed.v1.json", "store.tar.gz"]

        # Nix's own absolute link, which must be read inside the data directory until the store
        # is mounted on /nix (where nothing of it is yet).
        assert os.readlink(store / "nix/var/nix/gcroots/profiles") == "/nix/var/nix/profiles"

        # A complete store: nothing printed, nothing requested; also when the data directory is
        # named with a trailing '/', which the mount table never shows.
        for given in (data, f"{data}/"):
            r = box.init(log_filter="info", device=dev, data=given)
            assert (r.returncode, r.stdout) == (0, "")
            assert r.stderr.endswith(" INFO tep_nix_cli: store already initialized\n"), r.stderr
        assert len(site.requests()) == 2
        with open(f"/proc/{box.holder.pid}/mountinfo") as f:
            assert [line.split()[4] for line in f].count(str(data)) == 1
        r = subprocess.run(["nsenter", "-t", str(box.holder.pid), "-m", "--", CLI,
                            "is-initialized", "--data-dir", str(data)],
                           capture_output=True, text=True, env=box.env(), timeout=LIMIT)
        assert (r.returncode, r.stdout, r.stderr) == (
            3, "", f"store present at {data}/nix but not mounted at /nix\n")

        # --wipe replaces it.
        (store / "nix" / "old-marker").write_text("old")
        r = box.init("--wipe", **base)
        assert (r.returncode, r.stdout) == (0, PROFILE + "\n"), r.stderr
        assert not (store / "nix" / "old-marker").exists()
        assert sorted(p.name for p in store.iterdir()) == [".init.lock", "lost+found", "nix"]
    finally:
        box.close()
        subprocess.run(["losetup", "-d", dev], check=False)


def test_local_tarball_installs_without_the_network_and_keeps_the_tarball(factory, box):
    tarball = box.dir / "factory.tar.gz"
    tarball.write_bytes(factory.data)
    args = ("--tarball", str(tarball), "--profile-path", "/nix/var/nix/profiles/local")

    missing = box.dir / "missing.tar.gz"
    r = box.init("--tarball", str(missing), "--profile-path", PROFILE, feed=False)
    nf = "No such file or directory (os error 2)"
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == report(f"factory tarball unavailable at {missing}: {nf}", nf)
    assert box.data_names() == [".init.lock"]

    r = box.init(*args, feed=False)
    assert (r.returncode, r.stdout, r.stderr) == (0, "/nix/var/nix/profiles/local\n", "")
    assert box.store_listing() == factory.listing
    assert tarball.read_bytes() == factory.data
    assert box.data_names() == [".init.lock", "nix"]

    # The line shows the profile path's control characters escaped.
    r = box.init("--wipe", "--tarball", str(tarball), "--profile-path",
                 "/nix/var/nix/profiles/lo\x1b[2J\ncal", feed=False)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "/nix/var/nix/profiles/lo\\u{1b}[2J\\ncal\n"
    assert box.store_listing() == factory.listing


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace (not installed)")
def test_the_store_is_synced_before_and_after_its_promoting_rename(factory, box, site):
    publish(factory, box, site)
    trace = box.dir / "trace"
    r = subprocess.run([*DURABILITY_TRACE, "-o", str(trace), *box.argv()], capture_output=True,
                       text=True, env={**box.env(), "ASAN_OPTIONS": "detect_leaks=0"},
                       timeout=LIMIT)
    assert (r.returncode, r.stdout) == (0, PROFILE + "\n"), r.stderr
    events = durability_events(trace.read_text())
    data = str(box.data)
    promote = ("rename", f"{data}/nix.tmp/nix", f"{data}/nix")
    assert promote in events, events
    assert ("fsync", f"{data}/nix.tmp") in events[:events.index(promote)], events
    assert synced_after_rename(events, *promote[1:], data), events


def test_a_tarball_that_is_not_a_regular_file_is_unavailable(box):
    fifo = box.dir / "fifo.tar.gz"
    os.mkfifo(fifo)  # opened plainly, it would block the run, lock held, until a writer came
    rows = [(fifo, "Invalid argument (os error 22)"), (box.dir, "Is a directory (os error 21)")]
    for path, cause in rows:
        r = box.init("--tarball", str(path), "--profile-path", PROFILE, feed=False)
        assert (r.returncode, r.stdout) == (2, "")
        assert r.stderr == report(f"factory tarball unavailable at {path}: {cause}", cause)
    assert box.data_names() == [".init.lock"]


def test_a_link_planted_at_the_tarball_name_is_replaced_not_written_through(factory, box, site):
    publish(factory, box, site)
    victim = box.dir / "victim"
    victim.write_text("precious")
    box.downloads.mkdir(parents=True, exist_ok=True)
    (box.downloads / TARBALL_NAME).symlink_to(victim)
    r = box.init()
    assert (r.returncode, r.stdout) == (0, PROFILE + "\n"), r.stderr
    assert victim.read_text() == "precious"
    assert not os.path.lexists(box.downloads / TARBALL_NAME)
    assert box.store_listing() == factory.listing


def test_an_incomplete_store_is_refused_after_the_download_unless_wiped(factory, box, site):
    publish(factory, box, site)
    partial = box.seen(box.data) / "nix" / "store"
    partial.mkdir(parents=True)
    r = box.init()
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == report(f"initialized store already exists at {box.data}/nix; pass --wipe "
                              "to replace it")
    assert site.requests() == ["nix-package-feed.v1.json", "store.tar.gz"]
    assert box.data_names() == [".init.lock", "nix"] and list(partial.iterdir()) == []

    r = box.init("--wipe")
    assert (r.returncode, r.stdout) == (0, PROFILE + "\n"), r.stderr
    assert box.store_listing() == factory.listing


def altered(factory, box, site):
    url = publish(factory, box, site)
    site.put("store.tar.gz", factory.data + b"\0")
    return url


def other_name(factory, box, site):
    return publish(factory, box, site, signature=factory.other.sign(factory.data))


def unsigned(factory, box, site):
    return publish(factory, box, site, signature=None)


def malformed_key(factory, box, site):
    url = publish(factory, box, site)
    box.write_registry(site.base_url, "factory-1:AAAA")
    return url


VERIFY = "init tarball signature verification failed: "
# (id, setup, requested, the error chain)
SIGNATURE_ROWS = [
    ("tarball altered after signing", altered, True,
     [VERIFY + "Ed25519 signature verification failed for key 'factory-1'",
      "Ed25519 signature verification failed for key 'factory-1'"]),
    ("signed under another key name", other_name, True,
     [VERIFY + "signature key name 'other-1' does not match trusted key name 'factory-1'",
      "signature key name 'other-1' does not match trusted key name 'factory-1'"]),
    ("no signature", unsigned, False,
     [f"package feed entry for ORV version '{FIRMWARE}' has no signature"]),
    ("malformed trusted key", malformed_key, False,
     [VERIFY + "malformed public key: expected 32 bytes, got 3",
      "malformed public key: expected 32 bytes, got 3"]),
]


@pytest.mark.parametrize("setup, requested, chain", [r[1:] for r in SIGNATURE_ROWS],
                         ids=[r[0] for r in SIGNATURE_ROWS])
def test_signature_failures_install_nothing(factory, box, site, setup, requested, chain):
    setup(factory, box, site)
    r = box.init()
    assert (r.returncode, r.stdout, r.stderr) == (2, "", report(*chain))
    assert_no_store(box)
    tarball_requests = ["store.tar.gz"] if requested else []
    assert site.requests() == ["nix-package-feed.v1.json", *tarball_requests]
    # A checked and refused tarball is deleted; one never requested was never written.
    assert not (box.seen(box.downloads) / TARBALL_NAME).exists()


def test_no_verify_signature_warns_and_installs_an_unsigned_tarball(factory, box, site):
    publish(factory, box, site, signature=None)
    r = box.init("--no-verify-signature", log_filter="warn")
    assert (r.returncode, r.stdout) == (0, PROFILE + "\n")
    assert re.fullmatch(r"\S+Z  WARN tep_nix_cli: init tarball signature verification disabled "
                        r"by --no-verify-signature; trusting the transport alone\n", r.stderr)
    assert box.store_listing() == factory.listing


def tar_gz(members):
    """A gzip-compressed tar with the given members: (name, "dir"), (name, "link", target)
    or (name, "file", text). Names are written as given."""
    import io
    import tarfile
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, kind, *rest in members:
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            elif kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, rest[0]
                t.addfile(info)
            else:
                data = rest[0].encode()
                info.size, info.mode = len(data), 0o644
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


STORE_MEMBERS = [("nix", "dir"), ("nix/store", "dir"), ("nix/store/abc-x", "file", "x"),
                 ("nix/var/nix/db", "dir"), ("nix/var/nix/db/db.sqlite", "file", ""),
                 ("nix/var/nix/gcroots/profiles/tep", "dir")]
MISSING_NIX = "factory tarball did not contain a nix subtree at {data}/nix.tmp/nix\n"
TAR_FAILED = "tar exited with exit status: 2: "

# (id, members or raw bytes, status, start of the error report). "{out}" is a directory
# outside the data directory that the archive aims at, "{data}" the data directory.
ARCHIVE_ROWS = [
    ("garbage", b"\x1f\x8b not really gzip", 2, TAR_FAILED),
    ("no top-level nix", [("store", "dir"), ("store/abc-x", "file", "x")], 2, MISSING_NIX),
    ("members with ../", [*STORE_MEMBERS, ("../escape", "file", "bad"),
                          ("nix/../../escape", "file", "bad")], 2, TAR_FAILED),
    ("absolute member names", [*STORE_MEMBERS, ("{out}/escape", "file", "bad")], 0, ""),
    ("top-level nix is a link to a directory", [("nix", "link", "{out}")], 2, MISSING_NIX),
]


@pytest.mark.parametrize("members, status, error", [r[1:] for r in ARCHIVE_ROWS],
                         ids=[r[0] for r in ARCHIVE_ROWS])
def test_hostile_or_broken_archives_create_nothing_outside_staging(factory, box, site, members,
                                                                    status, error):
    out = box.dir / "outside"
    (out / "store").mkdir(parents=True)  # what a linked nix would bring in
    names = {"out": out, "data": box.data}
    if isinstance(members, bytes):
        data = members
    else:
        data = tar_gz([tuple(str(v).format(**names) for v in m) for m in members])
    publish(factory, box, site, data)
    r = box.init()
    assert (r.returncode, r.stdout) == (status, PROFILE + "\n" if status == 0 else "")
    assert r.stderr.startswith(("Error: " + error if error else "").format(**names)), r.stderr
    assert sorted(p.name for p in out.iterdir()) == ["store"]
    assert list((out / "store").iterdir()) == []
    if status:
        assert box.data_names() == [".init.lock"]
        # A failed extraction keeps the downloaded tarball for the next run to replace.
        assert (box.seen(box.downloads) / TARBALL_NAME).read_bytes() == data
    else:
        assert box.data_names() == [".init.lock", "nix"]
        assert box.store_listing().splitlines() == [
            "nix", "nix/store", "nix/store/abc-x", "nix/var", "nix/var/nix", "nix/var/nix/db",
            "nix/var/nix/db/db.sqlite", "nix/var/nix/gcroots", "nix/var/nix/gcroots/profiles",
            "nix/var/nix/gcroots/profiles/tep"]


@pytest.mark.parametrize("path, shown", [
    ("/etc/profile", "/etc/profile"),
    ("/nix/../etc/profile", "/nix/../etc/profile"),
    ("/nix/var/nix/profiles/tep\nrm -rf /", "/nix/var/nix/profiles/tep\\nrm -rf /"),
], ids=["outside /nix/", "dot-dot component", "line break"])
def test_unusable_profile_path_fails_before_the_download(factory, box, site, path, shown):
    publish(factory, box, site, profile_path=path)
    r = box.init()
    message = (f"package feed entry for ORV version '{FIRMWARE}' has an unusable profile_path "
               f"'{shown}': it must be an absolute path under /nix/ without '.' or '..' "
               "components or control characters")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", report(message))
    assert site.requests() == ["nix-package-feed.v1.json"]
    assert_no_store(box)


def test_kill_during_download_leaves_no_store_and_the_next_run_completes(factory, box, site):
    url = publish(factory, box, site)
    site.route("store.tar.gz", stall_after=1000, stall_for=30)
    run = box.start()
    partial = box.seen(box.downloads) / TARBALL_NAME
    wait_for(lambda: partial.exists() and partial.stat().st_size == 1000)
    kill_group(run)
    assert_no_store(box)

    site.route("store.tar.gz")
    r = box.init()
    assert (r.returncode, r.stdout) == (0, PROFILE + "\n"), r.stderr
    assert box.store_listing() == factory.listing
    assert url.endswith("store.tar.gz")


def test_a_tarball_cut_short_of_its_announced_length_fails_the_download(factory, box, site):
    """The bytes that did arrive are a valid beginning; only the transfer can tell that the
    rest is missing, and it must, before any signature check or extraction."""
    publish(factory, box, site)
    site.route("store.tar.gz", cut_after=len(factory.data) // 2)
    r = box.init()
    assert (r.returncode, r.stdout) == (2, "")
    missing = len(factory.data) - len(factory.data) // 2
    cause = f"error reading response body: transfer closed with {missing} bytes remaining to read"
    assert r.stderr == report(f"tarball download failed: {cause}", cause)
    assert_no_store(box)


TAR_THEN_WAIT = """#!/bin/sh
echo $$ > {pid}
/usr/bin/tar "$@" || exit $?
touch {flag}
exec sleep 600
"""


def gone(pid):
    """Whether the process has ended (a zombie waiting for its new parent counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_kill_during_tar_ends_tar_and_leaves_staging_that_the_next_run_removes(factory, box,
                                                                                site):
    publish(factory, box, site)
    flag, pid = box.dir / "extracted", box.dir / "tar.pid"
    wrapper = box.bin / "tar"
    wrapper.write_text(TAR_THEN_WAIT.format(flag=flag, pid=pid))
    wrapper.chmod(0o755)
    run = box.start()
    wait_for(flag.exists)
    # Only the program is killed, as a power supervisor or the OOM killer would: tar must not
    # go on writing into the staging directory of a run that no longer holds the lock.
    run.kill()
    run.wait()
    # Left alone, tar's wrapper would sleep far longer than this wait.
    tar = int(pid.read_text())
    try:
        wait_for(lambda: gone(tar))
    finally:
        if not gone(tar):
            os.kill(tar, signal.SIGKILL)
    assert box.data_names() == [".init.lock", "nix.tmp"]
    # A crash of a --wipe run leaves the old store half deleted under its temporary name.
    wiped = box.seen(box.data) / "nix.wiped" / "store"
    wiped.mkdir(parents=True)
    (wiped / "leftover").write_text("old")

    wrapper.unlink()
    r = box.init()
    assert (r.returncode, r.stdout) == (0, PROFILE + "\n"), r.stderr
    assert box.data_names() == [".init.lock", "nix"]
    assert box.store_listing() == factory.listing


def test_two_inits_started_together_both_succeed_and_one_installs(factory, box, site):
    """The tarball stalls for a second, so the run that waits for the lock has passed its
    existing-store check long before the store is complete."""
    publish(factory, box, site)
    site.route("store.tar.gz", stall_after=1000, stall_for=1)
    for _ in range(3):
        runs = [box.start(), box.start()]
        results = sorted((run.communicate(timeout=LIMIT), run.returncode) for run in runs)
        assert [(out, code) for (out, _), code in results] == [
            (b"", 0), (PROFILE.encode() + b"\n", 0)], results
        assert box.data_names() == [".init.lock", "nix"]
        assert box.store_listing() == factory.listing
        assert list(box.seen(box.downloads).iterdir()) == []
        shutil.rmtree(box.seen(box.data) / "nix")
    # The late run found the store under the lock, before it asked for anything.
    assert site.requests() == ["nix-package-feed.v1.json", "store.tar.gz"] * 3


def lock_waited_for(path, run):
    """Whether a process stands waiting for the flock of `path` (a blocked request in
    /proc/locks); fails when `run` (a Popen) has ended."""
    assert run.poll() is None, run.communicate()
    return flock_listed(path, waiting=True)


def test_leftovers_beside_a_complete_store_are_removed_under_the_lock(factory, box, site):
    """What a run killed between the promotion and its clean-up leaves behind."""
    publish(factory, box, site)
    assert box.init().returncode == 0
    data, downloads = box.seen(box.data), box.seen(box.downloads)
    (data / "nix.tmp").mkdir()
    (data / "nix.wiped" / "store").mkdir(parents=True)
    (downloads / TARBALL_NAME).write_bytes(factory.data)

    with open(data / ".init.lock", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        run = box.start()
        wait_for(lambda: lock_waited_for(data / ".init.lock", run))
        assert sorted(box.data_names()) == [".init.lock", "nix", "nix.tmp", "nix.wiped"], \
            "the leftovers were not left to the lock's holder"
    out, err = run.communicate(timeout=LIMIT)
    assert (run.returncode, out) == (0, b""), err
    assert box.data_names() == [".init.lock", "nix"]
    assert list(downloads.iterdir()) == []
    assert box.store_listing() == factory.listing
    assert site.requests() == ["nix-package-feed.v1.json", "store.tar.gz"]

    # Nothing left over: the next run does not wait for the lock.
    with open(data / ".init.lock", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = box.init()
    assert (r.returncode, r.stdout) == (0, "")

def test_wipe_while_nix_is_a_mount_is_refused_before_the_partition(factory, box):
    box.sh("mkdir -p /nix && mount -t tmpfs busy /nix")
    data = box.dir / "unmounted"
    r = box.init("--wipe", device="/dev/tep-no-such-device", data=data)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "Error: refusing to wipe the store: /nix is an active mount\n"
    assert not box.seen(data).exists()


CAP = 16_777_216
TOO_LARGE = "package feed from {url} is too large: {size} bytes exceeds the 16777216-byte cap"


@pytest.mark.parametrize("size, announced", [
    (CAP, True), (CAP + 1, True), (CAP, False), (CAP + 1, False),
], ids=["announced, exactly the cap", "announced, one byte over", "streamed, exactly the cap",
        "streamed, one byte over"])
def test_feed_cap_is_16_mib(factory, box, site, size, announced):
    publish(factory, box, site)
    if announced and size > CAP:
        # Announced only: nothing of the body has to be read to refuse it.
        site.route("nix-package-feed.v1.json", announce=size)
    else:
        site.route("nix-package-feed.v1.json", pad_to=size, no_length=not announced)
    r = box.init()
    if size == CAP:
        assert (r.returncode, r.stdout) == (0, PROFILE + "\n"), r.stderr
        return
    url = site.base_url + "/nix-package-feed.v1.json"
    assert (r.returncode, r.stdout) == (2, "")
    if announced:
        assert r.stderr == report(TOO_LARGE.format(url=url, size=size))
    else:
        m = re.fullmatch(re.escape("Error: " + TOO_LARGE.format(url=url, size="@")).replace(
            "@", r"(\d+)") + "\n", r.stderr)
        assert m and CAP < int(m[1]) <= CAP + (1 << 20), r.stderr
    assert site.requests() == ["nix-package-feed.v1.json"]
    assert_no_store(box)


def _sanitized(program):
    r = subprocess.run(["ldd", program], capture_output=True, text=True)
    return "libasan" in r.stdout


@pytest.mark.skipif(not os.path.exists("/usr/bin/time"), reason="needs /usr/bin/time")
@pytest.mark.skipif(_sanitized(CLI), reason="the address sanitizer's shadow memory dwarfs it")
def test_download_is_streamed_not_held_in_memory(factory, box, site):
    """A 40 MB tarball (refused by its signature, so only the download counts) passes through
    the program with a peak resident size far below it. GNU time starts the program from a
    small process: a child forked from this test would count the test's own memory."""
    data = os.urandom(40 << 20)
    publish(factory, box, site, data, signature=factory.key.sign(b"something else"))
    argv = box.argv()
    at = argv.index("--")
    r = subprocess.run([*argv[:at + 1], "/usr/bin/time", "-f", "peak %M", *argv[at + 1:]],
                       capture_output=True, text=True, env=box.env(), timeout=LIMIT)
    assert r.returncode == 2
    assert "Ed25519 signature verification failed" in r.stderr
    peak_kib = int(r.stderr.splitlines()[-1].split()[1])
    assert peak_kib < 20 * 1024, f"peak RSS {peak_kib} KiB"
