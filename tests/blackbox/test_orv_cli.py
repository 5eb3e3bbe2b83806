"""orv-tools command line, exit statuses and logging: help and usage errors, the failure
report on stderr, LOG_FILTER and LOG_STYLE, and the rotating log file of --log-to-file (run in
a private mount namespace with a tmpfs over /var/log, never the machine's own)."""

import gzip
import os
import re
import shutil
import socket
import subprocess

import pytest

from conftest import ORV, program_env

LOG_DIR = "/var/log/orv-tools"
LOG_FILE = LOG_DIR + "/orv-tools.log"

STDERR_RECORD = re.compile(
    rb"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*)$")
FILE_RECORD = re.compile(
    rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) ([^:]+(?:::[^:]+)*): (.*)$")

def run(*args, env_extra=None, input=None):
    return subprocess.run([ORV, *args], capture_output=True, env=program_env(env_extra),
                          input=input, timeout=60)


@pytest.fixture
def overlay(tmp_path):
    """A copy source with one file and one entry to remove, and its destination."""
    src = tmp_path / "src"
    (src / "rootfs" / "etc").mkdir(parents=True)
    (src / "rootfs" / "etc" / "new.conf").write_text("x\n")
    (src / "remove.list").write_text("old.conf\n")
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "old.conf").write_text("old\n")
    return src, dest


def records(stderr):
    return [STDERR_RECORD.match(line) for line in stderr.splitlines()]


# ---- help and usage ----

def test_bare_invocation_prints_help_on_stderr_with_status_2():
    r = run()
    assert r.returncode == 2
    assert r.stdout == b""
    assert b"Usage: orv-tools" in r.stderr
    assert b"run-and-watch" in r.stderr


@pytest.mark.parametrize("args, shows", [
    (["--help"], b"print-env"),
    (["-h"], b"--log-to-file"),
    (["help"], b"create-factory-conf"),
    (["help", "netcat"], b"TCP/IP swiss army knife"),
    (["netcat", "--help"], b"Shutdown(2) the network socket after EOF on the input"),
    (["-q", "run-and-watch", "-h"], b"Set OOM score adjustment for the child process (-1000 to 1000)"),
])
def test_help_goes_to_stdout_with_status_0(args, shows):
    r = run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    assert b"Usage: orv-tools" in r.stdout
    assert shows in r.stdout


@pytest.mark.parametrize("args", [
    ["-v"],
    ["--version"],
    ["print-env", "--factory-config", "f.json", "NAME", "-v"],
    ["-v", "-v", "wfi", "17"],
    ["netcat", "-w", "5", "-w", "5", "localhost", "80"],
    ["run-and-watch", "--oom-score-adj", "1001", "/bin/true"],
    ["run-and-watch", "--oom-score-adj", "-1001", "/bin/true"],
    ["run-and-watch", "/bin/true", "--flag"],
    ["netcat", "localhost", "65536"],
    ["netcat", "localhost", "-1"],
    ["netcat", "localhost", "0x50"],
    ["wfi", b"\xff\xfe"],
    ["copy", "only-source"],
    ["copy", "a", "b", "--rootfs-name", b"\xff"],
    ["netcat", "-N", "-N", "localhost", "80"],
    ["netcat", "-w", "4294967296", "localhost", "80"],
    ["run-and-watch", "--oom-score-adj", "ten", "/bin/true"],
    ["daemonize"],
    ["daemonize", "/bin/true", "-d"],
    ["create-stock-conf"],
    ["create-factory-conf", "-o"],
    ["print-env", "NAME"],
    ["print-env", "--factory-config", "f.json", b"\x80"],
    ["no-such-subcommand"],
])
@pytest.mark.parametrize("quiet", [False, True])
def test_usage_errors_end_with_status_2_before_anything_runs(args, quiet):
    r = run(*(["-q"] if quiet else []), *args)
    assert r.returncode == 2, r.stderr
    assert r.stdout == b""
    assert r.stderr.startswith(b"error: ")
    assert b"Usage: orv-tools" in r.stderr


# ---- the failure report and the stderr log ----

