"""Crash harness: every command that writes lasting state, killed at each of its steps.

A scenario is one row of SCENARIOS: how to set up its state, the command line, and what of the
final state must match between an undisturbed run and a run that completes after a kill. The
harness runs a scenario once to record its step boundaries, then once per boundary with the
program killed there, and checks the invariants (`invariant_failures`, written once for every
command) after each kill and after each re-run. It also races pairs of commands (PAIRS) and
runs each command with no room left where it writes (`full_disk`).

Step boundaries:
- the program's own calls to rename, unlink, symlink and mkdir (each form) and the process
  creations that start its children, recorded with strace on the program's own process; a kill
  there is `strace --inject=<call>:signal=SIGKILL:when=<n>`, which kills before the call acts
  (the n-th call of that kind in the program's own process). The end of a child of the Nix
  tools is the program's next step (a kill while it runs leaves it running on to its end,
  which the worker awaits); how many polls and waits a child takes varies from run to run, so
  they make no boundary;
- the hook and the activation program of the scenario's generations are logging stand-ins: each
  writes its point to a log and, when told to, kills its parent (the program) with SIGKILL, at
  the start of the program and after it has switched `current`.

Each scenario runs in a mount and PID namespace of its own (the worker below is its first
process): a fresh tmpfs on /nix holds the real Nix store, and orphaned children of a killed run
are reaped before anything is checked. TEP_CRASH_FULL=1 kills at every boundary; otherwise at
most SAMPLE of the program's own calls per command are taken, spread evenly, the first and the
last among them, and every stand-in point and HTTP request.
"""

import dataclasses
import errno
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

from conftest import BUILD, ORV, TEP, program_env, snapshot

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = Path("/nix/var/nix/gcroots/profiles/tep")
SAMPLE = 8
RUN_LIMIT = 120

STEP_CALLS = ("rename", "renameat", "renameat2", "unlink", "unlinkat", "symlink", "symlinkat",
              "mkdir", "mkdirat", "clone", "clone3", "fork", "vfork")
GENERATION = re.compile(r"^[0-9]+-link$")


# ---------------------------------------------------------------------------------------------
# The scenario's world

@dataclasses.dataclass
class Ctx:
    work: Path
    env: dict
    profile: Path | None = None
    registry: Path | None = None
    nix_conf: Path | None = None
    copy: tuple | None = None  # (source, destination, backup directory)
    state: list = dataclasses.field(default_factory=list)  # directories the command may change
    paths: dict = dataclasses.field(default_factory=dict)  # store paths by package name
    collects: bool = False  # the profile's entries and the store's paths are part of the outcome
    www: object = None  # the scenario's HTTP server (Www)
    data: Path | None = None  # init's data directory, a mount named by `device`
    device: Path | None = None
    store_listing: str | None = None  # what a complete `<data>/nix` holds

    @property
    def ctl(self):
        return self.work / "ctl"


def run(argv, ctx, check=False, **kw):
    r = subprocess.run([str(a) for a in argv], capture_output=True, env=ctx.env,
                       timeout=RUN_LIMIT, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{argv} failed with {r.returncode}: {r.stderr.decode()}")
    return r


class Www:
    """Serves `root` on 127.0.0.1 from threads of this process and logs each request's path.
    With `kill_at` set to k, the k-th request kills `victim` (a pidfd of the program under test)
    with SIGKILL before it is answered: the boundary of an HTTP request. The program may send
    that request before its starter has its pidfd: the request then waits for it."""

    def __init__(self, root):
        self.requests, self.kill_at, self.victim = [], None, None
        self.armed = threading.Condition()
        www = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kw):
                super().__init__(*args, directory=str(root), **kw)

            def log_message(self, *args):
                pass

            def do_GET(self):
                with www.armed:
                    www.requests.append(self.path)
                    if len(www.requests) == www.kill_at:
                        www.armed.wait_for(lambda: www.victim is not None, RUN_LIMIT)
                        signal.pidfd_send_signal(www.victim, signal.SIGKILL)
                super().do_GET()

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = 128
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()


def point(ctx, tag, program="$PPID"):
    """Shell lines that log the point `tag` and, when asked to once, kill the program under test
    (the parent, unless `program` says otherwise) and end there, as if both had died together."""
    ctl = ctx.ctl
    return (f"echo {tag} >> {ctl}/points\n"
            f"if [ -e {ctl}/kill-at-{tag} ]; then rm -f {ctl}/kill-at-{tag}; kill -KILL {program};"
            f" exit 1; fi\n")


# A hook runs under a guardian that the program forks: the program is the hook's grandparent.
HOOK_PROGRAM = "$(sed 's/.*) . \\([0-9]*\\).*/\\1/' /proc/$PPID/stat)"


SWITCH_CURRENT = ('d=$(dirname "$PROFILE_NEW_GENERATION")\n'
                  'ln -sfn "$(basename "$PROFILE_NEW_GENERATION")" "$d/current.new"\n'
                  'mv -T "$d/current.new" "$d/current"\n')


