#!/usr/bin/python3
"""`tep-nix-cli list-packages` on a profile of 200 packages, against `nix-env -q` on a Nix
profile of the same 200 store paths (made with `nix-env -p P -i`), in one run.

Usage: bench/list_packages_bench.py [--build RELEASE_BUILD_DIR] [--rows]
Builds nothing: run `cmake --build DIR --target tep-nix-cli` first. Needs root (the store is a
scratch directory bound on /nix in a private mount namespace) and the Nix tools. Wall time and
peak RSS of each program alone (see support/peak_rss.py). On the host the programs are
linked against shared libraries, whose touched pages count in RSS; the device build is static.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import _rows  # noqa: E402
import peak_rss  # noqa: E402

COUNT = 200
OURS = "/nix/var/nix/gcroots/profiles/tep"
THEIRS = "/nix/var/nix/profiles/bench"

# Adds the packages, installs them into both profiles and marks our generation current
# (activation would need the firmware's entrypoint package).
SETUP = """set -e
paths=$(nix-store --add "$PKGS"/*)
nix-env -p "$THEIRS" -i $paths > /dev/null 2>&1
set --
for p in $paths; do
  n=${p#/nix/store/*-}
  set -- "$@" --name "${n%-*}" --version "${n##*-}" --store-path "$p"
done
"$CLI" add-packages "$@" --profile-dir "$OURS" --no-activate > /dev/null
ln -s 1-link "$OURS/current"
"""


def main():
    a = _rows.nix_bench_args(__doc__.split("\n")[0])
    build, cli = a.build, a.cli
    import conftest as harness
    os.makedirs("/nix", exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        pkgs, nix, conf = (os.path.join(tmp, d) for d in ("pkgs", "nix", "conf"))
        for d in (nix, conf):
            os.makedirs(d)
        for i in range(COUNT):
            os.makedirs(os.path.join(pkgs, f"pkg{i:03d}-1.{i}", "bin"))
            with open(os.path.join(pkgs, f"pkg{i:03d}-1.{i}", "bin", f"pkg{i:03d}"), "w") as f:
                f.write(f"#!/bin/sh\necho {i}\n")
        with open(os.path.join(conf, "nix.conf"), "w") as f:
            f.write("build-users-group =\nsubstituters =\nsandbox = false\n")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("NIX_") and k != "LOG_FILTER"}
        env.update(NIX_CONF_DIR=conf, XDG_CONFIG_HOME=conf, XDG_CACHE_HOME=os.path.join(tmp, "x"),
                   HOME=tmp, PKGS=pkgs, CLI=cli, OURS=OURS, THEIRS=THEIRS)
        done = subprocess.run(harness.namespace_command(SETUP, binds={"/nix": nix}), env=env,
                              capture_output=True)
        if done.returncode != 0:
            sys.exit("setup failed: " + done.stderr.decode(errors="replace"))
        results = {}
        for who, argv in (("ours", [cli, "list-packages", "--profile-dir", OURS]),
                          ("nix", ["nix-env", "-p", THEIRS, "-q"])):
            launch = harness.namespace_command('exec "$@"', *argv, binds={"/nix": nix})
            seconds, peak, rc, out, err = peak_rss.measure(launch, env)
            lines = out.decode().splitlines()
            if rc != 0 or len(lines) != COUNT:
                sys.exit(f"{argv[0]} failed ({rc}, {len(lines)} lines): {err.decode()}")
            results[who] = (seconds, peak)
    (ours_s, ours_kib), (nix_s, nix_kib) = results["ours"], results["nix"]
    _rows.emit([(f"list-packages of {COUNT} packages: wall time", ours_s * 1000, "ms",
                 "nix-env -q", nix_s * 1000),
                (f"list-packages of {COUNT} packages: peak RSS", ours_kib / 1024, "MB",
                 "nix-env -q", nix_kib / 1024)], a.rows)

if __name__ == "__main__":
    main()
