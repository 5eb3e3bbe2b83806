"""tep-nix-cli register-server and clear-servers: the registry file they leave, nix.conf lines,
their errors, and concurrent edits under the registry edit lock."""

import json
import os
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import (DURABILITY_TRACE, LIMIT, TEP, durability_events, off_the_device,
                      program_env)

pytestmark = off_the_device

FACTORY = {"id": "factory", "base_url": "https://factory.example/tep", "known_public_key": "f:AAAA",
           "priority": 10, "enabled": True}


def run(*args):
    return subprocess.run([TEP, *args], capture_output=True, env=program_env(), timeout=LIMIT)


def server(sid, url="https://s.example/feed.json", **extra):
    entry = {"id": sid, "feed_url": url, "known_public_key": "k:" + sid, "priority": 50,
             "enabled": True, "required": True}
    entry.update(extra)
    return entry


class Registry:
    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.path = tmp_path / "servers.json"
        self.nix_conf = tmp_path / "nix.conf"

    def write(self, doc, path=None):
        (path or self.path).write_text(json.dumps(doc, indent=2))

    def read(self):
        text = self.path.read_text()
        assert not text.endswith("\n")
        return json.loads(text)

    def register(self, sid, *extra, source=("--feed-url", "https://s.example/feed.json"),
                 key=None):
        return run("register-server", "--servers-config", str(self.path), "--nix-conf",
                   str(self.nix_conf), "--id", sid, *source, "--index-public-key",
                   "k:" + sid if key is None else key, *extra)

    def clear(self, *extra):
        return run("clear-servers", "--servers-config", str(self.path), *extra)


@pytest.fixture
def reg(tmp_path):
    return Registry(tmp_path)


def test_first_registration_seeds_the_factory(reg):
    r = reg.register("dev", "--factory-base-url", "http://dev.example:8080/",
                     source=("--index-url", "http://dev.example:8080/nix-package-index.v1.json"))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    doc = reg.read()
    assert list(doc) == ["factory", "servers", "bootstrapped_factory"]
    assert doc["factory"] == {"id": "dev", "base_url": "http://dev.example:8080/",
                              "known_public_key": "k:dev", "priority": 50, "enabled": True}
    assert doc["servers"] == [{"id": "dev",
                               "index_url": "http://dev.example:8080/nix-package-index.v1.json",
                               "known_public_key": "k:dev", "priority": 50, "enabled": True,
                               "required": True}]
    assert list(doc["servers"][0]) == ["id", "index_url", "known_public_key", "priority",
                                       "enabled", "required"]
    assert doc["bootstrapped_factory"] is True
    assert not reg.nix_conf.exists()


def test_first_registration_without_factory_url_creates_nothing(reg):
    reg.path = reg.dir / "etc" / "servers.json"
    r = reg.register("dev")
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == (b"Error: registering 'dev' seeds or updates the factory entry; "
                        b"--factory-base-url is required\n")
    assert list(reg.dir.iterdir()) == []


def test_reregistering_replaces_and_moves_last_and_exclusive_disables_the_others(reg):
    reg.write({"factory": FACTORY, "servers": [server("a"), server("b"), server("c")]})
    r = reg.register("a", "--priority", "7", "--optional", "--exclusive",
                     source=("--feed-url", "file:///srv/feed.json"))
    assert r.returncode == 0, r.stderr
    doc = reg.read()
    assert doc["factory"] == FACTORY
    assert "bootstrapped_factory" not in doc
    assert [s["id"] for s in doc["servers"]] == ["b", "c", "a"]
    assert [s["enabled"] for s in doc["servers"]] == [False, False, True]
    assert doc["servers"][2] == {"id": "a", "feed_url": "file:///srv/feed.json",
                                 "known_public_key": "k:a", "priority": 7, "enabled": True,
                                 "required": False}


def test_factory_id_collides_unless_the_registry_was_bootstrapped(reg):
    reg.write({"factory": FACTORY, "servers": []})
    r = reg.register("factory", "--factory-base-url", "https://new.example")
    assert r.returncode == 2
    assert r.stderr == (b"Error: server id 'factory' collides with the factory server id; "
                        b"pick a different --id\n")
    reg.write({"factory": FACTORY, "servers": [], "bootstrapped_factory": True})
    assert reg.register("factory").returncode == 2
    r = reg.register("factory", "--factory-base-url", "https://new.example", "--priority", "3")
    assert r.returncode == 0, r.stderr
    doc = reg.read()
    assert doc["factory"] == {"id": "factory", "base_url": "https://new.example",
                              "known_public_key": "k:factory", "priority": 3, "enabled": True}
    assert [s["id"] for s in doc["servers"]] == ["factory"]


