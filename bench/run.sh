#!/usr/bin/env bash
# The benchmark of the whole project, run by a person (not by CI; it takes minutes and wants an
# otherwise idle machine, and some scripts want root): builds the static armv7 release and a host
# Release tree, runs every bench/*.py against the host tree and prints one table, each figure
# next to its peer measured in the same run, with the ratio ours / peer.
#
#   bench/run.sh                 everything
#   bench/run.sh netcat copy     only the scripts whose names contain one of the words
#
# BENCH_TMP names a directory for the scripts' scratch trees; by default /dev/shm where it exists,
# so that what else the disk is doing does not decide the copy figures.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
host=$top/build/release-host
[ -z "${BENCH_TMP:-}" ] && [ -d /dev/shm ] && export BENCH_TMP=/dev/shm

echo "== static armv7 release (scripts/build-release.sh) =="
scripts/build-release.sh || echo "the armv7 release failed to build: its rows are missing" >&2

echo "== host Release tree ($host) =="
cmake -S "$top" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTEP_BUILD_TESTS=ON >/dev/null &&
  cmake --build "$host" -j "${TEP_JOBS:-$(nproc)}" >/dev/null || {
  echo "the host Release tree failed to build" >&2
  exit 1
}

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for script in bench/[!_]*.py; do
  name=$(basename "$script" .py)
  if (($#)); then
    wanted=0
    for word in "$@"; do [[ $name == *"$word"* ]] && wanted=1; done
    ((wanted)) || continue
  fi
  echo "== $name =="
  /usr/bin/python3 "$script" --build "$host" --rows | tee -a "$rows" ||
    echo "$name failed: its rows are missing" >&2
done

echo
/usr/bin/python3 bench/_rows.py <"$rows"
