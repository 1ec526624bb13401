// A minimal WebDriver front for Firefox, over Firefox's built-in remote protocol (Marionette:
// length-prefixed JSON over TCP), so that a headless Firefox is driven like Chromium through
// chromedriver without a driver program of its own:
//   node marionette.js HTTP_PORT MARIONETTE_PORT
// answers GET /status, POST /session, POST /session/ID/url, POST /session/ID/execute/sync,
// POST /session/ID/chrome/execute (a script in the browser window itself; Firefox started with
// --remote-allow-system-access) and DELETE /session/ID on 127.0.0.1:HTTP_PORT with WebDriver's
// JSON.
"use strict";
const http = require("http");
const net = require("net");

function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    let buffer = Buffer.alloc(0), nextId = 1, greeted = null;
    const pending = {};
    const greeting = new Promise((r) => (greeted = r));
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        const colon = buffer.indexOf(":");
        if (colon < 0) return;
        const length = Number(buffer.slice(0, colon).toString());
        if (buffer.length < colon + 1 + length) return;
        const message = JSON.parse(buffer.slice(colon + 1, colon + 1 + length).toString());
        buffer = buffer.slice(colon + 1 + length);
        if (!Array.isArray(message)) {
          greeted(message);
          continue;
        }
        const [, id, error, result] = message;
        const p = pending[id];
        delete pending[id];
        if (p) error ? p.reject(error) : p.resolve(result);
      }
    });
    socket.on("error", reject);
    socket.on("close", () => {
      for (const id of Object.keys(pending)) pending[id].reject({error: "connection closed"});
    });
    socket.on("connect", async () => {
      await greeting;
      resolve((name, params) => new Promise((res, rej) => {
        const id = nextId++;
        pending[id] = {resolve: res, reject: rej};
        const body = Buffer.from(JSON.stringify([0, id, name, params]));
        socket.write(body.length + ":");
        socket.write(body);
      }));
    });
  });
}

const [httpPort, marionettePort] = process.argv.slice(2).map(Number);
let call = null;
(async function connectWhenUp() {
  while (!call) {
    try {
      call = await connect(marionettePort);
    } catch (e) {
      await new Promise((r) => setTimeout(r, 200));
    }
  }
})();

function reply(res, status, value) {
  res.writeHead(status, {"Content-Type": "application/json"});
  res.end(JSON.stringify({value: value}));
}

http.createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", async () => {
    const params = body ? JSON.parse(body) : {};
    const path = req.url.split("/").filter(Boolean);  // ["session", id, command...]
    try {
      if (req.method === "GET" && path[0] === "status") {
        if (!call) return reply(res, 503, {ready: false});
        return reply(res, 200, {ready: true});
      }
      if (!call) return reply(res, 503, {error: "no connection to Firefox"});
      if (req.method === "POST" && path.length === 1 && path[0] === "session") {
        // The page is driven while it loads: navigation returns at once.
        const r = await call("WebDriver:NewSession",
                             {capabilities: {alwaysMatch: {pageLoadStrategy: "none"}}});
        return reply(res, 200, {sessionId: r.sessionId, capabilities: r.capabilities});
      }
      if (req.method === "DELETE" && path.length === 2) {
        await call("WebDriver:DeleteSession", {});
        return reply(res, 200, null);
      }
      if (req.method === "POST" && path[2] === "url") {
        // A page held up by the browser (a question to the user) can keep even a navigation
        // without waiting for the load from returning: it counts as started after 3 s.
        const started = call("WebDriver:Navigate", {url: params.url});
        started.catch(() => {});
        await Promise.race([started, new Promise((r) => setTimeout(r, 3000))]);
        return reply(res, 200, null);
      }
      if (req.method === "POST" && path[2] === "execute" && path[3] === "sync") {
        const r = await call("WebDriver:ExecuteScript", {script: params.script, args: params.args || []});
        return reply(res, 200, r.value === undefined ? null : r.value);
      }
      if (req.method === "POST" && path[2] === "chrome" && path[3] === "execute") {
        // A script in the browser's own window (its door-hanger questions), not in the page.
        await call("Marionette:SetContext", {value: "chrome"});
        try {
          const r = await call("WebDriver:ExecuteScript", {script: params.script, args: params.args || []});
          return reply(res, 200, r.value === undefined ? null : r.value);
        } finally {
          await call("Marionette:SetContext", {value: "content"});
        }
      }
      reply(res, 404, {error: "unknown command"});
    } catch (e) {
      reply(res, 500, e);
    }
  });
}).listen(httpPort, "127.0.0.1");