def test_failure_is_one_error_record_with_its_causes_joined(tmp_path):
    r = run("copy", str(tmp_path / "missing"), str(tmp_path))
    assert r.returncode == 1
    assert r.stdout == b""
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    m = STDERR_RECORD.match(lines[0])
    assert m, lines[0]
    assert m.group(1) == b"ERROR" and m.group(2) == b"orv_tools"
    # The message, then its cause, joined by ": ".
    assert m.group(3) == (
        f"IO error for operation on {tmp_path}/missing/rootfs: No such file or directory "
        "(os error 2): the overlay root of the source is missing (an update not unpacked, or a "
        "wrong --rootfs-name): nothing was changed").encode()


def test_failure_record_shows_control_characters_of_a_value_escaped(tmp_path):
    r = run("copy", str(tmp_path / "gone\x1b]0;title\x07\rx"), str(tmp_path))
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert b"gone\\u{1b}]0;title\\u{7}\\rx" in lines[0], lines[0]
    assert b"\x1b" not in r.stderr and b"\r" not in r.stderr


# Commands whose failure names what it failed on: the pin's value file, the peer.
NAMED_FAILURES = {
    "wfi, missing file": (
        lambda tmp: ["wfi", f"{tmp}/gpio/value"],
        "Can't open pin value file {tmp}/gpio/value: No such file or directory (os error 2)"),
    "wfi, a directory": (
        lambda tmp: ["wfi", str(tmp)],
        "Can't read pin value file {tmp}: Is a directory (os error 21)"),
    "wfi, a pipe": (
        lambda tmp: ["wfi", "/dev/stdin"],
        "Can't rewind pin value file /dev/stdin: Illegal seek (os error 29)"),
    "netcat, refused": (
        lambda tmp: ["netcat", "127.0.0.1", str(closed_port())],
        "Can't connect to '127.0.0.1:{port}': Connection refused (os error 111)"),
}


@pytest.mark.parametrize("name", list(NAMED_FAILURES))
def test_failure_record_names_what_failed(tmp_path, name):
    make_args, expected = NAMED_FAILURES[name]
    args = make_args(tmp_path)
    r = run(*args, input=b"1\n")
    assert (r.returncode, r.stdout) == (1, b""), r.stderr
    (record,) = records(r.stderr)
    assert record and record.group(1, 2) == (b"ERROR", b"orv_tools"), r.stderr
    assert record.group(3).decode() == expected.format(tmp=tmp_path, port=args[-1])


@pytest.mark.parametrize("flags, log_filter, shown", [
    (["-q"], None, False),
    (["-q", "-v"], None, False),
    (["-q"], "orv_tools=error", True),
    ([], "orv_tools=off", False),
])
def test_failure_report_follows_the_level_and_the_filter(tmp_path, flags, log_filter, shown):
    env = {"LOG_FILTER": log_filter} if log_filter else {}
    r = run(*flags, "copy", str(tmp_path / "missing"), str(tmp_path), env_extra=env)
    assert r.returncode == 1
    assert (b"ERROR orv_tools]" in r.stderr) == shown, r.stderr
    if not shown:
        assert r.stderr == b""


def test_log_filter_prefixes_and_bare_level(overlay):
    src, dest = overlay
    baseline = run("copy", str(src), str(dest))
    assert baseline.returncode == 0, baseline.stderr
    targets = {m.group(2) for m in records(baseline.stderr)}
    assert {b"orv_tools::copy", b"orv_tools::backup"} <= targets, baseline.stderr

    cases = [
        ([], "warn", {b"orv_tools::copy", b"orv_tools::backup"}),  # the bare level is replaced
        ([], "orv_tools::backup=off", {b"orv_tools::copy"}),
        (["-q"], "orv_tools::copy=info", {b"orv_tools::copy"}),
        (["-q"], None, set()),
    ]
    for flags, log_filter, expected in cases:
        shutil.rmtree(dest)
        dest.mkdir()
        (dest / "old.conf").write_text("old\n")
        env = {"LOG_FILTER": log_filter} if log_filter else {}
        r = run(*flags, "copy", str(src), str(dest), env_extra=env)
        assert r.returncode == 0, r.stderr
        found = records(r.stderr)
        assert all(found), r.stderr
        assert {m.group(2) for m in found} == expected, (log_filter, r.stderr)


