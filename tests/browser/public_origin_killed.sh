#!/usr/bin/env bash
# The real-browser test killed in the middle of its run, as CTest's time-out or a user's Ctrl-C
# kills it: once its browser runs, the test is sent SIGTERM, and a moment later no process of
# its PID namespace (browser, driver, pcscd, simulator, program) may be left.
#   public_origin_killed.sh PUBLIC_ORIGIN_SH ARGS...
set -euo pipefail
script="$1"
shift
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] || { echo "skipped: no chromium"; exit 77; }
log="$(mktemp /tmp/keyvio-killed.XXXXXX)"
trap 'rm -f "$log"' EXIT
bash "$script" "$@" >"$log" 2>&1 &
run=$!

# The PID namespace of the run: that of the first process the run's unshare started.
namespace=""
for ((i = 0; i < 100; i++)); do
    child="$(cat "/proc/$run/task/$run/children" 2>/dev/null | awk '{print $1}')" || true
    if [ -n "$child" ]; then
        namespace="$(readlink "/proc/$child/ns/pid" 2>/dev/null)" || true
        [ -n "$namespace" ] && [ "$namespace" != "$(readlink /proc/self/ns/pid)" ] && break
    fi
    namespace=""
    sleep 0.1
done
if [ -z "$namespace" ]; then
    kill -TERM "$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
    cat "$log"
    echo "FAIL: the run made no PID namespace"
    exit 1
fi
in_namespace() {  # the processes of the run's namespace whose name matches $1 (all with "")
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$namespace" ] || continue
        [ -z "$1" ] || grep -qE "$1" "$p/comm" 2>/dev/null || continue
        echo "${p#/proc/} $(cat "$p/comm" 2>/dev/null)"
    done
}
browser_running() { [ -n "$(in_namespace '^(chromium|chrome)$')" ]; }
for ((i = 0; i < 1200; i++)); do
    browser_running && break
    kill -0 "$run" 2>/dev/null || { cat "$log"; echo "FAIL: the run ended before its browser started"; exit 1; }
    sleep 0.1
done
browser_running || { kill -9 "$run"; cat "$log"; echo "FAIL: no browser within 120 s"; exit 1; }
echo "the run's browser is up: $(in_namespace '' | wc -l) processes in its namespace; killing it"
kill -TERM "$run"
wait "$run" 2>/dev/null || true
for ((i = 0; i < 100; i++)); do
    [ -z "$(in_namespace '')" ] && break
    sleep 0.1
done
left="$(in_namespace '')"
if [ -n "$left" ]; then
    echo "FAIL: left running after the run was killed:"
    echo "$left"
    exit 1
fi
echo "nothing of the run is left"