@pytest.mark.parametrize("sid, key, extra, message", [
    ("   ", "k:x", [], "--id must not be empty"),
    ("dev", " ", [], "--index-public-key must not be empty"),
    ("dev", "k:x", ["--cache-url", "ftp://cache", "--cache-public-key", "c:k"],
     "--cache-url must be an http(s):// or file:// URL, got 'ftp://cache'"),
    ("dev", "k:x", ["--cache-url", "ftp://a\nb\x1b[2J", "--cache-public-key", "c:k"],
     "--cache-url must be an http(s):// or file:// URL, got 'ftp://a\\nb\\u{1b}[2J'"),
    ("dev", "k:x", ["--cache-url", "http://", "--cache-public-key", " "],
     "--cache-public-key must not be empty"),
])
def test_argument_checks_fail_before_any_file_is_touched(reg, sid, key, extra, message):
    reg.write({"factory": FACTORY, "servers": []})
    before = reg.path.read_bytes()
    r = reg.register(sid, *extra, key=key)
    assert r.returncode == 2
    assert r.stderr == f"Error: {message}\n".encode()
    assert reg.path.read_bytes() == before
    assert not reg.nix_conf.exists()


NOT_ABSOLUTE = "is not an absolute http(s):// or file:// URL: "
UNSUPPORTED = "has unsupported scheme '{}' (expected http, https, or file)"


# URLs are read as the WHATWG URL Standard reads them; every text that parses with a scheme
# other than http, https or file, opaque URLs included, has an unsupported scheme.
@pytest.mark.parametrize("option", ["--feed-url", "--index-url"])
@pytest.mark.parametrize("url, message", [
    ("mailto:a@b", UNSUPPORTED.format("mailto")),
    ("urn:isbn:1", UNSUPPORTED.format("urn")),
    ("data:text/plain,hello", UNSUPPORTED.format("data")),
    ("1http://x", NOT_ABSOLUTE + "relative URL without a base"),
    ("http://999.1.1.1/", NOT_ABSOLUTE + "invalid IPv4 address"),
    ("http://1.2.3.4.5/", NOT_ABSOLUTE + "invalid IPv4 address"),
])
def test_source_urls_read_as_the_url_standard(reg, option, url, message):
    reg.write({"factory": FACTORY, "servers": []})
    before = reg.path.read_bytes()
    r = reg.register("dev", source=(option, url))
    assert r.returncode == 2
    assert f"{option} '{url}' {message}\n".encode() in r.stderr
    assert reg.path.read_bytes() == before


def test_a_source_url_the_standard_accepts_is_kept_as_written(reg):
    reg.write({"factory": FACTORY, "servers": []})
    r = reg.register("dev", source=("--index-url", "http:/host/x"))
    assert (r.returncode, r.stderr) == (0, b"")
    assert reg.read()["servers"][0]["index_url"] == "http:/host/x"


@pytest.mark.parametrize("url, key", [("http://c\nsubstituters = http://evil", "c:k"),
                                      ("http://c", "c:k extra")])
def test_cache_values_that_would_change_nix_conf_lines_are_refused(reg, url, key):
    reg.write({"factory": FACTORY, "servers": []})
    reg.nix_conf.write_text("substituters = https://cache.example\n")
    r = reg.register("dev", "--cache-url", url, "--cache-public-key", key)
    assert r.returncode == 2
    assert reg.nix_conf.read_text() == "substituters = https://cache.example\n"
    assert [s["id"] for s in reg.read()["servers"]] == []


def test_cache_registration_adds_nix_conf_lines_and_rotates_the_key(reg):
    reg.write({"factory": FACTORY, "servers": []})
    reg.nix_conf.write_text("substituters = https://cache.example\n"
                            "extra-trusted-public-keys = dev:OLD other:X\n")
    r = reg.register("dev", "--cache-url", "http://dev.example:5000", "--cache-public-key",
                     "dev:NEW")
    assert r.returncode == 0, r.stderr
    assert reg.nix_conf.read_text() == ("substituters = https://cache.example\n"
                                        "extra-trusted-public-keys = other:X dev:NEW\n"
                                        "extra-substituters = http://dev.example:5000\n")
    assert [s["id"] for s in reg.read()["servers"]] == ["dev"]


def test_concurrent_registrations_are_all_kept(reg):
    reg.write({"factory": FACTORY, "servers": []})
    ids = [f"s{i}" for i in range(12)]
    with ThreadPoolExecutor(max_workers=12) as pool:
        results = list(pool.map(lambda sid: reg.register(sid), ids))
    assert [r.returncode for r in results] == [0] * len(ids)
    assert sorted(s["id"] for s in reg.read()["servers"]) == sorted(ids)
    assert not list(reg.dir.glob("*.bcp*"))


