#!/usr/bin/env bash
# The card server's own page, from a public address over HTTPS, reaching the program through a
# real headless browser (Chromium through chromedriver, or Firefox ESR through its built-in
# remote protocol), as on a user's machine:
# - a private mount and network namespace: the loopback interface carries the public-looking
#   address 198.51.100.7, which a private /etc/hosts gives to the built-in server's host name;
#   a private pcscd with a virtual reader; a private folder over the browser's policy folder
#   (Chromium's managed policies, Firefox's distribution folder);
# - the simulated card server over HTTPS on that address (certificate from its test CA, trusted
#   by the browser's private certificate store), the simulated card, the program itself;
# - run 1, with the policy the package ships: the page reaches the program (YUI Connect with its
#   default header for the text answers, images for the yes/no answers), runs a card
#   transaction, and the card is checked afterwards;
# - run 2, without any policy: the browser keeps the page from the program, and the program
#   says that the page never reached it.
#   public_origin.sh chromium|firefox PROGRAM KEYVIO_SIM SHIPPED_POLICY
# Needs root (namespaces, pcscd); exits 77 (skipped) without it or without the browser.
set -euo pipefail
browser="$1" program="$2" sim="$3" policy="$4"
here="$(cd "$(dirname "$0")" && pwd)"
chromium=/usr/bin/chromium chromedriver=/usr/bin/chromedriver firefox=/usr/bin/firefox-esr
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
case "$browser" in
    chromium) needed=("$chromium" "$chromedriver") ;;
    firefox) needed=("$firefox") ;;
    *) echo "unknown browser $browser"; exit 2 ;;
esac
for f in "${needed[@]}"; do
    [ -x "$f" ] || { echo "skipped: $f is not installed"; exit 77; }
done
[ -f "$policy" ] || { echo "the shipped policy $policy is missing (build keyvio-policies)"; exit 1; }
if [ -z "${KEYVIO_BROWSER_NAMESPACE:-}" ]; then
    mkdir -p /run/pcscd
    exec unshare --mount --net --fork env KEYVIO_BROWSER_NAMESPACE=1 bash "$0" "$@"
fi

