"""tep-nix-cli build-profile, reset-profile, add-packages, remove-packages and list-packages
against the real Nix tools. Each test runs one shell script in a private mount namespace with a
fresh tmpfs on /nix; packages come from `nix-store --add`, or from the signed binary cache served
over HTTP. The profile directory lives outside /nix, so its generation directories and
manifests stay readable after the namespace is gone."""

import json
import os
import re
import shutil
import stat
import subprocess

import pytest

import nix_cache
from conftest import (DURABILITY_TRACE, FAIL_DIR_FSYNC, STOPPED_AT_SH, TEP as CLI,
                      detach_loop_devices, durability_events, missing_tools, off_the_device,
                      preload_list, stop_at_call_settings, synced_after_rename)

pytestmark = [
    off_the_device,
    pytest.mark.skipif(missing_tools("nix-store") is not None,
                       reason=str(missing_tools("nix-store"))),
]

# The firmware's activation program: logs what it was given and switches `current`.
ENTRYPOINT = """#!/bin/sh
d=$(dirname "$PROFILE_NEW_GENERATION")
echo "new=$PROFILE_NEW_GENERATION old=$PROFILE_OLD_GENERATION lock=$ACTIVATION_HAS_PROFILE_LOCK" >> "$d/../activations"
sleep 0.3
ln -sfn "$(basename "$PROFILE_NEW_GENERATION")" "$d/current.new" && mv -T "$d/current.new" "$d/current"
"""

# Shell functions for the scripts: `add NAME FILE` adds a package whose tree holds bin/FILE and
# prints its store path; `core` adds the package with the activation entrypoint.
PRELUDE = """
add() { d=$(mktemp -d); mkdir -p "$d/$1/bin"; echo "$1" > "$d/$1/bin/$2";
        nix-store --add "$d/$1"; }
core() { d=$(mktemp -d); mkdir -p "$d/core/core/activation";
         cp "$T/entrypoint" "$d/core/core/activation/entrypoint";
         chmod 755 "$d/core/core/activation/entrypoint"; nix-store --add "$d/core"; }
cli() { "$CLI" "$@"; }
"""


def nix_env(tmp_path, nix_conf="", **extra):
    """The environment of a script that runs the Nix tools and the program with the test's own
    nix.conf (the base settings and `nix_conf`) and cache directories; `extra` is added."""
    conf = tmp_path / "conf"
    conf.mkdir(exist_ok=True)
    (conf / "nix.conf").write_text("build-users-group =\nsubstituters =\nsandbox = false\n" +
                                   nix_conf)
    return dict(NIX_CONF_DIR=str(conf), XDG_CACHE_HOME=str(tmp_path / "cache"),
                XDG_CONFIG_HOME=str(conf), CLI=CLI, T=str(tmp_path), **extra)


@pytest.fixture
def in_private_nix(private_mounts):
    """run(tmp_path, script, log_filter=None, nix_conf="", profile="profile"): `script` after
    PRELUDE, with a fresh /nix and $P = tmp_path/profile; `nix_conf` is added to the base
    nix.conf."""
    def run(tmp_path, script, log_filter=None, nix_conf="", profile="profile"):
        (tmp_path / "entrypoint").write_text(ENTRYPOINT)
        env = nix_env(tmp_path, nix_conf, P=str(tmp_path / profile))
        if log_filter:
            env["LOG_FILTER"] = log_filter
        os.makedirs("/nix", exist_ok=True)
        return private_mounts(PRELUDE + script, tmpfs={"/nix": ""}, env=env,
                              tools=("nix-store",), timeout=300)
    return run


def masked_tag(name):
    """An entry name with the tag of a generation's staging name, "<N>-link.<16 hex digits>.tmp",
    written "<tag>": each build stages under a name of its own."""
    return re.sub(r"^([0-9]+-link)\.[0-9a-f]{16}\.tmp$", r"\1.<tag>.tmp", name)


def index(*packages):
    return json.dumps({"version": 1, "indexes": [], "caches": [], "packages": [
        {"name": n, "version": v, "store_path": "STORE_" + n} for n, v in packages]})


def write_index(tmp_path, *packages):
    (tmp_path / "index.tmpl").write_text(index(*packages))


# Substitutes each STORE_<name> of the index template by the path added for <name>.
FILL_INDEX = """sed {subs} "$T/index.tmpl" > "$T/index.json"\n"""


def fill(names):
    subs = " ".join(f'-e "s|STORE_{n}|${n}|"' for n in names)
    return FILL_INDEX.format(subs=subs)


# The path line shows the profile path's control characters escaped.
@pytest.mark.parametrize("name, shown", [("profile", "profile"),
                                         ("pro\x1b[2J\nfile", "pro\\u{1b}[2J\\nfile")])
def test_build_profile_from_index_prints_path_writes_manifest_and_activates(tmp_path,
                                                                            in_private_nix,
                                                                            name, shown):
    write_index(tmp_path, ("hello", "2.1"), ("core", "1.0"))
    r = in_private_nix(tmp_path, 'hello=$(add hello hi); core=$(core)\n' + fill(["hello", "core"])
                       + 'cli --log-format internal-json build-profile --index "$T/index.json"'
                         ' --system-package core --profile-dir "$P" > "$T/out"\n'
                         'cat "$P/1-link/bin/hi" > "$T/hi"; echo "$core" > "$T/core"; echo "$hello" > "$T/hello"\n',
                       profile=name)
    assert r.returncode == 0, r.stderr
    profile = tmp_path / name
    assert (tmp_path / "out").read_bytes() == f"{tmp_path}/{shown}/1-link\n".encode()
    phases = [json.loads(line[5:]).get("phase") for line in r.stderr.decode().splitlines()
              if line.startswith("@tep ") and '"phase"' in line]
    assert phases == ["realizing", "verifying", "building", "activating"]
    assert (tmp_path / "hi").read_text() == "hello\n"
    assert os.readlink(profile / "current") == "1-link"
    assert (tmp_path / "activations").read_text() == f"new={profile}/1-link old= lock=1\n"
    manifest = profile / "1-link" / "manifest"
    assert stat.S_IMODE(manifest.stat().st_mode) == 0o644
    core_path = (tmp_path / "core").read_text().strip()
    hello_path = (tmp_path / "hello").read_text().strip()
    entry = ('    "{}": {{\n      "version": "{}",\n      "store_path": "{}",\n'
             '      "category": null,\n      "description": null,\n'
             '      "upgrade_strategy": null,\n      "install_strategy": null,\n'
             '      "installed_by": "{}",\n      "installed_from": "local",\n'
             '      "pinned": null\n    }}')
    assert manifest.read_text() == (
        '{\n  "packages": {\n' + entry.format("core", "1.0", core_path, "system") + ",\n" +
        entry.format("hello", "2.1", hello_path, "user") + "\n  }\n}")


# How each command that builds a profile is asked for hello and core.
BUILDERS = {
    "build-profile": 'build-profile --index "$T/index.json" --system-package hello'
                     ' --system-package core',
    "add-packages": 'add-packages --name hello --version 2.1 --store-path "$hello"'
                    ' --name core --version 1.0 --store-path "$core"',
    "upgrade": 'upgrade --only-indexes --index "file://$T/index.json" --install hello'
               ' --install core',
}