# The registry path is shown on the line with its control characters escaped.
@pytest.mark.parametrize("name, shown", [
    ("servers.json", "servers.json"),
    ("s\x1b]0;t\x07\n\u0085.json", "s\\u{1b}]0;t\\u{7}\\n\\u{85}.json")])
def test_clear_servers_keeps_the_factory(reg, name, shown):
    reg.path = reg.dir / name
    reg.write({"factory": FACTORY, "servers": [server("a")], "bootstrapped_factory": True})
    r = reg.clear()
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == f"cleared package server entries in {reg.dir}/{shown}\n".encode()
    assert reg.read() == {"factory": FACTORY, "servers": [], "bootstrapped_factory": True}


def test_clear_servers_from_the_fallback_writes_the_registry_path(reg):
    fallback = reg.dir / "fallback.json"
    reg.write({"factory": FACTORY, "servers": [server("a")]}, fallback)
    before = fallback.read_bytes()
    r = reg.clear("--default-servers-config", str(fallback))
    assert r.returncode == 0, r.stderr
    assert reg.read() == {"factory": FACTORY, "servers": []}
    assert fallback.read_bytes() == before


def test_clear_servers_with_nothing_to_clear_creates_nothing(reg):
    r = reg.clear()
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"no servers configuration present; nothing to clear\n"
    assert list(reg.dir.iterdir()) == []


@pytest.mark.parametrize("command", ["clear", "register"])
def test_unparsable_registry_without_fallback_is_set_aside_and_fails(reg, command):
    reg.path.write_text("{ not json")
    r = reg.clear() if command == "clear" else reg.register("dev", "--factory-base-url",
                                                             "https://f.example")
    assert r.returncode == 2
    assert r.stderr.decode().startswith("Error: no servers configuration available")
    assert (reg.dir / "servers.json.bcp").read_text() == "{ not json"
    assert not reg.path.exists()


def nix_settings(conf_dir, tmp_path):
    """The settings real Nix reads from conf_dir/nix.conf (and nothing of the user's)."""
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "NIX_CONF_DIR": str(conf_dir),
           "NIX_USER_CONF_FILES": "", "XDG_CACHE_HOME": str(tmp_path / "cache"),
           "XDG_CONFIG_HOME": str(tmp_path / "config")}
    r = subprocess.run(["nix", "--extra-experimental-features", "nix-command", "show-config"],
                       capture_output=True, env=env, timeout=LIMIT)
    assert r.returncode == 0, r.stderr
    return dict(line.split(" = ", 1) for line in r.stdout.decode().splitlines() if " = " in line)


@pytest.mark.skipif(shutil.which("nix") is None, reason="needs nix (not installed)")
def test_nix_reads_the_written_cache_lines_with_the_rotated_key(reg, tmp_path):
    reg.write({"factory": FACTORY, "servers": []})
    reg.nix_conf.write_text("substituters = https://cache.example\n")
    for key in ("dev:OLD", "dev:NEW"):
        r = reg.register("dev", "--cache-url", "http://dev.example:5000",
                         "--cache-public-key", key)
        assert r.returncode == 0, r.stderr
    settings = nix_settings(reg.dir, tmp_path)
    assert settings["substituters"] == "https://cache.example http://dev.example:5000"
    keys = settings["trusted-public-keys"].split()
    assert "dev:NEW" in keys and "dev:OLD" not in keys


def traced_run(trace, *args):
    return subprocess.run([*DURABILITY_TRACE, "-o", str(trace), TEP, *args],
                          # A leak checker cannot run under ptrace; the traced run only needs
                          # the calls.
                          capture_output=True, env=program_env({"ASAN_OPTIONS": "detect_leaks=0"}),
                          timeout=LIMIT)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace (not installed)")
def test_every_directory_a_registration_creates_is_synced_into_its_parent(tmp_path):
    # The registry and nix.conf each three directories deep below missing ones.
    registry = tmp_path / "a" / "b" / "c" / "servers.json"
    nix_conf = tmp_path / "n" / "o" / "p" / "nix.conf"
    trace = tmp_path / "trace"
    r = traced_run(trace, "register-server", "--servers-config", str(registry), "--nix-conf",
                   str(nix_conf), "--id", "dev", "--feed-url", "https://s.example/feed.json",
                   "--index-public-key", "k:dev", "--factory-base-url", "http://dev.example/",
                   "--cache-url", "http://dev.example:5000", "--cache-public-key", "dev:K")
    assert r.returncode == 0, r.stderr
    assert registry.exists() and nix_conf.exists()
    events = durability_events(trace.read_text())
    made = [e[1] for e in events if e[0] == "mkdir"]
    assert made == [str(tmp_path / d) for d in ("a", "a/b", "a/b/c", "n", "n/o", "n/o/p")]
    for d in made:
        after = events[events.index(("mkdir", d)) + 1:]
        assert ("fsync", os.path.dirname(d)) in after, (d, events)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace (not installed)")
