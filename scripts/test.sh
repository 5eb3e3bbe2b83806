#!/usr/bin/env bash
# The test command: installs what is needed, configures, builds and runs every suite.
#   host build (unit + black-box tests), sanitizer build, fuzz targets briefly, armhf unit tests
#   under qemu.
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

# Every fuzz target for a few seconds from its seed corpus alone, with a fixed seed so that a
# run tries the same inputs as the last one (scripts/fuzz.sh explores for as long as asked).
fuzz_work=$(mktemp -d)
FUZZ_WORK=$fuzz_work FUZZ_SEED=${FUZZ_SEED:-1} scripts/fuzz.sh "${TEP_FUZZ_SECONDS:-5}"
rm -rf "$fuzz_work"

# armhf: the device build, static, its unit tests run under qemu-arm-static (black-box tests are
# host-only). libcurl.a comes from a cache after its first build on this machine.
echo "== armhf =="
scripts/install-armhf-deps.sh
scripts/build-curl-armhf.sh build/curl-armhf
cmake -S "$top" -B build/armhf -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.toolchain.cmake" -DTEP_CURL_STATIC_DIR="$top/build/curl-armhf" >/dev/null
cmake --build build/armhf -j "$jobs"
while read -r name path; do
  case $(file -b "$path") in
    "ELF 32-bit LSB executable, ARM, EABI5"*"statically linked"*) ;;
    *) echo "$name is not a static armv7 executable: $(file -b "$path")" >&2; exit 1 ;;
  esac
done <build/armhf/tep-programs.txt
(cd build/armhf && ctest --output-on-failure -j "$jobs" --timeout 600 -L unit)

[ -x scripts/test-extra.sh ] && scripts/test-extra.sh
echo "all suites passed"
