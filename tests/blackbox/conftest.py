"""What every black-box test shares: where the built programs are, the environment they run in,
and one launcher for runs that need a private mount namespace (device paths such as /dev/kmsg,
/var/log or /etc replaced by the test's own files), with the one rule for when such a run skips.

The test files import the constants: `from conftest import ORV, TEP, CHILD, program_env`.
"""

import os
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

BUILD = pathlib.Path(os.environ["TEP_BUILD_DIR"])
ORV = str(BUILD / "open/orv-tools/src/orv-tools")
TEP = str(BUILD / "tep-nix/src/bin/cli/tep-nix-cli")
CHILD = str(BUILD / "tests/helper/tep-test-child")

# Whether the programs under test are the sanitizer build's.
SANITIZED = "TEP_SANITIZE:BOOL=ON" in (
    (BUILD / "CMakeCache.txt").read_text() if (BUILD / "CMakeCache.txt").exists() else "")

# Preloaded into a program (LD_PRELOAD), makes its statx calls answer without the mount id, as
# on a kernel before Linux 5.8 (tests/helper/no_mount_id.c); when NO_MOUNT_ID_SEEN names a file,
# the wrapper creates it at its first call.
NO_MOUNT_ID = str(BUILD / "tests/helper/libtep-no-mount-id.so")

# Preloaded into a program, makes each fsync or fdatasync of a directory fail with EIO
# (tests/helper/fail_dir_fsync.c).
FAIL_DIR_FSYNC = str(BUILD / "tests/helper/libtep-fail-dir-fsync.so")

# Preloaded into a program whose executable FAIL_DEVICE_PREAD names ("*": every process that
# loads it, the tools the program starts too), makes its reads (pread, or read) of a block device
# that reach past the byte offset FAIL_DEVICE_PREAD_FROM (8192 when unset) fail with EIO
# (tests/helper/fail_device_pread.c).
FAIL_DEVICE_PREAD = str(BUILD / "tests/helper/libtep-fail-device-pread.so")

# Preloaded into a program, stops it (SIGSTOP) right before a named call (tests/helper/
# stop_at_call.c): STOP_AT_CALL names the call, STOP_AT_COUNT which of them (the first when
# unset), STOP_AT_NOTE a file that receives the pid just before the stop. `stopped_at` waits
# for it.
STOP_AT_CALL = str(BUILD / "tests/helper/libtep-stop-at-call.so")


def stop_at_call_settings(program, call, note, count=1):
    """The variables that have a run of `program` stop before its `count`th `call`."""
    return {"LD_PRELOAD": preload_list(program, STOP_AT_CALL), "STOP_AT_CALL": call,
            "STOP_AT_COUNT": str(count), "STOP_AT_NOTE": str(note)}


def stop_at_call_env(program, call, note, count=1, extra=None):
    """The environment of a run of `program` that stops before its `count`th `call`."""
    env = stop_at_call_settings(program, call, note, count)
    env.update(extra or {})
    return program_env(env)


def stopped_at(note, run, timeout=None):
    """The pid written to `note` once that process stands stopped at its call; fails when `run`
    (a Popen) ends first or nothing stops within `timeout` seconds."""
    deadline = time.monotonic() + (timeout or LIMIT)
    while time.monotonic() < deadline:
        if run.poll() is not None:
            pytest.fail(f"the run ended ({run.returncode}) before it stopped at its call")
        text = note.read_text() if note.exists() else ""
        if text.endswith("\n"):
            pid = int(text)
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "T":
                return pid
        time.sleep(0.01)
    pytest.fail("the run did not stop at its call")

def flock_listed(path, waiting=False):
    """Whether /proc/locks lists a flock lock held on the file `path`, or with `waiting` a
    request blocked on it."""
    st = os.stat(path)
    key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as f:
        for fields in map(str.split, f):
            blocked = fields[1] == "->"
            if blocked:
                del fields[1]
            if blocked == waiting and fields[1] == "FLOCK" and fields[5] == key:
                return True
    return False


