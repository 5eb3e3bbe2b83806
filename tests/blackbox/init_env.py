"""What the black-box tests of `tep-nix-cli init` share: a factory tarball packed from a real
private Nix store, Ed25519 keys and signatures made with the `openssl` command line (an
independent signer), an HTTP server on 127.0.0.1 with a request log, and a private mount
namespace per test in which the data directory is a fresh tmpfs whose source carries the name
together with a block device node carrying the tmpfs's device number, given as the data
partition (so the partition is "already mounted" and no system tool runs).
The namespace is kept alive by a sleeping process; its files are read through
/proc/<pid>/root."""

import base64
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (LIMIT, TEP as CLI, namespace_command, off_the_device, program_env,
                      require_private_mounts)

HTTP_SERVER = (Path(__file__).resolve().parents[2] / "platform" / "http" / "testing" /
               "http_test_server.py")

# The signed message of an init tarball: this tag, then the SHA-256 of the tarball in
# lower-case hexadecimal.
TAG = b"tep-nix init-tarball sigv1"
FIRMWARE = "2026.12"
PROFILE = "/nix/var/nix/profiles/tep"
TARBALL_NAME = "init-tarball.tar.gz"

# The tests run off the device, in private mount namespaces, with these tools.
SKIP = off_the_device
TOOLS = ("nsenter", "nix-store", "openssl", "tar")

# Two store paths added to an empty private store, plus the profile directory that makes the
# store a complete one; then the whole of /nix is packed.
STORE_SCRIPT = r"""
mount -t tmpfs tmpfs /nix
d=$(mktemp -d)
mkdir -p "$d/hello/bin" "$d/libgreet/lib"
printf '#!/bin/sh\necho hello\n' > "$d/hello/bin/hello"
chmod 755 "$d/hello/bin/hello"
echo 'greet() { :; }' > "$d/libgreet/lib/greet.sh"
nix-store --add "$d/hello" > "$OUT/paths"
nix-store --add "$d/libgreet" >> "$OUT/paths"
mkdir -p /nix/var/nix/gcroots/profiles/tep
(cd / && find nix | LC_ALL=C sort) > "$OUT/listing"
tar czf "$OUT/store.tar.gz" -C / nix
"""


def build_store_tarball(out):
    out.mkdir(parents=True, exist_ok=True)
    conf = out / "conf"
    conf.mkdir(exist_ok=True)
    (conf / "nix.conf").write_text("build-users-group =\nsubstituters =\nsandbox = false\n")
    env = {k: v for k, v in program_env().items() if not k.startswith("NIX_")}
    env.update(NIX_CONF_DIR=str(conf), XDG_CACHE_HOME=str(out / "cache"),
               XDG_CONFIG_HOME=str(conf), OUT=str(out))
    os.makedirs("/nix", exist_ok=True)
    subprocess.run(namespace_command(STORE_SCRIPT), env=env, check=True, capture_output=True,
                   timeout=LIMIT)
    return out / "store.tar.gz"


class Key:
    """An Ed25519 key pair made by openssl under `name`."""

    def __init__(self, directory, name):
        self.name = name
        self.pem = directory / f"{name}.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.pem],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.pem, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
        self.public = f"{name}:{base64.b64encode(der[-32:]).decode()}"

    def sign(self, data, name=None):
        """The feed entry's signature text for a tarball's bytes."""
        message = self.pem.parent / "message"
        message.write_bytes(TAG + hashlib.sha256(data).hexdigest().encode())
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.pem,
                              "-in", message], check=True, capture_output=True).stdout
        assert len(sig) == 64
        return f"{name or self.name}:{base64.b64encode(sig).decode()}"


class Server:
    """http_test_server.py on 127.0.0.1, serving `root`, with a routes file and a request log."""

    def __init__(self, directory):
        self.root = directory / "www"
        self.root.mkdir(parents=True)
        self.log = directory / "requests.log"
        self.routes_file = directory / "routes.json"
        self.routes_file.write_text("{}")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", HTTP_SERVER, "--root", self.root, "--log", self.log,
             "--routes", self.routes_file], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def close(self):
        self.proc.kill()
        self.proc.wait()

    def route(self, path, **how):
        routes = json.loads(self.routes_file.read_text())
        routes[path] = how
        self.routes_file.write_text(json.dumps(routes))

    def requests(self, prefix):
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return [line.split()[1] for line in lines if line.split()[1].startswith(prefix)]


