#!/usr/bin/env bash
# Builds the programs and runs them on a built-in example.
. "$(dirname "$0")/lib.sh"
scripts/install-deps.sh
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/host -j "$(nproc)"
if [ -x examples/run.sh ]; then
  exec examples/run.sh build/host
fi
echo "built:"
find build/host -maxdepth 4 -type f -perm -u+x -name '*' ! -name '*.so' ! -path '*/CMakeFiles/*' | sort