def add_package(ctx, name, files):
    """Adds a store path whose tree holds `files` (relative path -> (text, mode))."""
    root = ctx.work / "pkgsrc" / name
    for rel, (text, mode) in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        p.chmod(mode)
    path = run(["nix-store", "--add", root], ctx, check=True).stdout.decode().strip()
    ctx.paths[name] = path
    return path


def add_core(ctx):
    """The package with the activation program and a hook, both logging stand-ins."""
    entry = ("#!/bin/sh\n" + point(ctx, "entrypoint-start") + SWITCH_CURRENT +
             point(ctx, "entrypoint-end"))
    hook = "#!/bin/sh\n" + point(ctx, "hook", HOOK_PROGRAM)
    return add_package(ctx, "core", {"core/activation/entrypoint": (entry, 0o755),
                                     "hooks/10-mark": (hook, 0o755)})


def write_index(ctx, file, names):
    packages = [{"name": n, "version": "1.0", "store_path": ctx.paths[n]} for n in names]
    file.write_text(json.dumps({"version": 1, "indexes": [], "caches": [], "packages": packages}))
    return file


def cli(*args):
    return [TEP, *args]


def profile_base(ctx, *extra):
    """A profile with generation 1 (core and `extra`), current on it."""
    add_core(ctx)
    for name in extra:
        add_package(ctx, name, {f"bin/{name}": (name, 0o755)})
    index = write_index(ctx, ctx.work / "base.json", ["core", *extra])
    run(cli("build-profile", "--index", index, "--system-package", "core",
            "--profile-dir", PROFILE), ctx, check=True)


def nix_world(ctx):
    ctx.profile = PROFILE
    ctx.state = [Path("/nix")]


# ---------------------------------------------------------------------------------------------
# Scenarios: a command is one row

@dataclasses.dataclass
class Scenario:
    name: str
    setup: object  # (ctx) -> None
    argv: object  # (ctx) -> list
    rerun_argv: object = None  # (ctx) -> list; the same command line when absent
    # The error of a re-run that finds the change already made, for commands that refuse to
    # make it twice.
    done_error: bytes = None
    # The directories it writes to, by label, for the full-disk runs; one when absent.
    full_dirs: object = None  # (ctx) -> {label: directory}


def setup_build_profile(ctx):
    nix_world(ctx)
    add_core(ctx)
    add_package(ctx, "hello", {"bin/hi": ("hello", 0o755)})
    write_index(ctx, ctx.work / "index.json", ["core", "hello"])


def setup_add(ctx):
    nix_world(ctx)
    profile_base(ctx)
    add_package(ctx, "extra", {"bin/extra": ("extra", 0o755)})


def setup_remove(ctx):
    nix_world(ctx)
    profile_base(ctx, "hello")


def setup_reset(ctx):
    nix_world(ctx)
    profile_base(ctx, "hello")
    add_package(ctx, "other", {"bin/other": ("other", 0o755)})
    write_index(ctx, ctx.work / "index.json", ["core", "other"])


def setup_activate(ctx):
    nix_world(ctx)
    profile_base(ctx)
    add_package(ctx, "extra", {"bin/extra": ("extra", 0o755)})
    run(cli("add-packages", "--name", "extra", "--version", "1", "--store-path",
            ctx.paths["extra"], "--profile-dir", PROFILE, "--no-activate"), ctx, check=True)
    (PROFILE / "next.1.2").symlink_to("2-link")
    (PROFILE / "next.1.1").symlink_to("1-link")
    (ctx.work / "orv_version").write_text("1.2\n")


def setup_gc(ctx):
    nix_world(ctx)
    ctx.collects = True
    PROFILE.mkdir(parents=True)
    (PROFILE / ".lock").touch()  # as every profile the commands have written
    for n in range(1, 6):
        path = add_package(ctx, f"gen{n}", {"data": (f"generation {n}\n" * 2000, 0o644)})
        gen = PROFILE / f"{n}-link"
        gen.mkdir()
        (gen / "data").symlink_to(path)
        (gen / "manifest").write_text('{"packages": {}}')
    (PROFILE / "current").symlink_to("3-link")
    (PROFILE / "next.v1").symlink_to("2-link")
    leftover = PROFILE / "7-link.tmp"
    leftover.mkdir()
    (leftover / "data").symlink_to(add_package(ctx, "leftover", {"data": ("left\n", 0o644)}))


def registry_world(ctx):
    etc = ctx.work / "etc"
    etc.mkdir()
    ctx.registry, ctx.nix_conf = etc / "servers.json", etc / "nix.conf"
    ctx.state = [etc]
    ctx.nix_conf.write_text("substituters = https://cache.example\n")
    factory = {"id": "factory", "base_url": "https://factory.example/tep",
               "known_public_key": "f:AAAA", "priority": 10, "enabled": True}
    ctx.registry.write_text(json.dumps({"factory": factory, "servers": []}, indent=2))


def register(ctx, ident, *extra):
    return cli("register-server", "--servers-config", ctx.registry, "--nix-conf",
               ctx.nix_conf, "--id", ident, "--feed-url", f"https://{ident}.example/feed.json",
               "--index-public-key", f"{ident}:AAAA", *extra)


