"""orv-tools create-stock-conf, create-factory-conf and print-env.

The stock configuration lives at fixed device paths (/usr/bin/compile_time, /config/...), so the
configuration commands run in a private mount namespace whose root shows the host's directories
with a tmpfs on /config and on /usr/bin holding only the test's fixtures.
"""

import fcntl
import json
import os
import re
import signal
import stat
import subprocess
import threading

import pytest

from conftest import (DEVICE_ROOT_SCRIPT, ORV, SANITIZED, STOP_AT_CALL, device_root_binds,
                      flock_listed, namespace_command, program_env, stop_at_call_env,
                      stopped_at)

RUN_LIMIT = 60
RECORD = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ", re.M)

WARN = "[WARN  config_migration] antminer stock config is not available\n"
NO_POOLS = b'{\n  "pools": []\n}'

# The device root with the program run under the stop-at-call preload (conftest). chroot would
# take the preload's settings for itself, so `env`, copied into the root, hands them to the
# program alone: "$@" is the settings, then the program and its arguments.
STOP_SCRIPT = DEVICE_ROOT_SCRIPT.replace(
    'exec chroot "$root" "$@"',
    'cp "$(command -v env)" "$root/usr/bin/"\nexec chroot "$root" /usr/bin/env "$@"')
assert STOP_SCRIPT != DEVICE_ROOT_SCRIPT


def strip_times(stderr):
    return RECORD.sub("[", stderr.decode())


