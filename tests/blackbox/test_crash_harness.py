"""Crash consistency and concurrency of every command that writes lasting state: each killed at
each of its steps keeps a valid state and the next run completes as if nothing had happened;
commands started together serialise and lose nothing; a full disk gives a clear error. The
harness (crash_harness.py) does the work; these tests hold its results. TEP_CRASH_FULL=1 kills
at every boundary instead of a sample and races each pair more often."""

import concurrent.futures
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
]

SWEEPS = [s.name for s in harness.SCENARIOS]
PAIRS = [p.name for p in harness.PAIRS]
# What each command does with no room left where it writes: 0 for the commands that need none.
FULL_DISK_STATUS = {"build-profile": 2, "add-packages": 2, "remove-packages": 2,
                    "reset-profile": 2, "upgrade": 2, "activate": 0, "gc": 0, "register-server": 2,
                    "clear-servers": 2, "orv-tools copy": 1}


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """Every sweep, race and full-disk run, four at a time, each in namespaces of its own."""
    jobs = ([("sweep", n) for n in SWEEPS] + [("pair", n) for n in PAIRS] +
            [("disk", n) for n in FULL_DISK_STATUS])

    # Made here: the factory is not safe to call from several threads.
    works = {job: tmp_path_factory.mktemp(f"{job[0]}-{job[1].replace(' ', '-')}")
             for job in jobs}

    def one(job):
        work = works[job]
        try:
            return job, harness.run_in_namespace(*job, work, FULL)
        except RuntimeError as e:  # only this job's tests fail
            return job, {"command": job[1], "failures": [str(e)], "boundaries": 0, "taken": 0,
                         "kills": 0, "reruns": 0, "rounds": 0, "status": None, "error": ""}

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return dict(pool.map(one, jobs))


@pytest.mark.parametrize("command", SWEEPS)
def test_killed_at_each_step_leaves_valid_state_and_the_next_run_completes(results, command):
    row = results[("sweep", command)]
    assert row["failures"] == []
    assert row["boundaries"] > 0
    # Every boundary taken was killed, and every kill was followed by a completed run.
    assert row["taken"] == row["boundaries"] if FULL else row["taken"] > 0
    assert row["reruns"] == row["kills"] == row["taken"]


@pytest.mark.parametrize("pair", PAIRS)
def test_commands_started_together_serialise_and_lose_nothing(results, pair):
    row = results[("pair", pair)]
    assert row["failures"] == []
    assert row["rounds"] == (20 if FULL else 4)


@pytest.mark.parametrize("command", FULL_DISK_STATUS)
def test_a_full_disk_fails_clearly_and_keeps_valid_state(results, command):
    row = results[("disk", command)]
    assert row["failures"] == []
    assert row["status"] == FULL_DISK_STATUS[command], row["error"]
    if row["status"] != 0:
        assert row["error"].rstrip().endswith("No space left on device (os error 28)")


def test_zz_table_of_the_sweep(results):
    rows = [results[("sweep", n)] for n in SWEEPS]
    text = harness.table(rows)
    out = BUILD / "crash-harness-table.txt"
    with open(out, "w") as f:
        f.write(text)
    print("\n" + text)
    assert all(r["failures"] == [] for r in rows)