# The wait of `stopped_at` for a script that starts the run itself: `stopped_at NOTE` prints the
# pid once that process stands stopped at its call, and fails after LIMIT seconds.
STOPPED_AT_SH = r"""
stopped_at() {
  i=0; until [ -s "$1" ] && [ "$(sed "s/.*) //" "/proc/$(cat "$1")/stat" | cut -c1)" = T ]; do
    i=$((i + 1)); [ $i -le 12000 ] || return 1; sleep 0.01; done
  cat "$1"; }
"""

# The status of a pytest run whose every test skipped: its ctest entry (tests/blackbox/
# entries.py) then shows as skipped, not passed.
SKIPPED_STATUS = 77


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    stats = reporter.stats if reporter is not None else {}
    if exitstatus == 0 and stats.get("skipped") and not any(
            stats.get(k) for k in ("passed", "failed", "error", "xfailed", "xpassed")):
        session.exitstatus = SKIPPED_STATUS


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "entry_per_row: each row of this test is a ctest entry of its own (rows that "
        "each take long; tests/blackbox/entries.py)")


# Bounds every run of a program: a loaded machine (a sanitizer build above all) may take many
# seconds to start one.
LIMIT = 120

# Variables the programs read to shape their logs; a test sets the ones it is about.
LOG_VARIABLES = ("LOG_FILTER", "LOG_STYLE", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE")


def program_env(extra=None):
    """The test's environment without the logging variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in LOG_VARIABLES}
    env.update(extra or {})
    return env


def preload_list(program, *libraries):
    """The LD_PRELOAD value that loads `libraries` into `program`: a sanitized build's address
    sanitizer runtime must come first in the list, so it is put there."""
    linked = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    first = re.findall(r"^\s*libasan\.so\S* => (\S+)", linked, re.M)
    return " ".join([*first, *libraries])


def missing_tools(*tools):
    """The reason to skip when one of `tools` is not installed, else None."""
    missing = [t for t in tools if shutil.which(t) is None]
    return "needs " + ", ".join(missing) + " (not installed)" if missing else None


def require_private_mounts(*tools):
    """The one skip rule of runs in a private mount namespace: skips the test, with the reason,
    when it does not run as root or when unshare, mount or one of `tools` is not installed. A
    root machine runs every namespace test: a namespace that fails to start there is a failure
    of the test, not a skip."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    reason = missing_tools("unshare", "mount", *tools)
    if reason:
        pytest.skip(reason)


def namespace_command(script, *args, binds=None, tmpfs=None, overlays=(), network=False,
                      work_dir=None):
    """The command line that runs `script` (sh, `set -e`, `args` as "$@") in a private mount
    namespace after the mounts that `private_mounts` describes; overlay directories are made
    under `work_dir`. For callers outside pytest (the benchmarks) as well."""
    setup = ["set -e"]
    for target, options in (tmpfs or {}).items():
        setup.append(f"mount -t tmpfs {'-o ' + options if options else ''} tmpfs '{target}'")
    for target, source in (binds or {}).items():
        setup.append(f"mount --bind '{source}' '{target}'")
    for target in overlays:
        work = tempfile.mkdtemp(prefix="overlay-", dir=work_dir)
        setup.append(f"mkdir '{work}/upper' '{work}/work'")
        setup.append(f"mount -t overlay overlay -o lowerdir='{target}',"
                     f"upperdir='{work}/upper',workdir='{work}/work' '{target}'")
    command = ["unshare", "-m", "--propagation", "private"]
    if network:
        command.append("-n")
    return command + ["sh", "-c", "\n".join(setup) + "\n" + script, "sh", *map(str, args)]


@pytest.fixture
def private_mounts(tmp_path):
    """run(script, *args, binds=, tmpfs=, overlays=, env=, cwd=, network=, tools=, timeout=)
    runs `script` with sh in a private mount namespace and returns the CompletedProcess.

    Before the script, in this order: a tmpfs on each key of `tmpfs` (its value: mount options,
    "" or e.g. "ro"); each key of `binds` (a device path: /dev/kmsg, /var/log, ...) replaced by a
    bind of its value (a file or directory of the test); each path of `overlays` covered by an
    overlay whose writes land in a fresh directory under tmp_path. `network=True` adds a
    private network namespace (only the loopback interface, down).

    The script runs under `set -e` with `args` as "$@"; ORV, TEP and CHILD name the programs in
    its environment, with `env` added to program_env(). The test skips when it is not root or
    when unshare, mount or one of `tools` is missing; on a root machine nothing else skips it.
    """
    require_private_mounts()

    def run(script, *args, binds=None, tmpfs=None, overlays=(), env=None, cwd=None,
            network=False, tools=(), timeout=LIMIT):
        require_private_mounts(*tools)
        command = namespace_command(script, *args, binds=binds, tmpfs=tmpfs, overlays=overlays,
                                    network=network, work_dir=tmp_path)
        full_env = program_env({"ORV": ORV, "TEP": TEP, "CHILD": CHILD, **(env or {})})
        return subprocess.run(command, capture_output=True, env=full_env, cwd=cwd,
                              timeout=timeout)

    return run


def detach_loop_devices(*images):
    """Detaches every loop device backed by one of `images`: `mount -o loop` detaches on
    unmount, a device that a script attached itself or left mounted when it failed does not."""
    for image in images:
        found = subprocess.run(["losetup", "-j", str(image)], capture_output=True,
                               text=True).stdout
        for dev in [line.split(":")[0] for line in found.splitlines()]:
            subprocess.run(["losetup", "-d", dev])


# The programs behave as on the device when /etc/orv_version exists: tests of their behaviour
# off the device cannot run on one.
off_the_device = pytest.mark.skipif(os.path.exists("/etc/orv_version"),
                                    reason="this machine looks like a device (/etc/orv_version)")


# The device's configuration paths seen by a run: a root built under $1 from the host's
# top-level links, binds of the directories listed in $4 and fresh tmpfs on /config (filled from
# $2/config) and /usr/bin (holding only $2/compile_time, if there is one); the rest of the
# command line then runs chrooted there with umask $3. Run it with `private_mounts` (or
# `namespace_command`): root, fixtures, umask, device_root_binds(...), program, arguments.
DEVICE_ROOT_SCRIPT = r"""
root=$1; fixtures=$2; mask=$3; binds=$4; shift 4
mount -t tmpfs tmpfs "$root"
for entry in /*; do
  if [ -L "$entry" ]; then ln -s "$(readlink "$entry")" "$root/${entry#/}"; fi
done
for dir in $binds; do
  mkdir "$root/$dir"
  mount --rbind "/$dir" "$root/$dir"
done
mkdir "$root/config"
mount -t tmpfs tmpfs "$root/config"
mount -t tmpfs tmpfs "$root/usr/bin"
cp -a "$fixtures/config/." "$root/config/"
if [ -e "$fixtures/compile_time" ]; then cp -a "$fixtures/compile_time" "$root/usr/bin/"; fi
umask "$mask"
exec chroot "$root" "$@"
"""


def device_root_binds(*paths):
    """The top-level directories a chrooted run needs: libraries, /dev, /proc (the leak checker
    of a sanitized build reads it) and those holding `paths` (the program, the test's files)."""
    wanted = {"usr", "etc", "dev", "proc"}
    for path in paths:
        wanted.add(os.path.realpath(path).split("/")[1])
    return " ".join(sorted(d for d in wanted if os.path.isdir("/" + d)
                           and not os.path.islink("/" + d)))


def write(path, data=b"", mode=None):
    """Writes the file `path` (its directories made first), then sets `mode` if given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def snapshot(root, owners=False):
    """Every entry below `root`, by path relative to it: its kind ("file", "dir", "link" or
    "other"), all its mode bits (not for a link), with `owners` its owner and group, then a
    file's content or a link's text."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            kind = ("link" if stat.S_ISLNK(st.st_mode) else "dir" if stat.S_ISDIR(st.st_mode)
                    else "file" if stat.S_ISREG(st.st_mode) else "other")
            entry = (kind,) if kind == "link" else (kind, oct(stat.S_IMODE(st.st_mode)))
            if owners:
                entry += (st.st_uid, st.st_gid)
            if kind == "link":
                entry += (os.readlink(path),)
            elif kind == "file":
                with open(path, "rb") as f:
                    entry += (f.read(),)
            out[os.path.relpath(path, root)] = entry
    return out


