"""tep-nix-cli upgrade over HTTP against the real Nix tools: a signed binary cache, package
indexes and a firmware feed served on 127.0.0.1, the server registered with register-server.
Every Nix-touching call runs in a private mount namespace with the test's own directory bound
on /nix, so the store outlives each call while nothing of the machine's /nix is used."""

import json
import os
import subprocess

import pytest

import nix_cache
from conftest import LIMIT, TEP as CLI, assert_read_past_cap, off_the_device, program_env

pytestmark = off_the_device

CAP = 16_777_216  # the bound of an index and of the pending-install file

KEPT_HEADING = (b"Warning: 2 package(s) kept at installed version (absent from the indexes or no "
                b"in-pin upgrade available):")


class Box:
    """One test's device: its /nix, nix.conf, registry, profile and index directory."""

    def __init__(self, tmp_path, fx, www, private_mounts):
        self.t = tmp_path
        self.private_mounts = private_mounts
        self.fx = fx
        self.nix = tmp_path / "nix"
        self.nix.mkdir()
        self.conf = tmp_path / "conf"
        self.conf.mkdir()
        self.nix_conf = self.conf / "nix.conf"
        self.nix_conf.write_text("build-users-group =\nsubstituters =\nsandbox = false\n")
        self.servers = tmp_path / "servers.json"
        self.profile = tmp_path / "profile"
        root, url = www
        self.www = root / tmp_path.name
        self.www.mkdir()
        self.url = url + "/" + tmp_path.name
        self.cache_url = url + "/cache"

    def publish(self, *packages, name="main"):
        """An index of (name, version) pairs from the fixture, at <url>/<name>/."""
        entries = [(n, v, self.fx.path(n, v)) for n, v in packages]
        (self.www / name).mkdir(exist_ok=True)
        (self.www / name / "nix-package-index.v1.json").write_text(
            nix_cache.index_document(*entries))
        return f"{self.url}/{name}"

    def register(self, sid="main", source=None, key=None, *extra):
        source = source or ("--index-url", f"{self.url}/main/nix-package-index.v1.json")
        r = self.run(CLI, "register-server", "--servers-config", str(self.servers),
                     "--nix-conf", str(self.nix_conf), "--id", sid, *source,
                     "--factory-base-url", self.url, "--index-public-key", "idx:" + sid,
                     "--cache-url", self.cache_url, "--cache-public-key",
                     key or self.fx.public_key, *extra)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")

    def run(self, *argv, log_filter=None):
        env = dict(NIX_CONF_DIR=str(self.conf), XDG_CACHE_HOME=str(self.t / "xdg"),
                   XDG_CONFIG_HOME=str(self.conf))
        if log_filter:
            env["LOG_FILTER"] = log_filter
        os.makedirs("/nix", exist_ok=True)
        return self.private_mounts('exec "$@"', *argv, binds={"/nix": self.nix}, env=env,
                                   tools=("nix-store",))

    def upgrade(self, *args, log_filter=None):
        return self.run(CLI, "upgrade", "--servers-config", str(self.servers), "--profile-dir",
                        str(self.profile), *args, log_filter=log_filter)

    def state(self):
        """What a failed command must leave as it was."""
        current = os.readlink(self.profile / "current")
        return (sorted(os.listdir(self.profile)), current,
                (self.profile / current / "manifest").read_bytes())

    def manifest(self, n="current"):
        return json.loads((self.profile / n / "manifest").read_text())["packages"]

    def activations(self):
        path = self.profile / "activations"
        return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def box(tmp_path, fx, www, private_mounts):
    return Box(tmp_path, fx, www, private_mounts)


def report(stderr):
    return [line.split("tep_nix_cli_diagnostic: ")[1] for line in stderr.decode().splitlines()
            if "tep_nix_cli_diagnostic: " in line]


def events(stderr):
    """The @tep events with runs of downloads folded into one; the last download's counts."""
    kinds, last = [], None
    for line in stderr.decode().splitlines():
        if not line.startswith("@tep "):
            continue
        e = json.loads(line[5:])
        kind = e["type"] + (":" + e["phase"] if e["type"] == "phase" else "")
        if kind == "realization_started":
            kind += ":%d" % e["total_paths"]
        if e["type"] == "download":
            last = (e["downloaded_bytes"], e["total_bytes"])
        if not kinds or kinds[-1] != kind or kind != "download":
            kinds.append(kind)
    return kinds, last


def without_progress(stderr):
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"@tep "))


