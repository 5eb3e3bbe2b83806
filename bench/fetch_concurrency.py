#!/usr/bin/python3
"""Shows that the upgrade's resolution stage fetches its servers together: N slow servers on
127.0.0.1, each answering after DELAY seconds, take about DELAY together, not N * DELAY.

Usage: bench/fetch_concurrency.py [--build DIR] [--rows] [--servers N] [--delay SECONDS]
Builds nothing: run `cmake --build DIR --target tepnix_fetch_bench` first.
Prints the stage's time against the slowest server's, and the same fetches one after another
against the sum of all servers' times.
"""
import json
import os
import subprocess
import sys
import tempfile

from _rows import emit, parser

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "platform", "http", "testing", "http_test_server.py")
INDEX = {"version": 1, "provenance": None, "indexes": [], "caches": [],
         "packages": [{"name": "p", "version": "1.0.0", "store_path": "/nix/store/p"}]}


def start_server(root, delay):
    routes = os.path.join(root, "routes.json")
    with open(routes, "w") as f:
        json.dump({"/index.json": {"body": json.dumps(INDEX), "delay": delay},
                   "/feed.json": {"delay": delay}}, f)
    proc = subprocess.Popen(["/usr/bin/python3", SERVER, "--root", root, "--routes", routes,
                             "--log", os.path.join(root, "access.log")],
                            stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().split()[1])
    return proc, port


def run(driver, mode, registry):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    out = subprocess.run([driver, mode, registry], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"{mode} failed: {out.stderr.strip()}")
    return int(out.stdout.strip()) / 1000.0


def main():
    p = parser(__doc__)
    p.add_argument("--servers", type=int, default=8)
    p.add_argument("--delay", type=float, default=0.5)
    a = p.parse_args()
    build, n, delay = a.build, a.servers, a.delay
    driver = os.path.join(build, "tep-nix", "src", "index", "tepnix_fetch_bench")
    with tempfile.TemporaryDirectory() as tmp:
        procs, servers = [], []
        try:
            for i in range(n):
                root = os.path.join(tmp, f"s{i}")
                os.makedirs(root)
                proc, port = start_server(root, delay)
                procs.append(proc)
                # Half index servers, half feed servers (two slow requests in a row).
                if i % 2:
                    feed = {"version": 1, "entries": [{
                        "orv_version": "bench", "download_url": "https://d/t",
                        "profile_path": "/p",
                        "index_url": f"http://127.0.0.1:{port}/index.json"}]}
                    with open(os.path.join(root, "feed.json"), "w") as f:
                        json.dump(feed, f)
                    source = {"feed_url": f"http://127.0.0.1:{port}/feed.json"}
                else:
                    source = {"index_url": f"http://127.0.0.1:{port}/index.json"}
                servers.append({"id": f"s{i}", **source, "known_public_key": "k:AAAA",
                                "priority": i, "enabled": True})
            registry = os.path.join(tmp, "servers.json")
            with open(registry, "w") as f:
                json.dump({"factory": {"id": "factory", "base_url": "https://f",
                                       "known_public_key": "f:AAAA", "priority": 0,
                                       "enabled": False}, "servers": servers}, f)
            stage = min(run(driver, "stage", registry) for _ in range(3))
            seq = run(driver, "sequential", registry)
        finally:
            for p in procs:
                p.kill()
                p.wait()
    slowest = 2 * delay  # a feed server makes two requests in a row
    total = sum(2 * delay if i % 2 else delay for i in range(n))
    emit([(f"resolution stage, {n} servers of {delay:.2f} s per request", stage, "s",
           "slowest server", slowest),
          (f"the same fetches one after another", seq, "s", "sum of all servers", total)],
         a.rows)

if __name__ == "__main__":
    main()
