"""tep-nix-cli logging on and off the device. Each run happens in a private mount namespace with
a scratch directory bound over /var/log and an overlay over /etc that may hold /etc/orv_version,
so the machine's own files are never touched."""

import fcntl
import gzip
import json
import re

import pytest

from conftest import TEP

LIMIT = 524288
# A command that fails for good: signing with a secret key that does not exist.
FAILING = ("sign-init-tarball", "--secret-key", "/nonexistent/tep-test-key", "tarball")
RENDERING = (b"reading secret key /nonexistent/tep-test-key\n\nCaused by:\n"
             b"    No such file or directory (os error 2)\n")
FAILED = b"command failed error=" + RENDERING
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"

class Device:
    def __init__(self, tmp_path, private_mounts):
        self.root = tmp_path
        self.private_mounts = private_mounts
        self.varlog = tmp_path / "varlog"
        self.varlog.mkdir()
        self.log = self.varlog / "tep" / "tep-nix-cli.log"

    def run(self, *args, env=None, orv_version="file", read_only_log=False):
        setup = []
        if read_only_log:
            setup.append("mount -o remount,ro,bind /var/log")
        setup.append("rm -rf /etc/orv_version")
        if orv_version == "file":
            setup.append("echo 2024-05-01 > /etc/orv_version")
        elif orv_version == "dir":
            setup.append("mkdir /etc/orv_version")
        script = "\n".join(setup) + '\nexec "$@"\n'
        return self.private_mounts(script, TEP, *args, binds={"/var/log": self.varlog},
                                   overlays=["/etc"], env=env, timeout=60)

    def log_lines(self):
        return self.log.read_bytes().decode().splitlines() if self.log.exists() else []


@pytest.fixture
def device(tmp_path, private_mounts):
    return Device(tmp_path, private_mounts)


@pytest.mark.parametrize("orv_version", ["file", "dir"])
def test_device_failure_goes_to_stderr_plain_and_to_the_file_in_full(device, orv_version):
    r = device.run(*FAILING, orv_version=orv_version)
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", FAILED)
    record = device.log.read_text()
    assert re.fullmatch(STAMP + " ERROR tep_nix_cli_diagnostic: " + re.escape(FAILED.decode()),
                        record), record
    assert (device.varlog / "tep" / "tep-nix-cli.log.lock").exists()
    assert device.run(*FAILING, env={"NO_COLOR": "1"}).stderr == FAILED


def test_device_failure_report_carries_the_whole_rendering(device, tmp_path):
    r = device.run("sign-init-tarball", "--secret-key", str(tmp_path / "absent"), "t")
    rendering = (f"reading secret key {tmp_path}/absent\n\nCaused by:\n"
                 f"    No such file or directory (os error 2)")
    assert r.returncode == 2
    assert r.stderr == f"command failed error={rendering}\n".encode()
    assert device.log.read_text().endswith(
        f"ERROR tep_nix_cli_diagnostic: command failed error={rendering}\n")


def corrupt_registry(tmp_path):
    (tmp_path / "s.json").write_text("{")
    (tmp_path / "s.json.default").write_text(json.dumps(
        {"factory": {"id": "f", "base_url": "https://f.example", "known_public_key": "f:AA",
                     "priority": 1, "enabled": True}, "servers": []}))
    return ["clear-servers", "--servers-config", str(tmp_path / "s.json")]


def test_device_without_log_filter_shows_warnings_on_stderr_only(device, tmp_path):
    r = device.run(*corrupt_registry(tmp_path))
    assert r.returncode == 0, r.stderr
    err = r.stderr.decode().splitlines()
    assert len(err) == 1 and err[0].startswith("corrupt servers config ")
    assert device.log_lines() == []


def test_device_with_log_filter_writes_the_selected_events_to_the_file(device, tmp_path):
    r = device.run(*corrupt_registry(tmp_path), env={"LOG_FILTER": "info"})
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode().startswith("corrupt servers config ")
    lines = device.log_lines()
    assert re.fullmatch(STAMP + "  INFO tep_log: file logging initialized "
                        "log_path=/var/log/tep/tep-nix-cli.log", lines[0]), lines
    assert re.fullmatch(STAMP + "  WARN tep_nix::servers_config: corrupt servers config .*",
                        lines[1]), lines
    assert len(lines) == 2


def test_second_run_while_the_lock_is_held_logs_to_stderr_only(device):
    lock_path = device.varlog / "tep" / "tep-nix-cli.log.lock"
    lock_path.parent.mkdir()
    with open(lock_path, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = device.run(*FAILING)
    assert r.returncode == 2
    assert r.stderr == b"file logging disabled: log lock is already held by another process\n" + FAILED
    assert not device.log.exists()


def test_unwritable_log_directory_disables_file_logging(device):
    r = device.run(*FAILING, read_only_log=True)
    assert r.returncode == 2
    assert r.stderr == (b"file logging disabled: failed to acquire log lock: "
                        b"Read-only file system (os error 30)\n" + FAILED)


@pytest.mark.parametrize("size, rotated", [(LIMIT, False), (LIMIT + 1, True)])
def test_rotation_happens_only_above_the_threshold(device, size, rotated):
    device.log.parent.mkdir()
    old = b"x" * (size - 1) + b"\n"
    device.log.write_bytes(old)
    assert device.run(*FAILING).returncode == 2
    gz = device.log.with_name("tep-nix-cli.log.1.gz")
    assert gz.exists() == rotated
    if rotated:
        assert gzip.decompress(gz.read_bytes()) == old
        assert re.fullmatch(STAMP + " ERROR tep_nix_cli_diagnostic: " +
                            re.escape(FAILED.decode()), device.log.read_text())
        assert not device.log.with_name("tep-nix-cli.log.1").exists()
    else:
        assert device.log.read_bytes().startswith(old)
        assert device.log.stat().st_size > size


def test_ten_rotations_keep_nine_compressed_files(device):
    device.log.parent.mkdir()
    for _ in range(10):
        device.log.write_bytes(b"y" * (LIMIT + 1))
        assert device.run(*FAILING).returncode == 2
    names = sorted(p.name for p in device.log.parent.iterdir())
    assert names == sorted(["tep-nix-cli.log", "tep-nix-cli.log.lock",
                            "tep-nix-cli.log.rotation.lock"] +
                           [f"tep-nix-cli.log.{i}.gz" for i in range(1, 10)])


@pytest.mark.parametrize("args, status", [
    ([], 2), (["--help"], 0), (["help", "gc"], 0), (["gc", "--keep-days", "x"], 2),
    (["register-server", "--id", "a"], 2), (["--log-format", "json", "gc"], 2),
])
def test_device_parse_exits_touch_no_log_file_or_lock(device, args, status):
    r = device.run(*args, env={"LOG_FILTER": "trace"})
    assert r.returncode == status
    assert b"file logging" not in r.stderr and b"command failed" not in r.stderr
    assert list(device.varlog.iterdir()) == []


def test_off_the_device_nothing_is_created_under_var_log(device):
    r = device.run(*FAILING, orv_version=None)
    assert (r.returncode, r.stderr) == (2, b"Error: " + RENDERING)
    r = device.run(*FAILING, orv_version=None, env={"LOG_FILTER": "trace"})
    assert r.stderr == b"Error: " + RENDERING
    assert list(device.varlog.iterdir()) == []
