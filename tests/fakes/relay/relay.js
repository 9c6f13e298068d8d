#!/usr/bin/env node
// Stand-in for the maker's relay service: every path under /v1 that the
// host calls, on 127.0.0.1 (port 0 unless given as the first argument).
// Prints "listening <port>" once it accepts connections.
//
// What it plays, by route (the `routes` table; later work adds rows):
//   GET    /v1/log?since=N&limit=M   the caller's record log after seq N, at
//                                    most M items {id, seq, deleted}
//   GET    /v1/log/<name>            a record's body (404 unknown, 410 removed)
//   PUT    /v1/log/<name>            stores the body under a new seq
//   DELETE /v1/log/<name>            marks the record removed under a new seq
// Each bearer token has its own log; one seq rises across all of them. A
// request without a bearer, or with one outside the accepted list (when one
// is set), is answered 401.
//
// Control routes for tests (no bearer):
//   POST   /_fake/modes     {"modes": [rule...]} replaces the rules; a rule
//                           {method?, path? (a regular expression over the
//                           decoded path), bearer?, status?, body?,
//                           contentType?, nonJson?, delayMs?, times?} answers
//                           a matching request itself (status, body, or a
//                           text that is not JSON) after its delay; without
//                           a status the request goes on to the table after
//                           the delay. `times` counts down to nothing.
//   POST   /_fake/tokens    {"tokens": [...]} the accepted bearers (empty:
//                           any bearer)
//   POST   /_fake/seed      {"bearer", "records": [{id, body (base64),
//                           deleted?}]} puts records straight into a log
//   GET    /_fake/log?bearer=T  the whole log of a bearer {records:
//                           [{id, seq, deleted, size, body (base64)}]}
//   GET    /_fake/requests  the request log [{method, path, query, bearer,
//                           size, status}], in arrival order
//   DELETE /_fake/requests  empties the request log
'use strict';

const http = require('http');

const state = {
  seq: 0,
  logs: new Map(), // bearer -> Map(name -> {seq, body: Buffer, deleted})
  tokens: [],
  modes: [],
  requests: [],
};

function logOf(bearer) {
  if (!state.logs.has(bearer)) state.logs.set(bearer, new Map());
  return state.logs.get(bearer);
}

function send(res, status, body, type) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, {'Content-Type': type || 'application/json', 'Content-Length': bytes.length});
  res.end(bytes);
  return status;
}

function putRecord(bearer, name, body, deleted) {
  const log = logOf(bearer);
  state.seq += 1;
  log.set(name, {seq: state.seq, body: deleted ? Buffer.alloc(0) : body, deleted: !!deleted});
  return state.seq;
}

// The routes under /v1: [method, pattern over the decoded path, handler].
// A handler gets (req, ctx) with ctx = {bearer, path, query, match, body}
// and gives [status, body, contentType?].
const routes = [
  ['GET', /^\/v1\/log$/, (req, ctx) => {
    const since = Number(ctx.query.get('since') || '0');
    const limit = Number(ctx.query.get('limit') || '1000');
    const items = [...logOf(ctx.bearer).entries()]
      .map(([id, r]) => ({id, seq: r.seq, deleted: r.deleted}))
      .filter((r) => r.seq > since)
      .sort((a, b) => a.seq - b.seq)
      .slice(0, limit);
    return [200, {records: items}];
  }],
  ['GET', /^\/v1\/log\/(.+)$/, (req, ctx) => {
    const r = logOf(ctx.bearer).get(ctx.match[1]);
    if (!r) return [404, {error: 'not_found'}];
    if (r.deleted) return [410, {error: 'gone'}];
    return [200, r.body, 'application/octet-stream'];
  }],
  ['PUT', /^\/v1\/log\/(.+)$/, (req, ctx) => [200, {seq: putRecord(ctx.bearer, ctx.match[1], ctx.body, false)}]],
  ['DELETE', /^\/v1\/log\/(.+)$/, (req, ctx) => {
    const log = logOf(ctx.bearer);
    if (!log.has(ctx.match[1])) return [404, {error: 'not_found'}];
    return [200, {seq: putRecord(ctx.bearer, ctx.match[1], null, true)}];
  }],
];

function control(req, ctx) {
  const p = ctx.path;
  const json = () => JSON.parse(ctx.body.toString('utf8') || '{}');
  if (req.method === 'POST' && p === '/_fake/modes') {
    state.modes = json().modes || [];
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/tokens') {
    state.tokens = json().tokens || [];
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/seed') {
    const j = json();
    for (const r of j.records || []) putRecord(j.bearer, r.id, Buffer.from(r.body || '', 'base64'), r.deleted);
    return [200, {seq: state.seq}];
  }
  if (req.method === 'GET' && p === '/_fake/log') {
    const log = logOf(ctx.query.get('bearer') || '');
    const records = [...log.entries()].map(([id, r]) => ({
      id, seq: r.seq, deleted: r.deleted, size: r.body.length, body: r.body.toString('base64'),
    })).sort((a, b) => a.seq - b.seq);
    return [200, {records}];
  }
  if (req.method === 'GET' && p === '/_fake/requests') return [200, state.requests];
  if (req.method === 'DELETE' && p === '/_fake/requests') {
    state.requests = [];
    return [200, {ok: true}];
  }
  return [404, {error: 'no_control'}];
}

function matchingMode(req, ctx) {
  for (const m of state.modes) {
    if (m.method && m.method !== req.method) continue;
    if (m.path && !new RegExp(m.path).test(ctx.path)) continue;
    if (m.bearer !== undefined && m.bearer !== ctx.bearer) continue;
    if (m.times !== undefined) {
      if (m.times <= 0) continue;
      m.times -= 1;
    }
    return m;
  }
  return null;
}

function answer(req, ctx) {
  if (!ctx.bearer || (state.tokens.length > 0 && !state.tokens.includes(ctx.bearer))) {
    return [401, {error: 'unauthorized'}];
  }
  for (const [method, pattern, handler] of routes) {
    if (method !== req.method) continue;
    const match = pattern.exec(ctx.path);
    if (!match) continue;
    ctx.match = match;
    return handler(req, ctx);
  }
  return [404, {error: 'no_route'}];
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let path;
    try {
      path = decodeURIComponent(url.pathname);
    } catch (e) {
      path = url.pathname;
    }
    const auth = req.headers['authorization'] || '';
    const ctx = {
      bearer: auth.startsWith('Bearer ') ? auth.slice(7) : '',
      path,
      query: url.searchParams,
      body: Buffer.concat(chunks),
    };
    if (path.startsWith('/_fake/')) {
      const [status, body, type] = control(req, ctx);
      send(res, status, body, type);
      return;
    }
    const entry = {method: req.method, path, query: url.search, bearer: ctx.bearer, size: ctx.body.length, status: 0};
    state.requests.push(entry);
    const mode = matchingMode(req, ctx);
    const finish = () => {
      if (mode && mode.status !== undefined) {
        const body = mode.nonJson ? 'this is not JSON' : (mode.body !== undefined ? mode.body : {error: 'injected'});
        entry.status = send(res, mode.status, body, mode.nonJson ? 'text/plain' : mode.contentType);
        return;
      }
      const [status, body, type] = answer(req, ctx);
      entry.status = send(res, status, body, type);
    };
    if (mode && mode.delayMs) setTimeout(finish, mode.delayMs);
    else finish();
  });
});

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
