#!/usr/bin/env bash
# Benchmarks, measured side by side in one run against bare programs (see bench/README.md).
#
#   bash scripts/bench.sh [RUNS]      (default 15 runs per program)
#   BENCH_FLOW_RUNS=10 BENCH_DELAY_MS=50   runs and delay of the card-flow benchmarks
#   LOOPBACK_SECONDS=2 LOOPBACK_ROUNDS=3 LOOPBACK_SCENARIOS=1,8,64,256,new   the loopback rounds
#   BENCH_LOOPBACK_ONLY=1   stop after the loopback benchmark (CI's short run)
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
# a card inserted) against a bare cpp-httplib server and a bare epoll loop of the same thread
# count answering the same bytes, at 1, 8, 64 and 256 keep-alive connections and with a
# connection per request, rounds alternating between the three (see bench/README.md). A failed
# request or a reply that differs fails the run. The whole output also goes to standard error,
# appended: when that is a log file, opening it anew must not cut what is already there.
echo "loopback \"Status\" (${LOOPBACK_SECONDS:-2} s x ${LOOPBACK_ROUNDS:-3} rounds each):"
loop=$("$build/bench/bench_loopback" "${LOOPBACK_SECONDS:-2}" "${LOOPBACK_ROUNDS:-3}" \
    "${LOOPBACK_SCENARIOS:-1,8,64,256,new}" | tee -a /dev/stderr | grep -E '^(scenario|idle)=')
echo "$loop" | awk '/^scenario=/ {
    for (i = 1; i <= NF; i++) { split($i, p, "="); v[p[1]] = p[2] }
    printf "  %-6s %8.0f req/s  %.2fx bare cpp-httplib (goal >= 1.0), %.2fx epoll (goal >= 0.6);" \
           "  p99 %.3f ms, bare %.3f ms;  cpu %.1f ms/1k, bare %.1f ms/1k\n", v["scenario"],
           v["program_rps"], v["vs_bare"], v["vs_epoll"], v["program_p99_ms"], v["bare_p99_ms"],
           v["program_cpu_ms_per_1k"], v["bare_cpu_ms_per_1k"] }
    /^idle_wakeups_per_s=/ { split($1, p, "="); printf "  idle wake-ups of the event loop: %s per second\n", p[2] }'
[ "${BENCH_LOOPBACK_ONLY:-}" = 1 ] && exit 0

# ---- card flows on the real PC/SC stack (a private pcscd with a vpcd reader, the simulated card
# and the simulated HTTPS server; needs root, and waits for any other pcscd run on the machine) --
flow_runs="${BENCH_FLOW_RUNS:-10}"
delay_ms="${BENCH_DELAY_MS:-50}"
if [ "$(id -u)" -ne 0 ]; then
    echo "card flows: skipped (the private pcscd needs root)"
    exit 0
fi
cmake --build "$build" -j"${BENCH_JOBS:-$(nproc)}" --target bench_flow bench_cardfs
flow() {  # delay in ms, bare client's undelayed median (ms)
    BENCH_BARE_UNDELAYED_MS="$2" "$build/bench/bench_flow" "$flow_runs" "$1" \
        "$build/src/app/keyvio-utility" "$build/bench/bench_bare_client" \
        "$build/bench/bench_browser_stamp"
}
echo
echo "insertion to page launch ($flow_runs runs each, program and bare client):"
launch=$(flow 0 0)
echo "$launch" | grep -v '^summary-' | sed 's/^/  /'
bare_ms=$(echo "$launch" | awk '/^summary-bare-median/ {print $2}')
echo
echo "the same with ${delay_ms} ms per card command and per server request:"
delayed=$(flow "$delay_ms" "$bare_ms")
echo "$delayed" | grep -v '^summary-' | sed 's/^/  /'
echo
echo "card writes against their minimum:"
cardfs=$("$build/bench/bench_cardfs")
echo "$cardfs" | sed 's/^/  /'

echo
echo "ratios side by side:"
awk -v p="$prog" -v b="$bare" 'BEGIN { split(p, pa, /[= ]/); split(b, ba, /[= ]/)
    printf "  start-up: time %.2fx  memory %.2fx (against the bare window)\n", pa[2] / ba[2], pa[4] / ba[4] }'
echo "$loop" | awk '/^scenario=/ { for (i = 1; i <= NF; i++) { split($i, p, "="); v[p[1]] = p[2] }
    printf "  loopback Status %s: %.2fx bare, %.2fx epoll, p99 %.3f ms against %.3f ms\n", v["scenario"],
           v["vs_bare"], v["vs_epoll"], v["program_p99_ms"], v["bare_p99_ms"] }'
echo "$launch" | awk '/^summary commands/ {sub(/^summary /, ""); print "  launch: " $0}
    /^summary wall ratio/ {sub(/^summary wall ratio at the median: /, ""); print "  launch wall (medians): " $0}'
echo "$delayed" | awk '/^summary delay/ {sub(/^summary /, ""); print "  launch with " $0}'
echo "$cardfs" | awk '/:$/ {what = $0}
    /ratio/ {i = ($2 ~ /^[0-9]+$/) ? 2 : 3; label = (i == 2) ? $1 : $1 " " $2
             printf "  %s %s %s (minimum %s) ratio %s\n", what, label, $i, $(i + 2), $(i + 4)}'
