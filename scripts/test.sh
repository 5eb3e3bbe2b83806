#!/usr/bin/env bash
# The test command: installs what is needed, configures, builds and runs every suite.
#   host build (unit + black-box tests), sanitizer build, armhf unit tests under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)
# ccache hits across clones of the tree (CI builds a fresh clone on the same machine).
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

scripts/install-deps.sh

run_suite() {  # name, build dir, extra cmake args...
  local name=$1 dir=$2
  shift 2
  echo "== $name =="
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite host build/host
run_suite sanitize build/sanitize -DTEP_SANITIZE=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
[ -x scripts/test-extra.sh ] && scripts/test-extra.sh
echo "all suites passed"
