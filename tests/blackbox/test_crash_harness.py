"""Crash consistency and concurrency of every command that writes lasting state: each killed at
each of its steps keeps a valid state and the next run completes as if nothing had happened;
commands started together serialise and lose nothing; a full disk gives a clear error. The
harness (crash_harness.py) does the work; these tests hold its results. TEP_CRASH_FULL=1 kills
at every boundary instead of a sample and races each pair more often."""

import fcntl
import json
import os

import pytest

import crash_harness as harness
from conftest import BUILD, missing_tools, off_the_device

FULL = os.environ.get("TEP_CRASH_FULL") == "1"
TOOLS = ("nix-store", "strace", "unshare", "mount")

pytestmark = [
    off_the_device,
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a private mount namespace"),
    pytest.mark.skipif(missing_tools(*TOOLS) is not None, reason=str(missing_tools(*TOOLS))),
    # Each sweep, race and full-disk run takes seconds to minutes: ctest runs them side by side.
    pytest.mark.entry_per_row,
]

SWEEPS = [s.name for s in harness.SCENARIOS]
PAIRS = [p.name for p in harness.PAIRS]
# What each command does with no room left where it writes: 0 for the commands that need none.
FULL_DISK_STATUS = {"build-profile": 2, "add-packages": 2, "remove-packages": 2,
                    "reset-profile": 2, "upgrade": 2, "activate": 0, "gc": 0, "register-server": 2,
                    "clear-servers": 2, "orv-tools copy": 1}


def result(tmp_path, mode, name):
    """The result row of one sweep ("sweep"), race ("pair") or full-disk run ("disk"), run in
    namespaces of its own."""
    try:
        return harness.run_in_namespace(mode, name, tmp_path / "work", FULL)
    except RuntimeError as e:
        pytest.fail(str(e))


def record_in_table(row):
    """Puts the sweep's row in the table of the build's last sweeps (crash-harness-table.txt),
    beside those of the other commands, which ctest runs as entries of their own."""
    rows_path, out = BUILD / "crash-harness-rows.json", BUILD / "crash-harness-table.txt"
    with open(BUILD / "crash-harness-table.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        rows = json.loads(rows_path.read_text()) if rows_path.exists() else {}
        rows[row["command"]] = row
        rows_path.write_text(json.dumps(rows))
        out.write_text(harness.table([rows[n] for n in SWEEPS if n in rows]))


@pytest.mark.parametrize("command", SWEEPS)
def test_killed_at_each_step_leaves_valid_state_and_the_next_run_completes(tmp_path, command):
    row = result(tmp_path, "sweep", command)
    record_in_table(row)
    print("\n" + harness.table([row]))
    assert row["failures"] == []
    assert row["boundaries"] > 0
    # Every boundary taken was killed, and every kill was followed by a completed run.
    assert row["taken"] == row["boundaries"] if FULL else row["taken"] > 0
    assert row["reruns"] == row["kills"] == row["taken"]


@pytest.mark.parametrize("pair", PAIRS)
def test_commands_started_together_serialise_and_lose_nothing(tmp_path, pair):
    row = result(tmp_path, "pair", pair)
    assert row["failures"] == []
    assert row["rounds"] == (20 if FULL else 4)


@pytest.mark.parametrize("command", FULL_DISK_STATUS)
def test_a_full_disk_fails_clearly_and_keeps_valid_state(tmp_path, command):
    row = result(tmp_path, "disk", command)
    assert row["failures"] == []
    assert row["status"] == FULL_DISK_STATUS[command], row["error"]
    if row["status"] != 0:
        assert row["error"].rstrip().endswith("No space left on device (os error 28)")
