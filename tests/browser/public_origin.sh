#!/usr/bin/env bash
# The card server's own page, from a public address over HTTPS, reaching the program through a
# real headless browser (Chromium through chromedriver, or Firefox ESR through its built-in
# remote protocol), as on a user's machine:
# - private mount, network and PID namespaces: everything the test starts ends with it, however
#   it ends; the loopback interface carries the public-looking address 198.51.100.7, which the
#   private /etc/hosts gives to the built-in server's host name; a private pcscd with a virtual
#   reader; /etc, /usr, /opt and /var are overlays on a private tmpfs (nothing reaches the host);
# - the Debian package CPack makes from this build, installed there with dpkg as a user installs
#   it (its maintainer scripts put the browser policies where the browsers read them);
# - the simulated card server over HTTPS on that address (certificate from its test CA, trusted
#   by the browser's private certificate store), the simulated card, the installed program;
# - run 1, with the installed package: the page reaches the program (YUI Connect with its
#   default header for the text answers, images for the yes/no answers), runs a card
#   transaction, and the card is checked afterwards;
# - run 3, still installed: a page from plain http on the same host reaches no loopback
#   service (the policy names the host, never its http pages);
# - run 2, after dpkg -r (the program from the build): the package's policies are gone, the
#   browser keeps the page from the program, and the program says that the page never reached it;
#   Firefox, on the namespace's own X display, asks the user, and once the test answers Allow
#   the page reaches the program.
#   public_origin.sh chromium|firefox BUILD-FOLDER PROGRAM KEYVIO_SIM
# Needs root (namespaces, pcscd, dpkg); exits 77 (skipped) without it or without the browser.
set -euo pipefail
browser="$1" build="$2" program="$3" sim="$4"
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
[ -f "$build/CPackConfig.cmake" ] || { echo "$build is not a configured build folder"; exit 1; }
if [ -z "${KEYVIO_BROWSER_NAMESPACE:-}" ]; then
    mkdir -p /run/pcscd
    # The namespace's first process takes every other one with it when it ends, and it ends
    # when this one is killed.
    exec unshare --mount --net --pid --fork --kill-child --mount-proc \
        env KEYVIO_BROWSER_NAMESPACE=1 bash "$0" "$@"
fi

# ---- inside the private namespaces -------------------------------------------------------
public_ip=198.51.100.7
host=cards.keyvio.example   # the built-in server's host (its origin is in the shipped policy)
# A private /tmp, gone with the namespace (kept on the host with KEEP_WORK=1).
[ -n "${KEEP_WORK:-}" ] || mount -t tmpfs tmpfs /tmp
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
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
    if [ -n "${KEEP_WORK:-}" ]; then echo "work folder kept: $work"; else rm -rf "$work" || true; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for f in app.log chromedriver.log marionette-1.log marionette-2.log server.log pcscd.log dpkg.log; do
        [ -s "$work/$f" ] && { echo "---- $f (last lines)"; tail -n 25 "$work/$f"; }
    done
    exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
    local until=$((SECONDS + $1)); shift
    while ! "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.2; done
}

# The package of this build, as a user downloads it.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack did not make the package"; }
deb="$(ls "$work"/deb/*.deb)"

mount -t tmpfs tmpfs /run/pcscd
mounts+=(/run/pcscd)
ip link set lo up
ip addr add "$public_ip/32" dev lo
# The machine's folders as overlays, so that the package installs here and nowhere else.
mkdir -p "$work/overlay"
mount -t tmpfs tmpfs "$work/overlay"
for d in etc usr opt var; do
    mkdir -p "$work/overlay/$d/upper" "$work/overlay/$d/work"
    mount -t overlay overlay \
        -o "lowerdir=/$d,upperdir=$work/overlay/$d/upper,workdir=$work/overlay/$d/work" "/$d"
    mounts=("/$d" "${mounts[@]}")