def test_install_upgrade_and_rebuild_over_http(box):
    p = box.profile
    box.publish(("core", "1.0"), ("hello", "1.0"), ("greeter", "1.0"))
    box.register()
    r = box.upgrade("--install", "core", "--install", "greeter", "--install", "hello",
                    "--log-format", "internal-json", log_filter="tep_nix_cli_diagnostic=info")
    assert (r.returncode, r.stdout) == (0, f"{p}/1-link\n".encode()), r.stderr
    kinds, last = events(r.stderr)
    # The three requested paths; libgreet comes in as greeter's reference (its script runs).
    assert kinds == ["phase:realizing", "realization_started:3", "download",
                     "realization_finished", "phase:verifying", "phase:building",
                     "phase:activating"]
    assert last[0] == last[1] and last[1] > 0
    assert report(r.stderr) == ["Profile change: +3 added, -0 removed, 0 changed",
                                "  + core 1.0.0", "  + greeter 1.0.0", "  + hello 1.0.0"]
    assert box.activations() == [f"core-1.0 new={p}/1-link old= lock=1"]
    assert {n: (e["version"], e["installed_from"]) for n, e in box.manifest().items()} == {
        "core": ("1.0.0", "main"), "greeter": ("1.0.0", "main"), "hello": ("1.0.0", "main")}
    r = box.run(f"{p}/current/bin/greeter", "World")
    assert r.stdout == b"Hello, World!\n"

    box.publish(("core", "2.0"), ("hello", "1.0"), ("hello", "2.0"), ("greeter", "1.0"))
    r = box.upgrade(log_filter="tep_nix_cli_diagnostic=info")
    assert (r.returncode, r.stdout) == (0, f"{p}/2-link\n".encode()), r.stderr
    assert report(r.stderr) == ["Profile change: +0 added, -0 removed, 2 changed",
                                "  ~ core: 1.0.0 -> 2.0.0", "  ~ hello: 1.0.0 -> 2.0.0"]
    assert box.activations()[1:] == [f"core-2.0 new={p}/2-link old={p}/1-link lock=1"]
    assert box.run(f"{p}/current/bin/hello").stdout == b"hello 2.0\n"

    # Nothing changed: nothing built, nothing on stdout; an explicit base still builds.
    for base, out in ((None, b""), ("latest", f"{p}/3-link\n".encode()),
                      ("2", f"{p}/4-link\n".encode())):
        r = box.upgrade(*(("--base", base) if base else ()),
                        log_filter="tep_nix_cli_diagnostic=info")
        assert (r.returncode, r.stdout) == (0, out), r.stderr
        assert report(r.stderr) == ["Profile unchanged."]
    assert os.readlink(p / "current") == "4-link"
    assert box.manifest("4-link") == box.manifest("2-link")


def test_pinned_and_unlisted_packages_are_kept_with_the_warning_block(box):
    p = box.profile
    box.publish(("core", "1.0"), ("hello", "1.0"), ("greeter", "1.0"))
    box.register()
    assert box.upgrade("--install", "core", "--install", "hello", "--install",
                       "greeter").returncode == 0
    doc = json.loads((p / "1-link" / "manifest").read_text())
    doc["packages"]["hello"]["pinned"] = "1.0.0"
    (p / "1-link" / "manifest").write_text(json.dumps(doc))
    box.publish(("core", "2.0"), ("hello", "2.0"))
    r = box.upgrade("--log-format", "internal-json")
    assert (r.returncode, r.stdout) == (0, f"{p}/2-link\n".encode()), r.stderr
    assert without_progress(r.stderr) == KEPT_HEADING + b"\n  ! greeter 1.0.0\n  ! hello 1.0.0\n"
    assert {n: e["version"] for n, e in box.manifest().items()} == {
        "core": "2.0.0", "greeter": "1.0.0", "hello": "1.0.0"}


def test_install_and_install_from_add_in_one_generation(box):
    box.publish(("core", "1.0"), ("hello", "1.0"), ("greeter", "1.0"))
    box.register()
    pending = box.t / "pending.json"
    pending.write_text('{"install": ["greeter"]}')
    r = box.upgrade("--install", "core", "--install", "hello", "--install-from", str(pending),
                    log_filter="tep_nix_cli_diagnostic=info")
    assert (r.returncode, r.stdout) == (0, f"{box.profile}/1-link\n".encode()), r.stderr
    assert report(r.stderr)[0] == "Profile change: +3 added, -0 removed, 0 changed"
    assert sorted(box.manifest()) == ["core", "greeter", "hello"]


def test_only_indexes_uses_the_references_and_attributes_them(box):
    hello = box.publish(("hello", "1.0"), name="forge")
    box.publish(("core", "1.0"), name="other")
    local = box.www / "other" / "nix-package-index.v1.json"
    # No registry at all: the cache comes from nix.conf alone.
    with box.nix_conf.open("a") as f:
        f.write(f"extra-substituters = {box.cache_url}\n"
                f"extra-trusted-public-keys = {box.fx.public_key}\n")
    r = box.run(CLI, "upgrade", "--only-indexes", "--index", f"forge={hello}/", "--index",
                f"file://{local}", "--install", "hello", "--install", "core", "--profile-dir",
                str(box.profile))
    assert (r.returncode, r.stdout) == (0, f"{box.profile}/1-link\n".encode()), r.stderr
    assert {n: e["installed_from"] for n, e in box.manifest().items()} == {
        "core": "custom-1", "hello": "forge"}


