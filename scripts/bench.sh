#!/usr/bin/env bash
# Benchmarks, measured side by side in one run against bare programs (see bench/README.md).
#
#   bash scripts/bench.sh [RUNS]      (default 15 runs per program)
#
# Start-up: the time from starting keyvio-utility until it logs "Embedded server listening",
# and its peak resident memory up to then, against a bare Qt Widgets program showing a window
# with a menu and a label (until its event loop runs). Both on Qt's offscreen platform, with a
# private home and a settings file whose server is a closed local port (no network).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
runs="${1:-15}"
gen=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
cmake -S "$here" -B "$build" "${gen[@]}" >/dev/null
cmake --build "$build" -j"${BENCH_JOBS:-$(nproc)}" --target keyvio-utility bench_bare_widgets bench_startup \
    bench_loopback

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/CardUtility"
printf '[Settings]\nServerURL=http://127.0.0.1:9/lbs\n' >"$home/CardUtility/CardUtility.ini"
export HOME="$home" XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=offscreen

startup() {  # label, text, program
    local out
    out=$("$build/bench/bench_startup" "$runs" "$2" "$3")
    echo "$out" | sed "s/^/  $1 /" >&2
    echo "$out" | tail -1
}
echo "start-up ($runs runs each, medians):"
prog=$(startup program "Embedded server listening" "$build/src/app/keyvio-utility")
bare=$(startup bare "window shown" "$build/bench/bench_bare_widgets")
# The same bare window with the shared libraries the program adds to Qt's loaded as well: the
# part of the difference that is loading and relocating them.
libs=$(ldd "$build/src/app/keyvio-utility" |
    awk '/libcurl|libcpp-httplib|libpcsclite|libsimpleini|libpugixml|libzip|libssl|libcrypto/ {print $3}' |
    tr '\n' ':')
preload=$(LD_PRELOAD="$libs" startup bare+libs "window shown" "$build/bench/bench_bare_widgets")
awk -v p="$prog" -v b="$bare" -v l="$preload" 'BEGIN {
    split(p, pa, /[= ]/); split(b, ba, /[= ]/); split(l, la, /[= ]/)
    printf "  keyvio-utility to \"Embedded server listening\": %7.1f ms  peak RSS %6.1f MB\n", pa[2], pa[4] / 1024
    printf "  bare Qt Widgets window:                       %7.1f ms  peak RSS %6.1f MB\n", ba[2], ba[4] / 1024
    printf "  bare window with the program'"'"'s libraries:    %7.1f ms  peak RSS %6.1f MB\n", la[2], la[4] / 1024
    printf "  ratio: time %.2fx  memory %.2fx\n", pa[2] / ba[2], pa[4] / ba[4]
}'

# Loopback "Status": the program's command server (its handler, bound as the program binds it,
# a card inserted) against a bare cpp-httplib server answering the same bytes, 64 keep-alive
# connections, rounds alternating between the two (see bench/README.md).
echo "loopback \"Status\" at 64 keep-alive connections (${LOOPBACK_SECONDS:-3} s x ${LOOPBACK_ROUNDS:-5} rounds each):"
loop=$("$build/bench/bench_loopback" "${LOOPBACK_SECONDS:-3}" 64 "${LOOPBACK_ROUNDS:-5}" | tee /dev/stderr | tail -1)
awk -v l="$loop" 'BEGIN {
    n = split(l, kv, " ")
    for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    printf "  program: %8.0f req/s  p50 %.3f ms  p99 %.3f ms\n", v["program_rps"], v["program_p50_ms"], v["program_p99_ms"]
    printf "  bare:    %8.0f req/s  p50 %.3f ms  p99 %.3f ms\n", v["bare_rps"], v["bare_p50_ms"], v["bare_p99_ms"]
    printf "  ratio: throughput %.2fx (target >= 0.9)\n", v["ratio"]
}'