def cache_of(ident):
    return ["--cache-url", f"https://cache.{ident}.example", "--cache-public-key",
            f"{ident}-1:q0mHUhqVcGnU1UtO4ciPAPPk/sZIw5q7sKmK7fj5VzE="]


def setup_register(ctx):
    registry_world(ctx)
    run(register(ctx, "first", *cache_of("first")), ctx, check=True)


def setup_clear(ctx):
    registry_world(ctx)
    run(register(ctx, "first"), ctx, check=True)
    run(register(ctx, "second", "--optional"), ctx, check=True)


def setup_copy(ctx):
    src, dest = ctx.work / "src", ctx.work / "state" / "dest"
    ctx.copy = (src, dest, ctx.work / "state" / "backup")
    ctx.state = [ctx.work / "state"]
    files = {"etc/conf": "old conf\n", "etc/gone": "gone\n", "usr/bin/tool": "old tool\n",
             "var/cache/a": "a\n", "var/cache/b": "b\n"}
    for rel, text in files.items():
        (dest / rel).parent.mkdir(parents=True, exist_ok=True)
        (dest / rel).write_text(text)
    os.symlink("conf", dest / "etc/link")
    (dest / "opt/keys").mkdir(parents=True)
    (dest / "opt/keys/host").write_text("key\n")
    overlay = {"etc/conf": "new conf\n", "usr/bin/tool": "new tool\n", "usr/share/new/x": "x\n"}
    for rel, text in overlay.items():
        (src / "rootfs" / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / "rootfs" / rel).write_text(text)
    (src / "rootfs/opt").mkdir()
    os.symlink("../var", src / "rootfs/opt/keys")  # a directory replaced by a link to one
    (src / "remove.list").write_text("etc/gone\nvar/cache\n")


def setup_copy_missing_dest(ctx):
    setup_copy(ctx)
    shutil.rmtree(ctx.copy[1])


def copy_argv(ctx, backup=None):
    src, dest, bk = ctx.copy
    return [ORV, "copy", "--backup-dir", backup or bk, src, dest]


def setup_upgrade(ctx):
    """A profile of core and hello 1.0 installed by `upgrade` from a signed binary cache over
    HTTP; the index then offers 2.0 of both."""
    import nix_cache  # the signed cache of the upgrade tests, built once per build tree

    nix_world(ctx)
    ctx.state.append(ctx.work / "cache")  # Nix's cache of what the substituter holds
    (ctx.work / "cache").mkdir()
    fx = nix_cache.build(os.path.join(BUILD, "nix-cache-fixture"))
    root = ctx.work / "www"
    (root / "main").mkdir(parents=True)
    (root / "cache").symlink_to(fx.cache)
    ctx.www = Www(root)
    ctx.registry, ctx.nix_conf = ctx.work / "servers.json", ctx.work / "conf" / "nix.conf"
    index = root / "main" / "nix-package-index.v1.json"

    def publish(version):
        index.write_text(nix_cache.index_document(
            *[(n, version, fx.path(n, version)) for n in ("core", "hello")]))

    publish("1.0")
    run(cli("register-server", "--servers-config", ctx.registry, "--nix-conf", ctx.nix_conf,
            "--id", "main", "--index-url", f"{ctx.www.url}/main/nix-package-index.v1.json",
            "--factory-base-url", ctx.www.url, "--index-public-key", "idx:main",
            "--cache-url", f"{ctx.www.url}/cache", "--cache-public-key", fx.public_key),
        ctx, check=True)
    run(upgrade_argv(ctx) + ["--install", "core", "--install", "hello"], ctx, check=True)
    publish("2.0")


def upgrade_argv(ctx):
    return cli("upgrade", "--servers-config", ctx.registry, "--profile-dir", PROFILE)


