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
//   POST /_fake/reset           no records, answers, spaces, subscriptions
//                               or streams
// Other paths get 404 {"error":"not_found"}.
//
// The event stream of a space is a WebSocket on the same port at
// /v1/stream/personal or /v1/stream/t/<team id>. An open stream is greeted
// with {"type":"hello"}; the first "hold" it sends is answered with
// {"type":"ready","refused":[...]} and then every delivery the space still
// holds for the host, sent again on each later stream until the host acks
// its receipt ({"type":"ack","id"} without an outcome). Every frame the
// host sends is logged in order. Steering:
//   POST /_fake/stream {"refuse": 401, "times": n, "ready": false,
//        "refused": [ids]}     the next n handshakes (all without
//                              "times") refused with that HTTP status; no
//                              automatic "ready" when "ready" is false;
//                              the ids "ready" names as refused
//   POST /_fake/deliver {"space", "delivery": {...}}  a delivery the space
//        holds until its receipt is acked; sent now on a ready stream
//   POST /_fake/push {"space", "frames": [{"json": {...}} | {"text": "..."}
//        | {"binary": "..."}]}  frames sent on the space's open streams
//   POST /_fake/close {"space", "code": 4401, "reason": "..."} closes the
//        space's open streams with that code; {"space", "drop": true} cuts
//        their sockets without a close
//   GET  /_fake/frames          [{space, conn, frame}] every frame received,
//                               oldest first (frame: the JSON, {"text"}
//                               when it does not parse, {"closed": code,
//                               "reason"} when the stream ended)
//   GET  /_fake/streams         [{space, conn, headers, refused, at}] every
//                               handshake, refused ones with their status
'use strict';
const http = require('http');
const readingRequest = require('../read_request.js');
const path = require('path');
// The ws package comes from the project's npm peers (scripts/install-deps).
const { WebSocketServer } = require(require.resolve('ws', {
  paths: [__dirname, path.join(__dirname, '..', '..', '..', '.deps', 'npm', 'node_modules')],
}));

let records = [];
let queues = [];
let spaces = {};
let subs = {};
let nextSub = 1;
let stream = freshStream();

function freshStream() {
  return { mode: {}, handshakes: [], frames: [], open: [], held: {}, nextConn: 1 };
}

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

const server = http.createServer(readingRequest((req, res, { url, body }) => {
  const path = url.pathname;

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
      for (const c of stream.open) c.ws.terminate();
      records = []; queues = []; spaces = {}; subs = {}; nextSub = 1; stream = freshStream();
      return send(res, 200, {});
    }
    if (streamControl(req.method, path, body, res)) return;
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
}));
// --- the event stream ------------------------------------------------------

const wss = new WebSocketServer({ noServer: true });

function heldOf(space) {
  if (!stream.held[space]) stream.held[space] = [];
  return stream.held[space];
}

function sendHeld(c) {
  for (const d of heldOf(c.space)) c.ws.send(JSON.stringify(d));
}

function streamControl(method, path, body, res) {
  const b = body && typeof body === 'object' ? body : {};
  if (method === 'POST' && path === '/_fake/stream') {
    stream.mode = b;
    send(res, 200, {});
    return true;
  }
  if (method === 'POST' && path === '/_fake/deliver') {
    const space = b.space || 'personal';
    heldOf(space).push(b.delivery);
    for (const c of stream.open) if (c.space === space && c.ready) c.ws.send(JSON.stringify(b.delivery));
    send(res, 200, {});
    return true;
  }
  if (method === 'POST' && path === '/_fake/push') {
    const space = b.space || 'personal';
    let sent = 0;
    for (const c of stream.open) {
      if (c.space !== space) continue;
      for (const f of b.frames || []) {
        if (f.json !== undefined) c.ws.send(JSON.stringify(f.json));
        else if (f.binary !== undefined) c.ws.send(Buffer.from(f.binary, 'utf8'), { binary: true });
        else c.ws.send(String(f.text));
      }
      sent++;
    }
    send(res, 200, { streams: sent });
    return true;
  }
  if (method === 'POST' && path === '/_fake/close') {
    const space = b.space || 'personal';
    let closed = 0;
    for (const c of stream.open.slice()) {
      if (c.space !== space) continue;
      if (b.drop) c.ws.terminate();
      else c.ws.close(b.code || 1000, b.reason || '');
      closed++;
    }
    send(res, 200, { streams: closed });
    return true;
  }
  if (method === 'GET' && path === '/_fake/frames') {
    send(res, 200, stream.frames);
    return true;
  }
  if (method === 'GET' && path === '/_fake/streams') {
    send(res, 200, stream.handshakes);
    return true;
  }
  return false;
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const m = /^\/v1\/stream\/(personal|t\/([^/]+))$/.exec(url.pathname);
  const space = m ? (m[2] ? decodeURIComponent(m[2]) : 'personal') : '';
  const conn = stream.nextConn++;
  const mode = stream.mode;
  let refuse = m ? 0 : 404;
  if (!refuse && mode.refuse && (mode.times === undefined || mode.times > 0)) {
    refuse = mode.refuse;
    if (mode.times !== undefined) mode.times -= 1;
  }
  stream.handshakes.push({ space, conn, headers: req.headers, refused: refuse || null, at: Date.now() });
  if (refuse) {
    socket.end(`HTTP/1.1 ${refuse} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const c = { ws, space, conn, ready: false };
    stream.open.push(c);
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? Buffer.from(data).toString('utf8') : data.toString('utf8');
      let frame;
      try { frame = JSON.parse(text); } catch (e) { frame = { text }; }
      stream.frames.push({ space, conn, frame, at: Date.now() });
      if (!frame || typeof frame !== 'object') return;
      if (frame.type === 'hold' && !c.ready && stream.mode.ready !== false) {
        c.ready = true;
        ws.send(JSON.stringify({ type: 'ready', refused: stream.mode.refused || [] }));
        sendHeld(c);
      }
      if (frame.type === 'ack' && frame.outcome === undefined) {
        const held = heldOf(space);
        const at = held.findIndex((d) => d && d.id === frame.id);
        if (at >= 0) held.splice(at, 1);
      }
    });
    ws.on('close', (code, reason) => {
      stream.frames.push({ space, conn, frame: { closed: code, reason: reason.toString() }, at: Date.now() });
      stream.open = stream.open.filter((x) => x !== c);
    });
    ws.on('error', () => {});
    ws.send(JSON.stringify({ type: 'hello' }));
  });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