done
mounts+=("$work/overlay")
echo "$public_ip $host" >>/etc/hosts
# Whatever policies this machine has, the browser starts from none but the package's.
rm -rf /etc/chromium/policies /etc/opt/chrome /etc/firefox /usr/lib/firefox-esr/distribution/policies.json
dpkg --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed"
installed=/usr/lib/keyvio-utility/keyvio-utility
[ -x "$installed" ] || fail "the package installed no $installed"
if [ "$browser" = chromium ]; then
    [ -e /etc/chromium/policies/managed/keyvio-utility.json ] ||
        fail "the package put no Chromium policy in place"
else
    [ -f /etc/firefox/policies/policies.json ] || fail "the package put no Firefox policy in place"
fi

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
        # Headless, or on the namespace's own X display (run 2, to see the browser's question).
        local mode=(--headless)
        [ -z "${2:-}" ] || mode=(--remote-allow-system-access)
        "$firefox" "${mode[@]}" --marionette --no-remote --profile "$profile" about:blank \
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
    "$run_program" --page-wait 5 >"$work/app-$1.out" 2>"$work/app.log" &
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

# ---- run 1: the installed package ---------------------------------------------------------
run_program=$installed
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
# On a busy machine Chromium now and then fails the page's script from the program without
# asking the program for it (it finds the page not allowed for an instant; the images that follow
# are allowed and arrive). The program then tells the user to reload the page: the test does what
# the user is told, and again if the reloaded page fails the same way.
stalled_page() { [ "$(page_text answerStatus)" = "failed: no connection script" ]; }
transaction_or_stalled() { transaction_done || stalled_page; }
for reload in 1 2; do
    wait_for 40 transaction_or_stalled || break
    ! transaction_done || break
    wait_for 20 grep -q "reached this program only in part" "$work/app.log" ||
        fail "run 1: the page's script did not arrive, and the program did not say so"
    echo "run 1: the page's script did not arrive; the program asked for a reload (reload $reload)"
    curl -s -X POST "$api/session/$session/refresh" -H 'Content-Type: application/json' -d '{}' \
        -o "$work/refresh.json" -w '%{http_code}' | grep -qx 200 ||
        fail "run 1: the page did not reload ($(cat "$work/refresh.json"))"
done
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

# ---- run 3: a page from plain http on the same host -----------------------------------------
# The policies name the host; its http pages (which anyone on the network path can forge) must
# still reach nothing on the loopback address. A page served on port 80 of the public address
# asks a loopback service and shows whether it was reached.
cat >"$work/plain.js" <<'JS'
const http = require("http");
const [ip, port] = process.argv.slice(2);
http.createServer((q, r) => { r.setHeader("Access-Control-Allow-Origin", "*"); r.end("local"); })
  .listen(Number(port), "127.0.0.1");
http.createServer((q, r) => {
  r.setHeader("Content-Type", "text/html");
  r.end(`<!DOCTYPE html><div id="r">pending</div><script>
    fetch("http://127.0.0.1:${port}/probe").then((x) => x.text()).then(
      (t) => { document.getElementById("r").textContent = "reached " + t; },
      (e) => { document.getElementById("r").textContent = "refused"; });
    </script>`);
}).listen(80, ip, () => console.log("serving"));
JS
node "$work/plain.js" "$public_ip" 18099 >"$work/plain.out" 2>&1 &
plain_pid=$!
pids+=($plain_pid)
wait_for 10 grep -qs serving "$work/plain.out" || fail "run 3: the plain http page server did not start"
open_browser 3
navigate "http://$host/" || fail "run 3: the plain http page did not open"
plain_settled() { [ "$(page_text r)" != pending ]; }
wait_for 5 plain_settled || true
plain_result="$(page_text r)"
case "$plain_result" in
    reached*) fail "run 3: a page from http://$host reached the loopback address" ;;
esac
close_browser
stop "$plain_pid"
echo "run 3: the page from http://$host did not reach the loopback address ($plain_result)"

