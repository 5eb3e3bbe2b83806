"""One run of a configuration command of `orv-tools` on a generated stock file, in the private
device root the black-box tests build (a tmpfs on /config and /usr/bin holding only that file),
measured for its wall time and its own peak resident memory."""
import os

import peak_rss


def run_config_command(harness, work, stock_text, command, out_name):
    """Returns (seconds, peak RSS in KiB, exit code, stderr, the document's path)."""
    fixtures = os.path.join(work, "fixtures")
    os.makedirs(os.path.join(fixtures, "config"), exist_ok=True)
    with open(os.path.join(fixtures, "config", "cgminer.conf"), "w") as f:
        f.write(stock_text)
    with open(os.path.join(fixtures, "compile_time"), "w") as f:
        f.write("Antminer S19\n")
    root = os.path.join(work, "root")
    os.makedirs(root, exist_ok=True)
    out = os.path.join(work, out_name)
    cmd = harness.namespace_command(harness.DEVICE_ROOT_SCRIPT, root, fixtures, "022",
                                    harness.device_root_binds(harness.ORV, work), harness.ORV,
                                    "-q", command, "-o", out)
    # The program's own high-water mark: wait4's figure would also count the namespace's set-up
    # (the processes that prepare the device root).
    took, rss_kib, code, _, err = peak_rss.measure(cmd, dict(os.environ))
    return took, rss_kib, code, err, out
