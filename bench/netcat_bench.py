#!/usr/bin/python3
"""`orv-tools netcat -N` against `socat` on loopback: a large transfer each way (wall time and
peak resident memory) and many short connections.

    bench/netcat_bench.py [--build DIR] [--rows] [--mib N] [--connections N] [--rounds R]

Both clients talk to the same server, which reads everything up to the end of data, then
answers with as many bytes as it received and closes: the one-shot exchange of netcat. socat
gets a long enough -t so that it waits for the whole reply after its input ends.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from _rows import emit, parser, program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peak_rss  # noqa: E402


def start_server():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(512)
    block = memoryview(os.urandom(1 << 20))

    def answer(conn):
        with conn:
            buf = bytearray(1 << 20)
            got = 0
            while n := conn.recv_into(buf):
                got += n
            while got:
                n = min(got, len(block))
                conn.sendall(block[:n])
                got -= n

    def serve():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=answer, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def run(cmd, stdin_path, expect):
    """Wall time and peak RSS (KiB) of one run; checks the reply's length."""
    with open(stdin_path, "rb") as f, tempfile.TemporaryFile() as out:
        took, peak, rc, _, _ = peak_rss.measure(cmd, dict(os.environ), stdin=f, stdout=out)
        if rc != 0:
            sys.exit(f"{cmd[0]} failed")
        out.seek(0, os.SEEK_END)
        if out.tell() != expect:
            sys.exit(f"{cmd[0]} returned {out.tell()} bytes, expected {expect}")
        return took, peak


def exchange(cmd, stdin_path, expect):
    """One short run, started plainly: a traced start would cost more than the exchange."""
    with open(stdin_path, "rb") as f:
        done = subprocess.run(cmd, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if done.returncode != 0 or len(done.stdout) != expect:
        sys.exit(f"{cmd[0]} failed or returned {len(done.stdout)} bytes, expected {expect}")


def many(cmd, stdin_path, expect, count):
    start = time.perf_counter()
    for _ in range(count):
        exchange(cmd, stdin_path, expect)
    return time.perf_counter() - start


def main():
    p = parser(__doc__)
    p.add_argument("--mib", type=int, default=1024)
    p.add_argument("--connections", type=int, default=300)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    if shutil.which("socat") is None:
        sys.exit("socat is not installed (scripts/install-deps.sh installs it)")
    port = start_server()
    ours = [program(a.build, "orv-tools"), "netcat", "-N", "127.0.0.1", str(port)]
    peer = ["socat", "-t", "3600", "-", f"TCP:127.0.0.1:{port}"]
    size = a.mib << 20
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        big, small = os.path.join(tmp, "big"), os.path.join(tmp, "small")
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(a.mib):
                f.write(block)
        with open(small, "wb") as f:
            f.write(b"status\n")
        our_runs = [run(ours, big, size) for _ in range(a.rounds)]
        peer_runs = [run(peer, big, size) for _ in range(a.rounds)]
        our_many = min(many(ours, small, 7, a.connections) for _ in range(a.rounds))
        peer_many = min(many(peer, small, 7, a.connections) for _ in range(a.rounds))
    label = f"netcat -N, {a.mib} MiB each way"
    emit([(f"{label}: wall time", min(t for t, _ in our_runs), "s",
           "socat", min(t for t, _ in peer_runs)),
          (f"{label}: peak RSS", max(r for _, r in our_runs) / 1024, "MiB",
           "socat", max(r for _, r in peer_runs) / 1024),
          (f"netcat -N, {a.connections} short connections", our_many, "s", "socat", peer_many)],
         a.rows)


if __name__ == "__main__":
    main()
