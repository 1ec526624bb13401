#!/usr/bin/env bash
# Runs the tests whose outcome could depend on the date or the zone (renewal and its schedule,
# transactions, the server requests and their day numbers, messages and their date texts, the
# local server, the update document and check timing) from the plain build (build/, or
# $DATETESTS_BUILD_DIR) under libfaketime, at a few chosen dates in chosen zones. Every process
# of a run (the test programs, the simulated card and server) sees the same shifted clock: the
# shift is one offset taken once per run, so the clock runs on from the chosen time and crosses
# whatever change lies just after it.
#
#   bash scripts/datetests.sh [ctest arguments...]
#   DATETESTS_ROWS="1 3" bash scripts/datetests.sh     (only those rows of the matrix)
#
# The build must exist (bash scripts/test.sh or cmake --build build). Each pair prints one line;
# a failing pair prints its failures. Exits non-zero when any pair failed.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${DATETESTS_BUILD_DIR:-${BUILD_DIR:-$here/build}}"
jobs="${DATETESTS_JOBS:-4}"
lib=""
for l in /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
    [ -f "$l" ] && lib="$l" && break
done
if [ -z "$lib" ]; then
    echo "datetests: libfaketime is not installed (Debian package faketime)" >&2
    exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "datetests: no build in $build" >&2
    exit 2
fi

# (local wall time in the zone, zone, why): not every date in every zone, a few pairs that each
# put a different edge under the tests.
matrix=(
    "2027-03-28 01:59:30|Europe/Berlin|the clocks go forward at 02:00 during the run"
    "2027-10-31 02:59:30|Europe/Berlin|the clocks go back at 03:00 during the run (02:00-03:00 twice)"
    "2028-02-29 12:00:00|America/Sao_Paulo|29 February, three hours behind UTC"
    "2028-02-29 23:59:30|Pacific/Kiritimati|29 February turns into 1 March locally, 14 hours ahead"
    "2038-01-19 03:14:20|Asia/Kathmandu|seconds before a 32-bit time_t runs out (UTC), zone +5:45"
    "2040-06-15 12:00:00|Pacific/Kiritimati|after 2038, 14 hours ahead of UTC"
)

# The date- and zone-sensitive tests, by name.
include='^(renewal|transactions|server|localserver)\.'
include+='|^update\.(UpdateDocument|UpdateVersion|VersionOrder|UpdateDecisions|UpdateCheck|UpdateSiteTest)'
include+='|^(DateTimeText|Fixture|ShortSecret|SecretsTable)\.|^fuzzfound\.DateTimeText'
# Left out of these runs (they still run in the plain suite):
#  - transactions.TransactionCrashSafety: pulls the card at every command of a transaction, many
#    minutes of card exchanges with nothing that depends on the date; too long for this step.
#  - localserver.LocalServerBrowser.*: they drive the page in headless Chromium through
#    chromedriver, which the preload library breaks: shifted, the browser's page timers stall and
#    the page misses progress it polls for; left unshifted, chromedriver does not start.
exclude='^transactions\.TransactionCrashSafety|^localserver\.LocalServerBrowser\.'

# DATETESTS_ROWS="1 3": only those rows of the matrix (counted from 1).
if [ -n "${DATETESTS_ROWS:-}" ]; then
    chosen=()
    for n in $DATETESTS_ROWS; do chosen+=("${matrix[$((n - 1))]}"); done
    matrix=("${chosen[@]}")
fi

export QT_QPA_PLATFORM=offscreen
failed=0
for row in "${matrix[@]}"; do
    IFS='|' read -r when zone why <<<"$row"
    target=$(TZ="$zone" date -d "$when" +%s) || { echo "datetests: bad date $when" >&2; exit 2; }
    offset=$((target - $(date +%s)))
    sign=+
    [ "$offset" -lt 0 ] && sign=- && offset=$((-offset))
    log="$build/datetests-$(echo "$when $zone" | tr -c 'A-Za-z0-9\n' '_').log"
    start=$(date +%s)
    # FAKETIME_DONT_FAKE_MONOTONIC: only the wall clock moves; the steady clock, sleeps, timed
    # waits and time-outs stay real (a faked monotonic clock stops condition-variable waits).
    # pcscd is not shifted: it is the machine's service, not part of the program, and its
    # reader polling runs on time-outs that a shifted clock would only disturb.
    (cd "$build" &&
        env TZ="$zone" LD_PRELOAD="$lib" FAKETIME="${sign}${offset}s" \
            FAKETIME_DONT_FAKE_MONOTONIC=1 \
            FAKETIME_SKIP_CMDS=pcscd \
            XDG_RUNTIME_DIR="$(mktemp -d)" \
            ctest -R "$include" -E "$exclude" -j"$jobs" --output-on-failure "$@" >"$log" 2>&1)
    rc=$?
    summary=$(grep -E 'tests passed|No tests were found' "$log" | tail -1)
    printf '%-20s %-19s %-7s %4d s  %s  (%s)\n' "$when" "$zone" \
        "$([ $rc = 0 ] && echo passed || echo FAILED)" $(($(date +%s) - start)) "$summary" "$why"
    if [ $rc != 0 ]; then
        failed=1
        sed -n '/The following tests FAILED/,$p' "$log" | head -40
    fi
done
exit "$failed"