@pytest.mark.skipif(missing_tools("strace") is not None, reason=str(missing_tools("strace")))
@pytest.mark.parametrize("command", list(BUILDERS))
def test_a_new_profile_and_generation_are_synced_into_their_directories(tmp_path,
                                                                         in_private_nix,
                                                                         command):
    # The profile directory two levels below missing ones: each directory made is an entry of
    # its parent, the generation an entry of the profile directory, and `current`, which the
    # activation program switches without a sync of its own, an entry of it too.
    write_index(tmp_path, ("hello", "2.1"), ("core", "1.0"))
    strace = " ".join(f"'{a}'" for a in DURABILITY_TRACE)
    r = in_private_nix(tmp_path, 'hello=$(add hello hi); core=$(core)\n' +
                       fill(["hello", "core"]) +
                       f'ASAN_OPTIONS=detect_leaks=0 {strace} -o "$T/trace" "$CLI" '
                       f'{BUILDERS[command]} --profile-dir "$T/a/b/profile" > /dev/null\n')
    assert r.returncode == 0, r.stderr
    profile = str(tmp_path / "a/b/profile")
    assert os.readlink(f"{profile}/current") == "1-link"
    events = durability_events((tmp_path / "trace").read_text())
    made = [str(tmp_path / d) for d in ("a", "a/b", "a/b/profile")]
    for d in made:
        after = events[events.index(("mkdir", d)) + 1:]
        assert ("fsync", os.path.dirname(d)) in after, (d, events)
    staged = [e[1] for e in events if e[0] == "mkdir" and e[1].startswith(f"{profile}/1-link.")]
    assert [masked_tag(os.path.basename(p)) for p in staged] == ["1-link.<tag>.tmp"], events
    assert synced_after_rename(events, staged[0], f"{profile}/1-link", profile), events
    # What the realise unpacked is on disk before a generation is built on it.
    assert ("fsync", "/nix/store") in events[:events.index(("mkdir", staged[0]))]
    switched = events.index(("rename", f"{profile}/current.new", f"{profile}/current"))
    assert ("fsync", profile) in events[switched + 1:], events


def test_add_remove_and_unchanged_report_and_stdout(tmp_path, in_private_nix):
    write_index(tmp_path, ("core", "1.0"))
    r = in_private_nix(tmp_path, 'core=$(core); hello=$(add hello hi)\n' + fill(["core"]) +
                       'cli build-profile --index "$T/index.json" --system-package core --profile-dir "$P" > /dev/null\n'
                       'ln -s 1-link "$P/next.9"; ln -s 1-link "$P/next"\n'
                       'cli add-packages --name hello --version 2.1 --store-path "$hello"'
                       ' --profile-dir "$P" > "$T/add"\n'
                       'cli add-packages --profile-dir "$P" > "$T/same"\n'
                       'ls -a "$P" > "$T/after-same"\n'
                       'cli remove-packages --name hello --profile-dir "$P" > "$T/remove"\n',
                       log_filter="info")
    assert r.returncode == 0, r.stderr
    profile = tmp_path / "profile"
    assert (tmp_path / "add").read_text() == f"{profile}/2-link\n"
    assert (tmp_path / "same").read_bytes() == b""
    assert (tmp_path / "remove").read_text() == f"{profile}/3-link\n"
    assert "next" not in (tmp_path / "after-same").read_text()
    report = [line.split("tep_nix_cli_diagnostic: ")[1] for line in r.stderr.decode().splitlines()
              if "tep_nix_cli_diagnostic: " in line]
    assert report == ["Profile change: +1 added, -0 removed, 0 changed", "  + hello 2.1",
                      "Profile unchanged.",
                      "Profile change: +0 added, -1 removed, 0 changed", "  - hello 2.1"]
    assert os.readlink(profile / "current") == "3-link"


def test_no_activate_leaves_current_and_list_packages_shows_current(tmp_path, in_private_nix):
    write_index(tmp_path, ("core", "1.0"), ("Zlib", "nightly"), ("bash", "5.2"))
    r = in_private_nix(tmp_path, 'core=$(core); Zlib=$(add zlib z); bash=$(add bash b)\n' +
                       fill(["core", "Zlib", "bash"]) +
                       'cli build-profile --index "$T/index.json" --system-package core --profile-dir "$P" >/dev/null\n'
                       'cli list-packages --profile-dir "$P" > "$T/table"\n'
                       'cli list-packages --profile-dir "$P" --format json > "$T/json"\n'
                       'cli reset-profile --index "$T/index.json" --system-package core --profile-dir "$P"'
                       ' --no-activate > "$T/reset"\n')
    assert r.returncode == 0, r.stderr
    profile = tmp_path / "profile"
    assert (tmp_path / "reset").read_text() == f"{profile}/2-link\n"
    assert os.readlink(profile / "current") == "1-link"
    assert (tmp_path / "table").read_bytes() == b"Zlib  nightly\nbash  5.2\ncore  1.0\n"
    assert (tmp_path / "json").read_bytes() == (
        b'{\n  "packages": [\n'
        b'    {\n      "category": null,\n      "name": "Zlib",\n      "version": "nightly"\n'
        b'    },\n'
        b'    {\n      "category": null,\n      "name": "bash",\n      "version": "5.2"\n'
        b'    },\n'
        b'    {\n      "category": null,\n      "name": "core",\n      "version": "1.0"\n'
        b'    }\n  ]\n}')


def test_list_packages_of_an_empty_generation_and_without_current(tmp_path):
    profile = tmp_path / "p"
    (profile / "1-link").mkdir(parents=True)
    (profile / "1-link" / "manifest").write_text('{"packages": {}}')
    r = subprocess.run([CLI, "list-packages", "--profile-dir", str(profile), "--format", "json"],
                       capture_output=True)
    assert r.returncode == 2 and r.stdout == b""
    assert r.stderr.startswith(b"Error: ") and f"{profile}/current".encode() in r.stderr
    (profile / "current").symlink_to("1-link")
    for fmt, out in (("human", b""), ("json", b'{\n  "packages": []\n}')):
        r = subprocess.run([CLI, "list-packages", "--profile-dir", str(profile), "--format", fmt],
                           capture_output=True)
        assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


def test_list_packages_shows_control_characters_escaped_in_the_table_and_intact_in_json(
        tmp_path):
    profile = tmp_path / "p"
    (profile / "1-link").mkdir(parents=True)
    (profile / "current").symlink_to("1-link")
    name, version, category = "a\x1b[2J\nb\t\u009b", "1\x00x", "c\x07"
    entry = {"store_path": "/nix/store/x-a", "installed_by": "user", "installed_from": "local"}
    (profile / "1-link" / "manifest").write_text(json.dumps({"packages": {
        name: {**entry, "version": version, "category": category},
        "zz": {**entry, "version": "1.0"}}}))
    table = subprocess.run([CLI, "list-packages", "--profile-dir", str(profile)],
                           capture_output=True)
    assert (table.returncode, table.stderr) == (0, b"")
    assert table.stdout == b"a\\u{1b}[2J\\nb\\t\\u{9b}  1\\u{0}x\nzz  1.0\n"
    listed = subprocess.run([CLI, "list-packages", "--profile-dir", str(profile), "--format",
                             "json"], capture_output=True)
    assert (listed.returncode, listed.stderr) == (0, b"")
    assert json.loads(listed.stdout)["packages"][0] == {"category": category, "name": name,
                                                         "version": version}


def test_add_packages_list_lengths_are_checked_before_anything_is_made(tmp_path):
    profile = tmp_path / "p"
    r = subprocess.run([CLI, "add-packages", "--name", "a", "--name", "b", "--version", "1",
                        "--version", "2", "--store-path", "/nix/store/x-a", "--profile-dir",
                        str(profile)], capture_output=True)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == (b"Error: --name, --version, and --store-path must each be provided the "
                        b"same number of times (got 2, 2, 1 respectively)\n")
    assert not profile.exists()


