"""tep-nix-cli activate: the entrypoint's environment, the revert to the previous generation,
quarantine of a `current` that is not a link, and the staged next generation. Generations are
plain directories here: activation only runs their entrypoints."""

import os
import subprocess

import pytest

from conftest import (DURABILITY_TRACE, FAIL_DIR_FSYNC, LIMIT, TEP, assert_read_past_cap,
                      durability_events, missing_tools, off_the_device, preload_list,
                      program_env)

EP = "core/activation/entrypoint"

pytestmark = off_the_device


def run(*args, log_filter=None, trace=None, preload=None):
    env = program_env({"LOG_FILTER": log_filter} if log_filter else None)
    if preload:
        env["LD_PRELOAD"] = preload_list(TEP, preload)
    strace = [*DURABILITY_TRACE, "-o", str(trace)] if trace else []
    if trace:
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return subprocess.run([*strace, TEP, "activate", *args], capture_output=True, env=env,
                          timeout=LIMIT)


def generation(profile, n, script="exit 0"):
    """`<n>-link` with an entrypoint that appends its view of the world to profile/../log."""
    gen = profile / f"{n}-link"
    (gen / "core" / "activation").mkdir(parents=True)
    ep = gen / EP
    log = profile.parent / "log"
    ep.write_text("#!/bin/sh\n"
                  f'echo "{n} new=$PROFILE_NEW_GENERATION old=$PROFILE_OLD_GENERATION '
                  f'lock=$ACTIVATION_HAS_PROFILE_LOCK" >> {log}\n{script}\n')
    ep.chmod(0o755)
    return gen


def log_of(profile):
    path = profile.parent / "log"
    return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def profile(tmp_path):
    p = tmp_path / "profile"
    p.mkdir()
    return p


def test_missing_profile_dir_is_created_and_activation_skipped(tmp_path):
    profile = tmp_path / "a" / "profile"
    r = run("--profile-dir", str(profile))
    assert (r.returncode, r.stdout) == (0, b"")
    assert r.stderr == b"activate: no current profile and no generation links, skipping activation\n"
    assert sorted(os.listdir(profile)) == [".lock"]


# The report line shows the generation path's control characters escaped.
@pytest.mark.parametrize("name, shown", [("profile", "profile"),
                                         ("pro\x1b[2J\nfile", "pro\\u{1b}[2J\\nfile")])
def test_current_is_reactivated_with_an_empty_old_generation(tmp_path, name, shown):
    profile = tmp_path / name
    profile.mkdir()
    generation(profile, 3)
    (profile / "current").symlink_to("3-link")
    r = run("--profile-dir", str(profile))
    assert (r.returncode, r.stdout) == (0, b"")
    assert r.stderr == f"activate: activated generation 3 at {tmp_path}/{shown}/3-link\n".encode()
    assert log_of(profile) == f"3 new={profile}/3-link old= lock=1".splitlines()


def test_failing_entrypoint_is_reverted_once_to_the_current_generation(profile):
    generation(profile, 3)
    generation(profile, 4, "echo broken >&2; exit 2")
    (profile / "current").symlink_to("3-link")
    r = run("--profile-dir", str(profile), "--generation", "4")
    assert r.returncode == 2
    assert r.stderr == (f"Error: activation failed, reverted to generation 3: activation "
                        f"entrypoint '{profile}/4-link/{EP}' failed with exit code 2: "
                        f"broken\n").encode()
    assert log_of(profile) == [f"4 new={profile}/4-link old={profile}/3-link lock=1",
                               f"3 new={profile}/3-link old={profile}/4-link lock=1"]


def test_failing_revert_shows_both_errors_and_is_not_retried(profile):
    generation(profile, 3, "echo also >&2; exit 5")
    generation(profile, 4, "kill -TERM $$")
    (profile / "current").symlink_to("3-link")
    r = run("--profile-dir", str(profile), "--generation", "latest")
    assert r.returncode == 2
    assert r.stderr == (f"Error: activation failed (activation entrypoint '{profile}/4-link/{EP}'"
                        f" was terminated by signal: ); revert to previous generation also "
                        f"failed: activation entrypoint '{profile}/3-link/{EP}' failed with exit"
                        f" code 5: also\n").encode()
    assert len(log_of(profile)) == 2


