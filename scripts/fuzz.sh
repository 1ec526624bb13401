#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a bounded time
# (the CTest label "fuzz"). Called by scripts/test.sh; needs clang and its runtime (setup.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
command -v clang++ >/dev/null || { echo "fuzz: clang++ not found, skipped" >&2; exit 0; }
gen=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${gen[@]}" >/dev/null
# Every fuzz target is named fuzz_<what>.
targets=$(cd "$build" && cmake --build . --target help | sed -n 's/^\(fuzz_[a-z_]*\): phony$/\1/p' | sort -u)
[ -n "$targets" ] || { echo "fuzz: no fuzz targets" >&2; exit 0; }
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets
cd "$build"
ctest --output-on-failure -L fuzz -j"$(nproc)"