def test_build_profile_with_missing_system_package_or_index(tmp_path):
    (tmp_path / "i.json").write_text(index(("a", "1")))
    r = subprocess.run([CLI, "build-profile", "--index", str(tmp_path / "i.json"),
                        "--system-package", "b", "--system-package", "Ab", "--profile-dir",
                        str(tmp_path / "p")], capture_output=True)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"Error: system packages missing from index: Ab, b\n"
    r = subprocess.run([CLI, "build-profile", "--index", str(tmp_path / "none.json"),
                        "--system-package", "a", "--profile-dir", str(tmp_path / "p")],
                       capture_output=True)
    assert r.stderr == b"Error: No such file or directory (os error 2)\n"
    assert not (tmp_path / "p").exists()


def test_a_store_path_holding_nul_fails_to_realise_and_builds_no_generation(tmp_path,
                                                                          in_private_nix):
    # Cut at the NUL the path would be a valid store path, and "/../evil" would lead out of it.
    (tmp_path / "index.tmpl").write_text(json.dumps({"version": 1, "indexes": [], "caches": [],
        "packages": [{"name": "core", "version": "1", "store_path": "STORE_core"},
                     {"name": "hello", "version": "1",
                      "store_path": "STORE_hello\0/../evil"}]}))
    r = in_private_nix(tmp_path, 'core=$(core); hello=$(add hello hi)\n' + fill(["core", "hello"])
                       + 'cli build-profile --index "$T/index.json" --system-package core'
                         ' --system-package hello --profile-dir "$P" > "$T/out" || echo $? > "$T/rc"\n')
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "rc").read_text() == "2\n"
    assert (tmp_path / "out").read_bytes() == b""
    assert b"nix-store --realise failed to start: Invalid argument (os error 22)" in r.stderr
    profile = tmp_path / "profile"
    assert not profile.exists() or not [n for n in os.listdir(profile) if n.endswith("-link")]


def test_conflict_changes_nothing_and_the_next_run_removes_its_leftover(tmp_path,
                                                                         in_private_nix):
    write_index(tmp_path, ("core", "1.0"))
    r = in_private_nix(tmp_path, 'core=$(core); a=$(add a x); b=$(add b x); c=$(add c y)\n' +
                       fill(["core"]) +
                       'cli build-profile --index "$T/index.json" --system-package core'
                       ' --profile-dir "$P" >/dev/null\n'
                       'cli add-packages --name a --version 1 --store-path "$a" --profile-dir "$P"'
                       ' >/dev/null\n'
                       'cp "$P/2-link/manifest" "$T/before"\n'
                       'set +e; cli add-packages --name b --version 1 --store-path "$b"'
                       ' --profile-dir "$P" > "$T/conflict-out" 2> "$T/conflict-err";'
                       ' echo $? > "$T/rc"; set -e\n'
                       'ls -a "$P" > "$T/after-conflict"\n'
                       'cli add-packages --name c --version 1 --store-path "$c" --profile-dir "$P"'
                       ' > "$T/next"\n')
    assert r.returncode == 0, r.stderr
    profile = tmp_path / "profile"
    assert (tmp_path / "rc").read_text() == "2\n"
    assert (tmp_path / "conflict-out").read_bytes() == b""
    assert b"conflict" in (tmp_path / "conflict-err").read_bytes().lower()
    assert [masked_tag(n) for n in (tmp_path / "after-conflict").read_text().split()] == [
        ".", "..", ".lock", "1-link", "2-link", "3-link.<tag>.tmp", "current"]
    assert (profile / "2-link" / "manifest").read_text() == (tmp_path / "before").read_text()
    assert (tmp_path / "next").read_text() == f"{profile}/3-link\n"
    assert sorted(os.listdir(profile)) == [".lock", "1-link", "2-link", "3-link", "current"]
    assert os.readlink(profile / "current") == "3-link"


# A build removes what an earlier build left under a staging name while that build's hook may
# still write into it by the path it was given (its guardian killed with the program). The
# build is stopped where the writer acts: at its first removal of an entry, where the writer
# would refill the leftover and fail the removal had it not been renamed aside first; at the
# rename aside, where the writer removes the leftover itself.
@pytest.mark.parametrize("call, writer", [
    ("unlinkat", 'touch "$left/late"'),
    ("rename", 'rm -r "$left"'),
], ids=["refilled", "removed by the writer"])
def test_a_leftover_that_a_stray_writer_still_uses_is_removed_out_of_its_reach(
        tmp_path, in_private_nix, call, writer):
    write_index(tmp_path, ("core", "1.0"))
    stop = " ".join(f"{k}='{v}'" for k, v in
                    stop_at_call_settings(CLI, call, tmp_path / "stopped").items())
    r = in_private_nix(tmp_path, STOPPED_AT_SH + 'core=$(core)\n' + fill(["core"]) +
                       'left="$P/1-link.0123456789abcdef.tmp"\n'
                       'mkdir -p "$left"; echo old > "$left/old"\n'
                       f'{stop} {BUILD} > "$T/out" 2> "$T/err" & program=$!\n'
                       'trap \'kill -CONT $program 2>/dev/null || true\' EXIT\n'
                       'stopped_at "$T/stopped" > /dev/null\n'
                       'ls -A "$P" > "$T/at-stop"\n'
                       f'{writer} 2>/dev/null || true\n'
                       'kill -CONT $program\n'
                       'wait $program || echo $? > "$T/status"\n'
                       'ls -A "$P" > "$T/entries"\n')
    assert r.returncode == 0, r.stderr
    at_stop = (tmp_path / "at-stop").read_text().split()
    # Stopped while the leftover goes: this build's own staging directory is there beside it.
    assert sorted(masked_tag(n) for n in at_stop) == [".lock", "1-link.<tag>.tmp",
                                                     "1-link.<tag>.tmp"], at_stop
    assert ("1-link.0123456789abcdef.tmp" in at_stop) == (call == "rename")
    assert not (tmp_path / "status").exists(), (tmp_path / "err").read_text()
    assert (tmp_path / "out").read_text() == f"{tmp_path}/profile/1-link\n"
    assert sorted((tmp_path / "entries").read_text().split()) == [".lock", "1-link", "current"]


def test_two_changes_at_once_serialise_and_keep_both(tmp_path, in_private_nix):
    write_index(tmp_path, ("core", "1.0"))
    r = in_private_nix(tmp_path, 'core=$(core); a=$(add a x); c=$(add c y)\n' + fill(["core"]) +
                       'cli build-profile --index "$T/index.json" --system-package core'
                       ' --profile-dir "$P" >/dev/null\n'
                       'cli add-packages --name a --version 1 --store-path "$a" --profile-dir "$P"'
                       ' > "$T/one" & cli add-packages --name c --version 1 --store-path "$c"'
                       ' --profile-dir "$P" > "$T/two" & wait\n')
    assert r.returncode == 0, r.stderr
    profile = tmp_path / "profile"
    paths = sorted([(tmp_path / "one").read_text(), (tmp_path / "two").read_text()])
    assert paths == [f"{profile}/2-link\n", f"{profile}/3-link\n"]
    assert sorted(json.loads((profile / "3-link" / "manifest").read_text())["packages"]) == [
        "a", "c", "core"]
    assert os.readlink(profile / "current") == "3-link"


