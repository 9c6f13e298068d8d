#!/usr/bin/env node
// Serves the OAuth stand-in (site.js) on an address of its own in its MCP
// mode: an outside MCP server and its authorization server on 127.0.0.1.
//
//   node server.js
//
// Prints "listening PORT" on standard output once it accepts connections.
// Every request is recorded with its method, path, query, headers and body.
//   GET  /_fake/requests   the records, oldest first
//   POST /_fake/oauth      {...} merged into the stand-in's settings
//   GET  /_fake/oauth      its state (revoked, refreshTokens, registered ...)
//   POST /_fake/reset      no records, the MCP mode's defaults
// Other paths get 404 {"error":"not_found"}.
'use strict';
const http = require('http');
const readingRequest = require('../read_request.js');
const oauth = require('./site.js');

let records = [];

function mcpMode() {
  oauth.reset();
  oauth.control('POST', '/_fake/oauth', { mode: 'mcp' });
}
mcpMode();

function send(res, status, body) {
  const bytes = Buffer.from(JSON.stringify(body));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': bytes.length });
  res.end(bytes);
}

const server = http.createServer(readingRequest((req, res, { url, body, text }) => {
  if (url.pathname.startsWith('/_fake/')) {
    if (req.method === 'GET' && url.pathname === '/_fake/requests') return send(res, 200, records);
    if (req.method === 'POST' && url.pathname === '/_fake/reset') {
      records = [];
      mcpMode();
      return send(res, 200, {});
    }
    const control = oauth.control(req.method, url.pathname, body);
    return control ? send(res, control[0], control[1]) : send(res, 404, { error: 'not_found' });
  }
  records.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
                 headers: req.headers, body, at: Date.now() });
  if (oauth.serve(req, res, url, text, `http://127.0.0.1:${server.address().port}`)) return;
  send(res, 404, { error: 'not_found' });
}));

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