def mount_data(ctx, options="size=64m"):
    """Mounts a tmpfs on the data directory and names it by a block device node of its device
    number: the data partition is then already mounted and no system tool runs."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tep-data", str(ctx.data)],
                   check=True)
    ctx.device.unlink(missing_ok=True)
    os.mknod(ctx.device, 0o600 | stat.S_IFBLK, ctx.data.stat().st_dev)


def store_listing(root):
    r = subprocess.run("find nix | LC_ALL=C sort", shell=True, cwd=root, capture_output=True,
                       check=True)
    return r.stdout.decode()


def setup_init(ctx):
    """A data partition without a store, and a factory server whose feed offers a signed
    tarball of a small store made here."""
    for name in ("hello", "libgreet"):
        add_package(ctx, name, {f"share/{name}": (name, 0o644)})
    PROFILE.mkdir(parents=True)
    root = ctx.work / "www"
    root.mkdir()
    subprocess.run(["tar", "czf", str(root / "store.tar.gz"), "-C", "/", "nix"], check=True)
    ctx.store_listing = store_listing("/")
    sec, pub = ctx.work / "factory.sec", ctx.work / "factory.pub"
    run(["nix-store", "--generate-binary-cache-key", "factory-1", sec, pub], ctx, check=True)
    sig = run(cli("sign-init-tarball", "--secret-key", sec, root / "store.tar.gz"), ctx,
              check=True).stdout.decode().strip()
    ctx.www = Www(root)
    (root / "nix-package-feed.v1.json").write_text(json.dumps({"version": 1, "entries": [
        {"orv_version": "2026.12", "download_url": f"{ctx.www.url}/store.tar.gz",
         "profile_path": str(PROFILE), "signature": sig}]}))
    ctx.registry = ctx.work / "servers.json"
    ctx.registry.write_text(json.dumps({"factory": {
        "id": "factory", "base_url": ctx.www.url, "known_public_key": pub.read_text().strip(),
        "priority": 0, "enabled": False}, "servers": []}))
    ctx.data, ctx.device = ctx.work / "data", ctx.work / "data-partition"
    ctx.data.mkdir()
    mount_data(ctx)
    (ctx.work / "downloads").mkdir()
    ctx.state = [ctx.data, ctx.work / "downloads"]
    # `--wipe` refuses while /nix is a mount: the store the tarball was made from goes.
    subprocess.run(["umount", "/nix"], check=True)


def setup_init_wipe(ctx):
    setup_init(ctx)
    run(init_argv(ctx), ctx, check=True)


def init_argv(ctx):
    return cli("init", "--servers-config", ctx.registry, "--data-partition", ctx.device,
               "--data-dir", ctx.data, "--firmware", "2026.12", "--download-dir",
               ctx.work / "downloads")


def profile_args(*args):
    return lambda ctx: cli(*args, "--profile-dir", PROFILE)


SCENARIOS = [
    Scenario("build-profile", setup_build_profile,
             lambda ctx: cli("build-profile", "--index", ctx.work / "index.json",
                             "--system-package", "core", "--profile-dir", PROFILE)),
    Scenario("add-packages", setup_add,
             lambda ctx: cli("add-packages", "--name", "extra", "--version", "1",
                             "--store-path", ctx.paths["extra"], "--profile-dir", PROFILE)),
    Scenario("remove-packages", setup_remove, profile_args("remove-packages", "--name", "hello"),
             done_error=b"Error: package `hello` requested for removal but not present in the"
                        b" current profile\n"),
    Scenario("reset-profile", setup_reset,
             lambda ctx: cli("reset-profile", "--index", ctx.work / "index.json",
                             "--system-package", "core", "--profile-dir", PROFILE)),
    Scenario("activate", setup_activate,
             lambda ctx: cli("activate", "--generation", "next", "--orv-version-file",
                             ctx.work / "orv_version", "--profile-dir", PROFILE)),
    Scenario("upgrade", setup_upgrade, upgrade_argv),
    Scenario("upgrade --next-boot", setup_upgrade,
             lambda ctx: upgrade_argv(ctx) + ["--next-boot", "--firmware", "1.2"]),
    Scenario("gc", setup_gc,
             lambda ctx: cli("gc", "--gc-config", ctx.work / "none.json",
                             "--keep-generations", "1", "--profile-dir", PROFILE)),
    Scenario("register-server", setup_register,
             lambda ctx: register(ctx, "second", *cache_of("second"))),
    Scenario("clear-servers", setup_clear,
             lambda ctx: cli("clear-servers", "--servers-config", ctx.registry)),
    Scenario("orv-tools copy", setup_copy, copy_argv,
             lambda ctx: copy_argv(ctx, ctx.work / "rerun-backup")),
    Scenario("orv-tools copy to a missing destination", setup_copy_missing_dest, copy_argv,
             lambda ctx: copy_argv(ctx, ctx.work / "rerun-backup")),
    Scenario("init", setup_init, init_argv),
    Scenario("init --wipe", setup_init_wipe, lambda ctx: init_argv(ctx) + ["--wipe"]),
]
BY_NAME = {s.name: s for s in SCENARIOS}


# ---------------------------------------------------------------------------------------------
# State: snapshots, fingerprints, the outcome a completed run must reach

def save(ctx):
    for i, d in enumerate(ctx.state):
        shutil.copytree(d, ctx.work / "saved" / str(i), symlinks=True)


def restore(ctx):
    for i, d in enumerate(ctx.state):
        for entry in list(d.iterdir()) if d.exists() else []:
            if entry.is_dir() and not entry.is_symlink():
                subprocess.run(["rm", "-rf", "--one-file-system", str(entry)], check=True)
            else:
                entry.unlink()
        subprocess.run(["cp", "-a", f"{ctx.work / 'saved' / str(i)}/.", str(d)], check=True)
    shutil.rmtree(ctx.work / "rerun-backup", ignore_errors=True)


def store_names():
    return sorted(n for n in os.listdir("/nix/store") if not n.startswith("."))


def current_content(profile):
    cur = profile / "current"
    return snapshot(profile / os.readlink(cur)) if cur.is_symlink() else None


def outcome(ctx):
    """What a run that completed must have left, whatever happened before it."""
    out = {}
    if ctx.profile is not None:
        p = ctx.profile
        out["current"] = current_content(p)
        names = sorted(os.listdir(p)) if p.exists() else []
        out["markers"] = {n: snapshot(p / os.readlink(p / n)) for n in names
                          if n.startswith("next") and (p / n).is_symlink()}
        if ctx.collects:
            out["entries"] = [n for n in names if n != ".lock"]
            out["store"] = store_names()
    for f in (ctx.registry, ctx.nix_conf):
        if f is not None:
            out[str(f)] = f.read_bytes() if f.exists() else None
    if ctx.copy is not None:
        out["dest"] = snapshot(ctx.copy[1])
    if ctx.data is not None:
        out["data"] = sorted(os.listdir(ctx.data))
        out["store"] = store_listing(ctx.data) if (ctx.data / "nix").exists() else None
        out["downloads"] = sorted(os.listdir(ctx.work / "downloads"))
    return out


# ---------------------------------------------------------------------------------------------
# The invariants, written once

def lock_is_free(path):
    if not path.exists():
        return True
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError as e:
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return False
        raise
    finally:
        os.close(fd)


def locks(ctx):
    out = []
    if ctx.profile is not None:
        out.append(ctx.profile / ".lock")
    for f in (ctx.registry, ctx.nix_conf):
        if f is not None:
            out.append(Path(f"{f}.lock"))
    if ctx.data is not None:
        out.append(ctx.data / ".init.lock")
    return out


def manifest_parses(gen):
    try:
        doc = json.loads((gen / "manifest").read_text())
    except (OSError, ValueError) as e:
        return str(e)
    return None if isinstance(doc.get("packages"), dict) else "no packages object"


def profile_failures(profile, seen):
    """`seen` maps each generation name met so far in this round to its content."""
    failures = []
    if not profile.exists():
        return failures
    for name in sorted(os.listdir(profile)):
        path = profile / name
        if GENERATION.match(name):
            why = manifest_parses(path)
            if why:
                failures.append(f"{name} without a manifest that parses: {why}")
            content = snapshot(path)
            if seen.setdefault(name, content) != content:
                failures.append(f"generation number {name} reused for different content")
        if name == "current" or name.startswith("next"):
            if not path.is_symlink():
                continue  # quarantined by the next activation
            target = profile / os.readlink(path)
            if not GENERATION.match(target.name) or not target.is_dir():
                failures.append(f"{name} points at {os.readlink(path)}, not a generation")
            elif manifest_parses(target):
                failures.append(f"{name} points at {target.name}, whose manifest is incomplete")
    return failures


def document_failures(path, old, new, parse):
    now = path.read_bytes() if path.exists() else None
    if now not in (old, new):
        return [f"{path.name} holds neither the old nor the new content: {now!r}"]
    if now is not None and parse:
        try:
            json.loads(now)
        except ValueError as e:
            return [f"{path.name} does not parse: {e}"]
    return []


def copy_failures(ctx, original, bk):
    """The destination plus the backup written so far applies back to the original tree. A
    destination that was missing comes back empty: the backup cannot name the destination."""
    dest = ctx.copy[1]
    original = original or {}
    if not (bk / "rootfs").exists() and not (bk / "remove.list").exists():
        # Killed before the backup held anything: there is nothing to undo (and an empty
        # directory is no backup to apply).
        same = (snapshot(dest) or {}) == original
        return [] if same else ["destination changed before the backup began"]
    scratch = ctx.work / "applied"
    shutil.rmtree(scratch, ignore_errors=True)
    if dest.exists():
        subprocess.run(["cp", "-a", str(dest), str(scratch)], check=True)
    r = run([ORV, "copy", bk, scratch], ctx)
    if r.returncode != 0:
        return [f"the backup does not apply: {r.stderr.decode()[-300:]}"]
    got = snapshot(scratch) or {}
    if got != original:
        diff = sorted(set(got) ^ set(original)) or [k for k in got if got[k] != original[k]]
        return [f"the backup applied back differs from the original at {diff[:5]}"]
    return []


def invariant_failures(ctx, before, reference, seen, backup=None):
    """`before` is the state the run started from, `backup` the copy's backup of that run."""
    failures = [f"{p} is still locked" for p in locks(ctx) if not lock_is_free(p)]
    if ctx.profile is not None:
        failures += profile_failures(ctx.profile, seen)
    for f in (ctx.registry, ctx.nix_conf):
        if f is not None:
            failures += document_failures(f, before[str(f)], reference[str(f)],
                                          f == ctx.registry)
    if ctx.copy is not None:
        failures += copy_failures(ctx, before["dest"], backup or ctx.copy[2])
    if ctx.data is not None and os.path.lexists(ctx.data / "nix"):
        if store_listing(ctx.data) != ctx.store_listing:
            failures.append(f"{ctx.data}/nix is there but not complete")
    return failures


