"""orv-tools run-and-watch, daemonize and wfi: the programs they start, the signals they pass
on, the kernel log and the wake-up on a file that signals priority data."""

import os
import re
import signal
import subprocess
import time

import pytest

from conftest import CHILD, LIMIT, ORV, stop_at_call_env, stopped_at

FORWARDED = {signal.SIGTERM, signal.SIGQUIT, signal.SIGINT}

def wait_until(predicate, what, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    pytest.fail(f"gave up waiting for {what}")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def status_field(pid, key):
    for line in read(f"/proc/{pid}/status").decode().splitlines():
        if line.startswith(key + ":"):
            return line.split(":", 1)[1].strip()
    return ""


def signals_registered(pid):
    """True once the three stop signals are blocked, so they wait for the signal thread."""
    mask = int(status_field(pid, "SigBlk") or "0", 16)
    return all(mask >> (s - 1) & 1 for s in FORWARDED)


def alive(pid):
    state = status_field(pid, "State")
    return state != "" and not state.startswith("Z")


class Watch:
    """orv-tools run-and-watch with its standard output in a file."""

    def __init__(self, tmp_path, *args, preexec_fn=None, env=None):
        self.out = tmp_path / "watch.out"
        with open(self.out, "wb") as out:
            # A group of its own, so that a failed test can end the programs it started too.
            self.proc = subprocess.Popen([ORV, "run-and-watch", *args], stdout=out,
                                         stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                                         start_new_session=True, env=env)
        wait_until(self._signals_registered, "the signal set-up")

    def _signals_registered(self):
        if signals_registered(self.proc.pid):
            return True
        if self.proc.poll() is not None:
            _, err = self.proc.communicate()
            pytest.fail(f"orv-tools ended with status {self.proc.returncode} before its signal "
                        f"set-up: {err!r}")
        return False

    def lines(self):
        return read(self.out).decode().splitlines()

    def send(self, sig):
        self.proc.send_signal(sig)

    def finish(self):
        _, err = self.proc.communicate(timeout=LIMIT)
        return self.proc.returncode, err

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


@pytest.fixture
def watch(tmp_path):
    started = []

    def start(*args, **kw):
        w = Watch(tmp_path, *args, **kw)
        started.append(w)
        return w

    yield start
    for w in started:
        w.close()


def test_restarts_after_each_exit_with_a_clean_signal_state(watch):
    w = watch(CHILD, "signals")
    # The last look that found no output was taken before the first run ended, so the time from
    # it to the restart's output is never shorter than the pause, however late either look was.
    last_without_output = time.monotonic()

    def first_run():
        nonlocal last_without_output
        now = time.monotonic()
        if len(w.lines()) >= 2:
            return True
        last_without_output = now
        return False

    wait_until(first_run, "the first run")
    wait_until(lambda: len(w.lines()) >= 4, "the restart")
    assert time.monotonic() - last_without_output >= 2.5, "restarted without the pause"
    w.send(signal.SIGTERM)
    status, err = w.finish()
    assert status == 0, err
    lines = w.lines()
    # orv-tools blocks the stop signals for its signal thread; its programs must not inherit that.
    assert lines == ["mask: none", "sigpipe: default"] * (len(lines) // 2)


def ignore_interactive_signals():
    # How a shell starts a background job.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_each_stop_signal_is_forwarded_and_ends_the_watch(watch, tmp_path, sig):
    got, starts = tmp_path / "got", tmp_path / "starts"
    # A shell cannot trap a signal that was ignored when it started: the trap only fires when
    # orv-tools handed the program the default disposition.
    script = (f'for s in INT QUIT TERM; do trap "echo $s > {got}; exit 9" $s; done; '
              f'echo $$ >> {starts}; while :; do sleep 0.05; done')
    w = watch("/bin/sh", "--", "-c", script, preexec_fn=ignore_interactive_signals)
    wait_until(lambda: read(starts), "the program to start")
    w.send(sig)
    status, err = w.finish()
    assert status == 0, err
    assert read(got).decode().strip() == sig.name[3:]
    assert len(read(starts).splitlines()) == 1, "restarted after a stop signal"


def test_a_program_ignoring_sigterm_keeps_the_watch_until_it_ends(watch, tmp_path):
    pid_file = tmp_path / "pid"
    w = watch(CHILD, "ignore", "TERM", "out", "started", "pid-file", str(pid_file),
              "sleep", "60000")
    pid = int(wait_until(lambda: read(pid_file), "the program to start"))
    w.send(signal.SIGTERM)
    with pytest.raises(subprocess.TimeoutExpired):
        w.proc.wait(timeout=1)
    assert alive(pid)
    os.kill(pid, signal.SIGKILL)
    status, err = w.finish()
    assert status == 0, err
    assert w.lines() == ["started"]


def ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


def test_a_caller_ignoring_sigchld_passes_the_ignoring_on_to_no_program(watch, tmp_path):
    pid_file = tmp_path / "pid"
    w = watch(CHILD, "pid-file", str(pid_file), "sleep", "60000", preexec_fn=ignore_sigchld)
    pid = int(wait_until(lambda: read(pid_file), "the program to start"))
    assert int(status_field(pid, "SigIgn"), 16) >> (signal.SIGCHLD - 1) & 1 == 0
    w.send(signal.SIGTERM)
    status, err = w.finish()
    assert status == 0, err


def test_a_stop_signal_during_the_pause_reaches_no_program(watch, tmp_path):
    # Held at the sleep of the pause (its only sleep) until the signal has been sent: however
    # late the test sends it, it lands in the pause and not after the restart.
    note = tmp_path / "paused"
    w = watch(CHILD, "out", "run", env=stop_at_call_env(ORV, "nanosleep", note))
    paused = stopped_at(note, w.proc)
    w.send(signal.SIGINT)
    os.kill(paused, signal.SIGCONT)
    status, err = w.finish()
    assert status == 0, err
    assert w.lines() == ["run"]


def test_a_missing_program_is_retried_silently_until_a_stop_signal(watch, tmp_path):
    w = watch(str(tmp_path / "missing"))
    w.send(signal.SIGTERM)
    status, err = w.finish()
    assert (status, err, w.lines()) == (0, b"", [])


def may_lower_oom_score():
    cap_sys_resource = 24
    return int(status_field(os.getpid(), "CapEff") or "0", 16) >> cap_sys_resource & 1


def test_oom_score_is_written_after_each_start(watch, tmp_path):
    value = "-1000" if may_lower_oom_score() else "500"  # lowering needs CAP_SYS_RESOURCE
    pid_file = tmp_path / "pid"
    w = watch("--oom-score-adj", value, CHILD, "pid-file", str(pid_file), "sleep", "60000")
    for _ in range(2):
        pid = int(wait_until(lambda: read(pid_file), "the program to start"))
        wait_until(lambda: read(f"/proc/{pid}/oom_score_adj").strip() == value.encode(),
                   f"oom_score_adj {value} of {pid}")
        os.unlink(pid_file)
        os.kill(pid, signal.SIGKILL)
    pid = int(wait_until(lambda: read(pid_file), "the third start"))
    w.send(signal.SIGTERM)
    status, err = w.finish()
    assert status == 0, err
    assert not alive(pid)


def test_a_refused_oom_score_is_a_warning_in_the_log_file(in_namespace):
    # Lowering the score needs CAP_SYS_RESOURCE: orv-tools runs without it, so the write fails.
    script = """
mount -t tmpfs none /var/log
$DROP "$ORV" -l run-and-watch --oom-score-adj -1000 "$CHILD" pid-file pid sleep 60000 & watch=$!
i=0
until [ -s pid ]; do i=$((i+1)); [ $i -lt 6000 ] || exit 90; sleep 0.01; done
kill -TERM $watch
wait $watch && echo status=0 || echo "status=$?"
cat /var/log/orv-tools/orv-tools.log
"""
    # With CAP_SYS_RESOURCE -1000 is accepted: setpriv takes it away.
    drop = "setpriv --inh-caps=-sys_resource --bounding-set=-sys_resource"
    r, _ = in_namespace(script, DROP=drop if may_lower_oom_score() else "",
                        tools=("setpriv",) if may_lower_oom_score() else ())
    out = r.stdout.decode()
    assert out.startswith("status=0\n"), r.stderr
    lines = out.splitlines()[1:]
    assert [re.sub(r"^\S+Z ", "", line) for line in lines] == [
        " WARN orv_tools::process: Unable to adjust oom: Permission denied (os error 13)"]


@pytest.fixture
def in_namespace(tmp_path, private_mounts):
    """Runs a shell script in tmp_path in a private mount namespace with a regular file over
    /dev/kmsg; returns the result and that file."""
    def run(script, tools=(), **env):
        kmsg = tmp_path / "kmsg"
        kmsg.write_bytes(b"")
        r = private_mounts(script, binds={"/dev/kmsg": kmsg}, env=env, cwd=tmp_path,
                           tools=tools)
        return r, kmsg
    return run


PROGRAM = """#!/bin/sh
echo "out-line args: $*"
echo "err-line" >&2
touch created
parent() { cut -d' ' -f4 /proc/$$/stat; }
# Wait until the detached orv-tools that started us has gone.
i=0
while [ "$(cat /proc/$(parent)/comm)" = orv-tools ] && [ $i -lt 3000 ]; do
  sleep 0.02; i=$((i+1))
done
set -- $(cut -d' ' -f4-7 /proc/$$/stat)
echo "$2 $3 $4 $(cat /proc/$1/comm) $(pwd)" > report.tmp
mv report.tmp report
"""


def test_daemonize_detaches_and_sends_output_to_the_kernel_log(tmp_path, in_namespace):
    prog = tmp_path / "prog.sh"
    prog.write_text(PROGRAM)
    prog.chmod(0o755)
    r, kmsg = in_namespace('"$ORV" daemonize ./prog.sh x y\necho "status=$?"')
    assert r.stdout.decode() == "status=0\n", r.stderr
    report = wait_until(lambda: read(tmp_path / "report"), "the program's report").decode()
    pgrp, session, tty, parent, cwd = report.split(" ", 4)
    assert parent != "orv-tools", "the detached orv-tools is still its parent"
    assert session == pgrp and int(session) != os.getsid(0), "no session of its own"
    assert tty == "0"
    assert cwd.strip() == str(tmp_path)
    assert os.stat(tmp_path / "created").st_mode & 0o777 == 0o640
    log = read(kmsg).decode()
    assert "out-line args: x y\n" in log and "err-line\n" in log


def test_daemonize_for_a_caller_ignoring_sigchld(tmp_path, in_namespace):
    # The caller's wait for the intermediate must not fail because the kernel reaped it.
    script = 'exec python3 -c "$CALLER" "$ORV"\n'
    caller = ("import signal, subprocess, sys\n"
              "r = subprocess.run([sys.argv[1], 'daemonize', 'touch', 'started'],\n"
              "                   preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN),\n"
              "                   capture_output=True)\n"
              "print(r.returncode, r.stderr)\n")
    r, _ = in_namespace(script, CALLER=caller)
    assert r.stdout.decode() == "0 b''\n", r.stderr
    wait_until(lambda: os.path.exists(tmp_path / "started"), "the program to start")


def test_daemonize_reports_a_program_that_cannot_start_in_the_kernel_log(in_namespace):
    r, kmsg = in_namespace('"$ORV" daemonize ./missing\necho "status=$?"')
    assert r.stdout.decode() == "status=0\n", r.stderr
    log = wait_until(lambda: read(kmsg), "the error record").decode()
    assert "Failed to run command: No such file or directory (os error 2)" in log
    assert log.count("\n") == 1
    assert len(log.encode()) < 1024, "the kernel refuses longer records"


def test_daemonize_without_a_writable_kernel_log_fails_in_the_caller(in_namespace):
    r, _ = in_namespace('mount -o remount,bind,ro /dev/kmsg\n'
                        '"$ORV" daemonize ./anything || echo "status=$?"')
    assert r.stdout.decode() == "status=1\n"
    assert b"Read-only file system (os error 30)" in r.stderr


def test_wfi_on_a_missing_file():
    r = subprocess.run([ORV, "wfi", "/nonexistent/value"], capture_output=True, timeout=LIMIT)
    assert r.returncode == 1
    assert b"No such file or directory (os error 2)" in r.stderr
    assert r.stdout == b""


WFI_ON_MOUNTS = """
"$ORV" wfi /proc/self/mounts & pid=$!
# Wait until it has the mount table open and sleeps in its wait.
i=0
until ls -l /proc/$pid/fd 2>/dev/null | grep -q mounts && grep -q '^State:.*S' /proc/$pid/status; do
  i=$((i+1)); [ $i -lt 6000 ] || exit 90; sleep 0.01
done
echo waiting
mount -t tmpfs none "$MNT"
wait $pid && echo "status=0" || echo "status=$?"
"""


def test_wfi_wakes_when_the_mount_table_changes(tmp_path, in_namespace):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r, _ = in_namespace(WFI_ON_MOUNTS, MNT=str(mnt))
    assert r.stdout.decode() == "waiting\nstatus=0\n", r.stderr
    assert r.stderr == b""
