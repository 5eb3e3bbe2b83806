#!/usr/bin/python3
"""An upgrade that installs 20 packages from a signed binary cache served on 127.0.0.1, against
`nix-store --realise` of the same 20 store paths alone, in one run.

Usage: bench/upgrade_bench.py [--build RELEASE_BUILD_DIR] [--rows]
Builds nothing: run `cmake --build DIR --target tep-nix-cli` first. Needs root (each command
runs in a private mount namespace with a fresh tmpfs on /nix) and the Nix tools. The packages
(about 200 KB each) are built once with the Nix tools into DIR/nix-cache-fixture-bench.

Both commands start from an empty store and an empty narinfo disk cache. The wall time of
tep-nix-cli includes everything it runs (the index fetch, nix-store's dry run, realisation and
checks, the hashing of the new paths' contents, the generation build); its peak RSS is its own
alone, not its children's (see support/peak_rss.py). On the host the programs are linked
against shared libraries, whose touched pages count in RSS; the device build is static.
Targets: under 10% more time than the Nix tools alone, under 10 MB.
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

import nix_cache  # noqa: E402
import _rows  # noqa: E402
import peak_rss  # noqa: E402

COUNT = 20


def environment(tmp, conf):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NIX_") and k != "LOG_FILTER"}
    os.makedirs(conf, exist_ok=True)
    env.update(NIX_CONF_DIR=conf, XDG_CONFIG_HOME=conf, XDG_CACHE_HOME=os.path.join(tmp, "xdg"))
    return env


def main():
    a = _rows.nix_bench_args(__doc__.split("\n")[0])
    build, cli = a.build, a.cli
    import conftest as harness
    fx = nix_cache.build(os.path.join(build, "nix-cache-fixture-bench"), fillers=COUNT)
    names = ["filler%02d" % i for i in range(1, COUNT + 1)]
    paths = [fx.path(n) for n in names]
    with tempfile.TemporaryDirectory() as tmp:
        www = os.path.join(tmp, "www")
        os.makedirs(os.path.join(www, "bench"))
        os.symlink(fx.cache, os.path.join(www, "cache"))
        with open(os.path.join(www, "bench", "nix-package-index.v1.json"), "w") as f:
            f.write(nix_cache.index_document(*((n, "1.0", fx.path(n)) for n in names)))
        server = nix_cache.Server(www)
        conf_text = (f"build-users-group =\nsubstituters =\nsandbox = false\n"
                     f"extra-substituters = {server.url}/cache\n"
                     f"extra-trusted-public-keys = {fx.public_key}\n")
        results = {}
        for who, argv in (
                ("ours", [cli, "upgrade", "--only-indexes", "--index", f"bench={server.url}/bench",
                          *[x for n in names for x in ("--install", n)], "--no-activate"]),
                ("nix", ["nix-store", "--realise", *paths])):
            run_dir = os.path.join(tmp, who)
            env = environment(run_dir, os.path.join(run_dir, "conf"))
            with open(os.path.join(env["NIX_CONF_DIR"], "nix.conf"), "w") as f:
                f.write(conf_text)
            os.makedirs("/nix", exist_ok=True)
            launch = harness.namespace_command('exec "$@"', *argv, tmpfs={"/nix": ""})
            seconds, peak, rc, out, err = peak_rss.measure(launch, env)
            if rc != 0:
                sys.exit(f"{argv[0]} failed ({rc}): {err.decode(errors='replace')}")
            results[who] = (seconds, peak)
        server.close()
    (ours_s, ours_kib), (nix_s, nix_kib) = results["ours"], results["nix"]
    _rows.emit([(f"upgrade of {COUNT} packages from loopback cache: wall time", ours_s * 1000,
                 "ms", "nix-store --realise", nix_s * 1000),
                (f"upgrade of {COUNT} packages: peak RSS of tep-nix-cli alone", ours_kib / 1024,
                 "MB", "nix-store --realise", nix_kib / 1024)], a.rows)
    if not a.rows:
        print("targets: time added < 10%, peak RSS < 10 MB")

if __name__ == "__main__":
    main()