# ---------------------------------------------------------------------------------------------
# Recording, killing, re-running

def record(ctx, argv):
    """Runs the command once undisturbed; returns its boundaries and result."""
    trace = ctx.work / "trace"
    if ctx.www is not None:
        ctx.www.requests.clear()
    r = run(["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(STEP_CALLS), "--", *argv],
            ctx)
    calls = []
    counts = {}
    for line in trace.read_text().splitlines():
        m = re.match(r"^([a-z0-9_]+)\(", line)
        if m and m.group(1) in STEP_CALLS:
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
            calls.append(("call", m.group(1), counts[m.group(1)], line[:120]))
    points = ctx.ctl / "points"
    standins = [("stand-in", tag, 0, tag) for tag in
                (points.read_text().split() if points.exists() else [])]
    if ctx.www is not None:
        standins += [("http", k, 0, f"request {k} ({path})")
                     for k, path in enumerate(ctx.www.requests, 1)]
    return r, calls, standins


def sample(boundaries, full):
    if full or len(boundaries) <= SAMPLE:
        return list(range(len(boundaries)))
    step = (len(boundaries) - 1) / (SAMPLE - 1)
    return sorted({round(i * step) for i in range(SAMPLE)})


def reap_orphans():
    """As the namespace's first process, waits for whatever a killed run left running."""
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def killed_run(ctx, argv, boundary):
    kind, what, n, _ = boundary
    if kind == "call":
        return run(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={what}",
                    f"--inject={what}:signal=SIGKILL:when={n}", "--", *argv], ctx)
    if kind == "http":
        return killed_at_request(ctx, argv, what)
    (ctx.ctl / f"kill-at-{what}").touch()
    return run(argv, ctx)