@pytest.mark.parametrize("flag", ["--no-activate", "--next-boot"])
def test_built_but_not_activated_still_prints_the_path(box, flag):
    p = box.profile
    index = box.publish(("core", "1.0"), ("hello", "1.0"))
    feed = box.www / "nix-package-feed.v1.json"
    feed.write_text(nix_cache.feed_document("fw-7", index + "/nix-package-index.v1.json"))
    box.register(source=("--feed-url", f"{box.url}/nix-package-feed.v1.json"))
    assert box.upgrade("--install", "core", "--firmware", "fw-7").returncode == 0
    box.publish(("core", "2.0"), ("hello", "2.0"))
    r = box.upgrade(flag, "--firmware", "fw-7")
    assert (r.returncode, r.stdout) == (0, f"{p}/2-link\n".encode()), r.stderr
    assert os.readlink(p / "current") == "1-link"
    assert len(box.activations()) == 1
    staged = sorted(n for n in os.listdir(p) if n.startswith("next"))
    assert staged == (["next.fw-7"] if flag == "--next-boot" else [])
    if staged:
        assert os.readlink(p / "next.fw-7") == "2-link"


FAILURES = [
    # id, what changes before the upgrade, upgrade arguments, expected text in stderr
    ("server-down", "server-down", (), "127.0.0.1:1"),
    ("untrusted-key", "other-key", (), "hello-2.0"),
    ("missing-path", None, ("--install", "ghost"), "ghost-1.0"),
    ("conflict", None, ("--install", "clash"), "bin/hello"),
    ("entrypoint-fails", "core-3", (), "core/activation/entrypoint"),
]


@pytest.mark.parametrize("change, args, text", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failures_leave_the_profile_as_it_was(box, change, args, text):
    p = box.profile
    box.publish(("core", "1.0"), ("hello", "1.0"))
    box.register()
    assert box.upgrade("--install", "core", "--install", "hello").returncode == 0
    before = box.state()
    box.publish(("core", "3.0" if change == "core-3" else "1.0"), ("hello", "2.0"),
                ("ghost", "1.0"), ("clash", "1.0"))
    if change == "server-down":
        box.register("dead", ("--index-url", "http://127.0.0.1:1/nix-package-index.v1.json"))
    if change == "other-key":
        box.register(key=box.fx.other_public_key)
    r = box.upgrade(*args, "--log-format", "internal-json")
    assert (r.returncode, r.stdout) == (2, b""), r.stderr
    message = without_progress(r.stderr)
    assert message.startswith(b"Error: ") and text.encode() in message, message
    listing, current, manifest = box.state()
    assert (current, manifest) == before[1:]
    if change == "core-3":
        # Built, failed, reverted: the old entrypoint ran again for the old generation.
        assert box.activations()[1:] == [f"core-3.0 new={p}/2-link old={p}/1-link lock=1",
                                          f"core-1.0 new={p}/1-link old={p}/2-link lock=1"]
    else:
        assert len(box.activations()) == 1
        assert [n for n in listing if not n.endswith(".tmp")] == before[0]


# The pending-install file is read as a `file://` index is: a device or a FIFO is refused at once
# (a FIFO without a writer would block its reader for ever, /dev/zero never ends), as is a file
# past the index cap; the limit only bounds a run that hangs. A file whose size stat understates
# (procfs says 0 bytes) is refused by what is read, a read past the cap.
@pytest.mark.parametrize("kind, text", [
    ("/dev/zero", "not a regular file"),
    ("fifo", "not a regular file"),
    ("large", "too large: 16777217 bytes exceeds the 16777216-byte cap"),
    ("understated", "too large: {read} bytes exceeds the 16777216-byte cap"),
])
def test_an_install_from_file_that_is_no_regular_file_or_too_large_is_refused(tmp_path, kind,
                                                                               text, request):
    index = tmp_path / "index.json"
    index.write_text(nix_cache.index_document())
    pending = tmp_path / "pending.json"
    if kind == "fifo":
        os.mkfifo(pending)
    elif kind == "large":
        with pending.open("wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
    elif kind == "understated":
        pending = request.getfixturevalue("understated_file")
    else:
        pending = kind
    r = subprocess.run([CLI, "upgrade", "--only-indexes", "--index", f"file://{index}",
                        "--install-from", str(pending), "--profile-dir", str(tmp_path / "p")],
                       capture_output=True, env=program_env(), timeout=LIMIT)
    assert (r.returncode, r.stdout) == (2, b""), r.stderr
    assert_read_past_cap(r.stderr, f"Error: reading pending-install file: {text}\n\n"
                                   f"Caused by:\n    {text}\n", CAP)


# A `file://` index whose size stat understates is refused by what is read, as a download
# without a length is.
def test_a_file_index_whose_size_stat_understates_is_refused_past_the_cap(tmp_path,
                                                                          understated_file):
    r = subprocess.run([CLI, "upgrade", "--only-indexes", "--index", f"file://{understated_file}",
                        "--profile-dir", str(tmp_path / "p")],
                       capture_output=True, env=program_env(), timeout=LIMIT)
    assert (r.returncode, r.stdout) == (2, b""), r.stderr
    assert_read_past_cap(r.stderr, f"Error: index from {understated_file} is too large: {{read}} "
                                   f"bytes exceeds the 16777216-byte cap\n", CAP)