class Device:
    """A device seen by orv-tools: the fixture files of /usr/bin/compile_time and /config."""

    def __init__(self, tmp_path, private_mounts):
        self.tmp = tmp_path
        self.private_mounts = private_mounts
        self.fixtures = tmp_path / "fixtures"
        (self.fixtures / "config").mkdir(parents=True)
        self.root = tmp_path / "root"
        self.root.mkdir()
        self.stops = 0

    def compile_time(self, text):
        (self.fixtures / "compile_time").write_bytes(text)
        return self

    def config(self, name, text):
        (self.fixtures / "config" / name).write_bytes(text)
        return self

    def run(self, *args, umask="022", memory_kib=None):
        """`memory_kib`: an address-space limit for the run."""
        script = DEVICE_ROOT_SCRIPT
        if memory_kib is not None:
            script = f"ulimit -v {memory_kib}\n" + script
        return self.private_mounts(script, self.root, self.fixtures, umask,
                                   device_root_binds(ORV, self.tmp), ORV, *args,
                                   tools=("chroot",), timeout=RUN_LIMIT)

    def stopped(self, command, out, call, count):
        """A run of `command` writing `out`, stopped by the preload right before its `count`th
        `call` (a Popen, stderr piped; its pid is the program's: the namespace's shell, chroot
        and env exec it in turn)."""
        self.stops += 1
        note = self.tmp / f"stopped.{self.stops}"
        env = stop_at_call_env(ORV, call, note, count)
        settings = [f"{name}={env[name]}" for name in
                    ("LD_PRELOAD", "STOP_AT_CALL", "STOP_AT_COUNT", "STOP_AT_NOTE")]
        run = subprocess.Popen(
            namespace_command(STOP_SCRIPT, self.root, self.fixtures, "022",
                              device_root_binds(ORV, self.tmp, STOP_AT_CALL), *settings, ORV,
                              "-q", command, "-o", out),
            env=program_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            assert stopped_at(note, run) == run.pid
        except BaseException:
            run.kill()
            run.wait()
            raise
        return run

    def create(self, command, umask="022"):
        """Runs a create command; returns the document's bytes, its mode and the log lines."""
        out = self.tmp / "out.json"
        if out.exists():
            out.unlink()
        r = self.run(command, "-o", str(out), umask=umask)
        assert r.returncode == 0, r.stderr
        assert r.stdout == b""
        return out.read_bytes(), stat.S_IMODE(out.stat().st_mode), strip_times(r.stderr)


def stock_doc(*pools):
    """The expected stock document; each pool is (url, user, password or None)."""
    if not pools:
        return NO_POOLS
    items = []
    for url, user, password in pools:
        items.append('    {\n'
                     f'      "url": {json.dumps(url)},\n'
                     f'      "user": {json.dumps(user)},\n'
                     f'      "password": {json.dumps(password)}\n'
                     '    }')
    return ('{\n  "pools": [\n' + ",\n".join(items) + "\n  ]\n}").encode()


def ignored(reason, url, user):
    return ("[INFO  config_migration::stock_config] Ignored invalid pool from antminer stock "
            f"config. Error: {reason}.\n    Pool {{ url: {json.dumps(url)}, user: "
            f"{json.dumps(user)}, pass: <hidden> }}\n")


def factory_doc(data):
    """Checks the factory document's layout byte for byte (the order inside "env" is free) and
    returns its env."""
    doc = json.loads(data)
    assert list(doc) == ["version", "env"]
    assert doc["version"] == "1.0"
    assert json.dumps(doc, indent=2, ensure_ascii=False).encode() == data
    return doc["env"]


ANTMINER = b"Wed Jun  1 12:00:00 CST 2022\nAntminer S19j Pro\n"

OBJECT_FORM = b"""{
  "pools": [
    {"url": "stratum+tcp://btc.pool.example:3333", "user": "acct.w1", "pass": "x"},
    {"url": "eu.pool.example:443", "user": "acct.w2", "pass": ""},
    {"url": "", "user": "acct.w3", "pass": "secret-a"},
    {"url": "pool.example:3333", "pass": "secret-b"},
    {"url": "pool.example:99999", "user": "acct.w5", "pass": "secret-c"},
    {"url": "HTTP://Pool.Example:80", "user": "acct.w6"}
  ],
  "api-listen": true,
  "bitmain-fan-ctrl": false
}"""

STOCK_CASES = {
    "object form with invalid pools": (
        OBJECT_FORM,
        stock_doc(("stratum+tcp://btc.pool.example:3333", "acct.w1", "x"),
                  ("stratum+tcp://eu.pool.example:443", "acct.w2", None),
                  ("http://pool.example/", "acct.w6", None)),
        ignored("Empty url", "", "acct.w3")
        + ignored("Empty username", "pool.example:3333", "")
        + ignored("port out of range", "pool.example:99999", "acct.w5")),
    "array forms": (
        b'[[["pool.example:3333", "w1", "p1"], ["pool.example:4444", "w2"], '
        b'{"url": "pool.example:5555", "user": "w3", "pass": "p3"}]]',
        stock_doc(("stratum+tcp://pool.example:3333", "w1", "p1"),
                  ("stratum+tcp://pool.example:4444", "w2", None),
                  ("stratum+tcp://pool.example:5555", "w3", "p3")),
        ""),
    "empty array": (b" [] \n", NO_POOLS, ""),
    "no pools key": (b'{"api-listen": true}', NO_POOLS, ""),
    "duplicate url in a pool": (b'{"pools": [{"url": "a:1", "url": "b:1", "user": "w"}]}',
                                NO_POOLS, WARN),
    "duplicate pools": (b'{"pools": [], "pools": [["a:1", "w"]]}', NO_POOLS, WARN),
    "pass is a number": (b'{"pools": [{"url": "a:1", "user": "w", "pass": 1234}]}',
                         NO_POOLS, WARN),
    "pools is an object": (b'{"pools": {"url": "a:1", "user": "w"}}', NO_POOLS, WARN),
    "pool array too long": (b'{"pools": [["a:1", "w", "p", "extra"]]}', NO_POOLS, WARN),
    "trailing text": (b'{"pools": [["a:1", "w"]]}\n{}', NO_POOLS, WARN),
    "not json": (b"pools=a:1", NO_POOLS, WARN),
}


@pytest.mark.parametrize("name", list(STOCK_CASES))
@pytest.mark.parametrize("file_name", ["cgminer.conf", "cminer.json"])
def test_stock_forms(tmp_path, private_mounts, name, file_name):
    text, expected, log = STOCK_CASES[name]
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config(file_name, text)
    data, _, stderr = device.create("create-stock-conf")
    assert data == expected
    assert stderr == log
    assert "secret" not in stderr


def test_factory_conf_from_stock(tmp_path, private_mounts):
    device = (Device(tmp_path, private_mounts).compile_time(ANTMINER)
              .config("cgminer.conf", OBJECT_FORM))
    data, _, stderr = device.create("create-factory-conf")
    assert stderr == ""
    assert factory_doc(data) == {
        "miner_psu_power_limit": "default",
        "miner_pool_host_1": "stratum+tcp://btc.pool.example",
        "miner_pool_port_1": "3333",
        "miner_pool_user_1": "acct.w1",
        "miner_pool_pass_1": "x",
        "miner_pool_host_2": "eu.pool.example",
        "miner_pool_port_2": "443",
        "miner_pool_user_2": "acct.w2",
        "miner_pool_pass_2": "",
        "miner_pool_host_3": "pool.example",
        "miner_pool_port_3": "3333",
        "miner_pool_user_3": "",
        "miner_pool_pass_3": "secret-b",
        "miner_pool_host_4": "http://pool.example",
        "miner_pool_port_4": "",
        "miner_pool_user_4": "acct.w6",
        "miner_pool_pass_4": "",
        "miner_pool_count": "4",
    }

    doc = tmp_path / "out.json"
    for key, value in json.loads(data)["env"].items():
        r = print_env(doc, key)
        assert (r.returncode, r.stdout, r.stderr) == (0, value.encode() + b"\n", b""), key


# Pool addresses read as the WHATWG URL Standard reads them (results of an independent
# implementation, node's URL class): the address, then the document's url (None: dropped, with
# the reason), then the factory host and port variables (None: skipped).
STANDARD_POOLS = [
    ("h:1/p a", "stratum+tcp://h:1/p%20a", ("h", "1")),
    ("h:1?q=a b", "stratum+tcp://h:1?q=a%20b", ("h", "1")),
    ("user:pa ss@h:1", "stratum+tcp://user:pa%20ss@h:1", ("h", "1")),
    ("http://host:1\\path", "http://host:1/path", ("http://host", "1")),
    ("h%zz:1", "stratum+tcp://h%zz:1", ("h%zz", "1")),
    ("http://256.1.1.1:81/", None, None),
    ("http://m\u00fcnchen.de:1", "http://xn--mnchen-3ya.de:1/", ("http://xn--mnchen-3ya.de", "1")),
    ("stratum+tcp:///path", "stratum+tcp:///path", None),
    ("http://[::FFFF:1.2.3.4]:81/", "http://[::ffff:102:304]:81/", ("http://[::ffff:102:304]", "81")),
    ("h:1#", "stratum+tcp://h:1#", ("h", "1")),
    ("http://%31%32%37.1:3333", "http://127.0.0.1:3333/", ("http://127.0.0.1", "3333")),
    ("stratum+tcp://h:1/a/%2e%2E/b", "stratum+tcp://h:1/b", ("stratum+tcp://h", "1")),
    ("stratum+tcp://%33:1", "stratum+tcp://%33:1", ("stratum+tcp://%33", "1")),
]


def test_pool_addresses_read_as_the_url_standard(tmp_path, private_mounts):
    stock = json.dumps({"pools": [{"url": url, "user": f"w{i}", "pass": ""}
                                  for i, (url, _, _) in enumerate(STANDARD_POOLS)]})
    device = (Device(tmp_path, private_mounts).compile_time(ANTMINER)
              .config("cgminer.conf", stock.encode()))
    data, _, stderr = device.create("create-stock-conf")
    assert data == stock_doc(*[(written, f"w{i}", None)
                               for i, (_, written, _) in enumerate(STANDARD_POOLS) if written])
    assert stderr == ignored("invalid IPv4 address", "http://256.1.1.1:81/", "w5")

    data, _, stderr = device.create("create-factory-conf")
    assert stderr == ""
    expected = {"miner_psu_power_limit": "default"}
    n = 0
    for i, (_, _, variables) in enumerate(STANDARD_POOLS):
        if variables:
            n += 1
            expected |= {f"miner_pool_host_{n}": variables[0], f"miner_pool_port_{n}": variables[1],
                         f"miner_pool_user_{n}": f"w{i}", f"miner_pool_pass_{n}": ""}
    expected["miner_pool_count"] = str(n)
    assert factory_doc(data) == expected


def test_factory_conf_with_empty_pools(tmp_path, private_mounts):
    device = (Device(tmp_path, private_mounts).compile_time(ANTMINER)
              .config("cminer.json", b'{"pools": []}'))
    data, _, stderr = device.create("create-factory-conf")
    assert stderr == ""
    assert factory_doc(data) == {"miner_psu_power_limit": "default", "miner_pool_count": "0"}


NO_STOCK_DEVICES = {
    "no compile_time": (None, {"cgminer.conf": b'{"pools": [["a:1", "w"]]}'}),
    "lower-case antminer": (b"antminer s19\n", {"cgminer.conf": b'{"pools": [["a:1", "w"]]}'}),
    "compile_time not utf-8": (b"Antminer \xff\n", {"cgminer.conf": b'{"pools": [["a:1", "w"]]}'}),
    "no configuration file": (ANTMINER, {"other.conf": b'{"pools": [["a:1", "w"]]}'}),
    "cgminer.conf broken, cminer.json valid": (
        ANTMINER, {"cgminer.conf": b'{"pools": [', "cminer.json": b'{"pools": [["a:1", "w"]]}'}),
}


@pytest.mark.parametrize("name", list(NO_STOCK_DEVICES))
def test_without_stock_config(tmp_path, private_mounts, name):
    compile_time, files = NO_STOCK_DEVICES[name]
    device = Device(tmp_path, private_mounts)
    if compile_time is not None:
        device.compile_time(compile_time)
    for file_name, text in files.items():
        device.config(file_name, text)

    assert device.create("create-stock-conf")[::2] == (NO_POOLS, WARN)
    assert device.create("create-factory-conf")[::2] == (
        b'{\n  "version": "1.0",\n  "env": {\n    "miner_psu_power_limit": "default"\n  }\n}',
        WARN)


def test_cgminer_conf_wins_over_cminer_json(tmp_path, private_mounts):
    device = (Device(tmp_path, private_mounts).compile_time(ANTMINER)
              .config("cgminer.conf", b'{"pools": [["first:1", "w1"]]}')
              .config("cminer.json", b'{"pools": [["second:2", "w2"]]}'))
    assert device.create("create-stock-conf")[::2] == (
        stock_doc(("stratum+tcp://first:1", "w1", None)), "")
    env = factory_doc(device.create("create-factory-conf")[0])
    assert (env["miner_pool_host_1"], env["miner_pool_count"]) == ("first", "1")


def test_output_file_mode_rewrite_and_failure(tmp_path, private_mounts):
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config("cgminer.conf", b"[]")
    for command in ("create-stock-conf", "create-factory-conf"):
        first, mode, _ = device.create(command, umask="002")
        assert mode == 0o664
        assert device.create(command, umask="077")[:2] == (first, 0o600)

    out = tmp_path / "out.json"
    out.write_bytes(b"x" * 4096)
    r = device.run("create-stock-conf", "-o", str(out))
    assert r.returncode == 0
    assert out.read_bytes() == NO_POOLS

    missing = tmp_path / "missing" / "out.json"
    r = device.run("create-stock-conf", "-o", str(missing))
    assert r.returncode == 1
    assert strip_times(r.stderr) == (
        f"[ERROR orv_tools] Can't create output file {missing}: "
        "No such file or directory (os error 2)\n")


def test_rewrite_keeps_mode_owner_and_other_names(tmp_path, private_mounts):
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config("cgminer.conf", b"[]")
    for command in ("create-stock-conf", "create-factory-conf"):
        private = tmp_path / "private.json"
        private.write_bytes(b"old")
        os.chown(private, 1000, 1000)
        os.chmod(private, 0o600)
        assert device.run(command, "-o", str(private)).returncode == 0
        st = private.stat()
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o600, 1000, 1000), command
        assert private.read_bytes() != b"old"

        linked = tmp_path / "linked.json"
        other = tmp_path / "other-name.json"
        for path in (linked, other):
            if path.exists():
                path.unlink()
        linked.write_bytes(b"old")
        os.link(linked, other)
        assert device.run(command, "-o", str(linked)).returncode == 0
        assert linked.stat().st_ino == other.stat().st_ino, command
        assert other.read_bytes() == linked.read_bytes() != b"old"
        private.unlink()