class Site:
    """One test's corner of the server: its feed, its tarballs and its request log."""

    def __init__(self, server, name):
        self.server = server
        self.prefix = f"/{name}"
        self.dir = server.root / name
        self.dir.mkdir()
        self.base_url = server.url + self.prefix

    def put(self, name, data):
        (self.dir / name).write_bytes(data)
        return f"{self.base_url}/{name}"

    def feed(self, *entries, text=None):
        doc = text if text is not None else json.dumps({"version": 1, "entries": list(entries)})
        self.put("nix-package-feed.v1.json", doc.encode())

    def entry(self, tarball_url, signature=None, profile_path=PROFILE, firmware=FIRMWARE):
        e = {"orv_version": firmware, "download_url": tarball_url, "profile_path": profile_path}
        if signature is not None:
            e["signature"] = signature
        return e

    def route(self, name, **how):
        self.server.route(f"{self.prefix}/{name}", **how)

    def requests(self):
        return [r[len(self.prefix) + 1:] for r in self.server.requests(self.prefix + "/")]


class Box:
    """A private mount namespace with the data directory on a tmpfs, which the node `device`
    names."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.data = tmp_path / "data"
        self.downloads = tmp_path / "downloads"
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.registry = tmp_path / "servers.json"
        self.holder = subprocess.Popen(namespace_command("echo ready; exec sleep 1d"),
                                       stdout=subprocess.PIPE)
        assert self.holder.stdout.readline() == b"ready\n"
        self.data.mkdir()
        self.sh(f"mount -t tmpfs tep-data {self.data}")
        self.device = tmp_path / "data-partition"
        dev = self.seen(self.data).stat().st_dev
        os.mknod(self.device, 0o600 | stat.S_IFBLK, dev)

    def close(self):
        self.holder.kill()
        self.holder.wait()

    def sh(self, script):
        subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", "sh", "-ec", script],
                       check=True)

    def seen(self, path):
        """`path` as the namespace sees it."""
        return Path(f"/proc/{self.holder.pid}/root{path}")

    def write_registry(self, base_url, public_key):
        self.registry.write_text(json.dumps({
            "factory": {"id": "factory", "base_url": base_url, "known_public_key": public_key,
                        "priority": 0, "enabled": False},
            "servers": []}))

    def argv(self, *args, feed=True, device=None, data=None):
        base = ["--log-format", "internal-json", "init", "--data-partition",
                str(device or self.device), "--data-dir", str(data or self.data)]
        if feed:
            base += ["--servers-config", str(self.registry), "--firmware", FIRMWARE,
                     "--download-dir", str(self.downloads)]
        return ["nsenter", "-t", str(self.holder.pid), "-m", "--", CLI, *base, *args]

    def env(self, log_filter=None):
        path = os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        return program_env({"PATH": f"{self.bin}:{path}",
                            **({"LOG_FILTER": log_filter} if log_filter else {})})

    def init(self, *args, feed=True, log_filter=None, device=None, data=None):
        """The run, with its progress events taken out of stderr into `events`."""
        r = subprocess.run(self.argv(*args, feed=feed, device=device, data=data),
                           capture_output=True, text=True, env=self.env(log_filter),
                           timeout=LIMIT)
        lines = r.stderr.splitlines(keepends=True)
        r.events = [json.loads(line[5:]) for line in lines if line.startswith("@tep ")]
        r.stderr = "".join(line for line in lines if not line.startswith("@tep "))
        return r

    def start(self, *args):
        """An init run in a process group of its own, for killing it halfway."""
        return subprocess.Popen(self.argv(*args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(), start_new_session=True)

    def data_names(self):
        return sorted(p.name for p in self.seen(self.data).iterdir())

    def store_listing(self):
        store = self.seen(self.data)
        out = subprocess.run(f"cd {store} && find nix | LC_ALL=C sort", shell=True, check=True,
                             capture_output=True, text=True).stdout
        return out


def kill_group(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def wait_for(condition, timeout=LIMIT):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.05)


# Fixtures: a test module imports them by name.

@pytest.fixture(scope="module")
def factory(tmp_path_factory):
    """The store tarball, its file listing, the factory key, and the server."""
    require_private_mounts(*TOOLS)
    work = tmp_path_factory.mktemp("factory")
    tarball = build_store_tarball(work / "store")
    server = Server(work / "server")

    class Factory:
        data = tarball.read_bytes()
        listing = (work / "store" / "listing").read_text()
        key = Key(work, "factory-1")
        other = Key(work, "other-1")
    Factory.server = server
    yield Factory
    server.close()


@pytest.fixture
def box(tmp_path):
    require_private_mounts(*TOOLS)
    b = Box(tmp_path)
    yield b
    b.close()


@pytest.fixture
def site(factory, request):
    return Site(factory.server, re.sub(r"[^A-Za-z0-9_-]", "_", request.node.name))


def publish(factory, box, site, data=None, signature="sign", **entry):
    """Serves `data` (the store tarball by default) under a feed entry signed by the factory
    key unless `signature` says otherwise, and points the registry at it."""
    data = factory.data if data is None else data
    url = site.put("store.tar.gz", data)
    if signature == "sign":
        signature = factory.key.sign(data)
    site.feed(site.entry(url, signature, **entry))
    box.write_registry(site.base_url, factory.key.public)
    return url
