#!/usr/bin/env bash
# Builds the two programs (nothing of the tests) and runs them on a built-in example.
. "$(dirname "$0")/lib.sh"
use_ccache
scripts/install-deps.sh
cmake -S . -B build/example -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEP_BUILD_TESTS=OFF >/dev/null
cmake --build build/example -j "$(nproc)" --target orv-tools tep-nix-cli
exec examples/run.sh build/example