def test_packages_come_from_the_signed_http_cache_and_an_untrusted_key_is_refused(
        tmp_path, fx, www, in_private_nix):
    (tmp_path / "index.json").write_text(nix_cache.index_document(
        ("core", "1.0", fx.path("core")), ("greeter", "1.0", fx.path("greeter"))))
    conf = (f"extra-substituters = {www[1]}/cache\n"
            f"extra-trusted-public-keys = {fx.public_key}\n")
    r = in_private_nix(tmp_path, 'cli build-profile --index "$T/index.json" --system-package core'
                       ' --profile-dir "$P" > "$T/built"\n'
                       '"$P/current/bin/greeter" cache > "$T/greeting"\n'
                       f'sed -i "s|{fx.public_key}|{fx.other_public_key}|"'
                       ' "$NIX_CONF_DIR/nix.conf"\n'
                       'set +e; cli add-packages --name hello --version 2.0 --store-path'
                       f' {fx.path("hello", "2.0")} --profile-dir "$P" > "$T/refused"'
                       ' 2> "$T/refused-err"; echo $? > "$T/rc"; set -e\n'
                       f'sed -i "s|{fx.other_public_key}|{fx.public_key}|"'
                       ' "$NIX_CONF_DIR/nix.conf"\n'
                       'cli add-packages --name hello --version 2.0 --store-path'
                       f' {fx.path("hello", "2.0")} --profile-dir "$P" > "$T/added"\n'
                       '"$P/current/bin/hello" > "$T/hello"\n', nix_conf=conf)
    assert r.returncode == 0, r.stderr
    profile = tmp_path / "profile"
    assert (tmp_path / "built").read_text() == f"{profile}/1-link\n"
    assert (tmp_path / "greeting").read_text() == "Hello, cache!\n"
    assert (tmp_path / "rc").read_text() == "2\n"
    assert (tmp_path / "refused").read_bytes() == b""
    # The reason is Nix's warning, which the report keeps after the error.
    refused = (tmp_path / "refused-err").read_text()
    assert refused[refused.index("Error: "):].startswith(
        f"Error: nix-store --realise failed (exit status: 1): build of "
        f"'{fx.path('hello', '2.0')}' failed; warning: the substitute for "
        f"'{fx.path('hello', '2.0')}' from 'http://127.0.0.1:"), refused
    assert refused.endswith("/cache' is not signed by any of the keys in 'trusted-public-keys'\n")
    assert (tmp_path / "added").read_text() == f"{profile}/2-link\n"
    assert (tmp_path / "hello").read_text() == "hello 2.0\n"


# The store paths "$GONE" damaged by `damage` (removed unless the script says otherwise), then
# `build` run without the substituter (its status in rc1, the profile's entries in after1); the
# substituter is back for what follows.
LOSE_A_PATH_AND_BUILD_WITHOUT_CACHE = r"""
type damage > /dev/null 2>&1 || damage() { rm -rf "$1"; }
for p in $GONE; do damage "$p"; done
cp "$NIX_CONF_DIR/nix.conf" "$T/with-cache.conf"
sed -i '/^extra-substituters/d' "$NIX_CONF_DIR/nix.conf"
set +e
build > "$T/out1" 2> "$T/err1"; echo $? > "$T/rc1"
ls "$P" > "$T/after1"
cp "$T/with-cache.conf" "$NIX_CONF_DIR/nix.conf"
"""


# Starts the build of hello and greeter under strace, which stops it at its Nth syncfs ($1) with
# that call failed; $tracer is strace's pid once the build stands stopped there.
BUILD_STOPPED_AT_SYNCFS = r"""
build_stopped_at_syncfs() {
  strace -qq -o "$T/trace" -e trace=syncfs \
    -e inject=syncfs:error=EIO:signal=SIGSTOP:when=$1 "$CLI" build-profile \
    --index "$T/index.json" --system-package hello --system-package greeter --no-activate \
    --profile-dir "$P" > /dev/null 2>&1 &
  tracer=$!
  i=0
  until grep -q "stopped by SIGSTOP" "$T/trace" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 600 ] && kill -0 $tracer || { echo "never stopped at a syncfs"; exit 1; }
    sleep 0.1
  done
}
"""


# A power cut right after the realise, on ext4 on a loop device (commit=600: only what is synced
# reaches the disk). The first build stops at its first syncfs, which does not run; the backing
# file copied then is the disk a power cut leaves: the store has registered the paths but not
# their files. One of them is then removed whole, as a power cut in the middle of a repair
# leaves it. The next build runs on that disk, first without a substituter, then with one.
POWER_CUT = BUILD_STOPPED_AT_SYNCFS + r"""
img=$T/disk.img; cut=$T/cut.img; P=/nix/var/nix/gcroots/profiles/tep
build() { "$CLI" build-profile --index "$T/index.json" --system-package hello \
            --system-package greeter --no-activate --profile-dir "$P"; }
truncate -s 64M "$img"; mkfs.ext4 -q -F "$img"
mount -o loop,commit=600 "$img" /nix
nix-store --init; sync -f /nix
build_stopped_at_syncfs 1
cp --sparse=always "$img" "$cut"
kill -KILL $(pgrep -P $tracer); wait $tracer || true
umount /nix
mount -o loop,commit=600 "$cut" /nix
nix-store --check-validity $PATHS && echo registered > "$T/registered"
for f in $FILES; do [ -s "$f" ] || echo "$f" >> "$T/empty"; done
""" + LOSE_A_PATH_AND_BUILD_WITHOUT_CACHE + r"""
ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e signal=none \
  -e trace=execve,syncfs,fsync,rename,renameat,renameat2 -o "$T/trace2" \
  "$CLI" build-profile --index "$T/index.json" --system-package hello --system-package greeter \
  --no-activate --profile-dir "$P" > "$T/out2" 2> "$T/err2"; echo $? > "$T/rc2"
"$P/1-link/bin/greeter" power > "$T/greeting"
"$P/1-link/bin/hello" > "$T/hello"
nix-store --verify-path $(nix-store -qR $PATHS); echo $? > "$T/verified"
umount /nix
"""


@pytest.mark.skipif(missing_tools("strace", "mkfs.ext4") is not None,
                    reason=str(missing_tools("strace", "mkfs.ext4")))
