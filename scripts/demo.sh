#!/usr/bin/env bash
# The demo run of scripts/run.sh, on an existing build (BUILD_DIR, default build/).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
app="$build/src/app/keyvio-utility"
simbin="$build/sim/keyvio-sim"
for f in "$app" "$simbin"; do
    [ -x "$f" ] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/keyvio-demo.XXXXXX")"
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
reader_port=35963
reader_name="Keyvio Demo SCR 00 00"

# The smart-card service: reuse one that runs already (the vpcd package gives it a virtual
# reader on port 35963), otherwise start a private one with our own virtual reader.
if pgrep -x pcscd >/dev/null 2>&1; then
    echo "demo: using the running pcscd" >&2
    reader_name="Virtual PCD 00 00"  # the reader the vpcd package configures
else
    mkdir -p "$work/reader.conf.d"
    cat >"$work/reader.conf.d/keyvio-demo" <<CONF
FRIENDLYNAME "Keyvio Demo SCR"
DEVICENAME   /dev/null:$reader_port
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    $reader_port
CONF
    $SUDO pcscd -f -c "$work/reader.conf.d" >"$work/pcscd.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.1; done
fi

# The simulated card server, HTTPS on a free loopback port.
profile="$work/card.json"
"$simbin" server --tls --port 0 --tls-dir "$work/tls" --profile "$profile" \
    >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
port=""
for _ in $(seq 100); do
    port="$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/server.out" | head -n1)"
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "demo: the simulated server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
server_url="https://127.0.0.1:$port/lbs"
echo "demo: simulated server at $server_url" >&2

# A private home and settings file pointing at the simulated server.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/CardUtility" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/CardUtility/CardUtility.ini" <<INI
[Settings]
ServerURL=$server_url
FailOverServer0=$server_url
INI
# vpcd gives every virtual reader entry two readers; name the one the card goes into so that
# no reader-selection dialog waits for an answer.
[ -z "$reader_name" ] || echo "SelectedReader=$reader_name" >>"$XDG_CONFIG_HOME/CardUtility/CardUtility.ini"
export SSL_CERT_FILE="$work/tls/ca.pem"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen

args=()
[ -z "${KEYVIO_DEMO_SECONDS:-}" ] || args+=(--exit-after "$KEYVIO_DEMO_SECONDS")
"$app" "${args[@]}" &
app_pid=$!
pids+=($app_pid)

# Insert the simulated card once the program is waiting for it.
sleep 5
"$simbin" card --profile "$profile" --port "$reader_port" >"$work/card.log" 2>&1 &
pids+=($!)

wait "$app_pid" || true