def test_malformed_log_filter_parts_are_reported_and_skipped(tmp_path):
    r = run("-q", "copy", str(tmp_path / "missing"), str(tmp_path),
            env_extra={"LOG_FILTER": "orv_tools=loud,orv_tools=error"})
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == b"warning: invalid logging spec 'loud', ignoring it"
    assert b"ERROR orv_tools]" in lines[1]


@pytest.mark.parametrize("style, coloured", [("always", True), ("Always", False), ("never", False)])
def test_log_style(tmp_path, style, coloured):
    r = run("copy", str(tmp_path / "missing"), str(tmp_path), env_extra={"LOG_STYLE": style})
    assert r.returncode == 1
    assert (b"\x1b[" in r.stderr) == coloured, r.stderr


@pytest.mark.parametrize("switches", [{"CLICOLOR_FORCE": "1"},
                                      {"CLICOLOR_FORCE": "1", "TERM": "xterm-256color"}])
def test_forced_colours_stay_off_a_stderr_that_is_no_terminal(tmp_path, switches):
    r = run("copy", str(tmp_path / "missing"), str(tmp_path), env_extra=switches)
    assert r.returncode == 1
    assert b"ERROR orv_tools]" in r.stderr
    assert b"\x1b[" not in r.stderr, r.stderr


# ---- --log-to-file on the device paths ----

@pytest.fixture
def in_namespace(private_mounts):
    def run(script, out_dir, tmpfs_options="", env_extra=None):
        """Runs `script` with a fresh tmpfs on /var/log and copies the log directory to
        out_dir."""
        wrapper = (
            "set +e -u\n"
            f"( {script} ) 2>\"$OUT/stderr\"\n"
            "status=$?\n"
            f"[ -d {LOG_DIR} ] && cp -a {LOG_DIR} \"$OUT/logs\"\n"
            "exit $status\n")
        return private_mounts(wrapper, tmpfs={"/var/log": tmpfs_options},
                              env={"OUT": str(out_dir), **(env_extra or {})})
    return run


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def file_records(path):
    with open(path, "rb") as f:
        return [FILE_RECORD.match(line) for line in f.read().splitlines()]


@pytest.mark.parametrize("verbose", [True, False])
def test_log_file_gets_events_at_the_run_level_and_stderr_stays_empty(tmp_path, verbose, in_namespace):
    port = closed_port()
    flags = "-l -v" if verbose else "-l"
    r = in_namespace(f'"$ORV" {flags} netcat 127.0.0.1 {port}', tmp_path)
    assert r.returncode == 1, r.stderr
    assert (tmp_path / "stderr").read_bytes() == b""
    log = tmp_path / "logs" / "orv-tools.log"
    found = file_records(log)
    assert all(found), log.read_bytes()
    if verbose:
        assert found and found[0].group(1) == b"DEBUG"
        assert found[0].group(2) == b"orv_tools::netcat"
        assert found[0].group(3) == f"Resolved '127.0.0.1:{port}' to '127.0.0.1:{port}'.".encode()
    else:
        assert found == []


def test_text_records_are_dropped_with_log_to_file(tmp_path, overlay, in_namespace):
    src, dest = overlay
    r = in_namespace(f'"$ORV" -l copy {src} {dest} && "$ORV" -l copy {tmp_path}/missing {dest}',
                     tmp_path)
    assert r.returncode == 1
    assert (tmp_path / "stderr").read_bytes() == b""
    assert (tmp_path / "logs" / "orv-tools.log").read_bytes() == b""


