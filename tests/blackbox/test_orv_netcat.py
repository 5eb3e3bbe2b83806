"""orv-tools netcat against TCP servers on the loopback interface."""

import fcntl
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import LIMIT, ORV, program_env


class Server:
    """A one-connection TCP server. `behaviour(conn, server)` runs on the accepted socket;
    `received` holds what the peer sent up to its end of data."""

    def __init__(self, behaviour, family=socket.AF_INET, host="127.0.0.1", rcvbuf=None):
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        if rcvbuf:  # the accepted socket inherits it; set before listen, it also sets the window
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.listener.bind((host, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.eof_at = None  # monotonic time at which read_to_end saw the end of data
        self.release = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._serve, args=(behaviour,), daemon=True)
        self.thread.start()

    def _serve(self, behaviour):
        try:
            conn, _ = self.listener.accept()
            with conn:
                behaviour(conn, self)
        except OSError as e:  # a peer that goes away early is part of some tests
            self.error = e

    def read_to_end(self, conn):
        chunks = []
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
        self.eof_at = time.monotonic()
        self.received = b"".join(chunks)
        return self.received

    def close(self):
        self.release.set()
        self.thread.join(timeout=LIMIT)
        self.listener.close()


def closes_on_fin(conn, server):
    server.read_to_end(conn)


def replies_after_fin(conn, server):
    data = server.read_to_end(conn)
    conn.sendall(b"reply:" + data[::-1])


def echoes_after_fin(conn, server):
    conn.sendall(server.read_to_end(conn))


def greets_first(conn, server):
    conn.sendall(b"220 ready\r\n")
    server.read_to_end(conn)


def greets_and_stays(conn, server):
    greets_first(conn, server)
    server.release.wait(LIMIT)


def echoes_as_it_reads(conn, server):
    while chunk := conn.recv(1 << 16):
        conn.sendall(chunk)


def never_replies(conn, server):
    server.read_to_end(conn)
    server.release.wait(LIMIT)


def accepts_and_waits(conn, server):
    server.release.wait(LIMIT)


@pytest.fixture
def serve():
    servers = []

    def start(behaviour, **kw):
        s = Server(behaviour, **kw)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


def netcat(*args, input=b"", stdin=None):
    """A run whose input is a file holding `input` (else `stdin`) and whose output goes to a
    file: netcat reads and writes those at once, so no pipe that this test would have to keep
    filling or draining paces the run, however loaded the machine is."""
    with tempfile.TemporaryFile() as given, tempfile.TemporaryFile() as out:
        if stdin is None:
            given.write(input)
            given.seek(0)
            stdin = given
        r = subprocess.run([ORV, "netcat", *args], stdin=stdin, stdout=out,
                           stderr=subprocess.PIPE, timeout=LIMIT)
        out.seek(0)
        r.stdout = out.read()
    return r


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("data", [b"", b"hello\nworld\n"])
@pytest.mark.parametrize("behaviour", [closes_on_fin, replies_after_fin])
def test_input_reaches_peer_and_reply_only_with_half_close(serve, behaviour, data):
    for half_close in (False, True):
        for deadline in ([], ["-w", "30"]):
            server = serve(behaviour)
            args = (["-N"] if half_close else []) + deadline
            r = netcat(*args, "127.0.0.1", str(server.port), input=data)
            server.thread.join(LIMIT)
            assert r.returncode == 0, (args, r.stderr)
            assert server.received == data, args
            with_reply = half_close and behaviour is replies_after_fin
            assert r.stdout == (b"reply:" + data[::-1] if with_reply else b""), args


def test_ipv6_literal_skips_the_resolver(serve):
    if not ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    server = serve(replies_after_fin, family=socket.AF_INET6, host="::1")
    r = netcat("-N", "::1", str(server.port), input=b"abc")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"reply:cba"


def test_name_of_both_families_connects_to_its_ipv4_address(serve, private_mounts, tmp_path):
    # A hosts file of the test's own: the name resolves to both families, the IPv6 address
    # first in the resolver's order, and only the IPv4 one has a listener (the other refuses
    # the connection).
    if not ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 both-families.test\n127.0.0.1 both-families.test\n")
    server = serve(replies_after_fin)
    script = ('first=$(getent ahosts both-families.test | head -n 1)\n'
              'case "$first" in "::1 "*) ;; *) echo "resolved first: $first" >&2; exit 3;; esac\n'
              f'printf abc | "$ORV" netcat -N -w 30 both-families.test {server.port}\n')
    r = private_mounts(script, binds={"/etc/hosts": hosts}, tools=("getent",),
                       timeout=LIMIT)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"reply:cba"


LINK_LOCAL_PEER = """
import socket, subprocess, sys, threading
listener = socket.socket(socket.AF_INET6)
listener.bind(("fe80::1", 0, 0, socket.if_nametoindex("lo")))
listener.listen(1)

def serve():
    conn, _ = listener.accept()
    data = b""
    while chunk := conn.recv(1 << 16):
        data += chunk
    conn.sendall(b"reply:" + data)
    conn.close()

threading.Thread(target=serve, daemon=True).start()
r = subprocess.run([sys.argv[1], "netcat", "-N", "-w", "30", "fe80::1%lo",
                    str(listener.getsockname()[1])], input=b"abc", capture_output=True)
sys.stdout.buffer.write(b"%d %s" % (r.returncode, r.stdout + r.stderr))
"""


def test_link_local_host_keeps_its_scope(private_mounts):
    # The resolver gives the interface of "fe80::1%lo"; without it the connect is refused.
    script = ('ip link set lo up\n'
              'ip -6 addr add fe80::1/64 dev lo nodad\n'
              'exec python3 -c "$PEER" "$ORV"\n')
    r = private_mounts(script, network=True, tools=("ip",), env={"PEER": LINK_LOCAL_PEER},
                       timeout=LIMIT)
    assert r.stdout == b"0 reply:abc", r.stderr


def test_large_transfer_is_byte_exact_both_ways(serve):
    data = os.urandom(8 << 20)
    server = serve(echoes_after_fin)
    r = netcat("-N", "127.0.0.1", str(server.port), input=data)
    assert r.returncode == 0, r.stderr
    assert server.received == data
    assert r.stdout == data


@pytest.mark.parametrize("behaviour,deadline", [
    (greets_first, []),
    (greets_first, ["-w", "30"]),
    # A peer that never closes: a short grace time ends netcat's wait.
    (greets_and_stays, []),
])
def test_without_half_close_a_peer_that_spoke_gets_everything(serve, behaviour, deadline):
    # Closing with the greeting unread would reset the connection and cut the input short.
    data = os.urandom(1_000_000)
    server = serve(behaviour)
    r = netcat(*deadline, "127.0.0.1", str(server.port), input=data)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    server.release.set()
    server.thread.join(LIMIT)
    assert server.error is None
    assert len(server.received) == len(data) and server.received == data


def test_without_half_close_the_deadline_ends_the_wait_for_a_peer_that_took_everything(serve):
    # A deadline shorter than the grace time ends the wait for a peer that never closes, and
    # the run succeeds: the peer has everything. The input fits in the peer's receive buffer,
    # so the system takes and acknowledges it as netcat sends it, however late the peer's
    # thread runs: within the second, netcat only has to make its few calls.
    data = os.urandom(20_000)
    server = serve(greets_and_stays)
    r = netcat("-w", "1", "127.0.0.1", str(server.port), input=data)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    server.release.set()
    server.thread.join(LIMIT)
    assert server.error is None
    assert server.received == data


def reads_slowly_and_reports(conn, server):
    """Greets, then takes at most 8 KiB every 20 ms and sends a status line every 2.5 s, up to
    the end of the data."""
    conn.sendall(b"220 ready\r\n")
    received = bytearray()
    next_status = time.monotonic() + 2.5
    while True:
        time.sleep(0.02)
        chunk = conn.recv(8192)
        if not chunk:
            break
        received += chunk
        server.received = bytes(received)
        if time.monotonic() >= next_status:
            conn.sendall(b"status: busy\r\n")
            next_status += 2.5


def test_without_half_close_a_slow_peer_that_talks_gets_everything(serve):
    # The input is in netcat's send buffer long before this peer has taken it: closing then
    # (and the peer's next status line meeting a closed socket) cuts the transfer short.
    data = os.urandom(600_000)
    server = serve(reads_slowly_and_reports, rcvbuf=4096)
    r = netcat("127.0.0.1", str(server.port), input=data)
    server.thread.join(LIMIT)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert server.error is None
    assert len(server.received) == len(data) and server.received == data


def talks_until_closed(conn, server):
    """Takes everything, then sends a line every 0.2 s until released, for 45 s at most;
    `talked_out` tells whether it got to the end of that."""
    server.read_to_end(conn)
    end = time.monotonic() + 45
    while not server.release.is_set():
        if time.monotonic() >= end:
            server.talked_out = True
            return
        conn.sendall(b"status: idle\r\n")
        time.sleep(0.2)


def test_without_half_close_a_peer_that_keeps_talking_does_not_hold_the_run(serve):
    # The peer talks until this test releases it: a run that waited for it to fall silent or
    # close would only end once the peer had talked out (before the deadline of -w).
    data = os.urandom(100_000)
    for deadline in ([], ["-w", "50"]):
        server = serve(talks_until_closed)
        server.talked_out = False
        r = netcat(*deadline, "127.0.0.1", str(server.port), input=data)
        talked_out = server.talked_out
        server.release.set()
        server.thread.join(LIMIT)
        assert r.returncode == 0, (deadline, r.stderr)
        assert r.stdout == b""
        assert server.received == data
        assert not talked_out, (deadline, "the run waited for the peer to stop talking")


def sending_shut_down(conn):
    """Whether the system shows netcat's end of `conn` (a loopback IPv4 connection) shut down
    for sending: its socket is in FIN_WAIT1 or FIN_WAIT2 in /proc/net/tcp."""
    def hex_address(ip, port):
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(ip))[0], port)
    theirs, ours = hex_address(*conn.getpeername()), hex_address(*conn.getsockname())
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[1:3] == [theirs, ours] and row[3] in ("04", "05") for row in rows)