def test_failed_revert_quotes_the_programs_text_as_one_message(profile):
    """The programs' final line ends are not carried into the report; their inner lines and
    control characters are shown escaped."""
    generation(profile, 3, "printf 'also\\n' >&2; exit 5")
    generation(profile, 4, "printf 'boom\\tthen\\n\\nmore\\n' >&2; exit 2")
    (profile / "current").symlink_to("3-link")
    r = run("--profile-dir", str(profile), "--generation", "4")
    assert r.returncode == 2
    assert r.stderr == (f"Error: activation failed (activation entrypoint '{profile}/4-link/{EP}'"
                        f" failed with exit code 2: boom\\tthen\\n\\nmore); revert to previous "
                        f"generation also failed: activation entrypoint '{profile}/3-link/{EP}' "
                        f"failed with exit code 5: also\n").encode()


def test_current_that_is_no_generation_link_is_named_in_the_error(profile):
    generation(profile, 3)
    (profile / "3-link").rename(profile / "gen-copy")
    (profile / "current").symlink_to("gen-copy")
    r = run("--profile-dir", str(profile))
    assert r.returncode == 2
    assert r.stderr == f"Error: no profile generation available at '{profile}/gen-copy'\n".encode()


def test_regular_file_current_is_quarantined_and_newest_activated(profile):
    generation(profile, 2)
    (profile / "current").write_text("junk")
    r = run("--profile-dir", str(profile), log_filter="warn")
    assert r.returncode == 0, r.stderr
    moved = [n for n in os.listdir(profile) if n.startswith("current.invalid.")]
    assert len(moved) == 1 and moved[0][len("current.invalid."):].isdigit()
    assert (profile / moved[0]).read_text() == "junk"
    assert not (profile / "current").exists()
    assert b"quarantined invalid activation marker" in r.stderr
    assert r.stderr.endswith(f"activate: activated generation 2 at {profile}/2-link\n".encode())
    assert log_of(profile) == [f"2 new={profile}/2-link old= lock=1"]


def test_current_without_entrypoint_falls_back_to_newest_but_a_number_does_not(profile):
    (profile / "3-link").mkdir()
    generation(profile, 4)
    (profile / "current").symlink_to("3-link")
    r = run("--profile-dir", str(profile), "--generation", "3")
    assert r.returncode == 2
    assert r.stderr == f"Error: activation entrypoint not found at '{profile}/3-link/{EP}'\n".encode()
    r = run("--profile-dir", str(profile))
    assert r.returncode == 0
    assert log_of(profile) == [f"4 new={profile}/4-link old={profile}/3-link lock=1"]


@pytest.mark.parametrize("case", ["present", "dangling", "unreadable", "slash", "nul"])
def test_next_generation_with_its_version_file(profile, case):
    generation(profile, 3)
    generation(profile, 5)
    (profile / "current").symlink_to("3-link")
    for name in ("next", "next.1.1"):
        (profile / name).symlink_to("3-link")
    (profile / "next.1.2").symlink_to("5-link" if case != "dangling" else "6-link")
    version = profile.parent / "orv_version"
    # A version with '/' or NUL names no marker: current is activated.
    text = {"slash": "1.2/x\n", "nul": "1.2\0x\n", "unreadable": None}.get(case, " 1.2\n")
    if text is not None:
        version.write_text(text)
    r = run("--profile-dir", str(profile), "--generation", "next", "--orv-version-file",
            str(version))
    assert r.returncode == 0, r.stderr
    left = sorted(n for n in os.listdir(profile) if n.startswith("next"))
    if case == "present":
        assert left == []
        assert r.stderr == f"activate: activated generation 5 at {profile}/5-link\n".encode()
        assert log_of(profile) == [f"5 new={profile}/5-link old={profile}/3-link lock=1"]
        return
    assert log_of(profile) == [f"3 new={profile}/3-link old= lock=1"]
    if case in ("slash", "nul"):
        assert left == []
        assert r.stderr == f"activate: activated generation 3 at {profile}/3-link\n".encode()
    elif case == "dangling":
        assert left == ["next.1.2"]
        assert r.stderr == f"activate: activated generation 3 at {profile}/3-link\n".encode()
    else:
        # Without a version no marker is looked at, so none is touched.
        assert left == ["next", "next.1.1", "next.1.2"]
        assert r.stderr == (f"activate: cannot read ORV version: failed to read ORV version "
                            f"from {version}: No such file or directory (os error 2)\n"
                            f"activate: activated generation 3 at {profile}/3-link\n").encode()


