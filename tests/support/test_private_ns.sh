#!/usr/bin/env bash
# What private-ns.sh promises a test of the real PC/SC stack: its own /run/pcscd, its own loopback
# (up), the exit status of the program, nothing it started left running afterwards, and, when
# the namespaces are turned off, the program run as it is with the reason for the fallback.
#
#   test_private_ns.sh <path of private-ns.sh>
#
# Exits 77 (skipped) where private namespaces cannot be made.
set -u
wrapper="$1"
failures=0
check() {
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --fork --kill-child --mount-proc true 2>/dev/null
then
    echo "private namespaces cannot be made here: skipped"
    exit 77
fi

outer_net=$(readlink /proc/self/ns/net)
# Probed from inside: the mount, the loopback, the network namespace, the marker.
inside=$("$wrapper" bash -c '
    echo "fs=$(stat -f -c %T /run/pcscd)"
    echo "entries=$(ls -A /run/pcscd | wc -l)"
    echo "lo=$(ip -o link show lo | grep -c "[<,]UP[,>]")"
    echo "net=$(readlink /proc/self/ns/net)"
    echo "mark=${KEYVIO_PCSCD_PRIVATE:-}"
    echo "shared=${KEYVIO_PCSCD_SHARED:-unset}"
    touch /run/pcscd/left-by-the-test')
field() { sed -n "s/^$1=//p" <<<"$inside"; }
check "/run/pcscd is a tmpfs of its own" [ "$(field fs)" = tmpfs ]
check "/run/pcscd starts empty" [ "$(field entries)" = 0 ]
check "the loopback is up" [ "$(field lo)" = 1 ]
check "the network namespace is not the caller's" [ "$(field net)" != "$outer_net" ]
check "the program is told the service is private" [ "$(field mark)" = 1 ]
check "no fallback reason is given" [ "$(field shared)" = unset ]
check "what the test left in /run/pcscd stays inside" [ ! -e /run/pcscd/left-by-the-test ]

"$wrapper" bash -c 'exit 7'
check "the program's exit status comes back" [ $? = 7 ]

# A process the program leaves running (a daemon, a card) ends with it.
token="61.$$$RANDOM"
"$wrapper" bash -c "sleep $token & exit 0"
sleep 0.5
check "a process left running by the program has ended" \
    [ "$(ps -eo args | grep -c "^sleep $token\$")" = 0 ]

# The program killed from outside: everything inside ends too.
"$wrapper" bash -c "sleep $token & sleep $token" &
wrapper_pid=$!
sleep 0.5
kill -KILL "$wrapper_pid"
wait "$wrapper_pid" 2>/dev/null
sleep 0.5
check "a killed run leaves nothing running" [ "$(ps -eo args | grep -c "^sleep $token\$")" = 0 ]

# Turned off: the program runs as it is and is told why.
fallback=$(KEYVIO_TEST_NAMESPACES=OFF "$wrapper" bash -c \
    'echo "net=$(readlink /proc/self/ns/net) mark=${KEYVIO_PCSCD_PRIVATE:-} why=$KEYVIO_PCSCD_SHARED"')
check "turned off, the program shares the caller's network" \
    [ "$(sed -n 's/^net=\([^ ]*\).*/\1/p' <<<"$fallback")" = "$outer_net" ]
check "turned off, the program is not told the service is private" \
    grep -q "mark= " <<<"$fallback"
check "turned off, the program is given the reason" grep -q "why=private namespaces turned off" \
    <<<"$fallback"

[ "$failures" = 0 ]