# Rounds of two runs writing one document at once, inside the device root that
# DEVICE_ROOT_SCRIPT builds: $1 is the program, then the document, the command and a time
# budget in milliseconds. Every status that is not 0 is printed.
RACE_SCRIPT = DEVICE_ROOT_SCRIPT.replace('exec chroot "$root" "$@"', r"""
orv=$1; out=$2; command=$3; budget_ms=$4
end=$(( $(date +%s%3N) + budget_ms ))
while [ "$(date +%s%3N)" -lt "$end" ]; do
  chroot "$root" "$orv" -q "$command" -o "$out" & first=$!
  chroot "$root" "$orv" -q "$command" -o "$out" & second=$!
  wait $first || echo "status $?"
  wait $second || echo "status $?"
done
""")
assert RACE_SCRIPT != DEVICE_ROOT_SCRIPT


@pytest.mark.parametrize("command", ["create-stock-conf", "create-factory-conf"])
def test_two_runs_at_once_leave_a_whole_document(tmp_path, private_mounts, command):
    # Enough pools that a document takes several writes; both runs write the same bytes.
    stock = json.dumps({"pools": [[f"pool{i}.example.com:3333", f"account.worker{i}", "x"]
                                  for i in range(3000)]}).encode()
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config("cgminer.conf", stock)
    out = tmp_path / "out.json"
    seen = {"reads": 0, "whole": None, "torn": []}
    done = threading.Event()

    def read_while_running():
        while not done.wait(0.001):
            try:
                data = out.read_bytes()
            except FileNotFoundError:
                continue
            seen["reads"] += 1
            if seen["whole"] is None:
                try:
                    json.loads(data)
                    seen["whole"] = data
                    continue
                except ValueError:
                    pass
            if data != seen["whole"]:
                seen["torn"].append(len(data))

    reader = threading.Thread(target=read_while_running)
    reader.start()
    try:
        r = private_mounts(RACE_SCRIPT, device.root, device.fixtures, "022",
                           device_root_binds(ORV, tmp_path), ORV, out, command, "1000",
                           tools=("chroot",), timeout=RUN_LIMIT)
    finally:
        done.set()
        reader.join()
    assert (r.returncode, r.stdout, r.stderr, seen["torn"]) == (0, b"", b"", [])
    assert seen["reads"] > 0
    # Nothing is left beside the document but the lock file of its writers.
    assert sorted(os.listdir(tmp_path)) == ["fixtures", "out.json", "out.json.lock", "root"]


