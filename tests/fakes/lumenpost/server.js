#!/usr/bin/env node
// Plays the maker's event service on 127.0.0.1 for the host's event link
// (tests point PELORCAST_LUMENPOST_URL at it). Its HTTP API, per space under
// /v1/personal or /v1/t/<team id, percent-encoded>:
//   GET    /sources                    {sources}
//   GET    /entities?prefix=P          {entities} whose `entity` starts with P
//   GET    /catalog[?platform=X]       {text}; an unknown platform 404
//                                      {"error":"unknown_platform"}
//   GET    /events?limit=N[&source=S]  {events}, newest first
//   POST   /subscriptions              201 {subscription, resolved, paused}:
//                                      the record made from the body, with
//                                      an id "sub-<n>", state "armed"
//   GET    /subscriptions?mine=1&session=ID  {paused, subscriptions}
//   DELETE /subscriptions/<id>         200 {}, 404 {"error":"not_found"}
//   PATCH  /subscriptions/<id>         200 {} ({"resume":true} arms it)
// Every request needs "Authorization: Bearer <token>"; without one it gets
// 401 {"error":"unauthorized"}.
//
//   node server.js
//
// Prints "listening PORT" once it accepts connections. Every request is
// recorded with its method, path (without the query), query, headers and
// body (JSON when it parses, else the text). Tests steer it over HTTP:
//   GET  /_fake/requests        the records, oldest first
//   POST /_fake/answers {"path": "/v1/personal/sources", "answers": [...]}
//        queues scripted answers for a path (any method unless "method" is
//        given), taken one per request; each {"status": 401, "json": {...}}
//        or {"status": 500, "text": "<html>"} or {"delayMs": 35000} (then
//        the usual answer); "delayMs" goes with any of them
//   POST /_fake/seed {"space": "personal", "sources": [...], "entities":
//        [...], "events": [...], "catalog": {...}, "paused": ...}
//        replaces those parts of a space
//   POST /_fake/reset           no records, answers, spaces or subscriptions
// Other paths get 404 {"error":"not_found"}.
'use strict';
const http = require('http');

let records = [];
let queues = [];
let spaces = {};
let subs = {};
let nextSub = 1;

function spaceOf(key) {
  if (!spaces[key]) spaces[key] = { sources: [], entities: [], events: [], catalog: { '': 'kinds: push, ci.finished' }, paused: null };
  return spaces[key];
}

function takeScripted(method, path) {
  const at = queues.findIndex((q) => q.path === path && (!q.method || q.method === method) && q.answers.length > 0);
  if (at < 0) return null;
  return queues[at].answers.shift();
}

// [status, body] of the service's own answer.
function serviceAnswer(method, space, rest, query, body) {
  const s = spaceOf(space);
  if (method === 'GET' && rest === '/sources') return [200, { sources: s.sources }];
  if (method === 'GET' && rest === '/entities') {
    const prefix = query.get('prefix') || '';
    return [200, { entities: s.entities.filter((e) => String(e.entity || '').startsWith(prefix)) }];
  }
  if (method === 'GET' && rest === '/catalog') {
    const platform = query.get('platform') || '';
    if (!(platform in s.catalog)) return [404, { error: 'unknown_platform' }];
    return [200, { text: s.catalog[platform] }];
  }
  if (method === 'GET' && rest === '/events') {
    const limit = Number(query.get('limit') || 20);
    const source = query.get('source');
    const events = s.events.filter((e) => !source || e.source === source || e.sourceName === source);
    return [200, { events: events.slice(0, limit) }];
  }
  if (method === 'POST' && rest === '/subscriptions') {
    const b = body && typeof body === 'object' ? body : {};
    const id = `sub-${nextSub++}`;
    const want = b.want || {};
    const record = {
      id,
      kind: b.kind === 'wait' ? 'wait' : 'subscribe',
      agent: b.agent || { kind: 'pelorcast' },
      session: (b.session && b.session.id) || '',
      filter: { types: want.types || [], kinds: want.kinds || [], conditions: want.conditions || [] },
      why: b.why === undefined ? null : b.why,
      createdAt: Date.now(),
      expiresAt: Date.now() + 1000 * (b.expires_in || 86400),
      state: 'armed',
      wakesTotal: 0,
    };
    if (want.match === 'any') record.filter.mode = 'any';
    if (want.commit) record.wait = { commit: want.commit };
    else if (want.entity) record.wait = { entity: want.entity };
    if (b.limits && Number.isInteger(b.limits.per_hour)) record.limits = { perHour: b.limits.per_hour };
    subs[id] = { space, record };
    return [201, { subscription: record, resolved: null, paused: s.paused }];
  }
  if (method === 'GET' && rest === '/subscriptions') {
    const session = query.get('session');
    const list = Object.values(subs).filter((x) => x.space === space && (!session || x.record.session === session));
    return [200, { paused: s.paused, subscriptions: list.map((x) => x.record) }];
  }
  const one = /^\/subscriptions\/([^/]+)$/.exec(rest);
  if (one) {
    const id = decodeURIComponent(one[1]);
    const sub = subs[id];
    if (!sub || sub.space !== space) return [404, { error: 'not_found' }];
    if (method === 'DELETE') {
      delete subs[id];
      return [200, {}];
    }
    if (method === 'PATCH') {
      if (body && body.resume === true) {
        sub.record.state = 'armed';
        sub.record.pausedReason = null;
      }
      return [200, {}];
    }
  }
  return [404, { error: 'not_found' }];
}

function send(res, status, body, isText) {
  const text = isText ? String(body) : JSON.stringify(body);
  res.writeHead(status, { 'content-type': isText ? 'text/html' : 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = raw;
    try { body = raw.length ? JSON.parse(raw) : null; } catch (e) { body = raw; }

    if (path.startsWith('/_fake/')) {
      if (req.method === 'GET' && path === '/_fake/requests') return send(res, 200, records);
      if (req.method === 'POST' && path === '/_fake/answers') {
        queues.push({ path: body.path, method: body.method, answers: (body.answers || []).slice() });
        return send(res, 200, {});
      }
      if (req.method === 'POST' && path === '/_fake/seed') {
        const s = spaceOf(body.space || 'personal');
        for (const k of ['sources', 'entities', 'events', 'catalog', 'paused']) if (k in body) s[k] = body[k];
        return send(res, 200, {});
      }
      if (req.method === 'POST' && path === '/_fake/reset') {
        records = []; queues = []; spaces = {}; subs = {}; nextSub = 1;
        return send(res, 200, {});
      }
      return send(res, 404, { error: 'not_found' });
    }

    records.push({ method: req.method, path, query: url.search.slice(1), headers: req.headers, body, at: Date.now() });
    const answer = () => {
      const m = /^\/v1\/(personal|t\/([^/]+))(\/.*)$/.exec(path);
      if (!m) return send(res, 404, { error: 'not_found' });
      const auth = req.headers.authorization || '';
      if (!auth.startsWith('Bearer ') || auth.length <= 7) return send(res, 401, { error: 'unauthorized' });
      const space = m[2] ? decodeURIComponent(m[2]) : 'personal';
      const [status, out] = serviceAnswer(req.method, space, m[3], url.searchParams, body);
      send(res, status, out);
    };
    const scripted = takeScripted(req.method, path);
    const act = () => {
      if (scripted && scripted.status !== undefined) {
        if (scripted.text !== undefined) return send(res, scripted.status, scripted.text, true);
        return send(res, scripted.status, scripted.json === undefined ? {} : scripted.json);
      }
      answer();
    };
    if (scripted && scripted.delayMs) setTimeout(act, scripted.delayMs);
    else act();
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
