#include "server/CardManagerPage.h"

#include <nlohmann/json.hpp>

#include "server/Forms.h"

namespace sim::server {

namespace {

// The polling steps are nested callbacks, so each request waits for the answer before it, and the
// next round starts 850 ms after the last one is in. autoStarted is set before CardTransactionBit
// is sent, so one page load starts at most one transaction by itself; the buttons can send more. A
// failed Status sets stopped, which ends the polling until the page is reloaded, while the buttons
// go on working. A trailing "*" in the status text means busy: "Reading*" is shown as "Reading" in
// the busy colour.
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
<div id="statusline" class="busy">Status: <span id="message"></span></div>
<script type="text/javascript" src="http://127.0.0.1:%PORT%/connection-min.js"></script>
<table id="answers">
<tr><th>Command</th><th></th><th>Last answer</th></tr>
</table>
<p>Transaction ID <input id="transactionID" size="10">
SendFat <select id="sendFat"><option value="">(absent)</option><option>true</option>
<option>false</option></select></p>
<script id="page">
(function () {
  var sid = %SID_JS%;
  var local = "http://127.0.0.1:%PORT%/";
  // Answers of the form yes/no are asked for as an image, as the real page does: the browser
  // fires load for any body it can decode as an image (whatever the status: a 403 that carries
  // the transparent image loads too) and error for anything else (a 403 without a body, no
  // answer at all). Answers with a text body are fetched through the YUI Connect script the
  // program serves, which adds its default X-Requested-With header (so a page from another
  // origin makes the browser ask the program first with a preflight).
  var commands = [
    {action: "CardInsertedBit", type: "View", sid: false, answer: "image", poll: true},
    {action: "Status", type: "View", sid: true, answer: "text", poll: true},
    {action: "CardReadyBit", type: "View", sid: false, answer: "image", poll: true},
    {action: "ErrorBit", type: "View", sid: false, answer: "image"},
    {action: "SessionID", type: "View", sid: false, answer: "text"},
    {action: "SendVersion", type: "Submit", sid: true, answer: "text"},
    {action: "AutoRenewBit", type: "Submit", sid: true, answer: "image"},
    {action: "CardDiagBit", type: "Submit", sid: true, answer: "image"},
    {action: "SendARKeyBit", type: "Submit", sid: true, answer: "image"},
    {action: "UploadFatBit", type: "Submit", sid: true, answer: "image"},
    {action: "SendLogsBit", type: "Submit", sid: true, answer: "image"},
    {action: "CheckForUpdateBit", type: "Submit", sid: true, answer: "image"},
    {action: "CardTransactionBit", type: "Submit", sid: true, answer: "image", transaction: true},
    {action: "ShutDown", type: "Submit", sid: true, answer: "text"}
  ];
  var byAction = {}, stopped = false, autoStarted = false;
  function url(c) {
    var u = local + "?Action=" + c.action + "&Type=" + c.type;
    if (c.sid) u += "&SID=" + encodeURIComponent(sid);
    if (c.transaction) {
      var id = document.getElementById("transactionID").value;
      var fat = document.getElementById("sendFat").value;
      if (id) u += "&TransactionID=" + encodeURIComponent(id);
      if (fat) u += "&SendFat=" + fat;
    }
    return u + "&t=" + Date.now();
  }
  function show(c, text) { c.cell.textContent = text; }
  // Calls done(ok, text) once the answer is in.
  function ask(c, done) {
    if (c.answer === "image") {
      var img = new Image();
      img.onload = function () { show(c, "yes (image loaded)"); done(true, ""); };
      img.onerror = function () { show(c, "no (no image)"); done(false, ""); };
      img.src = url(c);
      return;
    }
    if (typeof YAHOO === "undefined" || !YAHOO.util || !YAHOO.util.Connect) {
      // The program's script never arrived: the program cannot be reached from this page.
      show(c, "failed: no connection script");
      done(false, "", 0);
      return;
    }
    YAHOO.util.Connect.asyncRequest("GET", url(c), {
      success: function (o) {
        show(c, JSON.stringify(o.responseText));
        done(true, o.responseText, o.status);
      },
      failure: function (o) {
        show(c, "failed " + o.status + ": " + JSON.stringify(o.responseText || ""));
        done(false, o.responseText || "", o.status);
      }
    });
  }
  var table = document.getElementById("answers");
  commands.forEach(function (c) {
    byAction[c.action] = c;
    var row = table.insertRow(-1);
    row.insertCell(-1).textContent = c.action + (c.poll ? " (polled)" : "");
    var button = document.createElement("button");
    button.type = "button";
    button.id = "btn" + c.action;
    button.textContent = "Send";
    button.onclick = function () { ask(c, function () {}); };
    row.insertCell(-1).appendChild(button);
    c.cell = row.insertCell(-1);
    c.cell.id = "answer" + c.action;
  });
  function statusText(ok, text, status) {
    var line = document.getElementById("statusline");
    var message = document.getElementById("message");
    if (!ok) {
      stopped = true;
      line.className = "bad";
      message.textContent = status === 401 ? "Card session terminated." : "Not Connected.";
      return;
    }
    var busy = text.length > 0 && text.charAt(text.length - 1) === "*";
    if (busy) text = text.substring(0, text.length - 1);
    message.textContent = text;
    line.className = busy ? "busy" : (text === "Connected." || text === "" ? "ok" : "bad");
  }
  function poll() {
    if (stopped) return;
    ask(byAction.CardInsertedBit, function (inserted) {
      ask(byAction.Status, function (ok, text, status) {
        statusText(ok, text, status);
        if (stopped) return;
        ask(byAction.CardReadyBit, function (ready) {
          if (inserted && ready && !autoStarted) {
            autoStarted = true;
            ask(byAction.CardTransactionBit, function () {});
          }
          setTimeout(poll, 850);
        });
      });
    });
  }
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
    // dump has already added the quotes, which is why %SID_JS% stands bare in the template. It was
    // asked for ASCII output with malformed UTF-8 replaced, so such an identifier does not make it
    // throw, and the loop can go byte by byte without cutting a character in two.
    std::string safeJs;
    for (char c : js) {
        if (c == '<')
            safeJs += "\\u003c";
        else
            safeJs.push_back(c);
    }
    // The keys must match the placeholders in kTemplate letter for letter. %PORT% occurs twice
    // there, in the address of the connection script and in the base address for commands. With a
    // wrong port the text commands fail and the image ones read as no.
    return Substitute(kTemplate, {{"%SID_HTML%", HtmlEscape(sid)},
                                  {"%SID_JS%", safeJs},
                                  {"%PORT%", std::to_string(localPort)}});
}

}  // namespace sim::server
