"""Wall time and peak resident set of one program alone, not of its children.

getrusage(RUSAGE_CHILDREN) and wait4's figures fold in every waited-for descendant, so they
would count the Nix tools a program starts. Instead the command runs under ptrace with
PTRACE_O_TRACEEXIT: the kernel stops the traced process once, when it exits but before its
memory is released, and VmHWM is read from /proc/<pid>/status at that moment. The command may
reach the program through exec (a namespace launcher that execs it keeps its process, and
exec starts a fresh VmHWM). Children are not traced; the only other stops are execs and the
signals the process receives, which are passed on unchanged.
"""
import ctypes
import os
import signal
import subprocess
import tempfile
import time

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]

PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXEC, PTRACE_O_TRACEEXIT = 0x10, 0x40
PTRACE_EVENT_EXIT = 6


def _trace_me():
    if _libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
        raise OSError(ctypes.get_errno(), "ptrace(PTRACE_TRACEME)")


def _vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc status")


def measure(argv, env, stdin=None, stdout=None):
    """Runs argv; returns (seconds, peak KiB of the last program it execs, exit code, stdout,
    stderr). `stdin` and `stdout` are open files to use instead of none and a temporary file;
    the stdout returned is then empty."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdin=stdin,
                                stdout=out if stdout is None else stdout, stderr=err,
                                preexec_fn=_trace_me)
        peak, first = None, True
        while True:
            _, status = os.waitpid(proc.pid, 0)
            if not os.WIFSTOPPED(status):
                break
            sig = os.WSTOPSIG(status)
            if first:  # the stop after the first exec
                first = False
                _libc.ptrace(PTRACE_SETOPTIONS, proc.pid, None,
                             PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT)
                sig = 0
            elif sig == signal.SIGTRAP and status >> 16:  # exec or exit event
                if status >> 16 == PTRACE_EVENT_EXIT:
                    peak = _vm_hwm_kib(proc.pid)
                sig = 0
            _libc.ptrace(PTRACE_CONT, proc.pid, None, sig)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return elapsed, peak, proc.returncode, out.read(), err.read()