def killed_at_request(ctx, argv, k):
    www = ctx.www
    with www.armed:  # before the start: the program may ask before Popen returns here
        www.requests.clear()
        www.kill_at = k
    proc = subprocess.Popen([str(a) for a in argv], env=ctx.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    with www.armed:
        www.victim = os.pidfd_open(proc.pid)
        www.armed.notify_all()
    out, err = proc.communicate(timeout=RUN_LIMIT)
    with www.armed:  # a request of an orphan of the run finds the victim gone
        os.close(www.victim)
        www.victim = www.kill_at = None
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


@dataclasses.dataclass
class Round:
    """What every kill of one scenario is checked against."""
    argv: list
    rerun: list
    before: dict  # the outcome the runs start from
    reference: dict  # the outcome of the undisturbed run
    baseline: dict  # the generations the runs start from, by name


def kill_and_rerun(sc, ctx, rnd, boundary):
    """Kills the command at `boundary`, checks, runs it again and checks; returns whether it
    was killed, whether the re-run completed, and the failures."""
    restore(ctx)
    (ctx.ctl / "points").unlink(missing_ok=True)
    r = killed_run(ctx, rnd.argv, boundary)
    if r.returncode != -9:
        return False, False, [f"not killed (status {r.returncode})"]
    reap_orphans()
    seen = dict(rnd.baseline)
    fails = invariant_failures(ctx, rnd.before, rnd.reference, seen)
    killed = outcome(ctx)
    again = run(rnd.rerun, ctx)
    if again.returncode != 0:
        if (killed, again.stderr) == (rnd.reference, sc.done_error):
            return True, True, fails
        return True, False, fails + [
            f"re-run failed ({again.returncode}): {again.stderr.decode()[-400:]}"]
    fails += invariant_failures(ctx, killed, rnd.reference, seen, ctx.work / "rerun-backup")
    got = outcome(ctx)
    if got != rnd.reference:
        keys = [k for k in rnd.reference if got.get(k) != rnd.reference[k]]
        return True, False, fails + [f"re-run did not end as an undisturbed run: differs in {keys}"]
    return True, True, fails


def sweep(sc, ctx, full):
    argv = sc.argv(ctx)
    baseline = {}
    if ctx.profile is not None:
        profile_failures(ctx.profile, baseline)
    before = outcome(ctx)
    save(ctx)
    ref, calls, standins = record(ctx, argv)
    if ref.returncode != 0:
        raise RuntimeError(f"{sc.name}: the undisturbed run failed: {ref.stderr.decode()}")
    rnd = Round(argv, (sc.rerun_argv or sc.argv)(ctx), before, outcome(ctx), baseline)
    boundaries = calls + standins
    chosen = sample(calls, full) + [len(calls) + i for i in range(len(standins))]
    row = {"command": sc.name, "boundaries": len(boundaries), "taken": len(chosen), "kills": 0,
           "failures": [], "reruns": 0, "kinds": {}}
    for b in boundaries:
        row["kinds"][b[0]] = row["kinds"].get(b[0], 0) + 1
    for i in chosen:
        killed, completed, fails = kill_and_rerun(sc, ctx, rnd, boundaries[i])
        row["kills"] += killed
        row["reruns"] += completed
        row["failures"] += [f"{sc.name} killed at {boundaries[i][3]}: {f}" for f in fails]
    return row


# ---------------------------------------------------------------------------------------------
# Concurrency: two commands started together, many times over

def generations(ctx, count):
    """A profile with generations 1..`count`, each adding a package; current on `count` - 1."""
    profile_base(ctx)
    for n in range(2, count + 1):
        path = add_package(ctx, f"pkg{n}", {f"bin/pkg{n}": ("x", 0o755)})
        run(cli("add-packages", "--name", f"pkg{n}", "--version", "1", "--store-path", path,
                "--profile-dir", PROFILE, *(["--no-activate"] if n == count else [])), ctx,
            check=True)


def manifest_names(gen):
    return sorted(json.loads((gen / "manifest").read_text())["packages"])


def current_name():
    return os.readlink(PROFILE / "current")


@dataclasses.dataclass
class Pair:
    name: str
    setup: object  # (ctx) -> None
    argvs: object  # (ctx) -> (argv, argv)
    check: object  # (ctx, results) -> list of failures


def pair_gc_activate(ctx):
    return (cli("gc", "--gc-config", ctx.work / "none.json", "--keep-generations", "1",
                "--profile-dir", PROFILE),
            cli("activate", "--generation", "latest", "--profile-dir", PROFILE))


def check_gc_activate(ctx, results):
    # Whichever ran first, the newest generation ends current and whole, and gc kept it.
    left = sorted(n for n in os.listdir(PROFILE) if GENERATION.match(n))
    if current_name() != "4-link" or left != ["4-link"] and left != ["3-link", "4-link"]:
        return [f"current is {current_name()}, generations left {left}"]
    return []


def pair_registers(ctx):
    return (register(ctx, "one", *cache_of("one")), register(ctx, "two", *cache_of("two")))


def check_registers(ctx, results):
    ids = [s["id"] for s in json.loads(ctx.registry.read_text())["servers"]]
    conf = ctx.nix_conf.read_text()
    lost = [i for i in ("one", "two") if i not in ids or f"https://cache.{i}.example" not in conf]
    return [f"registration of {lost} lost: {ids}, {conf!r}"] if lost else []


def pair_adds(ctx):
    return tuple(cli("add-packages", "--name", n, "--version", "1", "--store-path",
                     ctx.paths[n], "--profile-dir", PROFILE) for n in ("left", "right"))


def setup_adds(ctx):
    nix_world(ctx)
    profile_base(ctx)
    for n in ("left", "right"):
        add_package(ctx, n, {f"bin/{n}": (n, 0o755)})
    write_index(ctx, ctx.work / "index.json", ["core", "left"])


def check_adds(ctx, results):
    got = manifest_names(PROFILE / current_name())
    return [] if got == ["core", "left", "right"] else [f"current holds {got}"]


def pair_build_and_add(ctx):
    return (cli("build-profile", "--index", ctx.work / "index.json", "--system-package",
                "core", "--profile-dir", PROFILE), pair_adds(ctx)[1])


def check_build_and_add(ctx, results):
    # Each printed its own new generation; the later one is current.
    printed = sorted(r.stdout.decode() for r in results)
    if printed != [f"{PROFILE}/2-link\n", f"{PROFILE}/3-link\n"]:
        return [f"printed {printed}"]
    return [] if current_name() == "3-link" else [f"current is {current_name()}"]


def check_upgraded(ctx, results):
    got = {n: p["version"] for n, p in
           json.loads((PROFILE / current_name() / "manifest").read_text())["packages"].items()}
    return [] if got == {"core": "2.0.0", "hello": "2.0.0"} else [f"current holds {got}"]


def check_initialised(ctx, results):
    ok = (ctx.data / "nix").exists() and store_listing(ctx.data) == ctx.store_listing
    return [] if ok else [f"{ctx.data}/nix is not the factory store"]


def setup_gc_activate(ctx):
    nix_world(ctx)
    generations(ctx, 4)


PAIRS = [
    Pair("gc with activate", setup_gc_activate, pair_gc_activate, check_gc_activate),
    Pair("two upgrades", setup_upgrade, lambda ctx: (upgrade_argv(ctx), upgrade_argv(ctx)),
         check_upgraded),
    Pair("upgrade with gc", setup_upgrade,
         lambda ctx: (upgrade_argv(ctx), pair_gc_activate(ctx)[0]), check_upgraded),
    Pair("two register-servers", registry_world, pair_registers, check_registers),
    Pair("two add-packages", setup_adds, pair_adds, check_adds),
    Pair("build-profile with add-packages", setup_adds, pair_build_and_add, check_build_and_add),
    Pair("two inits", setup_init, lambda ctx: (init_argv(ctx), init_argv(ctx)), check_initialised),
]
PAIRS_BY_NAME = {p.name: p for p in PAIRS}


def race(pair, ctx, rounds):
    a, b = pair.argvs(ctx)
    before = outcome(ctx)
    baseline = {}
    if ctx.profile is not None:
        profile_failures(ctx.profile, baseline)
    save(ctx)
    row = {"pair": pair.name, "rounds": 0, "failures": []}
    for i in range(rounds):
        restore(ctx)
        procs = [subprocess.Popen([str(x) for x in argv], env=ctx.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for argv in (a, b)]
        results = []
        for p in procs:
            out, err = p.communicate(timeout=RUN_LIMIT)
            results.append(subprocess.CompletedProcess(p.args, p.returncode, out, err))
        reap_orphans()
        fails = [f"{r.args[1]} failed ({r.returncode}): {r.stderr.decode()[-300:]}"
                 for r in results if r.returncode != 0]
        after = outcome(ctx)
        fails += invariant_failures(ctx, before, {**before, **after}, dict(baseline))
        fails += pair.check(ctx, results)
        row["failures"] += [f"{pair.name}, round {i + 1}: {f}" for f in fails]
        row["rounds"] += 1
    return row


# ---------------------------------------------------------------------------------------------
# Full disk: the directory a command writes to on a small tmpfs with no room and no inodes left

def fill(directory):
    try:
        with open(directory / ".filler", "wb") as f:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    for i in range(1 << 20):
        try:
            (directory / f".filler{i}").touch()
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
            return


def unfill(directory):
    for entry in directory.iterdir():
        if entry.name.startswith(".filler"):
            entry.unlink()


def written_dir(ctx):
    if ctx.profile is not None:
        return ctx.profile
    return ctx.copy[2].parent if ctx.copy is not None else ctx.registry.parent


def full_disk(sc, ctx, which):
    """Runs the command with its directory (`which` of its `full_dirs`) full, then again once
    room is made."""
    target = sc.full_dirs(ctx)[which] if sc.full_dirs else written_dir(ctx)
    target.mkdir(parents=True, exist_ok=True)
    keep = ctx.work / "before-full"
    subprocess.run(["cp", "-a", str(target), str(keep)], check=True)
    small = "size=32m,nr_inodes=4096"  # room for the whole run once the filler is gone
    if target == ctx.data:
        mount_data(ctx, small)
    else:
        subprocess.run(["mount", "-t", "tmpfs", "-o", small, "tmpfs", str(target)], check=True)
    subprocess.run(["cp", "-a", f"{keep}/.", str(target)], check=True)
    before = outcome(ctx)
    seen = {}
    if ctx.profile is not None:
        profile_failures(ctx.profile, seen)
    fill(target)
    argv = sc.argv(ctx)
    r = run(argv, ctx)
    reap_orphans()
    err = r.stderr.decode()
    row = {"command": sc.name, "dir": which, "status": r.returncode, "failures": []}
    if r.returncode != 0 and "No space left on device" not in err:
        row["failures"].append(f"unclear error ({r.returncode}): {err[-400:]}")
    row["error"] = err
    row["failures"] += invariant_failures(ctx, before, before, seen)
    unfill(target)
    if r.returncode != 0:
        if ctx.copy is not None and ctx.copy[2].exists():
            # The failed run's backup undoes it; the run is then made again from the start.
            subprocess.run(["rm", "-rf", str(ctx.copy[2])], check=True)
        again = run(argv, ctx)
        if again.returncode != 0:
            row["failures"].append(
                f"run after room was made failed: {again.stderr.decode()[-400:]}")
        row["failures"] += invariant_failures(ctx, before, outcome(ctx), seen)
    return row


def worker(mode, name, work, out, full):
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/nix"], check=True)
    work = Path(work)
    conf = work / "conf"
    conf.mkdir(parents=True)
    (conf / "nix.conf").write_text("build-users-group =\nsubstituters =\nsandbox = false\n")
    env = {k: v for k, v in program_env().items() if not k.startswith("NIX_")}
    env.update(NIX_CONF_DIR=str(conf), XDG_CACHE_HOME=str(work / "cache"),
               XDG_CONFIG_HOME=str(conf))
    # In the sanitizer build: the leak checker cannot run under strace's ptrace.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    ctx = Ctx(work=work, env=env)
    ctx.ctl.mkdir()
    if mode == "pair":
        pair = PAIRS_BY_NAME[name]
        pair.setup(ctx)
        row = race(pair, ctx, 20 if full else 4)
    else:
        name, _, which = name.partition(":")
        sc = BY_NAME[name]
        sc.setup(ctx)
        (ctx.ctl / "points").unlink(missing_ok=True)
        row = full_disk(sc, ctx, which) if mode == "disk" else sweep(sc, ctx, full)
    Path(out).write_text(json.dumps(row))


def run_in_namespace(mode, name, work, full=False):
    """Runs one scenario in namespaces of its own: its sweep ("sweep"), a race of a pair
    ("pair") or a run on a full disk ("disk"); returns its result row."""
    out = Path(work) / "row.json"
    os.makedirs("/nix", exist_ok=True)
    started = time.monotonic()
    r = subprocess.run(["unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private",
                        sys.executable, os.path.join(HERE, "crash_harness.py"), "worker", mode,
                        name, str(work), str(out), "1" if full else "0"],
                       capture_output=True, timeout=1800)
    if r.returncode != 0 or not out.exists():
        raise RuntimeError(f"{name}: the worker failed ({r.returncode}): "
                           f"{r.stderr.decode()[-2000:]}")
    row = json.loads(out.read_text())
    row["seconds"] = round(time.monotonic() - started, 1)
    return row


def table(rows):
    head = ("command", "boundaries found", "kills made", "invariant failures", "re-runs completed")
    lines = [head] + [(r["command"], str(r["boundaries"]), str(r["kills"]),
                       str(len(r["failures"])), str(r["reruns"])) for r in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip()
                     for line in lines) + "\n"


if __name__ == "__main__" and sys.argv[1] == "worker":
    worker(*sys.argv[2:6], sys.argv[6] == "1")
