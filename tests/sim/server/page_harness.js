// Runs the card-manager page's script under node with a small stand-in for the browser: images
// and XMLHttpRequests are answered from a table of replies per Action, and every request is
// printed as JSON at the end. Usage: node page_harness.js SCRIPT_FILE REPLIES_JSON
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
function record(kind, url) {
  const u = new URL(url);
  const query = [...u.searchParams.entries()].filter(([k]) => k !== "t");
  requests.push({kind: kind, query: query});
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
    // An image loads only when the answer is 200 with an image.
    setImmediate(() => (r.status === 200 && r.image ? img.onload() : img.onerror()));
  }
});
global.XMLHttpRequest = function () {};
global.XMLHttpRequest.prototype.open = function (method, url) { this.url = url; };
global.XMLHttpRequest.prototype.send = function () {
  record("text", this.url);
  const r = replyFor(this.url), x = this;
  setImmediate(() => {
    x.readyState = 4;
    x.status = r.status;
    x.responseText = r.body;
    x.onreadystatechange();
  });
};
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
