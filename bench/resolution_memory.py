#!/usr/bin/python3
"""Peak memory and time of the upgrade's resolution stage over large package indexes.

Usage: bench/resolution_memory.py [--build DIR] [--peer-build DIR] [--rows] [--runs N]
Builds nothing: run `cmake --build DIR --target tepnix_fetch_bench` (a Release tree) first.

Generates package indexes of 76,000 packages just under the 16 MiB cap, with what real
indexes carry (publisher metadata on one entry in eight, several caches, varied categories,
some strategies), and runs the stage
twice: over one index read through a file:// server entry, and over four servers on
127.0.0.1 that each serve one index over HTTP. The peak RSS is the driver's own high-water
mark (VmHWM when it exits, bench/support/peak_rss.py: wait4's figure would also count the
memory of this script at the moment it started the driver); the time is the driver's own wall
clock of the stage. Each figure is the best of --runs runs. The indexes are generated in a
child process, so that this script stays small.

The peer is the same measure on another build given with --peer-build (for example the tree
before a change); without one it is the figure recorded for the tree before the document
reader streamed (145 MB for one index, 416 MB for four servers, times not recorded).
With --rows every measure is one tab-separated line:
  measure<TAB>ours<TAB>unit<TAB>peer name<TAB>peer value
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))

from _rows import emit, parser  # noqa: E402
import peak_rss  # noqa: E402

SERVER = os.path.join(HERE, "..", "platform", "http", "testing", "http_test_server.py")
DRIVER = os.path.join("tep-nix", "src", "index", "tepnix_fetch_bench")
PACKAGES = 76_000
CAP = 16_777_216
RECORDED = {"one index (file://)": 145.0, "four servers (HTTP)": 416.0}


CATEGORIES = ["system", "tools", "net", "mining", "monitoring", "drivers", "libraries",
              "security", "ui", "diagnostics", "storage", "firmware"]
CACHES = ["main", "mirror", "edge"]
LICENSES = ["MIT", "Apache-2.0", "GPL-2.0-only", "BSD-3-Clause", "LGPL-2.1-or-later"]
STRATEGIES = ["reboot", "live", "restart-services"]


def metadata(server, i, name):
    """A publisher's small object, as real indexes carry on some of their entries."""
    meta = {"homepage": f"https://packages.example.org/{server}/{name}",
            "license": LICENSES[i % len(LICENSES)],
            "maintainers": [f"team-{i % 17}@example.org"],
            "size": 40_960 + i * 37 % 9_000_000,
            "tags": [CATEGORIES[(i + k) % len(CATEGORIES)] for k in range(1 + i % 3)]}
    if i % 3 == 0:
        meta["build"] = {"commit": f"{i * 2654435761 % 2**32:08x}", "ci": f"job-{i % 997}"}
    return meta


def package(server, i):
    """One entry; one in eight carries metadata, most name a cache and the categories vary."""
    name = f"{server}-pkg-{i:06d}"
    version = f"{i % 7}.{i % 13}.{i % 29}"
    digest = f"{server}{i:031d}"[-32:].replace("0", "a")
    entry = {"name": name, "version": version, "store_path": f"/nix/store/{digest}-{name}",
             "category": CATEGORIES[i * 7 % len(CATEGORIES)], "description": ""}
    if i % 5:
        entry["cache"] = CACHES[i % len(CACHES)]
    if i % 11 == 0:
        entry["upgrade_strategy"] = STRATEGIES[i % len(STRATEGIES)]
    if i % 8 == 0:
        entry["metadata"] = metadata(server, i, name)
    return entry


def write_index(path, server):
    """An index just under the cap: the descriptions take up the rest."""
    packages = [package(server, i) for i in range(PACKAGES)]
    doc = {"version": 1, "provenance": {"commit": "bench"}, "indexes": [],
           "caches": [{"name": name, "cache_url": f"https://{name}.cache.example.org",
                       "cache_key": f"{name}.cache.example.org-1:AAAA"} for name in CACHES],
           "packages": packages}
    spare = CAP - 4096 - len(json.dumps(doc, separators=(",", ":")))
    each = max(0, spare // PACKAGES)
    for p in packages:
        p["description"] = ("Benchmark package " + p["name"] + " " * each)[:each]
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    return os.path.getsize(path)


def start_server(root):
    proc = subprocess.Popen(["/usr/bin/python3", SERVER, "--root", root,
                             "--log", os.path.join(root, "access.log")],
                            stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline().split()[1])


def write_registry(path, urls):
    servers = [{"id": f"s{i}", "index_url": url, "known_public_key": "k:AAAA", "priority": i,
                "enabled": True} for i, url in enumerate(urls)]
    with open(path, "w") as f:
        json.dump({"factory": {"id": "factory", "base_url": "https://f",
                               "known_public_key": "f:AAAA", "priority": 0, "enabled": False},
                   "servers": servers}, f)


def write_indexes_apart(tmp, count):
    """Writes s0/index.json .. s<count-1>/index.json from a child process."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            for i in range(count):
                root = os.path.join(tmp, f"s{i}")
                os.makedirs(root)
                write_index(os.path.join(root, "index.json"), f"s{i}")
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.exit("generating the indexes failed")


def measure(driver, registry, runs):
    """Best (peak RSS in MB, seconds) over the runs."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    best_rss, best_time = None, None
    for _ in range(runs):
        _, peak_kib, code, out, err = peak_rss.measure([driver, "stage", registry], env)
        if code != 0:
            sys.exit(f"{driver} failed: {err.decode(errors='replace').strip()}")
        rss = peak_kib / 1024.0
        seconds = int(out.decode().strip()) / 1000.0
        best_rss = rss if best_rss is None else min(best_rss, rss)
        best_time = seconds if best_time is None else min(best_time, seconds)
    return best_rss, best_time


def driver_in(build):
    path = os.path.join(build, DRIVER)
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: cmake --build {build} --target tepnix_fetch_bench")
    return path


def main():
    p = parser(__doc__.splitlines()[0])
    p.add_argument("--peer-build")
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    ours = driver_in(a.build)
    peer = driver_in(a.peer_build) if a.peer_build else None

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        write_indexes_apart(tmp, 4)
        procs, urls = [], []
        try:
            for i in range(4):
                proc, port = start_server(os.path.join(tmp, f"s{i}"))
                procs.append(proc)
                urls.append(f"http://127.0.0.1:{port}/index.json")
            local = os.path.join(tmp, "local.json")
            write_registry(local, ["file://" + os.path.join(tmp, "s0", "index.json")])
            remote = os.path.join(tmp, "remote.json")
            write_registry(remote, urls)
            for label, registry in (("one index (file://)", local),
                                    ("four servers (HTTP)", remote)):
                rss, seconds = measure(ours, registry, a.runs)
                if peer:
                    peer_rss, peer_time = measure(peer, registry, a.runs)
                    peer_name = "tree at " + os.path.basename(os.path.normpath(a.peer_build))
                else:
                    peer_rss, peer_time = RECORDED[label], None
                    peer_name = "recorded before streaming"
                rows.append((f"resolution stage, {label}, peak RSS", rss, "MB", peer_name,
                             peer_rss))
                rows.append((f"resolution stage, {label}, time", seconds, "s",
                             peer_name if peer_time is not None else "", peer_time))
        finally:
            for proc in procs:
                proc.kill()
                proc.wait()
    emit(rows, a.rows)


if __name__ == "__main__":
    main()