def test_after_a_power_cut_behind_the_realise_the_next_build_repairs_or_fails(tmp_path, fx,
                                                                               private_mounts):
    paths = [fx.path("hello"), fx.path("greeter")]
    files = [f"{fx.path('hello')}/bin/hello", f"{fx.path('libgreet')}/lib/greet.sh"]
    (tmp_path / "index.json").write_text(nix_cache.index_document(
        ("hello", "1.0", paths[0]), ("greeter", "1.0", paths[1])))
    env = nix_env(tmp_path, f"extra-substituters = file://{fx.cache}\n"
                  f"extra-trusted-public-keys = {fx.public_key}\n", PATHS=" ".join(paths),
                  FILES=" ".join(files), GONE=fx.path("libgreet"), LOG_FILTER="warn")
    os.makedirs("/nix", exist_ok=True)
    try:
        r = private_mounts(POWER_CUT, env=env, tools=("nix-store", "strace", "mkfs.ext4"))
    finally:
        detach_loop_devices(tmp_path / "disk.img", tmp_path / "cut.img")
    assert r.returncode == 0, r.stdout + r.stderr
    # The cut happened where it hurts: the paths are registered, their files never written.
    assert (tmp_path / "registered").exists()
    assert (tmp_path / "empty").read_text().split() == files
    # Without a substituter the damage cannot be mended: the build fails and builds nothing.
    assert (tmp_path / "rc1").read_text() == "2\n"
    assert (tmp_path / "out1").read_bytes() == b""
    err1 = (tmp_path / "err1").read_text()
    damaged = re.search(r"^Error: damaged store path '(/nix/store/[^']*)' could not be repaired "
                        r"\(exit status: 1\): cannot repair path '\1'$", err1, re.M)
    assert damaged, err1
    assert "1-link" not in (tmp_path / "after1").read_text().split()
    # With one, each damaged path is named and fetched again: the generation's files are whole.
    assert (tmp_path / "rc2").read_text() == "0\n", (tmp_path / "err2").read_text()
    assert (tmp_path / "greeting").read_text() == "Hello, power!\n"
    assert (tmp_path / "hello").read_text() == "hello 1.0\n"
    assert (tmp_path / "verified").read_text() == "0\n"
    repaired = re.findall(r"WARN tep_nix::upgrade: store path contents damaged; repairing "
                          r"path=(\S+)$", (tmp_path / "err2").read_text(), re.M)
    assert set(repaired) >= {paths[0], fx.path("libgreet")}, repaired
    # What the repairs wrote is on disk before the generation is: the program syncs the store
    # after the last repair has ended and before it renames the generation into place.
    trace = (tmp_path / "trace2").read_text().splitlines()
    program = trace[0].split()[0]
    last_repair = max(i for i, line in enumerate(trace) if '"--repair-path"' in line)
    renamed = next(i for i, line in enumerate(trace)
                   if re.search(r"rename.*1-link\.[0-9a-f]{16}\.tmp.*1-link\b.* = 0$", line))
    assert any(re.fullmatch(rf"{program} +syncfs\(\d+</nix/store>\) += 0", line)
               for line in trace[last_repair:renamed]), trace


# The store on a data partition (an ext4 image on a loop device) mounted the device's way:
# `prepare-data-partition` on /mnt/data, `mount` of its nix directory on /nix. Generation 1
# holds $FIRST; `build` adds greeter beside it. `boot` mounts the partition again after the
# damage that `$DAMAGE` did to the unmounted or cut image.
ON_A_DATA_PARTITION = r"""
P=/nix/var/nix/gcroots/profiles/tep
build() { "$CLI" build-profile --index "$T/index.json" --system-package hello \
            --system-package greeter --no-activate --profile-dir "$P"; }
boot() { "$CLI" prepare-data-partition --data-partition "$dev" --data-dir /mnt/data \
           2> "$T/boot-err"
         ls -A /mnt/data/nix/var/nix > "$T/state-at-boot"
         "$CLI" mount --source /mnt/data/nix --target /nix 2> /dev/null; }
truncate -s 64M "$T/disk.img"; mkfs.ext4 -q -F "$T/disk.img"
dev=$(losetup -f --show "$T/disk.img")
"$CLI" prepare-data-partition --data-partition "$dev" --data-dir /mnt/data
mkdir /mnt/data/nix
"$CLI" mount --source /mnt/data/nix --target /nix 2> /dev/null
nix-store --init
"$CLI" build-profile --index "$T/first.json" --system-package hello --no-activate \
  --profile-dir "$P" > /dev/null
"""

# After the boot, the build; then what the generation's programs, Nix's own check and the state
# directory say.
BUILD_AFTER_BOOT = r"""
boot
ls -A "$GONE" > "$T/left"
for f in $FILES; do [ -s "$f" ] || echo "$f" >> "$T/empty"; done
set +e
build > "$T/out" 2> "$T/err"; echo $? > "$T/rc"
"$P/2-link/bin/hello" > "$T/hello"
"$P/2-link/bin/greeter" again > "$T/greeting"
nix-store --verify-path $(nix-store -qR $PATHS); echo $? > "$T/verified"
ls -A /nix/var/nix > "$T/state-after"
umount /nix; umount /mnt/data
"""

# A repair of the file system at boot over a directory whose block was garbled: `e2fsck -y`
# leaves the directory empty and its entries in lost+found. The kernel marks a file system where
# it met such damage as having errors, which is what makes the boot check it.
REPAIR_AT_BOOT = ON_A_DATA_PARTITION + r"""
umount /nix; umount /mnt/data
debugfs -w -f "$T/garble" "$dev" > /dev/null 2>&1
""" + BUILD_AFTER_BOOT

# A power cut after `nix-store --repair-path` wrote a held path and before the store's sync: the
# held hello is removed (on disk), and the next build, which repairs it, stops at its second
# syncfs (the first follows its realise) with the partition mounted commit=600: only what was
# synced reaches the disk. A commit of the journal meanwhile (every few seconds on the device;
# here the fsync of a file of the test) takes the repair's directories and names to the disk,
# not the contents of its files. The image copied then is the disk the cut leaves.
REPAIR_CUT = ON_A_DATA_PARTITION + BUILD_STOPPED_AT_SYNCFS + r"""
mount -o remount,commit=600 /mnt/data
rm -rf "$GONE"; sync -f /nix
build_stopped_at_syncfs 2
: > /nix/var/nix/commit; sync /nix/var/nix/commit
cp --sparse=always "$T/disk.img" "$T/cut.img"
kill -KILL $(pgrep -P $tracer); wait $tracer || true
umount /nix; umount /mnt/data; losetup -d "$dev"
dev=$(losetup -f --show "$T/cut.img")
""" + BUILD_AFTER_BOOT


@pytest.mark.skipif(missing_tools("strace", "mkfs.ext4", "debugfs", "e2fsck", "blkid",
                                  "losetup") is not None,
                    reason=str(missing_tools("strace", "mkfs.ext4", "debugfs", "e2fsck", "blkid",
                                             "losetup")))
@pytest.mark.parametrize("case", ["repair at boot", "repair cut before the sync"])
def test_a_store_changed_behind_nix_is_checked_whole_by_the_next_build(tmp_path, fx,
                                                                      private_mounts, case):
    hello, paths = fx.path("hello"), [fx.path("hello"), fx.path("greeter")]
    (tmp_path / "first.json").write_text(nix_cache.index_document(("hello", "1.0", hello)))
    (tmp_path / "index.json").write_text(nix_cache.index_document(
        ("hello", "1.0", paths[0]), ("greeter", "1.0", paths[1])))
    (tmp_path / "garble").write_text(f"zap_block -f {hello} -p 0x41 0\nssv state 2\n")
    env = nix_env(tmp_path, f"extra-substituters = file://{fx.cache}\n"
                  f"extra-trusted-public-keys = {fx.public_key}\n", PATHS=" ".join(paths),
                  GONE=hello, FILES=f"{hello}/bin/hello", LOG_FILTER="warn")
    script = REPAIR_AT_BOOT if case == "repair at boot" else REPAIR_CUT
    os.makedirs("/nix", exist_ok=True)
    try:
        r = private_mounts(script, env=env, tmpfs={"/mnt": ""},
                           tools=("nix-store", "strace", "mkfs.ext4", "debugfs", "e2fsck"))
    finally:
        detach_loop_devices(tmp_path / "disk.img", tmp_path / "cut.img")
    assert r.returncode == 0, r.stdout + r.stderr
    # The damage is there, under a directory that is: hello's file is gone or was never written.
    assert (tmp_path / "empty").read_text().split() == [f"{hello}/bin/hello"]
    if case == "repair at boot":
        # The boot repaired the file system: hello's directory is empty, its bin elsewhere.
        assert "needed non-preen repair" in (tmp_path / "boot-err").read_text()
        assert (tmp_path / "left").read_text() == ""
    else:
        assert (tmp_path / "left").read_text() == "bin\n"
    # The change behind Nix's back is on record before anything uses the store.
    assert "tep-check-store" in (tmp_path / "state-at-boot").read_text().split()
    err = (tmp_path / "err").read_text()
    assert (tmp_path / "rc").read_text() == "0\n", err
    assert (tmp_path / "out").read_text() == "/nix/var/nix/gcroots/profiles/tep/2-link\n"
    assert re.findall(r" WARN tep_nix::upgrade: store path contents damaged; repairing "
                      r"path=(\S+)$", err, re.M) == [hello], err
    assert (tmp_path / "hello").read_text() == "hello 1.0\n"
    assert (tmp_path / "greeting").read_text() == "Hello, again!\n"
    assert (tmp_path / "verified").read_text() == "0\n"
    # Checked whole and synced: the record is gone.
    assert "tep-check-store" not in (tmp_path / "state-after").read_text().split()


