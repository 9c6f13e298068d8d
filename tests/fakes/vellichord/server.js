#!/usr/bin/env node
// Plays the design-system service's MCP endpoint: POST /mcp/personal
// answers 401 (per-space endpoints served) or, with the argument "404",
// 404 (only the plain endpoint), for the host's per-space probe; every
// other request gets 404. Tests point PELORCAST_VELLICHORD_MCP at
// http://127.0.0.1:PORT/mcp.
//   GET /_fake/requests   every request before it, in order:
//                         {method, path, authorization (null when none)}
//
//   node server.js [401|404]
//
// Prints "listening PORT" once it accepts connections.
'use strict';
const http = require('http');

const status = Number(process.argv[2] || 401);
const seen = [];
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/_fake/requests') {
      const bytes = Buffer.from(JSON.stringify(seen));
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': bytes.length });
      res.end(bytes);
      return;
    }
    seen.push({ method: req.method, path: req.url, authorization: req.headers.authorization || null });
    const probe = req.method === 'POST' && req.url === '/mcp/personal';
    res.writeHead(probe ? status : 404, { 'content-type': 'application/json' });
    res.end('{}');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
