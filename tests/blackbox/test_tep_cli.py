"""tep-nix-cli off the device: exit statuses, help, usage errors, the failure report and
sign-init-tarball checked by an independent Ed25519 verifier."""

import base64
import hashlib
import os
import shutil
import subprocess

import pytest

from conftest import TEP, off_the_device, program_env

DOMAIN_TAG = b"tep-nix init-tarball sigv1"

pytestmark = off_the_device


def run(*args, env=None, cwd=None):
    return subprocess.run([TEP, *args], capture_output=True, env=program_env(env), cwd=cwd,
                          timeout=60)


def test_bare_invocation_prints_help_on_stderr_with_status_2():
    r = run()
    assert r.returncode == 2
    assert r.stdout == b""
    assert b"Subcommands:" in r.stderr and b"sign-init-tarball" in r.stderr


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"], ["help", "gc"], ["gc", "--help"]])
def test_help_goes_to_stdout_with_status_0(args):
    r = run(*args)
    assert r.returncode == 0
    assert r.stderr == b""
    assert b"Usage:" in r.stdout


@pytest.mark.parametrize("args", [
    ["--log-format", "human"],
    ["--log-format", "json", "gc"],
    ["upgrade", "--next-boot"],
    ["register-server", "--id", "a", "--index-public-key", "k"],
    ["gc", "--keep-days", "0x10"],
    ["sign-init-tarball", "--secret-key", "k", "a", "b"],
])
def test_usage_errors_exit_2_before_anything_runs(args, tmp_path):
    r = run(*args, cwd=tmp_path)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"error: ")
    assert list(tmp_path.iterdir()) == []


# Commands whose bodies are not built yet, each pointed at scratch paths: none may pretend to
# work or leave anything behind. A row goes when its command is built.
UNBUILT = [
    ("init", "--servers-config", "{d}/s.json", "--data-dir", "{d}/data", "--download-dir",
     "{d}/dl"),
]


@pytest.mark.parametrize("args", UNBUILT, ids=[a[0] for a in UNBUILT])
def test_unbuilt_command_says_so_fails_and_touches_nothing(args, tmp_path):
    r = run(*(a.format(d=tmp_path) for a in args), "--log-format", "internal-json")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == f"Error: the {args[0]} command is not built yet\n".encode()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("index, profile, message", [
    # The indexes are resolved before the profile directory is made.
    ("none.json", "p", "Error: index file not found: {d}/none.json\n"),
    # A profile directory that cannot be made: the file-system error alone.
    ("index.json", "file/p", "Error: Not a directory (os error 20)\n"),
])
def test_upgrade_resolves_first_then_makes_the_profile_directory(tmp_path, index, profile,
                                                                   message):
    (tmp_path / "index.json").write_text('{"version": 1, "indexes": [], "caches": [], '
                                         '"packages": []}')
    (tmp_path / "file").write_text("")
    r = run("upgrade", "--only-indexes", "--index", f"file://{tmp_path}/{index}",
            "--profile-dir", str(tmp_path / profile))
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == message.format(d=tmp_path).encode()
    assert sorted(os.listdir(tmp_path)) == ["file", "index.json"]


def test_gc_with_a_malformed_config_fails_before_the_profile_exists(tmp_path):
    (tmp_path / "gc.json").write_text('{"keep_days": 1, "keep_days": 2}')
    r = run("gc", "--gc-config", str(tmp_path / "gc.json"), "--profile-dir", str(tmp_path / "p"))
    cause = "duplicate field `keep_days` at line 1 column 28"
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == (f"Error: failed to parse gc config at {tmp_path}/gc.json: {cause}\n\n"
                        f"Caused by:\n    {cause}\n").encode()
    assert not (tmp_path / "p").exists()


def test_failure_report_is_one_error_line_with_its_cause(tmp_path):
    key = tmp_path / "missing.key"
    r = run("sign-init-tarball", "--secret-key", str(key), "t")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == (f"Error: reading secret key {key}\n\nCaused by:\n"
                        f"    No such file or directory (os error 2)\n").encode()


def test_failure_report_shows_control_characters_of_a_value_escaped(tmp_path):
    # ESC [ 2 J clears the screen and CR rewrites the line; 0x01 must not be dropped.
    key = tmp_path / "k\x1b[2J\r\x01\u0085"
    r = run("sign-init-tarball", "--secret-key", str(key), "t")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == (f"Error: reading secret key {tmp_path}/k\\u{{1b}}[2J\\r\\u{{1}}\\u{{85}}"
                        f"\n\nCaused by:\n    No such file or directory (os error 2)\n").encode()


def test_failure_without_cause_and_no_logging_without_filter(tmp_path):
    (tmp_path / "s.json").write_text("{")
    r = run("clear-servers", "--servers-config", str(tmp_path / "s.json"))
    assert r.returncode == 2
    assert r.stderr == (f"Error: no servers configuration available: {tmp_path}/s.json could "
                        f"not be parsed and was moved to {tmp_path}/s.json.bcp, and "
                        f"{tmp_path}/s.json.default does not exist\n").encode()


@pytest.mark.parametrize("log_filter, shown", [
    ("tep_nix::servers_config=warn", True),
    ("off,warn", True),
    ("warn/corrupt", False),
    ("tep_nix::servers_config", False),
    ("tep_nix=warn/corrupt", False),
])
def test_log_filter_knows_only_levels_and_target_levels(tmp_path, log_filter, shown):
    (tmp_path / "s.json").write_text("{")
    r = run("clear-servers", "--servers-config", str(tmp_path / "s.json"),
            env={"LOG_FILTER": log_filter})
    lines = r.stderr.decode().splitlines()
    assert r.returncode == 2
    assert lines[-1].startswith("Error: no servers configuration available")
    assert [" WARN tep_nix::servers_config: corrupt servers config " in l
            for l in lines[:-1]] == ([True] if shown else [])


