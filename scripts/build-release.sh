#!/usr/bin/env bash
# Builds the release binaries for the device: every program, static for armv7 (armhf), optimised
# for size, sections garbage-collected, stripped. Checks that each is a static ARM executable
# that starts under qemu, and prints the sizes (bytes) so that they can be tracked.
#
#   scripts/build-release.sh            binaries under build/release-armhf
. "$(dirname "$0")/lib.sh"
dir=$top/build/release-armhf
curl_dir=$top/build/curl-armhf

scripts/install-deps.sh
scripts/install-armhf-deps.sh
scripts/build-curl-armhf.sh "$curl_dir"

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.toolchain.cmake" -DTEP_CURL_STATIC_DIR="$curl_dir" \
  -DTEP_RELEASE_SIZE=ON -DTEP_BUILD_TESTS=OFF >/dev/null
mapfile -t programs < <(cut -d' ' -f1 "$dir/tep-programs.txt")
if ((${#programs[@]} == 0)); then
  echo "no programs in the tree yet"
  exit 0
fi
cmake --build "$dir" -j "${TEP_JOBS:-$(nproc)}" --target "${programs[@]}"

status=0
check_static_armv7 "$dir" || status=1
printf '%-16s %10s  %s\n' program bytes path
while read -r name path; do
  if ! qemu-arm-static "$path" --help >/dev/null 2>&1; then
    echo "$name --help fails under qemu-arm-static" >&2
    status=1
  fi
  printf '%-16s %10d  %s\n' "$name" "$(stat -c %s "$path")" "${path#"$top"/}"
done <"$dir/tep-programs.txt"
exit "$status"