def takes_a_little_and_closes(conn, server):
    """Takes the first 1,000 bytes and closes with the rest unread, which resets the
    connection. It waits first until netcat has ended its data, so that netcat has handed
    all its input to the system and reads from then on."""
    deadline = time.monotonic() + LIMIT
    while not sending_shut_down(conn):
        if time.monotonic() > deadline:
            raise OSError("netcat never ended its data")
        time.sleep(0.01)
    got = b""
    while len(got) < 1000 and (chunk := conn.recv(1000 - len(got))):
        got += chunk
    server.received = got


@pytest.mark.parametrize("half_close,message", [
    (False, b"ECONNRESET: Connection reset by peer"),
    (True, b"Socket error: POLLERR."),
])
def test_a_peer_that_resets_before_taking_everything_fails_the_run(serve, half_close, message):
    server = serve(takes_a_little_and_closes, rcvbuf=4096)
    args = ["-N"] if half_close else []
    r = netcat(*args, "127.0.0.1", str(server.port), input=os.urandom(20_000))
    server.thread.join(LIMIT)
    assert len(server.received) == 1000
    assert r.returncode == 1, r.stderr
    assert r.stderr.rstrip().endswith(b"] " + message), r.stderr
    assert r.stdout == b""


def test_without_half_close_the_peer_sees_the_end_of_data_while_netcat_waits(serve):
    # A peer that keeps the connection open after the end of the data: netcat shuts its write
    # side down first and then waits for a while, rather than ending the data by closing.
    server = serve(never_replies)
    r = netcat("127.0.0.1", str(server.port), input=b"ping")
    ended = time.monotonic()
    assert r.returncode == 0, r.stderr
    assert server.received == b"ping"
    assert server.eof_at is not None and ended - server.eof_at > 0.5, ended - server.eof_at


