"""What every black-box test shares: where the built programs are, the environment they run in,
and one launcher for runs that need a private mount namespace (device paths such as /dev/kmsg,
/var/log or /etc replaced by the test's own files), with the one rule for when such a run skips.

The test files import the constants: `from conftest import ORV, TEP, CHILD, program_env`.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

BUILD = pathlib.Path(os.environ["TEP_BUILD_DIR"])
ORV = str(BUILD / "open/orv-tools/src/orv-tools")
TEP = str(BUILD / "tep-nix/src/bin/cli/tep-nix-cli")
CHILD = str(BUILD / "tests/helper/tep-test-child")

# Bounds every run of a program: a loaded machine (a sanitizer build above all) may take many
# seconds to start one.
LIMIT = 120

# Variables the programs read to shape their logs; a test sets the ones it is about.
LOG_VARIABLES = ("LOG_FILTER", "LOG_STYLE", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE")


def program_env(extra=None):
    """The test's environment without the logging variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in LOG_VARIABLES}
    env.update(extra or {})
    return env


def missing_tools(*tools):
    """The reason to skip when one of `tools` is not installed, else None."""
    missing = [t for t in tools if shutil.which(t) is None]
    return "needs " + ", ".join(missing) + " (not installed)" if missing else None


def _private_mounts_problem():
    # A root machine runs every namespace test: a namespace that fails to start there is a
    # failure of the test, not a skip.
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    return missing_tools("unshare", "mount")


@pytest.fixture
def private_mounts(tmp_path):
    """run(script, *args, binds=, tmpfs=, overlays=, env=, cwd=, network=, tools=, timeout=)
    runs `script` with sh in a private mount namespace and returns the CompletedProcess.

    Before the script, in this order: a tmpfs on each key of `tmpfs` (its value: mount options,
    "" or e.g. "ro"); each key of `binds` (a device path: /dev/kmsg, /var/log, ...) replaced by a
    bind of its value (a file or directory of the test); each path of `overlays` covered by an
    overlay whose writes land in a fresh directory under tmp_path. `network=True` adds a
    private network namespace (only the loopback interface, down).

    The script runs under `set -e` with `args` as "$@"; ORV, TEP and CHILD name the programs in
    its environment, with `env` added to program_env(). The test skips when it is not root or
    when unshare, mount or one of `tools` is missing; on a root machine nothing else skips it.
    """
    problem = _private_mounts_problem()
    if problem:
        pytest.skip(problem)

    def run(script, *args, binds=None, tmpfs=None, overlays=(), env=None, cwd=None,
            network=False, tools=(), timeout=LIMIT):
        reason = missing_tools(*tools)
        if reason:
            pytest.skip(reason)
        setup = ["set -e"]
        for target, options in (tmpfs or {}).items():
            setup.append(f"mount -t tmpfs {'-o ' + options if options else ''} tmpfs '{target}'")
        for target, source in (binds or {}).items():
            setup.append(f"mount --bind '{source}' '{target}'")
        for target in overlays:
            work = tempfile.mkdtemp(prefix="overlay-", dir=tmp_path)
            setup.append(f"mkdir '{work}/upper' '{work}/work'")
            setup.append(f"mount -t overlay overlay -o lowerdir='{target}',"
                         f"upperdir='{work}/upper',workdir='{work}/work' '{target}'")
        command = ["unshare", "-m", "--propagation", "private"]
        if network:
            command.append("-n")
        command += ["sh", "-c", "\n".join(setup) + "\n" + script, "sh", *map(str, args)]
        full_env = program_env({"ORV": ORV, "TEP": TEP, "CHILD": CHILD, **(env or {})})
        return subprocess.run(command, capture_output=True, env=full_env, cwd=cwd,
                              timeout=timeout)

    return run


# The programs behave as on the device when /etc/orv_version exists: tests of their behaviour
# off the device cannot run on one.
off_the_device = pytest.mark.skipif(os.path.exists("/etc/orv_version"),
                                    reason="this machine looks like a device (/etc/orv_version)")
