#!/usr/bin/env bash
# Runs the model search of the card's data (tests/model) for longer than CI does: MODEL_JOBS
# searches side by side (default 4), each on the real card stack in namespaces of its own, each
# going through new seeds until MINUTES (default 10) are up or it finds a fault. Builds the test
# first (build/, or MODEL_BUILD_DIR). Needs root for the private PC/SC service, as the stack tests.
#
#   bash scripts/model.sh [MINUTES]
#
# MODEL_SEED: the first seed (default: from the clock, printed); the run of job j starts at
# MODEL_SEED + j and steps by 1000, so a run is repeated by giving the seed it printed.
# KEYVIO_MODEL_EXCLUDE and KEYVIO_MODEL_IGNORE (see tests/model/ModelSearch.h) pass through: a run
# that hunts past the faults already found leaves out what leads to them.
# A fault found prints its minimal case in the text form of tests/model/test_model_regressions.cpp
# and fails the script; the logs are in <build>/model-logs/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${MODEL_BUILD_DIR:-$here/build}"
minutes="${1:-10}"
jobs="${MODEL_JOBS:-4}"
seed="${MODEL_SEED:-$(( $(date +%s) % 100000 * 10 ))}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j4 --target test_model_search >/dev/null
exe="$build/tests/model/test_model_search"
logs="$build/model-logs"
mkdir -p "$logs"
echo "model: $jobs searches for $minutes min, seeds from $seed"
pids=()
for j in $(seq 1 "$jobs"); do
    KEYVIO_MODEL_MINUTES="$minutes" KEYVIO_MODEL_SEED=$((seed + j)) QT_QPA_PLATFORM=offscreen \
        XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}" \
        bash "$here/tests/support/private-ns.sh" "$exe" --gtest_filter='*seed101' \
        >"$logs/model-$j.log" 2>&1 &
    pids+=($!)
done
failed=0
for j in $(seq 1 "$jobs"); do
    if ! wait "${pids[$((j - 1))]}"; then failed=1; fi
done
cases=0
steps=0
# Each search prints its running totals after every seed: its last line counts for it.
for j in $(seq 1 "$jobs"); do
    while read -r c s; do
        cases=$((cases + c))
        steps=$((steps + s))
    done < <(sed -n 's/^model search seed [0-9]*: \([0-9]*\) cases ([0-9]* runs), \([0-9]*\) steps.*/\1 \2/p' \
        "$logs/model-$j.log" | tail -n 1)
done
echo "model: $cases cases, $steps steps in $minutes min ($jobs searches)"
if [ "$failed" = 1 ]; then
    for j in $(seq 1 "$jobs"); do
        if grep -q "minimal case" "$logs/model-$j.log"; then
            echo "--- search $j ($logs/model-$j.log):"
            sed -n '/^seed=/,/^\[  FAILED/p' "$logs/model-$j.log"
        fi
    done
    exit 1
fi
