#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs them all at once, each for the
# same bounded time, then prints executions and coverage per target. Called by scripts/test.sh
# (20 s); needs clang and its runtime (setup.sh).
#
#   bash scripts/fuzz.sh [--build-only] [SECONDS] [TARGET...]
#
# The targets are the lines of tests/fuzz/fuzzers.txt (fuzz_<name>); TARGET picks some of them
# (default all). --build-only configures and builds them without running any. FUZZ_JOBS caps how
# many run at once (default: all of them). Each target starts from its seed corpus in
# tests/fuzz/corpus/<target>/ and keeps what it finds in build-fuzz/tests/fuzz/corpus/, so a
# longer run continues where the last one stopped. A crash leaves its input as
# build-fuzz/fuzz-logs/crash-* (or leak-*, timeout-*) and fails the script.
#
# With CI=true a missing clang, or a target of the list that the build does not define, fails the
# script; elsewhere it says so and runs what it has.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
build_only=0
if [ "${1:-}" = --build-only ]; then
    build_only=1
    shift
fi
seconds="${1:-20}"
shift || true
strict=0
if [ "${CI:-}" = true ]; then strict=1; fi
# A missing piece fails in CI; elsewhere it is reported and left out.
missing() {
    if [ "$strict" = 1 ]; then
        echo "fuzz: $1 (CI=true: failed)" >&2
        exit 1
    fi
    echo "fuzz: $1" >&2
}

mapfile -t defined < <(sed -n 's/^\([a-z][a-z0-9_]*\).*/fuzz_\1/p' "$here/tests/fuzz/fuzzers.txt")
[ ${#defined[@]} -gt 0 ] || { echo "fuzz: tests/fuzz/fuzzers.txt lists no target" >&2; exit 1; }
if [ $# -gt 0 ]; then
    for t in "$@"; do
        [[ " ${defined[*]} " == *" $t "* ]] ||
            { echo "fuzz: $t is not in tests/fuzz/fuzzers.txt" >&2; exit 2; }
    done
    wanted=("$@")
else
    wanted=("${defined[@]}")
fi
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
    missing "clang/clang++ not found: ${#wanted[@]} fuzz targets not built"
    exit 0
fi
gen=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${gen[@]}" -DKEYVIO_FUZZ=ON \
    -DKEYVIO_FUZZ_SECONDS="$seconds" >/dev/null
# What this configuration defines (none when build-fuzz/ was configured with another compiler).
list="$build/tests/fuzz/fuzz-targets.txt"
configured=" $(if [ -f "$list" ]; then tr '\n' ' ' <"$list"; fi) "
targets=()
for t in "${wanted[@]}"; do
    if [[ "$configured" == *" $t "* ]]; then targets+=("$t"); fi
done
if [ ${#targets[@]} -lt ${#wanted[@]} ]; then
    missing "the build in $build defines ${#targets[@]} of the ${#wanted[@]} fuzz targets (is it configured with clang?)"
fi
[ ${#targets[@]} -gt 0 ] || exit 0
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
    [ -x "$build/tests/fuzz/$t" ] || { echo "fuzz: $t was not built" >&2; exit 1; }
done
[ "$build_only" = 0 ] || exit 0
jobs="${FUZZ_JOBS:-${#targets[@]}}"

logs="$build/fuzz-logs"
mkdir -p "$logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
run_one() {
    local t="$1" scratch="$build/tests/fuzz/corpus/$1"
    mkdir -p "$scratch"
    (cd "$logs" && "$build/tests/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$logs/$t-" \
        "$scratch" "$here/tests/fuzz/corpus/$t") >"$logs/$t.log" 2>&1
}
pids=() names=()
failed=0
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_one "$t" &
    pids+=("$!") names+=("$t")
done
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        failed=1
        echo "fuzz: ${names[$i]} FAILED, log follows" >&2
        tail -n 60 "$logs/${names[$i]}.log" >&2
    fi
done

# Executions and coverage per target: "edges" are the fuzzer's coverage counters reached, of all
# the counters in the program (its libraries included); "features" are libFuzzer's finer ones.
printf '%-24s %12s %10s %16s %10s %8s\n' target executions exec/s "edges covered" features corpus
for t in "${targets[@]}"; do
    log="$logs/$t.log"
    total=$(sed -n 's/.*Loaded [0-9]* modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    [ -n "$done_line" ] || done_line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
    corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
    printf '%-24s %12s %10s %16s %10s %8s\n' "$t" "${execs:-?}" "${rate:-?}" \
        "${cov:-?}/${total:-?}" "${ft:-?}" "${corp:-?}"
done
exit "$failed"
