#!/usr/bin/env bash
# Used by the demo without a display: opens the card-manager page URL in headless chromium through
# chromedriver and prints the page's status line each time it changes, until the program ends.
#   headless-page.sh URL WORK_FOLDER [--no-sandbox]
set -uo pipefail
url="$1"
work="$2"
sandbox="${3:-}"
port=$((20000 + RANDOM % 20000))
chromedriver --port="$port" >"$work/chromedriver.log" 2>&1 &
driver=$!
trap 'kill "$driver" 2>/dev/null; wait "$driver" 2>/dev/null' EXIT
api="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "$api/status" >/dev/null && break; sleep 0.1; done

args='"--headless","--disable-gpu","--no-first-run","--disable-background-networking","--disable-component-update","--disable-sync","--user-data-dir='"$work"'/chromium"'
[ -z "$sandbox" ] || args="$args,\"$sandbox\""
session="$(curl -sf -X POST "$api/session" -H 'Content-Type: application/json' \
    -d '{"capabilities":{"alwaysMatch":{"goog:chromeOptions":{"binary":"/usr/bin/chromium","args":['"$args"']}}}}' |
    sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')"
if [ -z "$session" ]; then
    echo "page: headless chromium did not start (see $work/chromedriver.log)" >&2
    exit 1
fi
curl -sf -X POST "$api/session/$session/url" -H 'Content-Type: application/json' \
    -d "{\"url\":\"$url\"}" >/dev/null
# The session identifier is a secret: the line shows the page without it.
echo "page: opened ${url%%\?*} in headless chromium" >&2
last=""
script='{"script":"var m = document.getElementById(\"message\"); return m ? m.textContent : \"\";","args":[]}'
while [ -e "/proc/$(cat "$work/app.pid" 2>/dev/null || echo 0)" ]; do
    text="$(curl -sf -X POST "$api/session/$session/execute/sync" -H 'Content-Type: application/json' \
        -d "$script" | sed -n 's/^{"value":"\(.*\)"}$/\1/p')"
    if [ -n "$text" ] && [ "$text" != "$last" ]; then
        echo "page status: $text" >&2
        last="$text"
    fi
    sleep 0.3
done
curl -sf -X DELETE "$api/session/$session" >/dev/null || true
