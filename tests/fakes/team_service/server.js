#!/usr/bin/env node
// Plays the maker's site on 127.0.0.1 for the host's team-service calls
// (tests point AMBRODYN_SITE at it; the relay's /v1 paths are not here):
//   POST /api/apps/token   the sign-in's code exchange: {token, user}
//   POST /api/apps/ticket  an app ticket: {jwt, teams}; the jwt is unsigned
//                          ("<header>.<payload>.") with `sub` and `exp`
//   POST /api/auth/logout  {}
//
//   node server.js
//
// Prints "listening PORT" on standard output once it accepts connections.
// Every request is recorded with its method, path, query, headers and body
// (JSON when it parses, else the text). Tests steer it over HTTP:
//   GET  /_fake/requests            the records, oldest first
//   POST /_fake/config   {...}      merged into the defaults below
//   POST /_fake/answers  {"path": "/api/apps/ticket", "answers": [...]}
//        queues scripted answers for a path, taken one per request; each
//        {"status": 401, "json": {...}} or {"status": 200, "text": "<html"}
//        or {"delayMs": 20000} (then the usual answer), and "delayMs" with
//        any of them. A path without queued answers gets the usual one.
//   POST /_fake/reset               no records, no queued answers, defaults
// Other paths get 404 {"error":"not_found"}.
'use strict';
const http = require('http');

const DEFAULTS = {
  // The person the exchange signs in (no expiresAt unless set here).
  user: { name: 'Pat Doe', email: 'Pat.Doe@Example.COM', picture: 'https://example.com/pat.png' },
  expiresAt: null,
  // The ticket: its claims (sub, and exp as now + ticketSeconds unless
  // "exp" is given in claims; claims set to null leave a key out) and teams.
  sub: 'user-1',
  ticketSeconds: 3600,
  claims: {},
  teams: [{ id: 'team-a', name: 'Alpha', slug: 'alpha', role: 'admin', claudeDomains: [] }],
  expiresAtMs: null,  // the ticket answer's expiresAt
};

let config = JSON.parse(JSON.stringify(DEFAULTS));
let records = [];
let queues = {};
let tokens = 0;

function b64url(text) { return Buffer.from(text).toString('base64url'); }

function mintJwt() {
  const claims = { sub: config.sub, exp: Math.floor(Date.now() / 1000) + config.ticketSeconds };
  for (const [k, v] of Object.entries(config.claims || {})) {
    if (v === null) delete claims[k]; else claims[k] = v;
  }
  return `${b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }))}.${b64url(JSON.stringify(claims))}.`;
}

// The usual answers: [status, body object].
const routes = {
  'POST /api/apps/token': () => {
    tokens += 1;
    const out = { token: `acct-${tokens}`, user: config.user };
    if (config.expiresAt !== null) out.expiresAt = config.expiresAt;
    return [200, out];
  },
  'POST /api/apps/ticket': () => {
    const out = { jwt: mintJwt(), teams: config.teams };
    if (config.expiresAtMs !== null) out.expiresAt = config.expiresAtMs;
    return [200, out];
  },
  'POST /api/auth/logout': () => [200, {}],
};

function send(res, status, body, type) {
  if (res.destroyed) return;
  const bytes = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { 'content-type': type || 'application/json', 'content-length': bytes.length });
  res.end(bytes);
}

function control(req, res, path, body) {
  if (req.method === 'GET' && path === '/_fake/requests') return send(res, 200, records);
  if (req.method === 'POST' && path === '/_fake/config') {
    Object.assign(config, body || {});
    return send(res, 200, config);
  }
  if (req.method === 'POST' && path === '/_fake/answers') {
    (queues[body.path] = queues[body.path] || []).push(...body.answers);
    return send(res, 200, { queued: queues[body.path].length });
  }
  if (req.method === 'POST' && path === '/_fake/reset') {
    config = JSON.parse(JSON.stringify(DEFAULTS));
    records = [];
    queues = {};
    return send(res, 200, {});
  }
  return send(res, 404, { error: 'not_found' });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const text = Buffer.concat(chunks).toString('utf8');
    let body = text;
    try { body = text ? JSON.parse(text) : null; } catch (e) { /* kept as text */ }
    if (url.pathname.startsWith('/_fake/')) return control(req, res, url.pathname, body);
    records.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
                   headers: req.headers, body, at: Date.now() });
    const route = routes[`${req.method} ${url.pathname}`];
    const scripted = (queues[url.pathname] || []).shift();
    const answer = () => {
      if (scripted && scripted.status !== undefined) {
        if (scripted.text !== undefined) return send(res, scripted.status, scripted.text, 'text/html');
        return send(res, scripted.status, scripted.json !== undefined ? scripted.json : {});
      }
      if (!route) return send(res, 404, { error: 'not_found' });
      const [status, out] = route(req, body);
      return send(res, status, out);
    };
    if (scripted && scripted.delayMs) setTimeout(answer, scripted.delayMs); else answer();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
