#!/usr/bin/env bash
# Runs a test program of the real PC/SC stack in namespaces of its own, so that it has the PC/SC
# service and the loopback to itself and runs beside every other test:
#   - a mount namespace with a private tmpfs on /run/pcscd (pcscd always serves
#     /run/pcscd/pcscd.comm) and a fresh /proc;
#   - a network namespace with only its own loopback (the virtual reader ports and the simulated
#     server's ports cannot collide with another test's);
#   - a PID namespace: when the test program ends, however it ends, the kernel ends every daemon
#     and card process it started.
#
#   private-ns.sh <program> [arguments...]
#
# CTest runs every case of a PCSCD test program through this script (the program's
# CROSSCOMPILING_EMULATOR, see keyvio_add_test). Where the namespaces cannot be made (not root,
# no unshare, a kernel that refuses), the program runs as it is and says so: the PC/SC fixture
# then takes the machine-wide lock of the one service (KEYVIO_PCSCD_SHARED gives the reason).
set -u

if [ "${KEYVIO_PCSCD_PRIVATE:-}" != inside ]; then
    # Outside: make the namespaces and run this script again in them.
    [ $# -gt 0 ] || { echo "usage: private-ns.sh <program> [arguments...]" >&2; exit 2; }
    flags=(--mount --net --pid --fork --kill-child --mount-proc)
    why=
    if [ "${KEYVIO_TEST_NAMESPACES:-ON}" = OFF ]; then
        why="private namespaces turned off (KEYVIO_TEST_NAMESPACES=OFF)"
    elif [ "$(id -u)" != 0 ]; then
        why="not root"
    elif ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
        why="unshare or ip is not installed"
    elif ! err=$(unshare "${flags[@]}" true 2>&1); then
        why="the kernel refuses private namespaces (${err})"
    fi
    if [ -z "$why" ]; then
        # /run/pcscd must exist to mount over it; creating it changes nothing for others.
        mkdir -p /run/pcscd 2>/dev/null || true
        KEYVIO_PCSCD_PRIVATE=inside exec unshare "${flags[@]}" bash "$0" "$@"
    fi
    export KEYVIO_PCSCD_SHARED="$why"
    unset KEYVIO_PCSCD_PRIVATE
    exec "$@"
fi

# Inside, as the first process of the PID namespace. The program runs as a child (not exec'd):
# the first process of a namespace ignores signals it has no handler for, which a test program
# must not.
fail() {
    echo "private-ns: $1" >&2
    exit 125
}
mount -t tmpfs -o mode=0755,size=16m keyvio-pcscd /run/pcscd || fail "cannot mount /run/pcscd"
ip link set lo up || fail "cannot bring the loopback up"
export KEYVIO_PCSCD_PRIVATE=1
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
    wait "$child"
    status=$?
    # wait returns early (above 128) when a trapped signal arrives; the program may still run.
    kill -0 "$child" 2>/dev/null || break
done
exit "$status"
