#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 16) and runs each of them for a while.
#
#   scripts/fuzz.sh [seconds] [target...]     default: 60 seconds, every target
#
# Each target starts from its seed corpus fuzz/corpus/<target>/ (read only) and keeps what it
# learns in $FUZZ_WORK/<target>/, so later runs go on from there. A finding (crash, leak,
# broken invariant, time-out, memory limit) is written to build/fuzz/findings/<target>/ and
# makes the script fail. Environment:
#   FUZZ_JOBS   targets run at once (default: the number of cores, at most 4)
#   FUZZ_RUNS   stop a target after this many executions (default: only the time limit)
#   FUZZ_SEED   libFuzzer's random seed (default: a new one each run); a fixed seed makes the
#               inputs tried the same from run to run
#   FUZZ_WORK   where the learnt inputs are kept (default build/fuzz/work); an empty
#               directory starts from the seeds alone
. "$(dirname "$0")/lib.sh"
seconds=${1:-60}
shift || true
build=build/fuzz
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 4 ? cores : 4))}

scripts/install-deps.sh clang-16 libclang-rt-16-dev
use_ccache
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTEP_FUZZ=ON -DTEP_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do
    t=$(basename "$f" _fuzz.cpp)
    targets+=("$t")
  done
fi
cmake --build "$build" -j "$cores" --target "${targets[@]/#/fuzz_}"

for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    break
  fi
done
# A leak is a finding too; a broken invariant aborts with its own message.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {  # target: runs it, prints one summary line, fails on a finding
  local t=$1 work=$FUZZ_WORK/$1 findings=$build/findings/$1 log=$build/logs/$1.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$findings/")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  [ -n "${FUZZ_SEED:-}" ] && args+=(-seed="$FUZZ_SEED")
  local rc=0
  "$build/fuzz/fuzz_$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local runs secs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if ((rc != 0)); then
    echo "FAIL $t (exit $rc) after ${runs:-?} runs: see $log and $findings/"
    grep -a -m1 -E 'invariant broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" || true
    return 1
  fi
  printf 'ok   %-16s %12s runs %6s s  cov %s  corpus %s\n' "$t" "${runs:-?}" "${secs:-?}" \
    "${cov:-?}" "$(find "$work" -type f | wc -l)"
}
export -f run_one
FUZZ_WORK=${FUZZ_WORK:-$build/work}
export build seconds FUZZ_RUNS FUZZ_SEED FUZZ_WORK

echo "== fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time =="
if printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}; then
  echo "fuzz: no findings"
else
  echo "fuzz: findings above" >&2
  exit 1
fi