def assert_read_past_cap(stderr, expected, cap):
    """`stderr` (bytes) is `expected`, where each "{read}" stands for the number of bytes read
    when a file was refused: past `cap`, by less than 1 MiB (the reader stops at its first read
    past the cap)."""
    pattern = re.escape(expected).replace(re.escape("{read}"), r"(\d+)")
    m = re.fullmatch(pattern, stderr.decode())
    assert m, stderr
    for read in m.groups():
        assert cap < int(read) <= cap + (1 << 20), stderr


# A process that splits one mapping into 40000 (every other page without access) and waits:
# its /proc/PID/smaps holds more than 24 MiB, though stat says the file holds 0 bytes.
MANY_MAPPINGS = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
pairs, page = 20000, os.sysconf("SC_PAGE_SIZE")
base = libc.mmap(None, 2 * pairs * page, 1, 0x22, -1, 0)  # PROT_READ, MAP_PRIVATE|ANONYMOUS
for i in range(pairs):
    if libc.mprotect(base + 2 * i * page, page, 0) != 0:
        sys.exit("mprotect: " + os.strerror(ctypes.get_errno()))
print("ready", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def understated_file():
    """A regular file whose size stat understates: the smaps of a process with many mappings
    (stat: 0 bytes; read: more than 24 MiB)."""
    proc = subprocess.Popen(["/usr/bin/python3", "-c", MANY_MAPPINGS], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n", "the mappings were not made"
        path = pathlib.Path(f"/proc/{proc.pid}/smaps")
        assert path.stat().st_size == 0
        yield path
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="session")
def fx(tmp_path_factory):
    """The signed binary cache of nix_cache.py, built with the Nix tools as root before any
    test's own skip rule is reached."""
    import nix_cache
    require_private_mounts(*nix_cache.TOOLS)
    return nix_cache.test_fixture(tmp_path_factory)


@pytest.fixture(scope="session")
def www(fx, tmp_path_factory):
    """The cache of `fx` with its indexes and feed, served on 127.0.0.1."""
    import nix_cache
    yield from nix_cache.serve_fixture(fx, tmp_path_factory)


# strace before a program's argv (then "-o", the trace file): every process's durability calls
# and the directory changes around them, descriptors shown with the paths they name.
# `durability_events` reads the trace.
DURABILITY_TRACE = ("strace", "-f", "-qq", "-y", "-e", "signal=none", "-e",
                    "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,getdents64,unlink,"
                    "unlinkat,mkdir,mkdirat,symlink,symlinkat")

_TRACED = re.compile(r'^(?:\d+ +)?([a-z0-9]+)\((.*)\) += (-?\d+)')


def durability_events(trace):
    """From a DURABILITY_TRACE log, in the order the calls succeeded: ("fsync", path) for each
    fsync, fdatasync or syncfs, ("rename", source, target) for each rename, ("mkdir", path) for
    each directory made, and (call,) for the other calls."""
    events = []
    for line in trace.splitlines():
        m = _TRACED.match(line)
        if not m or int(m.group(3)) < 0:
            continue
        call, args = m.group(1), m.group(2)
        if call in ("fsync", "fdatasync", "syncfs"):
            fd = re.match(r"\d+<(.*)>$", args)
            events.append(("fsync", fd.group(1) if fd else "?"))
        elif call == "rename":
            paths = re.findall(r'"([^"]*)"', args)
            events.append(("rename", paths[0], paths[1]))
        elif call in ("renameat", "renameat2"):
            # Names relative to a directory descriptor, shown as "3</dir>" or "AT_FDCWD</dir>".
            pairs = re.findall(r'[^ ,]*<([^>]*)>, "([^"]*)"', args)
            events.append(("rename", *(n if n.startswith("/") else f"{d}/{n}" for d, n in pairs)))
        elif call in ("mkdir", "mkdirat"):
            at = re.match(r'[^ ,]*<([^>]*)>, "([^"]*)"', args)
            name = at.group(2) if at else re.findall(r'"([^"]*)"', args)[0]
            events.append(("mkdir", name if name.startswith("/") or not at else
                           f"{at.group(1)}/{name}"))
        else:
            events.append((call,))
    return events


def synced_after_rename(events, source, target, directory):
    """Whether the rename of `source` to `target` was followed at once, before any other change
    or listing, by a sync of `directory`: the step that makes the new entry survive a power
    cut."""
    renamed = events.index(("rename", source, target))
    return events[renamed + 1:renamed + 2] == [("fsync", directory)]
