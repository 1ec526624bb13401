#!/usr/bin/env bash
# Builds the tests of the threaded modules with ThreadSanitizer into build-tsan/ and runs them:
# the message queue and its drain, the server transport with the try-again hand-over to the
# user-interface thread, the PC/SC connector and its watcher on the scripted PC/SC fake, the
# transaction thread, renewal scheduling, the update-check threads and the loopback command
# server with its connection workers, its request limits and the shortening of secrets in posted
# messages, and the simulated server (its listeners, worker pool and request records). Tests of
# the real PC/SC stack (label "integration") are left out: they are run under the other
# sanitizers.
#
#   bash scripts/tsan.sh [googletest arguments...]   (e.g. --gtest_filter=MessageQueue.*)
#
# A reported race fails the test that hit it (halt_on_error).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD_DIR:-$here/build-tsan}"
jobs="${TSAN_JOBS:-$(nproc)}"
targets=(test_messages test_pcsc test_server test_transactions test_renewal test_update_core
    test_localserver test_loopback_limits test_loopback_serving test_page_origins test_open_address
    test_secrets test_secrets_table test_sim_server test_sim_server_limits)
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
export QT_QPA_PLATFORM=offscreen
gen=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
werror=-DKEYVIO_WERROR=OFF
if [ "${CI:-}" = true ]; then werror=-DKEYVIO_WERROR=ON; fi
cmake -S "$here" -B "$build" "${gen[@]}" -DKEYVIO_TSAN=ON "$werror" >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
# Each program is run whole (every test program gives itself a private home folder), side by
# side; its output goes to build-tsan/tsan-logs/<program>.log.
logs="$build/tsan-logs"
mkdir -p "$logs"
pids=()
for t in "${targets[@]}"; do
    exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -1)
    (start=$(date +%s%N)
     if timeout 900 "$exe" "$@" >"$logs/$t.log" 2>&1; then r=passed; else r=FAILED; fi
     ms=$((($(date +%s%N) - start) / 1000000))
     printf '%-20s %-7s %4d.%01d s\n' "$t" "$r" $((ms / 1000)) $((ms % 1000 / 100))
     [ "$r" = passed ]) &
    pids+=("$!")
done
failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        failed=1
        t="${targets[$i]}"
        echo "tsan: $t failed; its report:" >&2
        grep -A40 -m1 "WARNING: ThreadSanitizer" "$logs/$t.log" >&2 || tail -n 40 "$logs/$t.log" >&2
    fi
done
exit "$failed"