def temporaries(directory):
    return {name for name in os.listdir(directory) if name.startswith("out.json.tmp.")}


POOL = b'{"pools": [["pool.example:3333", "w"]]}'
POOL_STOCK = stock_doc(("stratum+tcp://pool.example:3333", "w", None))
POOL_ENV = {"miner_psu_power_limit": "default", "miner_pool_host_1": "pool.example",
            "miner_pool_port_1": "3333", "miner_pool_user_1": "w", "miner_pool_pass_1": "",
            "miner_pool_count": "1"}

# Where a run is caught, by a named call of its writing of the document: "rename" puts its
# written file in place; "flock" locks its temporary file right after creating it, before which
# the file cannot be told from a dead run's. A run's flock calls: a try for the exclusive lock
# of the lock file beside the document (to remove leftovers), a try of each leftover's lock, a
# try for the shared lock of the lock file, then its own file's lock.
# Rows: where the live run stands (SIGSTOP), where another run is killed (SIGKILL, a power cut),
# whether a run that runs whole meanwhile removes the killed run's file. It never removes the
# live one's, and it removes nothing while a run stands between creating and locking its file.
STOP_CASES = {
    "live at its rename, killed at its rename": (("rename", 1), ("rename", 1), True),
    # The killed run tried the lock of the live one's file.
    "live at its rename, killed before locking its file": (("rename", 1), ("flock", 4), True),
    "live before locking its file, killed at its rename": (("flock", 3), ("rename", 1), False),
    "live before locking its file, killed before locking its own": (
        ("flock", 3), ("flock", 3), False),
}


