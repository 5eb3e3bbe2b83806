"""Runs one program in a private mount namespace with its own /nix, and measures its wall time
and the peak resident set of that program alone.

Peak RSS of the program alone: its children (the Nix tools it starts) must not count, so
getrusage(RUSAGE_CHILDREN) and wait4's figures, which fold in waited-for descendants, do not
fit. Instead the program runs under ptrace with PTRACE_O_TRACEEXIT only: the kernel stops it
once, when it exits but before its memory is released, and VmHWM is read from
/proc/<pid>/status at that moment. Its children are not traced. The only other stops are the
signals it receives, which are passed on unchanged; the cost is a few microseconds per signal.
"""
import ctypes
import os
import signal
import subprocess
import tempfile
import time

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_void_p]

PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT = 0x40, 6
CLONE_NEWNS, MS_BIND, MS_REC, MS_PRIVATE = 0x20000, 0x1000, 0x4000, 0x40000


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _private_nix(nix_dir):
    """In the child before exec: a mount namespace of its own with nix_dir (or a fresh tmpfs)
    on /nix."""
    def enter():
        _check(_libc.unshare(CLONE_NEWNS), "unshare")
        _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "private /")
        if nix_dir:
            _check(_libc.mount(nix_dir.encode(), b"/nix", None, MS_BIND, None), "bind /nix")
        else:
            _check(_libc.mount(b"tmpfs", b"/nix", b"tmpfs", 0, None), "tmpfs /nix")
    return enter


def run(argv, env, nix_dir=None):
    """Runs argv in a private /nix; returns the CompletedProcess."""
    os.makedirs("/nix", exist_ok=True)
    return subprocess.run(argv, env=env, capture_output=True, preexec_fn=_private_nix(nix_dir))


def _vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc status")


def measure(argv, env, nix_dir=None):
    """Runs argv as `run` does; returns (seconds, peak KiB of argv[0] alone, returncode,
    stdout bytes, stderr bytes)."""
    os.makedirs("/nix", exist_ok=True)
    enter = _private_nix(nix_dir)

    def child():
        enter()
        _check(_libc.ptrace(PTRACE_TRACEME, 0, None, None), "ptrace")

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, preexec_fn=child)
        peak = None
        first = True
        while True:
            _, status = os.waitpid(proc.pid, 0)
            if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                break
            sig = os.WSTOPSIG(status)
            if first:  # the stop after exec
                first = False
                _libc.ptrace(PTRACE_SETOPTIONS, proc.pid, None, PTRACE_O_TRACEEXIT)
                sig = 0
            elif sig == signal.SIGTRAP and status >> 16 == PTRACE_EVENT_EXIT:
                peak = _vm_hwm_kib(proc.pid)
                sig = 0
            _libc.ptrace(PTRACE_CONT, proc.pid, None, sig)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return elapsed, peak, proc.returncode, out.read(), err.read()