# ---- inside the private namespaces -------------------------------------------------------
public_ip=198.51.100.7
host=cards.keyvio.example   # the built-in server's host (its origin is in the shipped policy)
work="$(mktemp -d /tmp/keyvio-browser.XXXXXX)"
pids=()
mounts=()
# Stops the processes given by PID (ours), the hard way after 5 s, and forgets them.
stop() {
    local pid left=() i
    for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
    for pid in "$@"; do
        for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do [[ " $* " == *" $pid "* ]] || left+=("$pid"); done
    pids=("${left[@]}")
}
cleanup() {
    local reversed=() i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do reversed+=("${pids[i]}"); done
    [ ${#reversed[@]} -eq 0 ] || stop "${reversed[@]}"
    # The namespace's mounts go with it; they are undone first only so that the folder can go.
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
    if [ -n "${KEEP_WORK:-}" ]; then echo "work folder kept: $work"; else rm -rf "$work" || true; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for f in app.log chromedriver.log marionette-1.log marionette-2.log server.log pcscd.log; do
        [ -s "$work/$f" ] && { echo "---- $f (last lines)"; tail -n 25 "$work/$f"; }
    done
    exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
    local until=$((SECONDS + $1)); shift
    while ! "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.2; done
}

mount -t tmpfs tmpfs /run/pcscd
mounts+=(/run/pcscd)
ip link set lo up
ip addr add "$public_ip/32" dev lo
cp /etc/hosts "$work/hosts"
echo "$public_ip $host" >>"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
mounts+=(/etc/hosts)
# The browser's policies: a private folder in place of the machine's.
if [ "$browser" = chromium ]; then
    policy_dir=/etc/chromium/policies/managed
    if [ ! -d "$policy_dir" ]; then
        # No managed folder on this machine: a private copy of /etc/chromium that has one.
        mkdir -p "$work/etc-chromium"
        [ -d /etc/chromium ] && cp -a /etc/chromium/. "$work/etc-chromium/"
        mkdir -p "$work/etc-chromium/policies/managed" /etc/chromium
        mount --bind "$work/etc-chromium" /etc/chromium
        mounts=(/etc/chromium "${mounts[@]}")
    fi
    mkdir -p "$work/policies"
else
    # Firefox reads policies.json from its distribution folder (as from /etc/firefox/policies,
    # where the package puts it; that folder does not exist on a machine without the package).
    policy_dir=/usr/lib/firefox-esr/distribution
    mkdir -p "$work/policies"
    cp -a "$policy_dir/." "$work/policies/"
    rm -f "$work/policies/policies.json"
fi
mount --bind "$work/policies" "$policy_dir"
mounts=("$policy_dir" "${mounts[@]}")

# The smart-card service with one virtual reader.
reader_port=35963
mkdir -p "$work/reader.conf.d"
cat >"$work/reader.conf.d/keyvio-browser" <<CONF
FRIENDLYNAME "Keyvio Browser SCR"
DEVICENAME   /dev/null:$reader_port
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    $reader_port
CONF
pcscd -f -c "$work/reader.conf.d" >"$work/pcscd.log" 2>&1 &
pids+=($!)
wait_for 10 test -S /run/pcscd/pcscd.comm || fail "pcscd did not start"

# The card: a renewal file (type 73) and a contact file (type 3). The transaction deletes the
# renewal file.
cat >"$work/card.json" <<'JSON'
{"pageSize": 1024,
 "files": [{"type": 73, "data": "0102030405060708090A0B0C0D0E0F10"},
           {"type": 3, "data": "48656C6C6F2C204B657976696F21"}]}
JSON
cat >"$work/scenario.json" <<'JSON'
{"transactions": [
   {"id": "PUB1", "records": [["BT", "Starting card transaction*"],
                              ["DT", 73, "Removing old renewal settings*"],
                              ["ET", "Card transaction complete."]]}]}
JSON
"$sim" server --tls --port 0 --tls-dir "$work/tls" --cert-cn "$host" --profile "$work/card.json" \
    --scenario "$work/scenario.json" >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
server_port() { sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/server.out" | head -n1; }
have_server_port() { [ -n "$(server_port)" ]; }
wait_for 10 have_server_port || fail "the simulated server did not start"
node "$here/forward.js" "$public_ip" 443 "$(server_port)" >"$work/forward.out" 2>&1 &
pids+=($!)
wait_for 10 grep -qs forwarding "$work/forward.out" || fail "the forwarder did not start"
sim_state() {
    curl -sf --cacert "$work/tls/ca.pem" "https://127.0.0.1:$(server_port)/_sim/state"
}

# The browser trusts the test CA through its own certificate store in the private HOME.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME/.pki/nssdb" "$XDG_CONFIG_HOME/CardUtility" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
certutil -A -d "sql:$HOME/.pki/nssdb" -n "Keyvio test CA" -t "C,," -i "$work/tls/ca.pem"
export SSL_CERT_FILE="$work/tls/ca.pem" QT_QPA_PLATFORM=offscreen

# The program opens the page through this "browser", which hands the URL to the test.
cat >"$work/open-page" <<SH
#!/bin/sh
printf '%s\n' "\$1" >"$work/page-url.new" && mv "$work/page-url.new" "$work/page-url"
SH
chmod +x "$work/open-page"
cat >"$XDG_CONFIG_HOME/CardUtility/CardUtility.ini" <<INI
[Settings]
ServerURL=https://$host/lbs
FailOverServer0=https://$host/lbs
SelectedReader=Keyvio Browser SCR 00 00
ManualBrowserOverride=$work/open-page
ManualBrowserOverrideName=Chromium (test)
INI

# One headless browser session per run, through WebDriver: chromedriver for Chromium, the small
# front over Firefox's remote protocol for Firefox.
driver_port=9515
api="http://127.0.0.1:$driver_port"
driver_pid="" firefox_pid=""
if [ "$browser" = chromium ]; then
    "$chromedriver" --port=$driver_port >"$work/chromedriver.log" 2>&1 &
    driver_pid=$!
    pids+=($driver_pid)
    wait_for 10 curl -sf "$api/status" -o /dev/null || fail "chromedriver did not start"
fi
session=""
json_value() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{try{const v=JSON.parse(s).value;process.stdout.write(typeof v==="string"?v:JSON.stringify(v));}catch(e){}})'; }
open_browser() {
    local profile="$work/profile-$1"
    if [ "$browser" = firefox ]; then
        # A fresh profile whose certificate store trusts the test CA; no first-run pages.
        mkdir -p "$profile"
        certutil -N -d "sql:$profile" --empty-password
        certutil -A -d "sql:$profile" -n "Keyvio test CA" -t "C,," -i "$work/tls/ca.pem"
        cat >"$profile/user.js" <<'PREFS'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("app.update.disabledForTesting", true);
PREFS
        # Each run's browser its own remote port: the last one may still be on its way out.
        echo "user_pref(\"marionette.port\", $((2827 + $1)));" >>"$profile/user.js"
        "$firefox" --headless --marionette --no-remote --profile "$profile" about:blank \
            >"$work/firefox-$1.log" 2>&1 &
        firefox_pid=$!
        pids+=($firefox_pid)
        node "$here/marionette.js" $driver_port $((2827 + $1)) >"$work/marionette-$1.log" 2>&1 &
        driver_pid=$!
        pids+=($driver_pid)
        wait_for 30 curl -sf "$api/status" -o /dev/null || fail "Firefox did not start"
    fi
    session="$(curl -sf -X POST "$api/session" -H 'Content-Type: application/json' -d '{"capabilities":
        {"alwaysMatch": {"goog:chromeOptions": {"binary": "'"$chromium"'", "args": ["--headless",
        "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--user-data-dir='"$profile"'"]}}}}' |
        node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{try{process.stdout.write(JSON.parse(s).value.sessionId)}catch(e){}})')"
    [ -n "$session" ] || fail "no browser session"
}
navigate() {
    curl -s -X POST "$api/session/$session/url" -H 'Content-Type: application/json' \
        -d "{\"url\": \"$1\"}" -o "$work/navigate.json" -w '%{http_code}' | grep -qx 200 ||
        { cat "$work/navigate.json"; return 1; }
}
page_eval() {  # page_eval SCRIPT_BODY: what it returns, as text
    node -e 'process.stdout.write(JSON.stringify({script: process.argv[1], args: []}))' "$1" |
        curl -sf --max-time 20 -X POST "$api/session/$session/execute/sync" -H 'Content-Type: application/json' \
            -d @- | json_value
}
page_text() { page_eval "var e = document.getElementById('$1'); return e ? e.textContent : '';"; }
close_browser() {
    curl -sf --max-time 20 -X DELETE "$api/session/$session" -o /dev/null || true
    session=""
    [ "$browser" != firefox ] || stop "$driver_pid" "$firefox_pid"
}

