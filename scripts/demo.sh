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

# The smart-card service: reuse one that runs already (the vpcd package gives it virtual
# readers on ports 35963 and 35964), otherwise start a private one with our own virtual reader.
if pgrep -x pcscd >/dev/null 2>&1; then
    echo "demo: using the running pcscd" >&2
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

# Lists the readers with "present" or "empty" after each name (a small PC/SC client built here).
cat >"$work/readers.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <winscard.h>
int main(void) {
    SCARDCONTEXT ctx;
    char names[4096];
    DWORD len = sizeof names;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx) != SCARD_S_SUCCESS) return 1;
    if (SCardListReaders(ctx, NULL, names, &len) != SCARD_S_SUCCESS) return 1;
    for (char* n = names; *n; n += strlen(n) + 1) {
        SCARD_READERSTATE st = {0};
        st.szReader = n;
        st.dwCurrentState = SCARD_STATE_UNAWARE;
        SCardGetStatusChange(ctx, 0, &st, 1);
        printf("%s\t%s\n", n, (st.dwEventState & SCARD_STATE_PRESENT) ? "present" : "empty");
    }
    SCardReleaseContext(ctx);
    return 0;
}
C
# shellcheck disable=SC2046
cc -o "$work/readers" "$work/readers.c" $(pkg-config --cflags --libs libpcsclite)

# The simulated card server, HTTPS on a free loopback port, with a scripted card transaction
# that the card-manager page starts once the card is ready. Its steps are slowed down a little so
# that the progress can be followed on the page and in the main window.
profile="$work/card.json"
cat >"$profile" <<'JSON'
{"pageSize": 1024,
 "files": [{"type": 73, "data": "0102030405060708090A0B0C0D0E0F10"},
           {"type": 3, "data": "48656C6C6F2C204B657976696F21"}]}
JSON
cat >"$work/scenario.json" <<'JSON'
{"transactions": [
   {"id": "DEMO1", "records": [["BT", "Starting card transaction*"],
                              ["ST", "Updating your Keyvio*"],
                              ["DT", 73, "Removing old renewal settings*"],
                              ["ET", "Card transaction complete."]]}],
 "force": [{"path": "/sc/encryptstring", "kind": "delay", "delayMs": 1500},
           {"path": "/sc/cardtransaction", "kind": "delay", "delayMs": 1500}]}
JSON
"$simbin" server --tls --port 0 --tls-dir "$work/tls" --profile "$profile" \
    --scenario "$work/scenario.json" >"$work/server.out" 2>"$work/server.log" &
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
export SSL_CERT_FILE="$work/tls/ca.pem"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen

# Insert the simulated card, then find the reader it went into by listing the readers: the one
# that now holds a card (whatever the service calls it).
before="$("$work/readers" || true)"
"$simbin" card --profile "$profile" --port "$reader_port" >"$work/card.log" 2>&1 &
pids+=($!)
reader_name=""
for _ in $(seq 100); do
    # (no reader listed yet is not an error: the service may still be loading the driver)
    reader_name="$({ "$work/readers" 2>/dev/null || true; } | awk -F'\t' '$2 == "present" {print $1; exit}')"
    [ -n "$reader_name" ] && break
    sleep 0.1
done
if [ -z "$reader_name" ]; then
    echo "demo: no reader took the simulated card on port $reader_port; readers:" >&2
    echo "$before" >&2
    exit 1
fi
echo "demo: the simulated card is in \"$reader_name\"" >&2
echo "SelectedReader=$reader_name" >>"$XDG_CONFIG_HOME/CardUtility/CardUtility.ini"

# The browser the program opens the card-manager page in. The demo's server certificate comes
# from a CA made at start, which no browser trusts: the page is opened in chromium with the
# demo's own HOME, whose NSS certificate store (~/.pki/nssdb, made here with certutil) trusts
# that CA and nothing has been added to the user's own profile.
nssdb="$HOME/.pki/nssdb"
mkdir -p "$nssdb"
certutil -N -d "sql:$nssdb" --empty-password
certutil -A -d "sql:$nssdb" -n "Keyvio demo CA" -t "C,," -i "$SSL_CERT_FILE"
sandbox=""
[ "$(id -u)" -ne 0 ] || sandbox="--no-sandbox"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    cat >"$work/open-page" <<SH
#!/usr/bin/env bash
exec /usr/bin/chromium $sandbox --no-first-run --disable-sync --user-data-dir="$work/chromium" "\$1" \
    >"$work/chromium.log" 2>&1
SH
else
    # Without a display: the page runs in headless chromium (driven through chromedriver) and
    # its status line is printed whenever it changes.
    cat >"$work/open-page" <<SH
#!/usr/bin/env bash
exec bash "$here/scripts/headless-page.sh" "\$1" "$work" "$sandbox"
SH
fi
chmod +x "$work/open-page"
cat >>"$XDG_CONFIG_HOME/CardUtility/CardUtility.ini" <<INI
ManualBrowserOverride=$work/open-page
ManualBrowserOverrideName=Chromium (demo profile)
INI

args=()
[ -z "${KEYVIO_DEMO_SECONDS:-}" ] || args+=(--exit-after "$KEYVIO_DEMO_SECONDS")
"$app" "${args[@]}" &
app_pid=$!
pids+=($app_pid)
echo "$app_pid" >"$work/app.pid"

wait "$app_pid" || true
