#!/usr/bin/env node
// Plays the public MCP Registry on 127.0.0.1 for the host's registry search
// (tests point PELORCAST_MCP_REGISTRY at it, with or without a trailing
// "/"). Its one route:
//   GET /v0/servers?limit=..&version=..[&search=..]
//       200 {"servers":[...seeded records, as seeded],"metadata":{"count"}}
//       (the records are not filtered by the search: the test seeds what
//       the registry would have found)
//
//   node server.js
//
// Prints "listening PORT" once it accepts connections. Every request is
// recorded with its method, path (without the query), query (the raw text
// and `params`, so a test reads `search` or sees it absent) and headers.
// Tests steer it over HTTP:
//   GET  /_fake/requests        the records, oldest first
//   POST /_fake/seed {"servers": [...]}  the records the route answers
//   POST /_fake/answers {"path": "/v0/servers", "answers": [...]}
//        queues scripted answers, taken one per request; each one of
//        {"status": 503} (with a small JSON body), {"status": 200, "text":
//        "<html>"} (a body that is not JSON), {"status": 200, "bytes": N}
//        (a JSON answer of about N bytes), with "delayMs" beside any
//   POST /_fake/reset           no records, answers or servers
// Other paths get 404 {"error":"not_found"}.
'use strict';
const http = require('http');
const readingRequest = require('../read_request.js');

let records = [];
let queues = [];
let servers = [];

function takeScripted(path) {
  const at = queues.findIndex((q) => q.path === path && q.answers.length > 0);
  return at < 0 ? null : queues[at].answers.shift();
}

// A valid JSON answer of about `n` bytes: one record with a long description.
function largeAnswer(n) {
  const padding = 'x'.repeat(Math.max(0, n - 200));
  return JSON.stringify({ servers: [{ server: { name: 'io.test/large', description: padding } }] });
}

function send(res, status, body, isText) {
  const text = isText ? String(body) : JSON.stringify(body);
  res.writeHead(status, { 'content-type': isText ? 'text/html' : 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer(readingRequest((req, res, { url, body: read }) => {
  const path = url.pathname;
  // The steering bodies are objects; anything else counts as empty.
  const body = read && typeof read === 'object' ? read : {};
  if (path.startsWith('/_fake/')) {
    if (req.method === 'GET' && path === '/_fake/requests') return send(res, 200, records);
    if (req.method === 'POST' && path === '/_fake/seed') { servers = body.servers || []; return send(res, 200, {}); }
    if (req.method === 'POST' && path === '/_fake/answers') {
      queues.push({ path: body.path, answers: (body.answers || []).slice() });
      return send(res, 200, {});
    }
    if (req.method === 'POST' && path === '/_fake/reset') {
      records = []; queues = []; servers = [];
      return send(res, 200, {});
    }
    return send(res, 404, { error: 'not_found' });
  }
  records.push({
    method: req.method, path, query: url.search.slice(1), params: Object.fromEntries(url.searchParams),
    headers: req.headers, at: Date.now(),
  });
  const answer = () => {
    const scripted = takeScripted(path);
    if (scripted && scripted.status && scripted.status !== 200) return send(res, scripted.status, { error: 'scripted' });
    if (scripted && scripted.text !== undefined) return send(res, 200, scripted.text, true);
    if (scripted && scripted.bytes) {
      const large = largeAnswer(scripted.bytes);
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(large) });
      return res.end(large);
    }
    if (req.method === 'GET' && path === '/v0/servers')
      return send(res, 200, { servers, metadata: { count: servers.length } });
    return send(res, 404, { error: 'not_found' });
  };
  const scriptedDelay = queues.find((q) => q.path === path && q.answers.length > 0);
  const delay = scriptedDelay && scriptedDelay.answers[0].delayMs;
  if (delay) setTimeout(answer, delay); else answer();
}));
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