def test_without_half_close_the_deadline_bounds_a_peer_that_takes_nothing(serve):
    # The input fits in the socket buffers, but the peer never acknowledges the part beyond
    # its own small window: when the deadline comes, it has not taken everything.
    server = serve(accepts_and_waits, rcvbuf=4096)
    r = netcat("-w", "1", "127.0.0.1", str(server.port), input=os.urandom(20_000))
    assert r.returncode == 1
    assert re.search(rb"\] Write to '\d+' fd timed out\.$", r.stderr.rstrip()), r.stderr


def test_half_close_through_a_peer_that_echoes_as_it_reads(serve):
    # Far more than the socket buffers hold: netcat must take the echo while still sending,
    # or both ends wait for each other until the bound of the run ends it. No deadline of
    # netcat's own: a loaded machine could reach it with the data still moving.
    data = os.urandom(64 << 20)
    server = serve(echoes_as_it_reads)
    r = netcat("-N", "127.0.0.1", str(server.port), input=data)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout) == len(data) and r.stdout == data


def test_deadline_bounds_a_peer_that_never_replies(serve):
    server = serve(never_replies)
    r = netcat("-N", "-w", "1", "127.0.0.1", str(server.port), input=b"ping")
    assert r.returncode == 1
    assert re.search(rb"Read from '\d+' fd timed out\.", r.stderr), r.stderr
    assert r.stdout == b""


