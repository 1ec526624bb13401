#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a bounded time,
# then prints executions and coverage per target. Called by scripts/test.sh (20 s per target);
# needs clang and its runtime (setup.sh).
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS: how long each target runs (default 20); TARGET: fuzz_<what> names (default all).
# FUZZ_JOBS targets run at once (default: the number of CPUs). Each target starts from its seed
# corpus in tests/fuzz/corpus/<target>/ and keeps what it finds in build-fuzz/tests/fuzz/corpus/,
# so a longer run continues where the last one stopped. A crash leaves its input as
# build-fuzz/fuzz-logs/crash-* (or leak-*, timeout-*) and fails the script.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${1:-20}"
shift || true
jobs="${FUZZ_JOBS:-$(nproc)}"
command -v clang++ >/dev/null || { echo "fuzz: clang++ not found, skipped" >&2; exit 0; }
gen=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${gen[@]}" -DKEYVIO_FUZZ=ON \
    -DKEYVIO_FUZZ_SECONDS="$seconds" >/dev/null
# Every fuzz target is named fuzz_<what>.
if [ $# -gt 0 ]; then
    targets="$*"
else
    targets=$(cd "$build" && cmake --build . --target help |
        sed -n 's/^\(fuzz_[a-z_]*\): phony$/\1/p' | sort -u | tr '\n' ' ')
fi
[ -n "$targets" ] || { echo "fuzz: no fuzz targets" >&2; exit 0; }
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets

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
for t in $targets; do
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
for t in $targets; do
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