@pytest.mark.parametrize("size, rotates", [(524288, False), (524289, True)])
def test_log_file_rotates_once_it_holds_more_than_512_kib(tmp_path, size, rotates, in_namespace):
    seed = tmp_path / "seed"
    seed.write_bytes(b"s" * (size - 1) + b"\n")
    script = (f"mkdir -p {LOG_DIR} && cp {seed} {LOG_FILE} && "
              f'"$ORV" -l -v netcat 127.0.0.1 {closed_port()}')
    r = in_namespace(script, tmp_path)
    assert r.returncode == 1, (tmp_path / "stderr").read_bytes()
    logs = tmp_path / "logs"
    names = sorted(os.listdir(logs))
    if rotates:
        assert names == ["orv-tools.log", "orv-tools.log.1.gz", "orv-tools.log.rotation.lock"]
        assert subprocess.run(["gzip", "-t", str(logs / "orv-tools.log.1.gz")]).returncode == 0
        assert gzip.decompress((logs / "orv-tools.log.1.gz").read_bytes()) == seed.read_bytes()
        assert all(file_records(logs / "orv-tools.log"))
    else:
        assert names == ["orv-tools.log", "orv-tools.log.rotation.lock"]
        assert (logs / "orv-tools.log").read_bytes().startswith(seed.read_bytes())


@pytest.mark.parametrize("quiet", [False, True])
def test_unusable_log_directory_falls_back_to_stderr(tmp_path, in_namespace, quiet):
    flags = "-q -l" if quiet else "-l"
    r = in_namespace(f'"$ORV" {flags} copy {tmp_path}/missing {tmp_path}', tmp_path,
                     tmpfs_options="ro", env_extra={"LOG_FILTER": "orv_tools=loud"})
    assert r.returncode == 1
    stderr = (tmp_path / "stderr").read_bytes()
    if quiet:
        assert stderr == b""
        return
    lines = stderr.splitlines()
    assert lines[0] == (b"file logging disabled: cannot create log directory "
                        b"/var/log/orv-tools: Read-only file system (os error 30)")
    assert len(lines) == 2 and b"ERROR orv_tools]" in lines[1], stderr


def test_log_file_that_cannot_be_opened_falls_back_to_stderr(tmp_path, overlay, in_namespace):
    src, dest = overlay
    r = in_namespace(f'mkdir -p {LOG_FILE} && "$ORV" -l copy {src} {dest} && '
                     f'"$ORV" -l -v copy {tmp_path}/missing {dest}', tmp_path)
    assert r.returncode == 1
    assert (dest / "etc" / "new.conf").read_text() == "x\n"
    lines = (tmp_path / "stderr").read_bytes().splitlines()
    notice = (b"file logging disabled: cannot open log file "
              b"/var/log/orv-tools/orv-tools.log: Is a directory (os error 21)")
    # The copy's step lines stay off stderr, as with a log file; the failure is reported.
    assert lines[:2] == [notice, notice], lines
    assert len(lines) == 3 and b"ERROR orv_tools]" in lines[2], lines


def test_rotation_keeps_nine_compressed_files_newest_first(tmp_path, in_namespace):
    # Eleven runs, each starting on a full log of its own: the nine newest are kept.
    for i in range(1, 12):
        (tmp_path / f"seed{i}").write_bytes(f"run {i}\n".encode() + b"s" * 524288)
    script = (f"mkdir -p {LOG_DIR}\n"
              "for i in 1 2 3 4 5 6 7 8 9 10 11; do\n"
              f'  cp "$OUT/seed$i" {LOG_FILE}\n'
              f'  "$ORV" -l -v netcat 127.0.0.1 {closed_port()}\n'
              "done\n"
              "exit 0")
    r = in_namespace(script, tmp_path)
    assert r.returncode == 0, (tmp_path / "stderr").read_bytes()
    logs = tmp_path / "logs"
    assert sorted(os.listdir(logs)) == sorted(
        ["orv-tools.log", "orv-tools.log.rotation.lock"]
        + [f"orv-tools.log.{n}.gz" for n in range(1, 10)])
    for n in range(1, 10):
        kept = logs / f"orv-tools.log.{n}.gz"
        assert subprocess.run(["gzip", "-t", str(kept)]).returncode == 0, kept
        assert gzip.decompress(kept.read_bytes()).startswith(f"run {12 - n}\n".encode()), n


def test_links_neither_curl_nor_openssl():
    """orv-tools reads URLs with the tree's own parser: no HTTP or TLS library comes with it."""
    r = subprocess.run(["ldd", ORV], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"ldd cannot list the libraries of {ORV}: {r.stdout}{r.stderr}")
    libraries = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
    assert "libidn2.so.0" in libraries
    assert [l for l in libraries if l.startswith(("libcurl", "libssl", "libcrypto"))] == []
