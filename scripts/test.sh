#!/usr/bin/env bash
# Sets up, builds and runs every test. With KEYVIO_SANITIZE=1 the whole suite is built and run
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
export QT_QPA_PLATFORM=offscreen
# In CI a compiler warning fails the build.
werror=-DKEYVIO_WERROR=OFF
if [ "${CI:-}" = true ]; then werror=-DKEYVIO_WERROR=ON; fi
if [ "${KEYVIO_SANITIZE:-0}" = 1 ]; then
    export BUILD_DIR="${BUILD_DIR:-$here/build-asan}"
    # Leaks of third-party libraries the program cannot free are not the program's.
    export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/tests/lsan.supp"
    bash "$here/scripts/build.sh" -DKEYVIO_SANITIZE=ON "$werror"
else
    export BUILD_DIR="${BUILD_DIR:-$here/build}"
    bash "$here/scripts/build.sh" "$werror"
fi
# A failing test fails the run the first time. Tests of the real PC/SC stack run side by side,
# each in namespaces of its own (tests/support/private-ns.sh).
start=$(date +%s)
(cd "$BUILD_DIR" && ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@")
echo "test: CTest took $(($(date +%s) - start)) s"
# The fuzzers carry their own sanitizers: they run with the plain suite only.
if [ "${KEYVIO_SANITIZE:-0}" != 1 ] && [ $# -eq 0 ]; then
    bash "$here/scripts/fuzz.sh"
fi
