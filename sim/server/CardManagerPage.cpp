#include "server/CardManagerPage.h"

#include <nlohmann/json.hpp>

#include "server/Forms.h"

namespace sim::server {

namespace {

const char* kTemplate = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Keyvio Manager (simulated)</title>
<style>
body { font-family: sans-serif; margin: 2em; }
#statusline { padding: 0.5em; border: 1px solid #888; }
.ok { background: #dfd; } .busy { background: #ffd; } .bad { background: #fdd; }
td { padding: 0.2em 1em 0.2em 0; }
</style>
</head>
<body>
<h1>Keyvio Manager</h1>
<p>Card session: <code id="sid">%SID_HTML%</code></p>
<table>
<tr><td>Card inserted</td><td id="inserted">?</td></tr>
<tr><td>Card ready</td><td id="ready">?</td></tr>
<tr><td>Transactions started</td><td id="started">0</td></tr>
</table>
<div id="statusline" class="busy">Status: <span id="message"></span></div>
<p><button id="run" type="button">Run card transaction</button></p>
<script>
(function () {
  var sid = %SID_JS%;
  var local = "http://127.0.0.1:%PORT%/";
  var started = 0, autoStarted = false, stopped = false;
  function url(action, type, withSid) {
    return local + "?Action=" + action + "&Type=" + type +
        (withSid ? "&SID=" + encodeURIComponent(sid) : "") + "&t=" + Date.now();
  }
  function ask(action, type, withSid) {
    return fetch(url(action, type, withSid), {cache: "no-store"});
  }
  function show(id, text) { document.getElementById(id).textContent = text; }
  function startTransaction() {
    return ask("CardTransactionBit", "Submit", true).then(function (r) {
      if (r.status === 200) { started++; show("started", String(started)); }
    });
  }
  function poll() {
    if (stopped) return;
    ask("CardInsertedBit", "View", false).then(function (r) {
      var inserted = r.status === 200;
      show("inserted", inserted ? "yes" : "no");
      return ask("Status", "View", true).then(function (s) { return s.text(); })
        .then(function (text) {
          var line = document.getElementById("statusline");
          var busy = text.length > 0 && text.charAt(text.length - 1) === "*";
          if (busy) text = text.substring(0, text.length - 1);
          show("message", text);
          line.className = busy ? "busy" : (text === "Connected." || text === "" ? "ok" : "bad");
          return ask("CardReadyBit", "View", false);
        }).then(function (r2) {
          var ready = r2.status === 200;
          show("ready", ready ? "yes" : "no");
          if (inserted && ready && !autoStarted) {
            autoStarted = true;
            return startTransaction();
          }
        });
    }).catch(function () {
      stopped = true;
      document.getElementById("statusline").className = "bad";
      show("message", "Not Connected.");
    }).then(function () { if (!stopped) setTimeout(poll, 850); });
  }
  document.getElementById("run").onclick = function () { startTransaction(); };
  poll();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

std::string CardManagerPage(const std::string& sid, int localPort) {
    // The identifier goes into the script as a JSON string (with "<" escaped, so that it
    // cannot end the script element) and into the text as HTML.
    std::string js =
        nlohmann::json(sid).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string safeJs;
    for (char c : js) {
        if (c == '<')
            safeJs += "\\u003c";
        else
            safeJs.push_back(c);
    }
    return Substitute(kTemplate, {{"%SID_HTML%", HtmlEscape(sid)},
                                  {"%SID_JS%", safeJs},
                                  {"%PORT%", std::to_string(localPort)}});
}

}  // namespace sim::server
