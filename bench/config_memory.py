#!/usr/bin/python3
"""Peak resident memory of `orv-tools create-stock-conf` and `create-factory-conf` against the
size of the stock file they read, for files of about the same size: one with many pools
(10,000), and three whose single pool has a url of 15,000,000 blanks, a host of 15,000,000
letters, or such a host and a port out of range (a pool refused). Each figure stands beside the
memory the black-box tests allow (four times the file plus 16 MiB), so a ratio above 1 is over
the limit.

Usage (as root, for a private mount namespace):
    bench/config_memory.py [--build DIR] [--rows]
Builds nothing: run `cmake --build DIR --target orv-tools` first. The stock configuration is
read from fixed device paths, so each run sees a tmpfs on /config and /usr/bin holding only the
generated stock file, as the black-box tests arrange it.
"""
import json
import os
import shutil
import sys
import tempfile

from _rows import emit, parser

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from config_run import run_config_command  # noqa: E402

FILES = {
    "10,000 pools": lambda: json.dumps({"api-listen": True, "pools": [
        {"url": f"stratum+tcp://pool{i}.example.com:{3000 + i % 1000}",
         "user": f"account.worker{i}", "pass": "x"} for i in range(10000)]}),
    "one url of 15 MB": lambda: json.dumps({"pools": [
        {"url": " " * 15_000_000, "user": "w", "pass": "x"}]}),
    "one host of 15 MB": lambda: json.dumps({"pools": [
        {"url": "stratum+tcp://" + "a" * 15_000_000 + ":3333", "user": "w", "pass": "x"}]}),
    "one refused url of 15 MB": lambda: json.dumps({"pools": [
        {"url": "stratum+tcp://" + "a" * 15_000_000 + ":99999", "user": "w", "pass": "x"}]}),
}


def run_once(harness, work, text, command):
    _, rss_kib, code, err, out = run_config_command(harness, work, text, command, "out.json")
    if code != 0:
        sys.exit(f"{command} failed: {err[-400:]!r}")
    with open(out) as f:
        json.load(f)
    return rss_kib


def main():
    a = parser(__doc__).parse_args()
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        sys.exit("needs root and unshare for a private mount namespace")
    # The black-box tests' namespace helpers, which find the programs through TEP_BUILD_DIR.
    os.environ["TEP_BUILD_DIR"] = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "blackbox"))
    import conftest as harness
    rows = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as work:
        for name, make in FILES.items():
            text = make()
            allowed = (4 * len(text) + (16 << 20)) / (1 << 20)
            for command in ("create-stock-conf", "create-factory-conf"):
                rss_kib = run_once(harness, work, text, command)
                rows.append((f"{command}, {name} ({len(text) / 1e6:.1f} MB): peak RSS",
                             rss_kib / 1024, "MiB", "4 x file + 16 MiB", allowed))
    emit(rows, a.rows)


if __name__ == "__main__":
    main()