@pytest.mark.parametrize("name", list(STOP_CASES))
def test_a_run_removes_the_temporary_documents_of_killed_runs_and_never_a_live_ones(
        tmp_path, private_mounts, name):
    (live_call, live_count), (killed_call, killed_count), removed = STOP_CASES[name]
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config("cgminer.conf", POOL)
    out = tmp_path / "out.json"
    live = device.stopped("create-factory-conf", out, live_call, live_count)
    killed = None
    try:
        (writing,) = temporaries(tmp_path)
        # Each run stands where its row says: its file is locked from the flock on.
        assert flock_listed(tmp_path / writing) == (live_call == "rename")
        killed = device.stopped("create-factory-conf", out, killed_call, killed_count)
        (left,) = temporaries(tmp_path) - {writing}
        assert flock_listed(tmp_path / left) == (killed_call == "rename")
        killed.kill()
        killed.wait(timeout=RUN_LIMIT)
        assert not flock_listed(tmp_path / left)

        r = device.run("create-stock-conf", "-o", str(out))
        assert r.returncode == 0, r.stderr
        assert out.read_bytes() == POOL_STOCK
        assert temporaries(tmp_path) == ({writing} if removed else {writing, left})
    finally:
        if killed is not None and killed.poll() is None:
            killed.kill()
            killed.wait()
        os.kill(live.pid, signal.SIGCONT)
    # Resumed, the live run ends as if nothing had happened, and its document is the last.
    assert (live.wait(timeout=RUN_LIMIT), live.stderr.read()) == (0, b"")
    assert factory_doc(out.read_bytes()) == POOL_ENV
    assert temporaries(tmp_path) == (set() if removed else {left})
    # What the whole run had to leave, a later run removes.
    assert device.run("create-stock-conf", "-o", str(out)).returncode == 0
    assert temporaries(tmp_path) == set()