# Store paths that an existing generation holds, damaged: `e2fsck -y` at boot removes a damaged
# directory whatever holds it, or leaves an inode of another type in its place. The next build
# that keeps them fails without a substituter and fetches them again with one. The first
# generation is built from an index of its own packages; the next one holds hello, greeter and
# deepapp (deepapp runs greeter, which reads libgreet).
DAMAGES = {"gone": 'rm -rf "$1"',
           "a file": 'rm -rf "$1"; echo garbage > "$1"',
           "a dangling link": 'rm -rf "$1"; ln -s /nix/store/nowhere "$1"'}

GONE_HELD = r"""
build() { "$CLI" build-profile --index "$T/index.json" --system-package hello \
            --system-package greeter --system-package deepapp --no-activate --profile-dir "$P"; }
"$CLI" build-profile --index "$T/first.json" $FIRST --no-activate --profile-dir "$P" > /dev/null
nix-store --realise $PATHS > /dev/null 2>&1  # what is new is there: only the repair needs a cache
""" + LOSE_A_PATH_AND_BUILD_WITHOUT_CACHE + r"""
build > "$T/out2" 2> "$T/err2"; echo $? > "$T/rc2"
set -e
"$P/2-link/bin/deepapp" again > "$T/greeting"
"$P/2-link/bin/hello" > "$T/hello"
nix-store --verify-path $(nix-store -qR $PATHS); echo $? > "$T/verified"
"""


@pytest.mark.parametrize("first, gone, damage", [
    (["hello"], ["hello"], "gone"),
    (["greeter"], ["libgreet"], "gone"),
    (["deepapp"], ["libgreet"], "gone"),
    (["hello", "greeter", "deepapp"], ["libgreet"], "gone"),
    (["hello", "greeter", "deepapp"], ["hello"], "gone"),
    (["hello", "greeter"], ["hello", "libgreet"], "gone"),
    (["hello"], ["hello"], "a file"),
    (["hello", "greeter", "deepapp"], ["hello"], "a dangling link"),
    (["hello", "greeter"], ["hello", "greeter"], "a file"),
], ids=["held package, a new one beside it", "dependency of a held package, a new one beside it",
        "dependency deep in a held closure, new ones beside it", "held dependency, nothing new",
        "held package, nothing new", "two held paths, a new one beside them",
        "held package made a file, new ones beside it",
        "held package made a dangling link, nothing new",
        "two held packages made files, a new one beside them"])
def test_a_held_store_path_whose_directory_is_gone_is_fetched_again(tmp_path, fx, in_private_nix,
                                                                     first, gone, damage):
    packages = [(n, "1.0", fx.path(n)) for n in ("hello", "greeter", "deepapp")]
    paths = [p for _, _, p in packages]
    (tmp_path / "index.json").write_text(nix_cache.index_document(*packages))
    (tmp_path / "first.json").write_text(nix_cache.index_document(
        *(p for p in packages if p[0] in first)))
    gone = sorted(fx.path(g) for g in gone)
    conf = (f"extra-substituters = file://{fx.cache}\n"
            f"extra-trusted-public-keys = {fx.public_key}\n")
    r = in_private_nix(tmp_path, f"damage() {{ {DAMAGES[damage]}; }}\n"
                       f"FIRST='{' '.join('--system-package ' + n for n in first)}'\n"
                       f"GONE='{' '.join(gone)}'; PATHS='{' '.join(paths)}'\n" + GONE_HELD,
                       log_filter="warn", nix_conf=conf)
    assert r.returncode == 0, r.stderr
    profile = tmp_path / "profile"
    # Without a substituter the path cannot be mended: the build fails and builds nothing.
    assert (tmp_path / "rc1").read_text() == "2\n"
    assert (tmp_path / "out1").read_bytes() == b""
    assert (tmp_path / "err1").read_text().endswith(
        f"Error: damaged store path '{gone[0]}' could not be repaired (exit status: 1): "
        f"cannot repair path '{gone[0]}'\n"), (tmp_path / "err1").read_text()
    assert (tmp_path / "after1").read_text().split() == ["1-link"]
    # With one, the paths are named and fetched again, and nothing else is.
    err2 = (tmp_path / "err2").read_text()
    assert (tmp_path / "rc2").read_text() == "0\n", err2
    assert (tmp_path / "out2").read_text() == f"{profile}/2-link\n"
    assert re.findall(r" WARN tep_nix::upgrade: store path contents damaged; repairing "
                      r"path=(\S+)$", err2, re.M) == gone, err2
    assert (tmp_path / "greeting").read_text() == "Hello, again!\n"
    assert (tmp_path / "hello").read_text() == "hello 1.0\n"
    assert (tmp_path / "verified").read_text() == "0\n"


# A program that leaves a child behind that outlives it, with none of its standard streams.
ORPHAN = 'sleep 60 < /dev/null > /dev/null 2>&1 &\necho $! > "$T/orphan"\n'


# The lock descriptor is close-on-exec, children get no descriptor above stderr, and the lock
# is released explicitly: only with all three gone would the orphan hold the lock.
@pytest.mark.parametrize("where", ["hooks/10-orphan", "core/activation/entrypoint"])
def test_the_lock_is_free_while_an_orphan_of_a_hook_or_entrypoint_still_runs(tmp_path, where,
                                                                            in_private_nix):
    # The entrypoint's spawner is the core package itself; a hook's comes beside core.
    in_core = where.startswith("core/")
    names = ["core"] if in_core else ["core", "spawner"]
    write_index(tmp_path, *((n, "1.0") for n in names))
    program = "#!/bin/sh\n" + ORPHAN.replace("$T", str(tmp_path))
    if in_core:
        program += ENTRYPOINT.split("\n", 1)[1]
    (tmp_path / "orphaner").write_text(program)
    r = in_private_nix(tmp_path, 'trap \'kill $(cat "$T/orphan") 2>/dev/null || true\' EXIT\n'
                       f'd=$(mktemp -d); mkdir -p "$(dirname "$d/spawner/{where}")"\n'
                       f'cp "$T/orphaner" "$d/spawner/{where}"; chmod 755 "$d/spawner/{where}"\n'
                       'spawner=$(nix-store --add "$d/spawner")\n'
                       + ('core=$spawner\n' if in_core else 'core=$(core)\n')
                       + 'a=$(add a x)\n' + fill(names) +
                       'cli build-profile --index "$T/index.json" --system-package core'
                       ' --profile-dir "$P" > /dev/null\n'
                       'kill -0 "$(cat "$T/orphan")"\n'
                       'timeout 20 "$CLI" add-packages --name a --version 1 --store-path "$a"'
                       ' --profile-dir "$P" > "$T/out"\n'
                       'kill -0 "$(cat "$T/orphan")" && echo alive > "$T/alive"\n')
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out").read_text() == f"{tmp_path}/profile/2-link\n"
    assert (tmp_path / "alive").read_text() == "alive\n"