# ---- run 2: without the package ----------------------------------------------------------
dpkg -r keyvio-utility >>"$work/dpkg.log" 2>&1 || fail "dpkg -r failed"
for f in /etc/chromium/policies/managed/keyvio-utility.json \
         /etc/opt/chrome/policies/managed/keyvio-utility.json /etc/firefox/policies/policies.json; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "run 2: $f is left after dpkg -r"
done
run_program=$program
if [ "$browser" = firefox ]; then
    # Firefox on a display of its own (an X server in this namespace), as a user sees it.
    Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x800x24 5>"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    wait_for 10 test -s "$work/display" || fail "run 2: Xvfb did not start"
    export DISPLAY=":$(cat "$work/display")"
    open_browser 2 headful
else
    open_browser 2
fi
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
    # The user answers Allow (through WebDriver's permissions, as the question is the browser's
    # own window). The requests Chromium refused stay refused (what the page shows then is
    # printed), and the page works once reloaded.
    for name in loopback-network local-network-access; do
        curl -sf -X POST "$api/session/$session/permissions" -H 'Content-Type: application/json' \
            -d "{\"descriptor\": {\"name\": \"$name\"}, \"state\": \"granted\"}" \
            -o "$work/permission.json" && break
    done || fail "run 2: Chromium took no permission ($(cat "$work/permission.json" 2>/dev/null))"
    sleep 5
    echo "run 2: 5 s after Allow, without a reload: message \"$(page_text message)\", image $(page_text answerCardInsertedBit)"
    # The address the program opened is good for one visit: the page is reloaded where it is.
    curl -s -X POST "$api/session/$session/refresh" -H 'Content-Type: application/json' -d '{}' \
        -o "$work/refresh.json" -w '%{http_code}' | grep -qx 200 ||
        fail "run 2: the page did not reload ($(cat "$work/refresh.json"))"
    reached_after_allow() { [ "$(page_text answerCardInsertedBit)" = "yes (image loaded)" ]; }
    wait_for 20 reached_after_allow ||
        fail "run 2: after Allow and a reload the page did not reach the program" \
            "(message $(page_text message))"
    echo "run 2: after Allow and a reload the page reached the program (permission $name)"
fi
grep "$notice" "$work/app.log" | head -n1
if [ "$browser" = firefox ]; then
    # Firefox's question is on screen; the user answers Allow, and the requests it held go on:
    # the page then reaches the program.
    chrome_eval() {
        node -e 'process.stdout.write(JSON.stringify({script: process.argv[1], args: []}))' "$1" |
            curl -sf --max-time 20 -X POST "$api/session/$session/chrome/execute" \
                -H 'Content-Type: application/json' -d @- | json_value
    }
    question="wants to access other apps and services on this device"
    asked() {
        chrome_eval "return PopupNotifications._currentNotifications.map((n) => n.message).join('|');" |
            grep -q "$question"
    }
    wait_for 10 asked || fail "run 2: Firefox shows no question (notifications:" \
        "$(chrome_eval 'return PopupNotifications._currentNotifications.map((n) => n.id + " " + n.message).join("|");'))"
    echo "run 2: Firefox asks: \"…$question.\""
    answered="$(chrome_eval "const n = PopupNotifications.panel.firstElementChild;
        n.button.click(); return n.button.label;")"
    [ "$answered" = Allow ] || fail "run 2: the question's button is \"$answered\", not Allow"
    reached_after_allow() { [ "$(page_text answerCardInsertedBit)" = "yes (image loaded)" ]; }
    wait_for 20 reached_after_allow ||
        fail "run 2: after Allow the page did not reach the program (status $(page_text answerStatus)," \
            "message $(page_text message))"
    echo "run 2: after Allow the page reached the program (status $(page_text answerStatus))"
fi
stop_card_and_program
close_browser
echo "run 2: without the policy the page did not reach the program until allowed, and the program said so"
