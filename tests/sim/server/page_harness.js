// Runs the card-manager page's script under node with a small stand-in for the browser and for
// the YUI Connect script the program serves: images and asyncRequests are answered from a table
// of replies per Action, and every request is printed as JSON at the end.
// Usage: node page_harness.js SCRIPT_FILE REPLIES_JSON [no-yui]
// (no-yui: the program's script never arrived, as when the browser blocks the page's requests)
"use strict";
const fs = require("fs");
const script = fs.readFileSync(process.argv[2], "utf8");
const replies = JSON.parse(process.argv[3]);  // {Action: {status, body}}
const requests = [];
const elements = {};

function element(id) {
  const e = {id: id, textContent: "", className: "", value: "", children: [], rows: [],
    appendChild(c) { this.children.push(c); },
    insertRow() {
      const row = {cells: [], insertCell() { const c = element(""); this.cells.push(c); return c; }};
      this.rows.push(row);
      return row;
    }};
  Object.defineProperty(e, "id", {
    get() { return this._id; },
    set(v) { this._id = v; if (v) elements[v] = this; }
  });
  e.id = id;
  return e;
}
for (const id of ["statusline", "message", "answers", "transactionID", "sendFat", "sid"])
  element(id);

function replyFor(url) {
  const action = new URL(url).searchParams.get("Action");
  return replies[action] || {status: 403, body: ""};
}
function record(kind, url, headers) {
  const u = new URL(url);
  const query = [...u.searchParams.entries()].filter(([k]) => k !== "t");
  const r = {kind: kind, query: query};
  if (headers) r.headers = headers;
  requests.push(r);
}

global.document = {
  getElementById(id) { return elements[id]; },
  createElement() { return element(""); }
};
global.Image = function () {};
Object.defineProperty(global.Image.prototype, "src", {
  set(url) {
    record("image", url);
    const r = replyFor(url), img = this;
    // As a browser reads an image: load for any body it decodes as an image, whatever the
    // status; error for anything else (an empty 200 included).
    setImmediate(() => (r.image ? img.onload() : img.onerror()));
  }
});
// YUI Connect's asyncRequest as the program serves it: its default header on every request;
// success for a 2xx status, failure otherwise, with the status and the text either way.
if (process.argv[4] !== "no-yui") {
  global.YAHOO = {util: {Connect: {asyncRequest(method, url, callback) {
    record("text", url, {"X-Requested-With": "XMLHttpRequest"});
    const r = replyFor(url);
    setImmediate(() => {
      const o = {status: r.status, responseText: r.body || ""};
      (r.status >= 200 && r.status < 300 ? callback.success : callback.failure)(o);
    });
    return {};
  }}}};
}
// The page polls again after 850 ms; here one round is enough.
let repolls = 0;
global.setTimeout = function () { ++repolls; };
const after = (n, f) => (n ? setImmediate(() => after(n - 1, f)) : f());

eval(script);

after(50, () => {
  // Press every button once, with a transaction identifier and SendFat chosen.
  elements.transactionID.value = "T9";
  elements.sendFat.value = "false";
  const before = requests.length;
  for (const row of elements.answers.rows) row.cells[1].children[0].onclick();
  after(50, () => finish(before));
});

function finish(before) {
  const answers = {};
  for (const row of elements.answers.rows)
    answers[row.cells[0].textContent.split(" ")[0]] = row.cells[2].textContent;
  process.stdout.write(JSON.stringify({
    polled: requests.slice(0, before), pressed: requests.slice(before), answers: answers,
    message: elements.message.textContent, statusClass: elements.statusline.className,
    repolls: repolls
  }));
}
