#!/usr/bin/python3
"""Throughput of `orv-tools netcat -N` on loopback against a plain reference client.

The reference reads the same input file, sends it over one TCP connection with sendall,
half-closes and reads the whole reply: the same one-shot exchange, with no deadline and no
polling. Both talk to the same server, which echoes everything once it has seen the end of data.

    netcat_bench.py BUILD_DIR [MIB] [ROUNDS]

Prints the best time of each side over the rounds and the ratio netcat / reference.
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def echo_server():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def serve():
        while True:
            conn, _ = listener.accept()
            with conn:
                chunks = []
                while chunk := conn.recv(1 << 20):
                    chunks.append(chunk)
                conn.sendall(b"".join(chunks))

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def reference(port, path):
    with open(path, "rb") as f:
        data = f.read()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got = 0
        while chunk := s.recv(1 << 20):
            got += len(chunk)
    assert got == len(data)


def netcat(orv, port, path):
    with open(path, "rb") as f:
        subprocess.run([orv, "netcat", "-N", "127.0.0.1", str(port)], stdin=f,
                       stdout=subprocess.DEVNULL, check=True)


def best_of(rounds, run):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    orv = os.path.join(build, "open", "orv-tools", "src", "orv-tools")
    port = echo_server()
    with tempfile.NamedTemporaryFile() as f:
        f.write(os.urandom(mib << 20))
        f.flush()
        ours = best_of(rounds, lambda: netcat(orv, port, f.name))
        ref = best_of(rounds, lambda: reference(port, f.name))
    print(f"netcat     {mib} MiB each way: {ours:.3f} s ({2 * mib / ours:.0f} MiB/s)")
    print(f"reference  {mib} MiB each way: {ref:.3f} s ({2 * mib / ref:.0f} MiB/s)")
    print(f"ratio netcat/reference: {ours / ref:.2f}")


if __name__ == "__main__":
    main()