def test_registry_and_nix_conf_are_replaced_durably(reg, tmp_path):
    # Observed on a real run: the temporary file is synced, renamed over the target, and then
    # the directory holding the new entry is synced.
    reg.write({"factory": FACTORY, "servers": []})
    trace = tmp_path / "trace"
    r = traced_run(trace, "register-server", "--servers-config", str(reg.path), "--nix-conf",
                   str(reg.nix_conf), "--id", "dev", "--feed-url", "https://s.example/feed.json",
                   "--index-public-key", "k:dev", "--cache-url", "http://dev.example:5000",
                   "--cache-public-key", "dev:K")
    assert r.returncode == 0, r.stderr
    events = durability_events(trace.read_text())
    renames = [i for i, e in enumerate(events) if e[0] == "rename"]
    for target, temp in ((reg.path, f"{tmp_path}/servers.json.tmp"),
                         (reg.nix_conf, f"{tmp_path}/nix.conf.tmp")):
        renamed = events.index(("rename", temp, str(target)))
        before = max([i for i in renames if i < renamed], default=-1)
        after = min([i for i in renames if i > renamed], default=len(events))
        assert ("fsync", temp) in events[before + 1:renamed], (target, events)
        assert ("fsync", str(tmp_path)) in events[renamed + 1:after], (target, events)


def test_concurrent_cache_registrations_into_one_nix_conf_keep_every_line(tmp_path):
    # Each run has a registry of its own; only nix.conf is shared.
    regs = []
    for i in range(30):
        (tmp_path / f"r{i}").mkdir()
        r = Registry(tmp_path / f"r{i}")
        r.nix_conf = tmp_path / "etc" / "nix" / "nix.conf"
        r.write({"factory": FACTORY, "servers": []})
        regs.append(r)

    def register(i):
        return regs[i].register(f"s{i}", "--cache-url", f"http://cache{i}.example",
                                "--cache-public-key", f"cache{i}:KEY{i}")

    with ThreadPoolExecutor(max_workers=30) as pool:
        results = list(pool.map(register, range(30)))
    assert [(r.returncode, r.stderr) for r in results] == [(0, b"")] * 30
    lines = regs[0].nix_conf.read_text().splitlines()
    settings = dict(line.split(" = ", 1) for line in lines)
    assert sorted(settings) == ["extra-substituters", "extra-trusted-public-keys"]
    assert sorted(settings["extra-substituters"].split()) == sorted(
        f"http://cache{i}.example" for i in range(30))
    assert sorted(settings["extra-trusted-public-keys"].split()) == sorted(
        f"cache{i}:KEY{i}" for i in range(30))
    assert sorted(p.name for p in regs[0].nix_conf.parent.iterdir()) == ["nix.conf",
                                                                        "nix.conf.lock"]


def test_a_failing_edit_leaves_no_directory_made_for_its_lock(reg):
    fallback = reg.dir / "fallback.json"
    reg.write({"factory": FACTORY, "servers": [], "bootstrapped_factory": True}, fallback)
    reg.path = reg.dir / "new" / "etc" / "servers.json"
    r = reg.clear("--default-servers-config", str(fallback))
    assert r.returncode == 2
    assert r.stderr == (f"Error: invalid default servers config {fallback}: "
                        "bootstrap marker set\n").encode()
    assert sorted(p.name for p in reg.dir.iterdir()) == ["fallback.json"]

    reg.nix_conf = reg.dir / "nix.conf.d"
    reg.nix_conf.mkdir()
    r = reg.register("dev", "--factory-base-url", "https://f.example", "--cache-url",
                     "http://cache.example", "--cache-public-key", "c:K")
    assert r.returncode == 2
    assert r.stderr.startswith(f"Error: failed to read {reg.nix_conf}: Is a directory".encode())
    assert sorted(p.name for p in reg.dir.iterdir()) == ["fallback.json", "nix.conf.d",
                                                         "nix.conf.d.lock"]


@pytest.mark.parametrize("command", ["clear", "register"])
def test_a_registry_under_a_file_is_reported_as_the_registry_read(reg, command):
    (reg.dir / "file").write_text("")
    reg.path = reg.dir / "file" / "servers.json"
    r = reg.clear() if command == "clear" else reg.register("dev")
    assert r.returncode == 2
    assert r.stderr == (f"Error: failed to read servers config {reg.path}: Not a directory "
                        "(os error 20)\n\nCaused by:\n    Not a directory (os error 20)\n").encode()
