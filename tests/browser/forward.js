// A TCP forwarder: connections to LISTEN_HOST:LISTEN_PORT are passed on to 127.0.0.1:TO_PORT
// unchanged (TLS included), so that a server bound to the loopback address answers at another
// address. Prints "forwarding" once it accepts connections.
//   node forward.js LISTEN_HOST LISTEN_PORT TO_PORT
"use strict";
const net = require("net");
const [host, port, to] = process.argv.slice(2);
net.createServer((client) => {
  const upstream = net.connect(Number(to), "127.0.0.1");
  client.pipe(upstream);
  upstream.pipe(client);
  client.on("error", () => upstream.destroy());
  upstream.on("error", () => client.destroy());
}).listen(Number(port), host, () => console.log("forwarding"));
