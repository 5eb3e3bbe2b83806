#!/usr/bin/env bash
# The test command: installs what is needed, configures, builds and runs every suite.
#   host build (unit + black-box tests), sanitizer build, fuzz targets briefly, armhf unit tests
#   under qemu.
. "$(dirname "$0")/lib.sh"
jobs=$(nproc)
use_ccache

scripts/install-deps.sh

# Tests run two per core: many black-box tests spend their time waiting on children, servers
# and time-outs.
test_jobs=$((jobs * 2))

# Line tables are all the test builds need (failure reports and sanitizer traces name files and
# lines); full debug information makes every compile and link of a cold build slower.
debug_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# Each ctest entry is one test (a black-box test function, or one row of a long one) and runs
# for seconds, a minute at most on a quiet machine: the limit, ten times that, tells a hang from
# a busy or small machine and names the test that passed it.
test_limit=600

run_suite() {  # name, build dir, tests left out (a ctest -E pattern or ""), extra cmake args...
  local name=$1 dir=$2 leave_out=$3
  shift 3
  echo "== $name =="
  cmake -S "$top" -B "$dir" -G Ninja "${debug_flags[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout "$test_limit" \
     ${leave_out:+-E "$leave_out"})
}

# The host suite also holds the tree to no warnings at all.
run_suite host build/host "" -DTEP_WERROR=ON
# The crash harness, the power-cut sweeps and the stall wait exercise the same code as in the
# host suite and mostly wait or copy disk images; under the sanitizer they would add the suite's
# longest runs for little.
run_suite sanitize build/sanitize "test_crash_harness|test_orv_copy_power_cut|test_tep_init_stall" \
  -DTEP_SANITIZE=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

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
cmake -S "$top" -B build/armhf -G Ninja "${debug_flags[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.toolchain.cmake" -DTEP_CURL_STATIC_DIR="$top/build/curl-armhf" >/dev/null
cmake --build build/armhf -j "$jobs"
check_static_armv7 build/armhf
(cd build/armhf && ctest --output-on-failure -j "$test_jobs" --timeout "$test_limit" -L unit)

[ -x scripts/test-extra.sh ] && scripts/test-extra.sh
echo "all suites passed"
