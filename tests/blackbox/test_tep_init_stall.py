"""tep-nix-cli init against a server that stops sending: the 60-second stall limit of a body
read, which no option shortens. This file's one test waits a minute; it stands apart so that
it runs beside the other init tests."""

import time

from init_env import SKIP, TARBALL_NAME, box, factory, publish, site  # fixtures too

pytestmark = SKIP


def test_a_tarball_that_stops_arriving_for_60_seconds_fails_the_run(factory, box, site):
    publish(factory, box, site)
    site.route("store.tar.gz", stall_after=1000, stall_for=75)
    started = time.monotonic()
    r = box.init()
    took = time.monotonic() - started
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "Error: download stalled: no data received for 60s\n"
    # Not sooner than the limit; and not later than the end of the stall, or the rest of the
    # tarball would have come: the failure shows that. A loaded machine only makes the run
    # longer, so no bound is put on its length.
    assert took > 59, took
    assert box.data_names() == [".init.lock"]
    # A failed download leaves what arrived for the next run to overwrite.
    assert (box.seen(box.downloads) / TARBALL_NAME).stat().st_size == 1000