# What runs under the program and must end with it, each armed by its own file in $T (once):
# armed, it writes the pid of the process that must end to "$T/pid", then "$T/started", and
# waits; unarmed it does its real work. A hook's background command goes on writing into the
# generation directory it was given.
STAND_INS = {
    "nix-store": """#!/bin/sh
case " $* " in *" --realise "*) case " $* " in *" --dry-run "*) ;; *)
  if [ -e "$T/arm-realise" ]; then
    rm "$T/arm-realise"; echo $$ > "$T/pid"; touch "$T/started"; exec sleep 30
  fi;; esac;; esac
exec {real} "$@"
""",
    "nix-collect-garbage": """#!/bin/sh
if [ -e "$T/arm-gc" ]; then
  rm "$T/arm-gc"; echo $$ > "$T/pid"; touch "$T/started"; exec sleep 30
fi
exec {real} "$@"
""",
}
LATE_HOOK = """#!/bin/sh
if [ -e "$T/arm-hook" ]; then
  rm "$T/arm-hook"
  (while :; do touch "$PROFILE_NEW_GENERATION/late" 2>/dev/null; sleep 0.1; done) \\
    < /dev/null > /dev/null 2>&1 &
  echo $! > "$T/pid"; touch "$T/started"; exec sleep 30
fi
sleep 1
"""
# Not through `cli`: the kill must reach the program, not a subshell running the function.
BUILD = '"$CLI" build-profile --index "$T/index.json" --system-package core --profile-dir "$P"'
GC = '"$CLI" gc --gc-config "$T/none.json" --keep-generations 1 --profile-dir "$P"'


# The program is killed (SIGKILL) while the tool runs; the same command is run again at once.
@pytest.mark.parametrize("arm, command, built_before", [
    ("realise", BUILD, False),
    ("gc", GC, True),
    ("hook", BUILD, False),
], ids=["nix-store --realise", "nix-collect-garbage", "a hook's background command"])
def test_what_runs_under_a_killed_program_ends_with_it(tmp_path, in_private_nix, arm, command,
                                                        built_before):
    names = ["core", "spawner"] if arm == "hook" else ["core"]
    write_index(tmp_path, *((n, "1.0") for n in names))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool, text in STAND_INS.items():
        (bin_dir / tool).write_text(text.format(real=shutil.which(tool)))
        (bin_dir / tool).chmod(0o755)
    (tmp_path / "late-hook").write_text(LATE_HOOK)
    r = in_private_nix(tmp_path, 'trap \'kill $(cat "$T/pid" 2>/dev/null) 2>/dev/null || true\''
                       ' EXIT\n'
                       'gone() { [ ! -e /proc/$1 ] || [ "$(sed "s/.*) //" /proc/$1/stat | cut -c1)"'
                       ' = Z ]; }\n'
                       'export PATH="$T/bin:$PATH"\n'
                       'd=$(mktemp -d); mkdir -p "$d/spawner/hooks"\n'
                       'cp "$T/late-hook" "$d/spawner/hooks/10-late"\n'
                       'chmod 755 "$d/spawner/hooks/10-late"\n'
                       'spawner=$(nix-store --add "$d/spawner"); core=$(core)\n' + fill(names) +
                       (BUILD + ' > /dev/null\n' if built_before else '') +
                       f'touch "$T/arm-{arm}"\n'
                       f'{command} > /dev/null 2>&1 & program=$!\n'
                       'i=0; until [ -e "$T/started" ]; do\n'
                       '  i=$((i + 1)); [ $i -le 1200 ] || exit 90; sleep 0.05; done\n'
                       'kill -KILL $program; wait $program || true\n'
                       f'{command} > "$T/again"\n'
                       # At most a second after the run again has ended (a build with the hook
                       # takes longer than that itself).
                       'i=0; until gone "$(cat "$T/pid")"; do\n'
                       '  i=$((i + 1)); [ $i -le 20 ] || { echo running > "$T/alive"; break; }\n'
                       '  sleep 0.05; done\n'
                       'find "$P" -name late > "$T/late"\n')
    assert r.returncode == 0, r.stderr
    assert not (tmp_path / "alive").exists(), "it outlived the program"
    assert (tmp_path / "again").read_text() == ("" if arm == "gc" else
                                                f"{tmp_path}/profile/1-link\n")
    assert (tmp_path / "late").read_text() == ""


# Hooks of a build that does not complete: the first starts a command that keeps touching
# "late" in the generation, then holds the run when "$T/first" says so or exits 0; the second,
# by "$T/second", holds the run or fails. Each runs its armed part once; unarmed, the first takes
# a second, long enough for a stray writer to reach the generation of the run again.
EARLY_HOOKS = {
    "10-first": """#!/bin/sh
if [ -e "$T/first" ]; then
  mode=$(cat "$T/first"); rm "$T/first"
  (while :; do touch "$PROFILE_NEW_GENERATION/late" 2>/dev/null; sleep 0.1; done) \\
    < /dev/null > /dev/null 2>&1 &
  echo $! > "$T/pid"
  if [ "$mode" = hold ]; then touch "$T/started"; exec sleep 30; fi
  exit 0
fi
sleep 1
""",
    "20-second": """#!/bin/sh
case $(cat "$T/second" 2>/dev/null) in
  hold) rm "$T/second"; touch "$T/started"; exec sleep 30;;
  fail) rm "$T/second"; exit 1;;
esac
""",
}

def index_with_early_hooks(tmp_path):
    """The index of `core` and `spawner`, and "$T/hooks" holding the early hooks, which the
    test's script puts into the `spawner` package."""
    write_index(tmp_path, ("core", "1.0"), ("spawner", "1.0"))
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    for name, text in EARLY_HOOKS.items():
        (hooks / name).write_text(text)
        (hooks / name).chmod(0o755)


# In a PID namespace of its own, whose first process this is: a kill by the program's name
# reaches this test's processes only. The build is started, killed by the command `$1` once a
# hook holds it (or left to fail when `$1` is empty), and run again; what the first hook started
# is waited for unless `$2` says that it outlives the build.
KILL_BY_NAME = """set -e
[ $$ -eq 1 ] || exit 91
gone() { [ ! -e /proc/$1 ] || [ "$(sed "s/.*) //" /proc/$1/stat | cut -c1)" = Z ]; }
# Every process whose executable is the program's file.
kill_by_exe() {
  for p in /proc/[0-9]*; do [ ! "$p/exe" -ef "$CLI" ] || kill -9 "${p#/proc/}" || true; done; }
build() {
  "$CLI" build-profile --index "$T/index.json" --system-package core --profile-dir "$P"; }
if [ -n "$1" ]; then
  build > /dev/null 2>&1 & program=$!
  i=0; until [ -e "$T/started" ]; do
    i=$((i + 1)); [ $i -le 1200 ] || exit 90; sleep 0.05; done
  eval "$1"
  wait $program || echo $? > "$T/status"
else
  build > /dev/null 2> "$T/failed" || echo $? > "$T/status"
fi
build > "$T/again"
# Gone at once on any machine; the wait only spares a slow one a false alarm.
if [ "$2" = ends ]; then
  i=0; until gone "$(cat "$T/pid")"; do
    i=$((i + 1)); [ $i -le 200 ] || { echo running > "$T/alive"; break; }
    sleep 0.05; done
fi
find "$P" -name late > "$T/late"
"""


