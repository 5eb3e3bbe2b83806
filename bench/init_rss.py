#!/usr/bin/python3
"""Peak resident memory of `tep-nix-cli init` installing a factory tarball over HTTP on
127.0.0.1: the download is streamed to disk and hashed on the way, so the peak stays flat
whatever the tarball's size (the target on the device: under 10 MB for 200 MB). For
comparison, the same download with `curl -o`, and both programs' peak when they do nothing
much (the libraries' share, which a dynamically linked 64-bit host build makes larger than the
static 32-bit device build).

Usage (as root, for a private mount namespace): bench/init_rss.py --build BUILD_DIR [--rows]
[--sizes MB ...]. Builds nothing: build the `tep-nix-cli` target of a Release build first.
The tarballs hold random bytes (so they do not shrink under gzip) beside a minimal store; the
data directory is a tmpfs in a private mount namespace, as in the black-box tests. With
--rows the output is one tab-separated line per size: measure, ours, unit, peer name, peer
value.
"""
import io
import os
import sys
import tarfile
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "support"))

import _rows  # noqa: E402
import peak_rss  # noqa: E402


def store_tarball(size_mb):
    """A gzip tarball of about `size_mb` MB: a minimal complete store with one big file."""
    members = io.BytesIO()
    with tarfile.open(fileobj=members, mode="w:gz", compresslevel=1) as t:
        for name in ("nix", "nix/store", "nix/store/abc-blob", "nix/var/nix/db",
                     "nix/var/nix/gcroots/profiles/tep"):
            info = tarfile.TarInfo(name)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            t.addfile(info)
        for name, data in (("nix/var/nix/db/db.sqlite", b""),
                           ("nix/store/abc-blob/blob", os.urandom(size_mb << 20))):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            t.addfile(info, io.BytesIO(data))
    return members.getvalue()


def peak_kib(argv, env=None):
    """The peak resident KiB of the program that `argv` ends up running, and its output."""
    _, peak, rc, out, err = peak_rss.measure(argv, env or dict(os.environ))
    return peak, rc, out.decode(errors="replace"), err.decode(errors="replace")


def baseline(cli):
    """Peak KiB of the program and of curl doing nothing much: what the libraries take."""
    return peak_kib([cli, "--help"])[0], peak_kib(["curl", "--version"])[0]


def measure(env_mod, work, size_mb):
    """(init's peak KiB, curl's peak KiB) for one tarball size."""
    data = store_tarball(size_mb)
    (work / f"box-{size_mb}").mkdir()
    box = env_mod.Box(work / f"box-{size_mb}")
    server = env_mod.Server(work / f"server-{size_mb}")
    key = env_mod.Key(work, f"bench-{size_mb}")
    try:
        site = env_mod.Site(server, "bench")
        url = site.put("store.tar.gz", data)
        site.feed(site.entry(url, key.sign(data)))
        box.write_registry(site.base_url, key.public)
        # nsenter execs the program, so the tracer measures the program itself.
        ours, rc, out, err = peak_kib(box.argv(), box.env())
        if rc != 0 or out != env_mod.PROFILE + "\n":
            sys.exit(f"init failed ({rc}): {err[-2000:]}")
        curl, rc, _, err = peak_kib(["curl", "-s", "-o", str(work / "curl.out"), url])
        if rc != 0:
            sys.exit(f"curl failed: {err}")
        (work / "curl.out").unlink()
        return ours, curl
    finally:
        box.close()
        server.close()


def main():
    p = _rows.parser(__doc__.splitlines()[0])
    p.add_argument("--sizes", type=int, nargs="+", default=[20, 200], help="tarball sizes, MB")
    a = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (a private mount namespace)")
    os.environ["TEP_BUILD_DIR"] = str(Path(a.build).resolve())
    sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
    import init_env  # reads TEP_BUILD_DIR
    ours, curl = baseline(init_env.CLI)
    rows = [("baseline peak RSS (--help, --version)", ours / 1024, "MB", "curl", curl / 1024)]
    with tempfile.TemporaryDirectory(prefix="init-rss-") as tmp:
        for size in a.sizes:
            ours, curl = measure(init_env, Path(tmp), size)
            rows.append((f"init peak RSS, {size} MB tarball", ours / 1024, "MB", "curl -o",
                         curl / 1024))
    _rows.emit(rows, a.rows)

if __name__ == "__main__":
    main()