def test_a_run_whose_file_is_taken_for_a_leftover_writes_another(tmp_path, private_mounts):
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config("cgminer.conf", POOL)
    out = tmp_path / "out.json"
    # A script holds the lock file beside the document: the run creates its file without the
    # lock file's shared lock (its flock calls: the two tries, then its file's lock) ...
    with open(tmp_path / "out.json.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        live = device.stopped("create-factory-conf", out, "flock", 3)
    try:
        (first,) = temporaries(tmp_path)
        assert not flock_listed(tmp_path / first)
        # ... and once the script has let go, a run takes that file, not yet locked, for a dead
        # run's and removes it.
        r = device.run("create-stock-conf", "-o", str(out))
        assert (r.returncode, out.read_bytes()) == (0, POOL_STOCK)
        assert temporaries(tmp_path) == set()
    finally:
        os.kill(live.pid, signal.SIGCONT)
    assert (live.wait(timeout=RUN_LIMIT), live.stderr.read()) == (0, b"")
    assert factory_doc(out.read_bytes()) == POOL_ENV
    assert temporaries(tmp_path) == set()


# A script that runs a configuration command under a lock of its own, `flock LOCK command`
# (LOCK: the document's directory, with the descriptor handed to the command or closed first,
# -o; or the lock file that the writers keep beside the document). The script lets go only once
# the command has ended, so the command must never wait for such a lock.
HELD_LOCKS = {
    "directory": ["."],
    "directory, descriptor closed": ["-o", "."],
    "lock file beside the document": ["out.json.lock"],
}
# A run takes a fraction of a second; one that waits for the lock is killed after this many
# seconds, and fails the test.
HELD_LIMIT = 30
HELD_SCRIPT = DEVICE_ROOT_SCRIPT.replace(
    'exec chroot "$root" "$@"', f'exec timeout -s KILL {HELD_LIMIT} flock "$@"')
assert HELD_SCRIPT != DEVICE_ROOT_SCRIPT


@pytest.mark.parametrize("held", list(HELD_LOCKS))
@pytest.mark.parametrize("command", ["create-stock-conf", "create-factory-conf"])
def test_a_lock_that_a_script_holds_never_holds_up_the_command(
        tmp_path, private_mounts, command, held):
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config("cgminer.conf", POOL)
    out = tmp_path / "out.json"
    *options, lock = HELD_LOCKS[held]
    r = private_mounts(HELD_SCRIPT, device.root, device.fixtures, "022",
                       device_root_binds(ORV, tmp_path), *options, tmp_path / lock, "chroot",
                       device.root, ORV, "-q", command, "-o", out,
                       tools=("chroot", "flock", "timeout"), timeout=RUN_LIMIT)
    assert (r.returncode, r.stderr) == (0, b"")
    document = out.read_bytes()
    assert (document if command == "create-stock-conf" else factory_doc(document)) == (
        POOL_STOCK if command == "create-stock-conf" else POOL_ENV)



def pool_heavy_file():
    return json.dumps({"api-listen": True, "pools": [
        {"url": f"stratum+tcp://pool{i}.example.com:{3000 + i % 1000}",
         "user": f"account.worker{i}", "pass": "x"} for i in range(10000)]}).encode()


# Long enough that a reader holding the file ten times over passes the limit of
# test_stock_file_takes_memory_near_its_size by megabytes, short enough for a quick Debug run.
LONG = 1_500_000
LONG_URL = "stratum+tcp://" + "a" * LONG

# Stock files and what each command makes of them: the stock document's pools, then the factory
# document's env (only the variables named).
MEMORY_CASES = {
    "10000 pools": (
        pool_heavy_file,
        lambda pools: (len(pools), pools[-1]) == (10000, {
            "url": "stratum+tcp://pool9999.example.com:3999", "user": "account.worker9999",
            "password": "x"}),
        lambda env: (env["miner_pool_count"], env["miner_pool_host_10000"]) == (
            "10000", "stratum+tcp://pool9999.example.com")),
    # The url reads as "stratum+tcp://" (blanks at the end are not part of a URL): a pool in the
    # stock document, no host for the factory one.
    "url of 1.5 MB blanks": (
        lambda: json.dumps({"pools": [{"url": " " * LONG, "user": "w", "pass": "x"}]}).encode(),
        lambda pools: pools == [{"url": "stratum+tcp://", "user": "w", "password": "x"}],
        lambda env: env == {"miner_psu_power_limit": "default", "miner_pool_count": "0"}),
    # A host of 1.5 MB letters is kept whole, and a port out of range refuses the pool.
    "url of 1.5 MB letters": (
        lambda: json.dumps({"pools": [{"url": LONG_URL + ":3333", "user": "w", "pass": "x"}]}
                           ).encode(),
        lambda pools: pools == [{"url": LONG_URL + ":3333", "user": "w", "password": "x"}],
        lambda env: env == {"miner_psu_power_limit": "default", "miner_pool_count": "1",
                            "miner_pool_host_1": LONG_URL, "miner_pool_port_1": "3333",
                            "miner_pool_user_1": "w", "miner_pool_pass_1": "x"}),
    "refused url of 1.5 MB letters": (
        lambda: json.dumps({"pools": [{"url": LONG_URL + ":99999", "user": "w", "pass": "x"}]}
                           ).encode(),
        lambda pools: pools == [],
        lambda env: env == {"miner_psu_power_limit": "default", "miner_pool_count": "0"}),
    # A long path is written once, where it stays: not a segment, then the path, then the
    # serialization; nor is the stock text copied behind a scheme it lacks.
    "url path of 1.5 MB letters": (
        lambda: json.dumps({"pools": [{"url": "stratum+tcp://pool:3333/" + "a" * LONG,
                                       "user": "w", "pass": "x"}]}).encode(),
        lambda pools: pools == [{"url": "stratum+tcp://pool:3333/" + "a" * LONG, "user": "w",
                                 "password": "x"}],
        lambda env: env == {"miner_psu_power_limit": "default", "miner_pool_count": "1",
                            "miner_pool_host_1": "stratum+tcp://pool", "miner_pool_port_1": "3333",
                            "miner_pool_user_1": "w", "miner_pool_pass_1": "x"}),
    "url path of 1.5 MB letters without a scheme": (
        lambda: json.dumps({"pools": [{"url": "pool:3333/" + "a" * LONG, "user": "w",
                                       "pass": "x"}]}).encode(),
        lambda pools: pools == [{"url": "stratum+tcp://pool:3333/" + "a" * LONG, "user": "w",
                                 "password": "x"}],
        lambda env: env == {"miner_psu_power_limit": "default", "miner_pool_count": "1",
                            "miner_pool_host_1": "pool", "miner_pool_port_1": "3333",
                            "miner_pool_user_1": "w", "miner_pool_pass_1": "x"}),
}


def widened_url_case(make_url, make_serialization):
    """A stock file of one pool whose url grows threefold when percent-encoded: the reader is
    gone before the serialization is made."""
    return (
        lambda: json.dumps({"pools": [{"url": make_url(), "user": "w", "pass": "x"}]},
                           ensure_ascii=False).encode(),
        lambda pools: pools == [{"url": make_serialization(), "user": "w", "password": "x"}],
        lambda env: env == {"miner_psu_power_limit": "default", "miner_pool_count": "1",
                            "miner_pool_host_1": "stratum+tcp://pool", "miner_pool_port_1": "3333",
                            "miner_pool_user_1": "w", "miner_pool_pass_1": "x"})


# U+00E9 takes two bytes of the file and six ("%C3%A9") of the serialization; a space one and
# three ("%20").
E_ACUTE = "\u00e9" * (LONG // 2)
ENCODED_E_ACUTE = "%C3%A9" * (LONG // 2)
for where, (make_url, make_serialization) in {
    "path": (lambda: "stratum+tcp://pool:3333/" + E_ACUTE,
             lambda: "stratum+tcp://pool:3333/" + ENCODED_E_ACUTE),
    "query": (lambda: "stratum+tcp://pool:3333/?" + E_ACUTE,
              lambda: "stratum+tcp://pool:3333/?" + ENCODED_E_ACUTE),
    "fragment": (lambda: "stratum+tcp://pool:3333/#" + E_ACUTE,
                 lambda: "stratum+tcp://pool:3333/#" + ENCODED_E_ACUTE),
    "userinfo": (lambda: "stratum+tcp://" + E_ACUTE + "@pool:3333",
                 lambda: "stratum+tcp://" + ENCODED_E_ACUTE + "@pool:3333"),
}.items():
    MEMORY_CASES[f"url {where} of 1.5 MB U+00E9"] = widened_url_case(make_url, make_serialization)
MEMORY_CASES["url path of 1.5 MB spaces"] = widened_url_case(
    lambda: "stratum+tcp://pool:3333/" + " " * LONG + "/",
    lambda: "stratum+tcp://pool:3333/" + "%20" * LONG + "/")
# The file holds the url escaped ('"' as \"), so it is not where the url stands.
MEMORY_CASES["escaped url path of 1.5 MB U+00E9"] = widened_url_case(
    lambda: "stratum+tcp://pool:3333/\"" + E_ACUTE,
    lambda: "stratum+tcp://pool:3333/%22" + ENCODED_E_ACUTE)


# The address space (KiB) that each configuration command needs for a stock file of one short
# pool: its code, libraries and fixed buffers.
BASE_KIB = {}


def least_address_space_kib(device, command, out):
    """The smallest address-space limit, to 64 KiB, under which `command` succeeds on the
    device's files."""
    low, high = 0, 1 << 20
    r = device.run(command, "-o", str(out), memory_kib=high)
    assert r.returncode == 0, r.stderr[-400:]
    while high - low > 64:
        middle = (low + high) // 2
        if device.run(command, "-o", str(out), memory_kib=middle).returncode == 0:
            high = middle
        else:
            low = middle
    return high


@pytest.mark.skipif(SANITIZED, reason="a sanitizer reserves more address space than the limit")
@pytest.mark.parametrize("name", list(MEMORY_CASES))
def test_stock_file_takes_memory_near_its_size(tmp_path, private_mounts, name):
    # Under an address-space limit of what the command needs for a file of one short pool plus
    # five times the file: a sound reader takes about four and a half (the file, the document
    # written, and their buffers); one that holds a tree of the pools needs twenty times the
    # file or more, one that copies a long value from step to step about ten times, and one
    # that copies a url once before it parses it about five and a third.
    commands = ("create-stock-conf", "create-factory-conf")
    if not BASE_KIB:
        small = tmp_path / "small"
        small.mkdir()
        base = Device(small, private_mounts).compile_time(ANTMINER).config(
            "cgminer.conf", json.dumps({"pools": [{"url": "stratum+tcp://pool:3333", "user": "w",
                                                   "pass": "x"}]}).encode())
        BASE_KIB.update({c: least_address_space_kib(base, c, small / "out.json")
                         for c in commands})
    make, stock_ok, env_ok = MEMORY_CASES[name]
    text = make()
    device = Device(tmp_path, private_mounts).compile_time(ANTMINER).config("cgminer.conf", text)
    limits = {c: BASE_KIB[c] + 5 * len(text) // 1024 for c in commands}
    out = tmp_path / "out.json"
    r = device.run("create-stock-conf", "-o", str(out), memory_kib=limits["create-stock-conf"])
    assert r.returncode == 0, r.stderr[-400:]
    assert stock_ok(json.loads(out.read_bytes())["pools"])
    r = device.run("create-factory-conf", "-o", str(out), memory_kib=limits["create-factory-conf"])
    assert r.returncode == 0, r.stderr[-400:]
    assert env_ok(factory_doc(out.read_bytes()))


def print_env(path, name):
    return subprocess.run([ORV, "print-env", "--factory-config", str(path), name],
                          capture_output=True, env=program_env(), timeout=RUN_LIMIT)


def test_print_env(tmp_path):
    doc = tmp_path / "orv_factory.json"
    # Keys other than "version" and "env" are skipped whatever they hold.
    doc.write_bytes(b'{"later": 1e999, "version": "1.0", "env": {"miner_pool_host_1": '
                    b'"pool.example", "empty": "", "twice": "first", "twice": "last", '
                    b'"Name": "upper"}, "deep": ' + b"[" * 200 + b"]" * 200 + b'}')
    cases = [
        ("miner_pool_host_1", 0, b"pool.example\n"),
        ("empty", 0, b"\n"),
        ("twice", 0, b"last\n"),
        ("name", 1, b""),
        ("miner_pool_host_1 ", 1, b""),
        ("absent", 1, b""),
    ]
    for name, status, stdout in cases:
        r = print_env(doc, name)
        assert (r.returncode, r.stdout, r.stderr) == (status, stdout, b""), name


def test_print_env_broken_documents(tmp_path):
    doc = tmp_path / "orv_factory.json"
    cases = [
        (b'{"env": {"a": "1"}}', "missing field `version` at line 1 column 19"),
        (b'{"version": "1.0", "env": {"a": 1}}', "invalid type: integer `1`, expected a string"),
        (b'{"version": "1.0", "env": {"a": "1"}', "EOF while parsing an object"),
    ]
    for text, cause in cases:
        doc.write_bytes(text)
        r = print_env(doc, "a")
        assert (r.returncode, r.stdout) == (1, b""), text
        assert strip_times(r.stderr).startswith(
            f"[ERROR orv_tools] Can't read json from file {doc}: {cause}"), text

    r = print_env(tmp_path / "none.json", "a")
    assert (r.returncode, r.stdout) == (1, b"")
    assert strip_times(r.stderr) == (f"[ERROR orv_tools] Can't open file {tmp_path}/none.json: "
                                     "No such file or directory (os error 2)\n")

