/*
 * Holds the built-in images as hexadecimal text and the card-manager page as a template, and hands
 * each out as a shared string built on first use. The page's script polls the status at once and
 * then every 850 ms. A trailing asterisk in the answer is cut off and turns the loader image on,
 * while a failed request stops the polling for good. HtmlEscape prepares text for insertion into
 * such a page.
 */
#include "localserver/Assets.h"

#include <stdexcept>

#include "server/Bytes.h"

namespace keyvio {

namespace {

constexpr const char* kTransparentGifHex =
    "47494638396101000100800000FFFFFF00000021F90401000000002C000000000100010000020144003B";

// The include stands inside the initialiser, so its content must be string literals that the
// closing semicolon can follow.
constexpr const char* kLoaderGifHex =
#include "localserver/LoaderGifHex.inc"
    ;

std::string Decode(const char* hex) {
    auto bytes = HexToBytes(hex);
    // The text is compiled in, so a failed conversion is a programming error and not a condition
    // for callers to handle.
    if (!bytes) throw std::logic_error("built-in image is not hexadecimal text");
    return *bytes;
}

// HTML 4.01 Transitional. The session identifier is given to the script through the text of a
// hidden element, so that the browser undoes the HTML escaping before the script reads it; the
// script then writes it into the query with percent-encoding.
constexpr const char* kTemplate = R"HTML(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<title>%KEYVIO_MANAGER%</title>
<link rel="stylesheet" type="text/css" href="%CSS_URL%">
<link rel="shortcut icon" href="%IMAGES_URL%/favicon.ico">
<script type="text/javascript" src="/connection-min.js"></script>
</head>
<body>
<div id="statusline" class="statuslinegreen">
<div class="statuscaption">%CARD_STATUS%: </div>
<div class="status"><span id="message"></span><img id="loader" src="loader.gif" alt="loading" style="display: none"></div>
</div>
<div id="sid" style="display: none">%SID%</div>
<script type="text/javascript">
(function () {
  var READY = "%READY%";
  var NOT_CONNECTED = "%NOT_CONNECTED%";
  var TERMINATED = "%CARD_SESSION_TERMINATED%";
  var sidElement = document.getElementById("sid");
  var sid = sidElement.firstChild ? sidElement.firstChild.nodeValue : "";
  var statusURL = "/?Action=Status&Type=View&SID=" + encodeURIComponent(sid);
  var stopped = false;
  var timer = null;
  function setMessage(text) {
    var span = document.getElementById("message");
    while (span.firstChild) span.removeChild(span.firstChild);
    span.appendChild(document.createTextNode(text));
  }
  function showLoader(show) {
    document.getElementById("loader").style.display = show ? "" : "none";
  }
  function setLine(className) {
    document.getElementById("statusline").className = className;
  }
  function poll() {
    if (stopped) return;
    YAHOO.util.Connect.asyncRequest("GET", statusURL, {
      success: function (o) {
        if (stopped) return;
        var text = o.responseText || "";
        if (text.length > 0 && text.charAt(text.length - 1) == "*") {
          text = text.substring(0, text.length - 1);
          showLoader(true);
        } else {
          showLoader(false);
        }
        setMessage(text);
        setLine(text == READY || text == "" ? "statuslinegreen" : "statusline");
      },
      failure: function (o) {
        if (stopped) return;
        stopped = true;
        if (timer) clearInterval(timer);
        showLoader(false);
        setLine("statusline");
        setMessage(o.status == 401 ? TERMINATED : NOT_CONNECTED);
      }
    });
  }
  poll();
  timer = setInterval(poll, 850);
})();
</script>
</body>
</html>
)HTML";

}  // namespace

const std::string& TransparentGif() {
    // A local static is initialised once even when several threads arrive together. If Decode
    // throws, it stays uninitialised and the next call tries again.
    static const std::string bytes = Decode(kTransparentGifHex);
    return bytes;
}

const std::string& LoaderGif() {
    static const std::string bytes = Decode(kLoaderGifHex);
    return bytes;
}

const std::string& CardManagerTemplate() {
    // The placeholders are still in this shared text, so a caller fills them in on a copy.
    static const std::string text = kTemplate;
    return text;
}

void DecodeAssets() {
    // The results are dropped on purpose: the calls fill the statics, so malformed image text
    // throws here and not while a request is being answered.
    TransparentGif();
    LoaderGif();
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    // A lower bound only, since each escaped character grows: the 3 characters of a&b become 7.
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once and the output is never rescanned, so the
        // ampersands added here are not escaped again. Text that is already escaped does get
        // escaped a second time.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace keyvio
