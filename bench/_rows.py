#!/usr/bin/python3
"""The row convention shared by the benchmark scripts, and the table that bench/run.sh prints.

Every bench/*.py accepts `--build DIR` (a host Release tree) and `--rows`. With `--rows` it
prints one tab-separated line per figure:

    measure <TAB> ours <TAB> unit <TAB> peer name <TAB> peer value

(the peer fields empty when a figure has no peer); without it, the same figures as a readable
table. Run as a program, this file reads such lines on standard input and prints the table.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def parser(doc):
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(TOP, "build", "release-host"),
                   help="host build tree holding the programs (default: build/release-host)")
    p.add_argument("--rows", action="store_true", help="print tab-separated rows for bench/run.sh")
    return p


def nix_bench_args(doc):
    """The arguments of a benchmark that runs tep-nix-cli against the real Nix tools in a private
    /nix: parsed, the program checked, root required. The black-box tests' namespace launcher,
    which such a benchmark imports, finds the programs through TEP_BUILD_DIR."""
    a = parser(doc).parse_args()
    a.build = os.path.abspath(a.build)
    a.cli = program(a.build, "tep-nix-cli")
    if not os.path.exists(a.cli):
        sys.exit(f"no {a.cli}: build the tep-nix-cli target first")
    if os.geteuid() != 0:
        sys.exit("needs root for a private /nix")
    os.environ["TEP_BUILD_DIR"] = a.build
    return a


def program(build, name):
    paths = {"orv-tools": ("open", "orv-tools", "src", "orv-tools"),
             "tep-nix-cli": ("tep-nix", "src", "bin", "cli", "tep-nix-cli")}
    return os.path.join(os.path.abspath(build), *paths[name])


def number(value):
    if value is None or value == "":
        return ""
    value = float(value)
    if value == int(value) and abs(value) >= 100:
        return str(int(value))
    return f"{value:.4g}"


def row_line(measure, ours, unit, peer="", peer_value=None):
    return "\t".join([measure, number(ours), unit, peer, number(peer_value)])


def table(lines):
    rows = []
    for line in lines:
        fields = (line.rstrip("\n").split("\t") + [""] * 5)[:5]
        if not fields[0]:
            continue
        measure, ours, unit, peer, peer_value = fields
        ratio = ""
        if ours and peer_value and float(peer_value) != 0:
            ratio = f"{float(ours) / float(peer_value):.2f}"
        rows.append((measure, f"{ours} {unit}".strip(), peer,
                     f"{peer_value} {unit}".strip() if peer_value else "", ratio))
    head = ("measure", "ours", "peer", "peer value", "ratio")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    out = []
    for r in [head] + rows:
        out.append("  ".join(c.ljust(w) if i < 3 else c.rjust(w)
                             for i, (c, w) in enumerate(zip(r, widths))).rstrip())
    return "\n".join(out)


def emit(rows, as_rows):
    """Prints rows of (measure, ours, unit, peer name, peer value) in either form."""
    lines = [row_line(*r) for r in rows]
    print("\n".join(lines) if as_rows else table(lines), flush=True)


if __name__ == "__main__":
    print(table(sys.stdin))