def test_log_filter_off_the_device_shows_full_records_on_stderr(tmp_path):
    (tmp_path / "s.json").write_text("{")
    r = run("clear-servers", "--servers-config", str(tmp_path / "s.json"),
            env={"LOG_FILTER": "warn", "NO_COLOR": "1"})
    lines = r.stderr.decode().splitlines()
    assert lines[0][:2] == "20" and lines[0][26:] .startswith("Z  WARN tep_nix::servers_config: corrupt servers config ")
    assert lines[-1].startswith("Error: no servers configuration available")
    assert "\x1b" not in r.stderr.decode()


def test_closed_stderr_never_lands_in_a_file_and_a_broken_pipe_is_no_signal(tmp_path):
    registry = tmp_path / "s.json"
    registry.write_text("{")
    (tmp_path / "s.json.default").write_text(
        '{"factory": {"id": "f", "base_url": "https://f.example", "known_public_key": "f:AA", '
        '"priority": 1, "enabled": true}, "servers": []}')
    args = ["clear-servers", "--servers-config", str(registry)]
    # With descriptor 2 closed, the lock file opened first must not receive the warning about
    # the corrupt registry that is logged while the lock is held.
    r = subprocess.run(["sh", "-c", 'exec "$@" 2>&-', "sh", TEP, *args], capture_output=True,
                       env={**os.environ, "LOG_FILTER": "warn"}, timeout=60)
    assert r.returncode == 0
    assert r.stdout == f"cleared package server entries in {registry}\n".encode()
    assert (tmp_path / "s.json.lock").read_bytes() == b""

    # A result line that cannot reach stdout is a failure, reported like any other, and the
    # closed pipe kills nothing by signal.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([TEP, *args], stdout=write_end, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert r.returncode == 2, r.stderr
    assert r.stderr == b"Error: writing to stdout\n\nCaused by:\n    Broken pipe (os error 32)\n"


@pytest.mark.skipif(not os.path.exists("/dev/full") or shutil.which("openssl") is None,
                    reason="needs /dev/full and the openssl program")
def test_signature_line_lost_on_a_full_stdout_is_a_failure(tmp_path):
    key_file, _, _ = make_key(tmp_path)
    (tmp_path / "t").write_bytes(b"")
    with open("/dev/full", "wb") as full:
        r = subprocess.run([TEP, "sign-init-tarball", "--secret-key", str(key_file),
                            str(tmp_path / "t")], stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 2
    assert r.stderr.endswith(b"No space left on device (os error 28)\n")


def make_key(tmp_path, name="test-1"):
    pem = tmp_path / "key.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(pem)], check=True,
                   capture_output=True)
    private = subprocess.run(["openssl", "pkey", "-in", str(pem), "-outform", "DER"],
                             check=True, capture_output=True).stdout
    public = subprocess.run(["openssl", "pkey", "-in", str(pem), "-pubout", "-outform", "DER"],
                            check=True, capture_output=True).stdout
    seed, pub = private[-32:], public[-32:]
    key_file = tmp_path / "secret.key"
    key_file.write_text(f"{name}:{base64.b64encode(seed + pub).decode()}\n")
    pub_pem = tmp_path / "pub.pem"
    subprocess.run(["openssl", "pkey", "-in", str(pem), "-pubout", "-out", str(pub_pem)],
                   check=True, capture_output=True)
    return key_file, pub_pem, seed


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl program")
def test_sign_init_tarball_verifies_with_openssl(tmp_path):
    key_file, pub_pem, seed = make_key(tmp_path)
    tarball = tmp_path / "init.tar.gz"
    tarball.write_bytes(os.urandom(300000))
    r = run("sign-init-tarball", "--secret-key", str(key_file), str(tarball),
            env={"LOG_FILTER": "trace"})
    assert (r.returncode, r.stderr) == (0, b"")
    line = r.stdout.decode()
    assert line.endswith("\n") and line.count("\n") == 1
    name, sig_b64 = line.strip().split(":", 1)
    assert name == "test-1" and len(sig_b64) == 88
    message = DOMAIN_TAG + hashlib.sha256(tarball.read_bytes()).hexdigest().encode()
    (tmp_path / "msg").write_bytes(message)
    (tmp_path / "sig").write_bytes(base64.b64decode(sig_b64))
    verify = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(pub_pem),
                             "-rawin", "-in", str(tmp_path / "msg"), "-sigfile",
                             str(tmp_path / "sig")], capture_output=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    secret_text = key_file.read_text().strip().split(":", 1)[1]
    assert secret_text.encode() not in r.stdout + r.stderr
    assert base64.b64encode(seed) not in r.stdout + r.stderr


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl program")
def test_sign_init_tarball_with_a_public_key_file_fails_without_output(tmp_path):
    key_file, _, _ = make_key(tmp_path)
    name, body = key_file.read_text().strip().split(":", 1)
    public_only = base64.b64encode(base64.b64decode(body)[32:]).decode()
    key_file.write_text(f"{name}:{public_only}")
    (tmp_path / "t").write_bytes(b"")
    r = run("sign-init-tarball", "--secret-key", str(key_file), str(tmp_path / "t"))
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"Error: malformed secret key: expected 64 bytes, got 32\n"