# A version file that is there but no regular file, or too large for a version, is refused at
# once (a FIFO without a writer would block its reader for ever, /dev/zero never ends): the
# limit only bounds a run that hangs. Nothing is activated and no marker is touched. A procfs
# file says 0 bytes and holds more: what is read counts, stopped a read past the cap.
@pytest.mark.parametrize("kind, text", [
    ("/dev/zero", "not a regular file"),
    ("fifo", "not a regular file"),
    ("large", "too large: 4097 bytes exceeds the 4096-byte cap"),
    ("/proc/self/smaps", "too large: {read} bytes exceeds the 4096-byte cap"),
])
def test_a_version_file_that_is_no_regular_file_or_too_large_is_refused(profile, kind, text):
    generation(profile, 3)
    (profile / "current").symlink_to("3-link")
    (profile / "next.1.2").symlink_to("3-link")
    version = profile.parent / "orv_version"
    if kind == "fifo":
        os.mkfifo(version)
    elif kind == "large":
        version.write_text("1.2" + " " * 4094)
    else:
        version = kind
    r = run("--profile-dir", str(profile), "--generation", "next", "--orv-version-file",
            str(version))
    assert (r.returncode, r.stdout) == (2, b""), r.stderr
    assert_read_past_cap(r.stderr, f"Error: failed to read ORV version from {version}\n\n"
                                   f"Caused by:\n    {text}\n", 4096)
    assert log_of(profile) == []
    assert sorted(os.listdir(profile)) == ["3-link", "current", "next.1.2"]


def test_lock_is_held_during_the_entrypoint_and_not_inherited(profile):
    # The entrypoint leaves an orphan behind; the lock must be free as soon as the command
    # has ended although the orphan still runs.
    generation(profile, 1, f"flock -n {profile}/.lock true && echo free >> {profile}/seen"
                           f" || echo held >> {profile}/seen; (sleep 30 >/dev/null 2>&1 &)")
    (profile / "current").symlink_to("1-link")
    r = run("--profile-dir", str(profile))
    assert r.returncode == 0, r.stderr
    assert (profile / "seen").read_text() == "held\n"
    probe = subprocess.run(["flock", "-n", str(profile / ".lock"), "true"], timeout=LIMIT)
    assert probe.returncode == 0


# An entrypoint's last act: switch `current` to its generation, as the firmware's does (without
# a sync of its own).
SWITCH = ('d=$(dirname "$PROFILE_NEW_GENERATION"); ln -sfn "$(basename "$PROFILE_NEW_GENERATION")"'
          ' "$d/current.new"; mv -T "$d/current.new" "$d/current"')


@pytest.mark.skipif(missing_tools("strace") is not None, reason=str(missing_tools("strace")))
@pytest.mark.parametrize("case", ["activated", "reverted"])
def test_the_switch_of_a_successful_entrypoint_is_synced_after_it_exits(tmp_path, profile, case):
    # Reverted: 4 switches, then fails; 3's entrypoint switches back and succeeds.
    generation(profile, 3, SWITCH)
    generation(profile, 4, SWITCH + ("; exit 1" if case == "reverted" else ""))
    (profile / "current").symlink_to("3-link")
    trace = tmp_path / "trace"
    r = run("--profile-dir", str(profile), "--generation", "4", trace=trace)
    assert r.returncode == (0 if case == "activated" else 2), r.stderr
    assert os.readlink(profile / "current") == ("4-link" if case == "activated" else "3-link")
    events = durability_events(trace.read_text())
    switch = ("rename", f"{profile}/current.new", f"{profile}/current")
    last = len(events) - 1 - events[::-1].index(switch)
    assert ("fsync", str(profile)) in events[last + 1:], events


# The sync after the entrypoint fails (a disk that fails directory syncs): whatever the program
# switched may not survive a power cut, so success is not reported.
@pytest.mark.parametrize("case", ["activated", "reverted"])
def test_a_failed_sync_after_a_successful_entrypoint_is_an_error(profile, case):
    generation(profile, 3, SWITCH)
    generation(profile, 4, SWITCH + ("; exit 1" if case == "reverted" else ""))
    (profile / "current").symlink_to("3-link")
    r = run("--profile-dir", str(profile), "--generation", "4", preload=FAIL_DIR_FSYNC)
    assert r.returncode == 2, r.stderr
    sync = (f"generation activated, but syncing the profile directory '{profile}' failed: "
            f"Input/output error (os error 5)")
    if case == "activated":
        assert r.stderr == (f"Error: {sync}\n\nCaused by:\n"
                            f"    Input/output error (os error 5)\n").encode()
    else:
        assert r.stderr == (f"Error: activation failed (activation entrypoint '{profile}/4-link/"
                            f"{EP}' failed with exit code 1: ); revert to previous generation "
                            f"also failed: {sync}\n").encode()
    assert os.readlink(profile / "current") == ("4-link" if case == "activated" else "3-link")
