"""A small signed binary cache made with the real Nix tools, and a loopback HTTP server for it,
for package indexes and for a firmware feed.

The packages are derivation outputs (input-addressed), so Nix checks their signatures: a path
added with `nix-store --add` would be accepted from any cache without a trusted key. They are
built in a store of their own under the fixture directory; the machine's /nix is never opened.

    build(DIR, fillers=0) -> Fixture   builds once; later calls with the same recipe reuse DIR
    Server(ROOT)                       serves ROOT on 127.0.0.1 from a thread of this process

Used as a program by the example script and the benchmarks:

    nix_cache.py build DIR [FILLERS]   prints nothing; DIR/store-paths lists "name version path"
    nix_cache.py serve ROOT            prints the port on one line, serves until killed
"""

import fcntl
import functools
import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading

# The firmware's activation program, as each core package ships it: it logs what it was given
# next to the generations and switches `current`. The failing variant logs and exits 1.
ENTRYPOINT = """#!/bin/sh
d=$(dirname "$PROFILE_NEW_GENERATION")
echo "@NAME@ new=$PROFILE_NEW_GENERATION old=$PROFILE_OLD_GENERATION lock=$ACTIVATION_HAS_PROFILE_LOCK" >> "$d/activations"
@FAIL@
ln -sfn "$(basename "$PROFILE_NEW_GENERATION")" "$d/current.new" && mv -T "$d/current.new" "$d/current"
"""


def _entrypoint(name, fail=False):
    return ENTRYPOINT.replace("@NAME@", name).replace("@FAIL@", "exit 1" if fail else "")


def _program(text):
    return "#!/bin/sh\necho '" + text + "'\n"


# (attribute, name, version, {file: (text, executable)}, reference attribute or None).
# "@ref@" in a text becomes the referenced package's store path.
BASE_PACKAGES = [
    ("core1", "core", "1.0",
     {"core/activation/entrypoint": (_entrypoint("core-1.0"), True)}, None),
    ("core2", "core", "2.0",
     {"core/activation/entrypoint": (_entrypoint("core-2.0"), True)}, None),
    ("core3", "core", "3.0",
     {"core/activation/entrypoint": (_entrypoint("core-3.0", fail=True), True)}, None),
    ("hello1", "hello", "1.0", {"bin/hello": (_program("hello 1.0"), True)}, None),
    ("hello2", "hello", "2.0", {"bin/hello": (_program("hello 2.0"), True)}, None),
    ("libgreet", "libgreet", "1.0",
     {"lib/greet.sh": ('greet() { echo "Hello, $1!"; }\n', False)}, None),
    ("greeter", "greeter", "1.0",
     {"bin/greeter": ('#!/bin/sh\n. @ref@/lib/greet.sh\ngreet "$@"\n', True)}, "libgreet"),
    ("deepapp", "deepapp", "1.0",
     {"bin/deepapp": ('#!/bin/sh\nexec @ref@/bin/greeter "$@"\n', True)}, "greeter"),
    ("clash", "clash", "1.0", {"bin/hello": (_program("not hello"), True)}, None),
    # Built but never copied into the cache.
    ("ghost", "ghost", "1.0", {"bin/ghost": (_program("boo"), True)}, None),
]
NOT_IN_CACHE = {"ghost"}
# The Nix tools a build runs.
TOOLS = ("nix-instantiate", "nix-store", "nix")


def _filler(i):
    # About 200 KB each, so that fetching them takes measurable time.
    name = "filler%02d" % i
    return (name, name, "1.0", {"bin/" + name: (_program(name), True)}, None, 1 + 4000 * i)


def _nix_string(text):
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("${", "\\${")
    return '"' + out.replace("\n", "\\n") + '"'


def _derivation(attr, name, version, files, ref, seq_from=None):
    env = [f"name = {_nix_string(name + '-' + version)};"]
    script = ["mkdir -p $out"]
    for i, (path, (text, executable)) in enumerate(sorted(files.items())):
        env.append(f"f{i} = {_nix_string(text)};")
        script.append(f'mkdir -p "$(dirname $out/{path})"')
        script.append(f'printf "%s" "$f{i}" | sed "s|@ref@|$ref|g" > $out/{path}')
        if executable:
            script.append(f"chmod 755 $out/{path}")
    if ref:
        env.append(f"ref = {ref};")
    if seq_from is not None:
        script.append(f"mkdir -p $out/share/$name;"
                      f" seq {seq_from} {seq_from + 30000} > $out/share/$name/data")
    return f"  {attr} = pkg {{ {' '.join(env)} }} {_nix_string(chr(10).join(script))};\n"


def _recipe(packages):
    body = "".join(_derivation(*p) for p in packages)
    return ("let\n  pkg = env: script: derivation ({ system = builtins.currentSystem;"
            ' builder = "/bin/sh"; args = [ "-ec" script ]; PATH = "/usr/bin:/bin"; } // env);\n'
            "in rec {\n" + body + "}\n")