def test_deadline_bounds_an_input_that_never_ends(serve):
    server = serve(accepts_and_waits)
    read_end, write_end = os.pipe()
    try:
        r = netcat("-w", "1", "127.0.0.1", str(server.port), stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert r.returncode == 1
    assert b"Read from '0' fd timed out." in r.stderr, r.stderr


def test_refused_connection_and_unknown_host():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    r = netcat("127.0.0.1", str(closed_port), input=b"x")
    assert r.returncode == 1
    assert b"Connection refused (os error 111)" in r.stderr, r.stderr

    r = netcat("no-such-host.invalid", "80", input=b"x")
    assert r.returncode == 1
    assert b"failed to lookup address information: " in r.stderr, r.stderr


@pytest.fixture
def full_backlog():
    """A port whose listener never accepts and whose queue is full, so connects hang."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)
    yield port
    for c in fillers:
        c.close()
    listener.close()


@pytest.mark.parametrize("limit,message", [
    ("1", b"connection timed out"),
    ("0", b"cannot set a 0 duration timeout"),
])
def test_connection_limit(full_backlog, limit, message):
    r = netcat("-w", limit, "127.0.0.1", str(full_backlog), input=b"x")
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith(b"] " + message), r.stderr


def assert_blocking_and_usable(read_end, write_end):
    """The pipe is blocking again: a write far larger than the pipe's buffer completes whole
    while a slow reader drains it."""
    for fd in (read_end, write_end):
        assert fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK == 0
    block = os.urandom(4 << 20)
    got = []

    def drain():
        chunks = []
        while sum(map(len, chunks)) < len(block):
            chunks.append(os.read(read_end, 1 << 16))
        got.append(b"".join(chunks))

    reader = threading.Thread(target=drain)
    reader.start()
    assert os.write(write_end, block) == len(block)
    reader.join(LIMIT)
    assert got == [block]


@pytest.mark.parametrize("outcome", ["success", "timeout"])
def test_caller_pipes_stay_blocking(serve, outcome):
    server = serve(replies_after_fin if outcome == "success" else never_replies)
    # Only the run that must time out has a short deadline: a loaded machine may keep a reply
    # waiting for seconds.
    deadline = "30" if outcome == "success" else "2"
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    try:
        proc = subprocess.Popen([ORV, "netcat", "-N", "-w", deadline, "127.0.0.1",
                                 str(server.port)],
                                stdin=in_r, stdout=out_w, stderr=subprocess.PIPE)
        os.write(in_w, b"data")
        if outcome == "success":
            os.close(in_w)
            in_w = None
        _, err = proc.communicate(timeout=LIMIT)
        assert proc.returncode == (0 if outcome == "success" else 1), err
        if outcome == "success":
            assert os.read(out_r, 100) == b"reply:atad"
        assert_blocking_and_usable(out_r, out_w)
        if in_w is not None:
            assert_blocking_and_usable(in_r, in_w)
        else:
            assert fcntl.fcntl(in_r, fcntl.F_GETFL) & os.O_NONBLOCK == 0
    finally:
        for fd in (in_r, in_w, out_r, out_w):
            if fd is not None:
                os.close(fd)


# Every catchable signal whose default action ends the process (the real-time ones by their
# offset from SIGRTMIN).
ENDING_SIGNALS = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS",
                  "SIGFPE", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGALRM", "SIGTERM", "SIGSTKFLT",
                  "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS",
                  "SIGRTMIN+0", "SIGRTMIN+5", "SIGRTMAX"]


def signal_number(name):
    base, _, offset = name.partition("+")
    return getattr(signal, base) + int(offset or 0)


def without_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("name", ENDING_SIGNALS)
def test_ending_signal_restores_caller_pipes_first(serve, name):
    sig = signal_number(name)
    server = serve(accepts_and_waits)
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    # A sanitized build would otherwise report the fault signals itself.
    asan = [os.environ.get("ASAN_OPTIONS"), "handle_segv=0:handle_sigbus=0:handle_sigfpe=0"]
    env = program_env({"ASAN_OPTIONS": ":".join(filter(None, asan))})
    try:
        proc = subprocess.Popen([ORV, "netcat", "127.0.0.1", str(server.port)],
                                stdin=in_r, stdout=out_w, stderr=subprocess.PIPE, env=env,
                                preexec_fn=without_core_dumps)
        # The pipes are shared with netcat: once both are non-blocking it is reading stdin.
        deadline = time.monotonic() + LIMIT
        while not all(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK for fd in (in_r, out_w)):
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        proc.send_signal(sig)
        proc.communicate(timeout=LIMIT)
        assert proc.returncode == -sig
        assert_blocking_and_usable(in_r, in_w)
        assert_blocking_and_usable(out_r, out_w)
    finally:
        for fd in (in_r, in_w, out_r, out_w):
            os.close(fd)


def test_progress_events_reach_the_log_file_only_with_verbose(serve, private_mounts):
    logged, ports = {}, {}
    for verbose in (True, False):
        server = serve(replies_after_fin)
        flags = "-l -v" if verbose else "-l"
        script = (f'printf hello | "$ORV" {flags} netcat -N 127.0.0.1 {server.port}\n'
                  'cat /var/log/orv-tools/orv-tools.log 2>/dev/null || true\n')
        r = private_mounts(script, tmpfs={"/var/log": ""}, timeout=LIMIT)
        assert r.returncode == 0, r.stderr
        logged[verbose], ports[verbose] = r.stdout.decode(), server.port
    assert logged[True].startswith("reply:olleh")
    events = [re.sub(r"^\S+Z ", "", line) for line in logged[True][11:].splitlines()]
    p = ports[True]
    assert events == [f"DEBUG orv_tools::netcat: {m}" for m in [
        f"Resolved '127.0.0.1:{p}' to '127.0.0.1:{p}'.",
        f"Connected to '127.0.0.1:{p}' TCP stream.",
        "Read 5 bytes of data from stdin.",
        "Wrote 5 bytes of data to TCP stream.",
        "Shut down write part of TCP stream.",
        "Read 11 bytes of data from TCP stream.",
        "Wrote 11 bytes of data to stdout.",
    ]]
    assert logged[False] == "reply:olleh"
