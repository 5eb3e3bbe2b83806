#!/usr/bin/python3
"""Shows that `orv-tools create-factory-conf` grows linearly with the number of stock pools:
for each pool count it prints the run's wall time and peak resident memory, and the time per
pool, which stays about the same from 2,000 to 60,000 pools.

Usage (as root, for a private mount namespace):
    bench/factory_conf_scaling.py [--build DIR] [--rows] [N...]
Builds nothing: run `cmake --build DIR --target orv-tools` first. With --rows, each pool
count's time per pool is set against the smallest count's, so a ratio above 1 shows growth
faster than linear. The stock configuration is read from fixed device paths, so each run sees
a tmpfs on /config and /usr/bin holding only the generated stock file, as the black-box tests
arrange it.
"""
import json
import os
import shutil
import sys
import tempfile

from _rows import emit, parser

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from config_run import run_config_command  # noqa: E402

COUNTS = [2000, 8000, 20000, 60000]


def stock_config(pools):
    return json.dumps({"api-listen": True, "pools": [
        {"url": f"stratum+tcp://pool{i}.example.com:{3000 + i % 1000}",
         "user": f"account.worker{i}", "pass": "x"} for i in range(pools)]})


def run_once(harness, work, pools):
    took, rss_kib, code, _, out = run_config_command(harness, work, stock_config(pools),
                                                     "create-factory-conf", "factory.json")
    if code != 0:
        sys.exit(f"create-factory-conf failed for {pools} pools")
    with open(out) as f:
        env = json.load(f)["env"]
    if env["miner_pool_count"] != str(pools):
        sys.exit(f"expected {pools} pools, the document has {env['miner_pool_count']}")
    return took, rss_kib


def main():
    p = parser(__doc__)
    p.add_argument("counts", type=int, nargs="*", default=COUNTS)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        sys.exit("needs root and unshare for a private mount namespace")
    # The black-box tests' namespace helpers, which find the programs through TEP_BUILD_DIR.
    os.environ["TEP_BUILD_DIR"] = build
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "blackbox"))
    import conftest as harness
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for pools in a.counts:
            took, rss_kib = run_once(harness, work, pools)
            rows.append((pools, took, rss_kib))
    smallest, base_took, _ = rows[0]
    out = []
    for pools, took, rss_kib in rows:
        out.append((f"create-factory-conf, {pools} pools: time per pool", took / pools * 1e6,
                    "us", f"per pool at {smallest} pools", base_took / smallest * 1e6))
        out.append((f"create-factory-conf, {pools} pools: peak RSS", rss_kib / 1024, "MiB"))
    emit(out, a.rows)

if __name__ == "__main__":
    main()
