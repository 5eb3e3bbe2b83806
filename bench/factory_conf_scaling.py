#!/usr/bin/python3
"""Shows that `orv-tools create-factory-conf` grows linearly with the number of stock pools:
for each pool count it prints the run's wall time and peak resident memory, and the time per
pool, which stays about the same from 2,000 to 60,000 pools.

Usage (as root, for a private mount namespace): bench/factory_conf_scaling.py BUILD_DIR [N...]
Builds nothing: run `cmake --build BUILD_DIR --target orv-tools` first. The stock
configuration is read from fixed device paths, so each run sees a tmpfs on /config and
/usr/bin holding only the generated stock file, as the black-box tests arrange it.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

COUNTS = [2000, 8000, 20000, 60000]


def stock_config(pools):
    return json.dumps({"api-listen": True, "pools": [
        {"url": f"stratum+tcp://pool{i}.example.com:{3000 + i % 1000}",
         "user": f"account.worker{i}", "pass": "x"} for i in range(pools)]})


def run_once(harness, work, pools):
    fixtures = os.path.join(work, "fixtures")
    os.makedirs(os.path.join(fixtures, "config"), exist_ok=True)
    with open(os.path.join(fixtures, "config", "cgminer.conf"), "w") as f:
        f.write(stock_config(pools))
    with open(os.path.join(fixtures, "compile_time"), "w") as f:
        f.write("Antminer S19\n")
    root = os.path.join(work, "root")
    os.makedirs(root, exist_ok=True)
    out = os.path.join(work, "factory.json")
    cmd = harness.namespace_command(harness.DEVICE_ROOT_SCRIPT, root, fixtures, "022",
                                    harness.device_root_binds(harness.ORV, work), harness.ORV,
                                    "-q", "create-factory-conf", "-o", out)
    start = time.monotonic()
    pid = subprocess.Popen(cmd).pid
    _, status, usage = os.wait4(pid, 0)
    took = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"create-factory-conf failed for {pools} pools")
    with open(out) as f:
        env = json.load(f)["env"]
    if env["miner_pool_count"] != str(pools):
        sys.exit(f"expected {pools} pools, the document has {env['miner_pool_count']}")
    # ru_maxrss is in KiB; the largest of the namespace's processes is the program.
    return took, usage.ru_maxrss


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    counts = [int(n) for n in sys.argv[2:]] or COUNTS
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        sys.exit("needs root and unshare for a private mount namespace")
    # The black-box tests' namespace helpers, which find the programs through TEP_BUILD_DIR.
    os.environ["TEP_BUILD_DIR"] = build
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "blackbox"))
    import conftest as harness
    print(f"{'pools':>8} {'seconds':>9} {'peak RSS MiB':>13} {'us per pool':>12}")
    with tempfile.TemporaryDirectory() as work:
        for pools in counts:
            took, rss_kib = run_once(harness, work, pools)
            print(f"{pools:>8} {took:>9.2f} {rss_kib / 1024:>13.1f} {took / pools * 1e6:>12.1f}")


if __name__ == "__main__":
    main()