def _clean_env(fx, conf_dir):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("NIX_") and k not in ("XDG_CACHE_HOME", "XDG_CONFIG_HOME")}
    env.update(NIX_CONF_DIR=conf_dir, XDG_CACHE_HOME=os.path.join(fx, "build-cache"),
               XDG_CONFIG_HOME=conf_dir, XDG_CONFIG_DIRS=conf_dir)
    return env


def _run(args, env):
    return subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout


class Fixture:
    """What a build left in its directory."""

    def __init__(self, root):
        self.root = root
        self.cache = os.path.join(root, "cache")
        self.public_key = open(os.path.join(root, "key.pub")).read().strip()
        self.other_public_key = open(os.path.join(root, "other.pub")).read().strip()
        self.paths = {}
        for line in open(os.path.join(root, "store-paths")):
            name, version, path = line.split()
            self.paths[(name, version)] = path

    def path(self, name, version="1.0"):
        return self.paths[(name, version)]


def build(fx, fillers=0):
    """Builds the packages and the signed cache in fx once; a later call with the same recipe
    only reads what is there. Concurrent callers wait for each other."""
    os.makedirs(fx, exist_ok=True)
    fx = os.path.realpath(fx)
    packages = BASE_PACKAGES + [_filler(i) for i in range(1, fillers + 1)]
    recipe = _recipe(packages)
    stamp = os.path.join(fx, "done")
    digest = hashlib.sha256(recipe.encode()).hexdigest()
    with open(os.path.join(fx, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp) and open(stamp).read() == digest:
            return Fixture(fx)
        _build(fx, packages, recipe)
        with open(stamp, "w") as f:
            f.write(digest)
    return Fixture(fx)


def _build(fx, packages, recipe):
    conf_dir = os.path.join(fx, "build-conf")
    os.makedirs(conf_dir, exist_ok=True)
    with open(os.path.join(conf_dir, "nix.conf"), "w") as f:
        f.write("build-users-group =\nsubstituters =\nsandbox = true\n"
                "sandbox-paths = /bin /usr /lib /lib64?\n")
    env = _clean_env(fx, conf_dir)
    store = os.path.join(fx, "build")
    nix_file = os.path.join(fx, "packages.nix")
    with open(nix_file, "w") as f:
        f.write(recipe)
    attrs = [a for p in packages for a in ("-A", p[0])]
    drvs = _run(["nix-instantiate", "--store", store, nix_file, *attrs], env).split()
    outs = _run(["nix-store", "--store", store, "--realise", *drvs], env).split()
    for sec, pub in (("key.sec", "key.pub"), ("other.sec", "other.pub")):
        if not os.path.exists(os.path.join(fx, pub)):
            _run(["nix-store", "--store", store, "--generate-binary-cache-key", "tep-test-1",
                  os.path.join(fx, sec), os.path.join(fx, pub)], env)
    cached = [o for p, o in zip(packages, outs) if p[0] not in NOT_IN_CACHE]
    _run(["nix", "--extra-experimental-features", "nix-command", "copy", "--from", store,
          "--to", f"file://{fx}/cache?secret-key={fx}/key.sec&compression=xz", *cached], env)
    with open(os.path.join(fx, "store-paths"), "w") as f:
        f.writelines(f"{p[1]} {p[2]} {o}\n" for p, o in zip(packages, outs))


def index_document(*entries):
    """A package index; entries are (name, version, store path)."""
    return json.dumps({"version": 1, "indexes": [], "caches": [], "packages": [
        {"name": n, "version": v, "store_path": p} for n, v, p in entries]}, indent=2)


def feed_document(firmware, index_url):
    return json.dumps({"version": 1, "entries": [{
        "orv_version": firmware, "download_url": "http://127.0.0.1:1/unused.tar",
        "profile_path": "/nix/var/nix/gcroots/profiles/tep", "index_url": index_url}]}, indent=2)


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Server:
    """Serves a directory on 127.0.0.1 from a daemon thread; `url` has no trailing '/'."""

    def __init__(self, root):
        handler = functools.partial(_Quiet, directory=str(root))
        http.server.ThreadingHTTPServer.request_queue_size = 128
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def test_fixture(tmp_path_factory):
    """The fixture of a test session: in the build tree when the suite names one, so that the
    test files of one build share it; built once per recipe."""
    build_dir = os.environ.get("TEP_BUILD_DIR")
    root = os.path.join(build_dir, "nix-cache-fixture") if build_dir else \
        tmp_path_factory.mktemp("fx")
    return build(root)


def serve_fixture(fx, tmp_path_factory):
    """Yields (root, url): a served directory whose `cache` is the fixture's cache; tests
    put their indexes beside it."""
    root = tmp_path_factory.mktemp("www")
    (root / "cache").symlink_to(fx.cache)
    server = Server(root)
    try:
        yield root, server.url
    finally:
        server.close()


def _main(argv):
    if len(argv) >= 2 and argv[0] == "build":
        build(argv[1], int(argv[2]) if len(argv) > 2 else 0)
        return 0
    if len(argv) == 2 and argv[0] == "serve":
        server = Server(argv[1])
        print(server.url.rsplit(":", 1)[1], flush=True)
        threading.Event().wait()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