card_pid="" app_pid=""
start_card_and_program() {  # start_card_and_program RUN
    rm -f "$work/page-url"
    "$sim" card --profile "$work/card.json" --port $reader_port >"$work/card-$1.log" 2>&1 &
    card_pid=$!
    pids+=($card_pid)
    "$program" --page-wait 5 >"$work/app-$1.out" 2>"$work/app.log" &
    app_pid=$!
    pids+=($app_pid)
    wait_for 40 test -s "$work/page-url" || fail "run $1: the program did not open the page"
}
stop_card_and_program() { stop "$app_pid" "$card_pid"; }
# The file types in the card's directory (zone 0 of the profile the card writes back).
card_file_types() {
    node -e '
      const p = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      if (!p.zones) { process.stdout.write("no zones"); process.exit(0); }
      const z = Buffer.from(p.zones[0], "hex"), types = [];
      for (let i = 4; i + 1 < z[3]; i += 2) if (z[i + 1] !== 0xff) types.push(z[i + 1]);
      process.stdout.write(types.join(","));' "$work/card.json"
}
notice="has not reached this program in 5 seconds"

# ---- run 1: the shipped policy --------------------------------------------------------------
cp "$policy" "$work/policies/"
open_browser 1
start_card_and_program 1
url="$(cat "$work/page-url")"
# The browser gets a one-time loopback address that leads to the page.
case "$url" in "http://127.0.0.1:"*"/open/"*) ;; *) fail "run 1: unexpected page URL $url" ;; esac
navigate "$url" || fail "run 1: the page did not open"
transaction_done() {
    [ "$(page_text answerCardTransactionBit)" = "yes (image loaded)" ] &&
        sim_state | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{
            const t = JSON.parse(s).transactions;
            process.exit((t.completed || []).includes("PUB1") ? 0 : 1);})'
}
wait_for 40 transaction_done ||
    fail "run 1: no transaction (page: inserted=$(page_text answerCardInsertedBit)" \
        "status=$(page_text answerStatus) transaction=$(page_text answerCardTransactionBit)" \
        "message=$(page_text message))"
# The text answers came through YUI Connect with its default header (so after a preflight).
[ "$(page_eval "return YAHOO.util.Connect._use_default_xhr_header &&
    YAHOO.util.Connect._default_headers['X-Requested-With'];")" = XMLHttpRequest ] ||
    fail "run 1: the page's YUI Connect does not send its default header"
case "$(page_text answerStatus)" in '"'*) ;; *) fail "run 1: Status answer $(page_text answerStatus)" ;; esac
[ "$(page_text answerCardInsertedBit)" = "yes (image loaded)" ] || fail "run 1: CardInsertedBit"
stop_card_and_program
close_browser
[ "$(card_file_types)" = "3" ] || fail "run 1: the card holds file types $(card_file_types), not 3"
! grep -q "$notice" "$work/app.log" || fail "run 1: the program said the page never reached it"
echo "run 1: the page from https://$host reached the program; the transaction left the card" \
    "with file types $(card_file_types)"

# ---- run 2: no policy -----------------------------------------------------------------------
rm -f "$work/policies/$(basename "$policy")"
open_browser 2
start_card_and_program 2
navigate "$(cat "$work/page-url")" || fail "run 2: the page did not open"
wait_for 20 grep -q "$notice" "$work/app.log" || fail "run 2: the program did not say the page never reached it"
# The page got no answer from the program. Chromium refuses its requests at once (the page says
# "Not Connected."); Firefox holds them behind its question to the user, and with them the page
# itself (it waits for the program's script), so only the program's word is checked there.
if [ "$browser" = chromium ]; then
    case "$(page_text answerStatus)" in '"'*) fail "run 2: the page got the status $(page_text answerStatus)" ;; esac
    [ "$(page_text answerCardInsertedBit)" != "yes (image loaded)" ] || fail "run 2: an image loaded"
    [ "$(page_text message)" = "Not Connected." ] ||
        fail "run 2: the page shows \"$(page_text message)\" (status $(page_text answerStatus))"
fi
grep "$notice" "$work/app.log" | head -n1
stop_card_and_program
close_browser
echo "run 2: without the policy the page did not reach the program, and the program said so"