# Nothing a build that did not complete started may reach a later build's generation: not when
# every process of the program's name is killed at once, not what an earlier hook left running
# when a later hook holds the build at the kill, not when the later hook fails the build. A kill
# that matches the program's executable ends the hooks' guardians too, so what the hook started
# outlives the build there (`ends`: it ends with the build) and may only write where no
# generation will ever be.
@pytest.mark.parametrize("first, second, kill, status, ends", [
    ("hold", "", "killall -9 tep-nix-cli", 137, True),
    ("exit", "hold", "pkill -9 -x tep-nix-cli", 137, True),
    ("hold", "", "pkill -9 -f tep-nix-cli.build-profile", 137, True),
    ("exit", "fail", "", 2, True),
    ("hold", "", 'killall -9 "$CLI"', 137, False),
    ("exit", "hold", 'killall -9 "$CLI"', 137, False),
    ("hold", "", "kill_by_exe", 137, False),
    ("hold", "", "busybox killall -9 tep-nix-cli", 137, False),
], ids=["killall during the hook", "pkill -x during a later hook", "pkill -f during the hook",
        "a later hook fails", "killall by path during the hook",
        "killall by path during a later hook", "every process of the executable",
        "busybox killall during the hook"])
def test_what_hooks_of_a_build_that_did_not_complete_started_ends_with_it(
        tmp_path, in_private_nix, first, second, kill, status, ends):
    tool = kill.split()[0] if kill else None
    if tool in ("killall", "pkill", "busybox") and missing_tools(tool):
        pytest.skip(missing_tools(tool))
    index_with_early_hooks(tmp_path)
    (tmp_path / "first").write_text(first + "\n")
    if second:
        (tmp_path / "second").write_text(second + "\n")
    (tmp_path / "inner").write_text(KILL_BY_NAME)
    r = in_private_nix(tmp_path, 'd=$(mktemp -d); mkdir -p "$d/spawner"\n'
                       'cp -r "$T/hooks" "$d/spawner/hooks"\n'
                       'spawner=$(nix-store --add "$d/spawner"); core=$(core)\n' +
                       fill(["core", "spawner"]) +
                       f"unshare -p -f --mount-proc sh \"$T/inner\" '{kill}' "
                       f"{'ends' if ends else 'outlives'}\n")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "status").read_text() == f"{status}\n"
    if not kill:
        assert ("Error: hook execution failed: hook '20-second' failed with exit code 1"
                in (tmp_path / "failed").read_text())
    assert (tmp_path / "again").read_text() == f"{tmp_path}/profile/1-link\n"
    if ends:
        assert not (tmp_path / "alive").exists(), "what the first hook started outlived the build"
    assert (tmp_path / "late").read_text() == ""


# A build whose generation has taken its name but whose profile directory cannot be synced after
# that fails, and what its hooks left running has ended by the time it reports: the first hook's
# writer is looked at once the program has ended, without a wait.
def test_what_hooks_started_ends_before_a_build_that_fails_at_the_sync_after_its_rename_reports(
        tmp_path, in_private_nix):
    index_with_early_hooks(tmp_path)
    preload = preload_list(CLI, FAIL_DIR_FSYNC)
    r = in_private_nix(tmp_path, 'trap \'kill $(cat "$T/pid" 2>/dev/null) 2>/dev/null || true\''
                       ' EXIT\n'
                       'd=$(mktemp -d); mkdir -p "$d/spawner"\n'
                       'cp -r "$T/hooks" "$d/spawner/hooks"\n'
                       'spawner=$(nix-store --add "$d/spawner"); core=$(core)\n' +
                       fill(["core", "spawner"]) +
                       BUILD + ' > /dev/null\n'
                       'echo exit > "$T/first"\n'
                       f'LD_PRELOAD="{preload}" {BUILD} > /dev/null 2> "$T/failed" ||'
                       ' echo $? > "$T/status"\n'
                       'w=$(cat "$T/pid")\n'
                       'if [ -e /proc/$w ] && [ "$(sed "s/.*) //" /proc/$w/stat | cut -c1)" != Z ]'
                       '; then echo running > "$T/alive"; fi\n'
                       'ls "$P" > "$T/entries"\n')
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "status").read_text() == "2\n"
    assert (f"Error: failed to sync '{tmp_path}/profile': Input/output error (os error 5)"
            in (tmp_path / "failed").read_text()), (tmp_path / "failed").read_text()
    assert "2-link" in (tmp_path / "entries").read_text().split()
    assert not (tmp_path / "alive").exists(), "what the first hook started outlived the build"


# The first hook's writer, if it still runs when a hook of the next build runs, is noted there.
MEET_HOOK = """#!/bin/sh
w=$(cat "$T/pid")
if [ -n "$w" ] && [ -e /proc/$w ] && [ "$(sed "s/.*) //" /proc/$w/stat | cut -c1)" != Z ]; then
  echo "$w" > "$T/met"; fi
"""

# The build is killed (by its pid) while the guardian of the hook that holds it stands
# stopped: the guardian keeps the profile lock until it has been let go on and has ended the
# hook's tree, so the next build waits (seen as a blocked request in /proc/locks) and its hooks
# never meet the first hook's writer.
STOPPED_GUARDIAN = BUILD + """ > /dev/null 2>&1 & program=$!
i=0; until [ -e "$T/started" ]; do i=$((i + 1)); [ $i -le 1200 ] || exit 90; sleep 0.05; done
guardian=$(cat "$T/guardian")
trap 'kill -CONT "$guardian" 2>/dev/null || true; kill $(cat "$T/pid") 2>/dev/null || true' EXIT
kill -STOP "$guardian"
kill -KILL $program; wait $program || echo $? > "$T/status"
""" + BUILD + """ > "$T/again" & next=$!
lock=$(stat -c %i "$P/.lock")
i=0; until grep -q -- "-> FLOCK .*:$lock " /proc/locks || [ -e "$T/met" ]; do
  i=$((i + 1)); [ $i -le 1200 ] || exit 91; sleep 0.05; done
kill -CONT "$guardian"
wait $next
find "$P" -name late > "$T/late"
"""


def test_a_killed_builds_stopped_guardian_holds_the_lock_until_the_hooks_tree_is_gone(
        tmp_path, in_private_nix):
    write_index(tmp_path, ("core", "1.0"), ("spawner", "1.0"))
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    for name, text in {**EARLY_HOOKS, "05-meet": MEET_HOOK}.items():
        (hooks / name).write_text(text.replace('echo $! > "$T/pid"',
                                               'echo $! > "$T/pid"; echo $PPID > "$T/guardian"'))
        (hooks / name).chmod(0o755)
    (tmp_path / "first").write_text("hold\n")
    (tmp_path / "pid").write_text("")
    r = in_private_nix(tmp_path, 'd=$(mktemp -d); mkdir -p "$d/spawner"\n'
                       'cp -r "$T/hooks" "$d/spawner/hooks"\n'
                       'spawner=$(nix-store --add "$d/spawner"); core=$(core)\n' +
                       fill(["core", "spawner"]) + STOPPED_GUARDIAN)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "status").read_text() == "137\n"
    assert (tmp_path / "again").read_text() == f"{tmp_path}/profile/1-link\n"
    assert not (tmp_path / "met").exists(), "the next build met the first hook's writer"
    assert (tmp_path / "late").read_text() == ""
