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
//   POST   /v1/remote/hosts          registers a computer {pk, secret}: {hostId};
//                                    its owner is the bearer ticket's "sub"
//   PUT    /v1/me/devices/<id>       publishes a device of the bearer {name,
//                                    platform, pk}: {ok}
//   GET    /v1/me                    the caller's published devices {hosts:
//                                    [{id, name, platform, online, lastSeen,
//                                    pk}], user}
//   GET    /v1/remote/me             the computers registered by the caller
//                                    {hosts: [{id, pk, online, lastSeen}],
//                                    user: {id}}
//   /v1/secrets...                   the shared secrets' rooms (rooms.js)
//   /v1/conns...                     the teams' connections (conns.js)
//   GET    /v1/teams/<t>/members     the team of the fixture {members: [{user,
//                                    name, email, devices}]}, each member's
//                                    devices those its person published (or
//                                    the fixture's own `devices`); 403 for a
//                                    caller who is not a member, or a team
//                                    the fixture lacks
//   Pages (each kept per owner, its bytes sealed; the caller's device is
//   the `device` query of GET /v1/pages/<id>):
//   PUT    /v1/pages/<id>            registers a page {team?}: 201 new, 200
//                                    again by its owner, 409 another's, 410
//                                    removed
//   DELETE /v1/pages/<id>            its owner removes it (others 403)
//   PUT    /v1/pages/<id>/head       X-Rev, X-Base, X-Gen: 201; 409
//                                    {"error":"conflict","rev"} when X-Base is
//                                    not the head's revision
//   PUT    /v1/pages/<id>/versions/<n>  X-Base, X-Gen: 201; 409
//                                    {"error":"stale_key"} for another
//                                    generation, {latest, byName} when n is
//                                    taken or X-Base is not the latest
//   GET    /v1/pages/<id>/head, /v1/pages/<id>/versions/<n>   the bytes
//   GET    /v1/pages/<id>?device=D   {page: {owner, ownerName, ownerEmail,
//                                    access, gen, headRev, versions [{n, gen,
//                                    at, by, byName}], members, everyone,
//                                    team, teamName, sharedBy, presence,
//                                    createdAt, updatedAt, envelopes (D's),
//                                    deleted?}, people, team}: people and
//                                    team members with their devices and
//                                    `sealed` (every device has an envelope
//                                    of the current generation); 403 for
//                                    someone it is not shared with
//   GET    /v1/pages?since=N         {pages: [{page}] changed after N, now}
//   PUT    /v1/pages/<id>/presence   {on}: kept in the presence log
//   POST   /v1/pages/<id>/keys       {gen, envelopes [{user, device, env}],
//                                    from}: each device's envelope kept
//   POST   /v1/pages/<id>/share      its owner's {members, everyone, gen,
//                                    envelopes, from}: 200, the sharing, gen
//                                    and envelopes taken; 409 {"error":
//                                    "rotate"} when it takes access away
//                                    without a newer gen (or gives an older
//                                    one); 403 for others, 404, 400
//   GET    /v1/teams/<t>/members     (above) copies the fixture's other
//                                    members too, such as `products`
//   POST   /v1/handovers             takes a sealed offer {id, to, team, keys:
//                                    [{device, env}], fromPk, package, ttlMs?}
//                                    from a member of the team: 201 {id,
//                                    state "pending"}; 400 bad_offer, 403 for
//                                    a sender outside the team, 409 a known id
//   GET    /v1/handovers?device=D    {inbox, outbox}: the offers to the caller
//                                    with a key for D ({id, from: {user,
//                                    name, email, pk}, team: {id, name}, at,
//                                    expiresAt, state, key}) and the caller's
//                                    own offers ({id, to, team, at,
//                                    expiresAt, state})
//   GET    /v1/handovers/<id>/package  {package} for its sender or receiver
//   POST   /v1/handovers/<id>/accept|decline  the receiver's answer: state
//                                    "accepted" or "declined" {ok, state};
//                                    404 unknown, 409 once answered
//   WebSocket /v1/remote/hosts/<id>/connect?role=host|client[&device=D]
//                                    the computer (role=host: its
//                                    X-Remote-Host-Secret must match, else
//                                    close 4403; an unknown id closes 4404;
//                                    it is sent {"op":"ready","hostId"}) and
//                                    its screens (role=client: each given a
//                                    cid, sent {"op":"ready","hostId","name",
//                                    "online"} and, while the computer is
//                                    away, {"op":"host","online":false}; the
//                                    computer is sent {"op":"open","cid",
//                                    "device"} and {"op":"close","cid"}).
//                                    A screen's texts reach the computer with
//                                    "cid" and "device" added, its binaries
//                                    with the 4-byte cid in front; the
//                                    computer's texts and binaries reach the
//                                    screen they name without it. {"op":
//                                    "kick","cid","reason"} closes the screen
//                                    (4001), {"op":"unpaired","cid"} reaches
//                                    it and closes it (4002); when the
//                                    computer drops, its screens get {"op":
//                                    "host","online":false}. The server picks
//                                    the offered subprotocol ending ".v1".
// Tickets are test JWTs "x.<base64url({"sub"})>.y". The caller's person is
// the people table's entry for the bearer, else the ticket's "sub", else
// the bearer itself.
// Each bearer token has its own log; one seq rises across all of them. A
// request without a bearer, or with one outside the accepted list (when one
// is set), is answered 401.
//
// Control routes for tests (no bearer):
//   POST   /_fake/modes     {"modes": [rule...]} replaces the rules; a rule
//                           {method?, path? (a regular expression over the
//                           decoded path), bearer?, status?, body?,
//                           contentType?, nonJson?, drop?, delayMs?, times?,
//                           skip?, hold?}
//                           answers a matching request itself (status, body,
//                           a text that is not JSON, or the connection ended
//                           without an answer) after its delay; without
//                           a status the request goes on to the table after
//                           the delay. `times` counts down to nothing;
//                           `skip` lets that many matching requests pass
//                           first; `hold` (a name) keeps the request
//                           unanswered until /_fake/release names it.
//   POST   /_fake/release   {"hold": name} lets the requests held under the
//                           name go on
//   POST   /_fake/tokens    {"tokens": [...]} the accepted bearers (empty:
//                           any bearer)
//   POST   /_fake/seed      {"bearer", "records": [{id, body (base64),
//                           deleted?}]} puts records straight into a log
//   GET    /_fake/log?bearer=T  the whole log of a bearer {records:
//                           [{id, seq, deleted, size, body (base64)}]}
//   GET    /_fake/requests  the request log [{method, path, query, bearer,
//                           size, status, x-rev?, x-base?, x-gen?}], in
//                           arrival order
//   DELETE /_fake/requests  empties the request log
//   POST   /_fake/upgrade   {"status"?: 403, "hang"?: true, "times"?} how the
//                           next WebSocket upgrades are answered: an HTTP
//                           status instead of the upgrade, or nothing at all
//                           (the connection kept open, silent); {} resets;
//                           {"trickle": {"declare": n, "size": k}}: each
//                           screen's socket is told its computer is online,
//                           then sent the head of a binary frame of n bytes
//                           and only k of them, and nothing more (a relay
//                           that trickles); {"gather": n, "status", "hosts":
//                           [ids]}: the upgrades to those computers are held
//                           until n of them wait at once, then all answered
//                           with the status, and every later one (a retry)
//                           at once (asks made side by side get it, asks
//                           made one after another wait for ever)
//   POST   /_fake/push      {"gone"?: [screen ids], "silent"?: true,
//                           "delayMs"?} how the computer's {"op":"push"}
//                           requests are answered ("push-result" with one
//                           result per target: ok, or gone for the listed
//                           screens; none when silent); {} for all ok
//   GET    /_fake/events    the socket log [{event, hostId?, cid?, code?,
//                           reason?, text?, size?, headers?, protocols?}]:
//                           "upgrade", "host-open", "host-text",
//                           "host-binary", "host-close", "client-open",
//                           "client-trickled" (a trickle's bytes written),
//                           "client-close", in arrival order
//   DELETE /_fake/events    empties it
//   GET    /_fake/hosts     the registered computers [{hostId, pk, secret,
//                           owner, online, forwarded (the screens' binary
//                           frames passed to it so far), texts (the
//                           screens' texts passed to it so far), queued
//                           (bytes of them not yet handed to its socket)}]
//   POST   /_fake/hosts/<id>/send   {"text"}, {"size": n} (a binary of n
//                           bytes) or {"ping": true} to the computer's socket;
//                           {"declare": n, "size": k}: the head of a binary
//                           frame of n bytes and only k of them, the frame
//                           never finished (a peer that trickles);
//                           {"opens": {count, device?, distinct?, hs1?,
//                           frames?, frameBytes?, texts?, textBytes?}}:
//                           `count` connections under fresh numbers that no
//                           screen socket holds, as peers of the relay that
//                           claim `device` (with its number after it when
//                           `distinct`) and never shake hands: for each the
//                           computer is sent "open", with `hs1` the first
//                           half of a handshake that stops there, `frames`
//                           binaries of `frameBytes` (24) bytes after its
//                           number, and `texts` texts of `textBytes` bytes,
//                           each a "pair" padded with a string; answers
//                           {cids}
//   POST   /_fake/hosts/<id>/close  {"code", "reason"} closes its socket
//   POST   /_fake/hosts/<id>/drop   ends its socket without a close frame
//   POST   /_fake/hosts/<id>/read   {"reading": false} stops reading the
//                           computer's socket (what it sends waits in its
//                           buffers, as behind a stalled relay); true reads
//                           again; "trickle" reads it once every `everyMs`
//                           (50 unless given) and pauses between, as a
//                           relay that carries little. Its screens'
//                           messages still reach it.
//   POST   /_fake/hosts/<id>/forget the id becomes unknown (4404 from now on)
//   POST   /_fake/hosts/<id>/name   {"name"} what "ready" calls the computer
//   POST   /_fake/tamper    {"rules": [{op, set?, remove?, times?}]} changes
//                           the computer's texts to its screens on the way:
//                           members of `set` replace theirs, those named in
//                           `remove` go; "dropClientBinary": true drops
//                           the screens' binaries to their computer
//   GET    /_fake/devices   the published devices [{id, bearer, user, body}]
//   POST   /_fake/devices/<id>  {"pk"} replaces a published device's key
//   POST   /_fake/people    {"people": {bearer: person}} adds to the people
//                           table
//   POST   /_fake/teams     {"teams": {team: {members: [{user, name, email,
//                           devices?}]}}} replaces the team fixture
//   POST   /_fake/hosts/<id>/key    {"pk"} the key the relay lists for it
//   GET    /_fake/pages     every page [{id, owner, gen, headRev, head
//                           (gen of its record), versions [{n, gen, base}],
//                           members, everyone, deleted, envelopes}], the
//                           presence log and the share requests as posted
//   POST   /_fake/pages/<id>  {members?, everyone?, sharedBy?, gen?,
//                           deleted?, owner?, ownerName?, ownerEmail?,
//                           withoutOwner?} changes a page as sharing (or
//                           its owner) would; with `withoutOwner` its
//                           answer leaves out owner, ownerName and
//                           ownerEmail, as an older service does
//   POST   /_fake/names     {"names": {user: name}} the names versions are
//                           published under
//   GET    /_fake/handovers the stored offers as posted, with `from`,
//                           `state`, `at`
//   POST   /_fake/handovers {"offer", "from"?} stores an offer as posted,
//                           its sender `from` (a person) unchecked;
//                           {"id", "set"} changes a stored one's members
//   POST   /_fake/hosts/<id>/clone  registers the same computer (key, secret,
//                           owner) again under a new id: {hostId}
//   POST   /_fake/carry     {"plain": true} carries the frames between a
//                           computer and its screens as a relay in service
//                           does and nothing more: no socket log of them,
//                           and what one turn of the event loop writes to a
//                           socket goes out in one write (the benches'
//                           relay, which then costs little beside the
//                           host); false as before
//   POST   /_fake/cids      {"reuse": true} gives every new screen socket
//                           the connection number of the one opened last,
//                           as a relay that loses track of its numbers:
//                           the older socket is closed (4000 "replaced")
//                           and the computer hears no "close" for it, only
//                           the new "open"; false numbers them anew
'use strict';

const crypto = require('crypto');
const http = require('http');
const path = require('path');
// The ws package comes from the project's npm peers (scripts/install-deps).
const wsPaths = [__dirname, path.join(__dirname, '..', '..', '..', '.deps', 'npm', 'node_modules')];
// Without its optional native helper ws unmasks what screens and computers
// send one byte at a time in script, which for large answers costs the
// relay more than everything else it does; a relay in service unmasks
// natively. Put in before ws reads it: the same unmasking, a word at a time.
const wsBuffers = require(path.join(path.dirname(require.resolve('ws', {paths: wsPaths})), 'lib', 'buffer-util.js'));
const unmaskBytes = wsBuffers.unmask;
wsBuffers.unmask = (buffer, mask) => {
  const lead = Math.min(buffer.length, (4 - (buffer.byteOffset & 3)) & 3);
  const words = (buffer.length - lead) >>> 2;
  if (words < 8) {
    unmaskBytes(buffer, mask);
    return;
  }
  for (let i = 0; i < lead; i++) buffer[i] ^= mask[i];
  const turned = new Uint8Array(4);
  for (let i = 0; i < 4; i++) turned[i] = mask[(lead + i) & 3];
  const m = new Uint32Array(turned.buffer)[0];
  const view = new Uint32Array(buffer.buffer, buffer.byteOffset + lead, words);
  for (let i = 0; i < words; i++) view[i] ^= m;
  for (let i = lead + words * 4; i < buffer.length; i++) buffer[i] ^= mask[i & 3];
};
const {WebSocketServer} = require(require.resolve('ws', {paths: wsPaths}));

const state = {
  seq: 0,
  logs: new Map(), // bearer -> Map(name -> {seq, body: Buffer, deleted})
  tokens: [],
  modes: [],
  held: [], // {name, finish}: requests of a "hold" rule not yet released
  released: new Set(),
  requests: [],
  upgrade: {},
  events: [],
  hosts: new Map(), // hostId -> {pk, secret, owner, socket, clients: Map(cid -> socket)}
  nextHost: 0,
  nextCid: 0,
  hung: [],
  gathered: [],  // upgrades a "gather" mode holds ({host, socket})
  push: {},
  tamper: [],
  reuseCid: false, // see /_fake/cids
  plainCarry: false, // see /_fake/carry
  devices: [],
  people: {},
  teams: {},
  pages: new Map(), // id -> page
  presence: [],
  handovers: [], // {offer, from: user, state, at}
  shares: [], // {page, body} of every share request, in arrival order
};

// The person a bearer stands for.
function userOf(bearer) {
  if (Object.prototype.hasOwnProperty.call(state.people, bearer)) return state.people[bearer];
  return ticketSub(bearer) || bearer;
}

// The published devices of a person, the latest publication of each id.
function devicesOf(user) {
  const byId = new Map();
  for (const d of state.devices) if (d.user === user) byId.set(d.id, d);
  return [...byId.values()];
}

function memberOf(team, user) {
  const t = state.teams[team];
  const list = t && Array.isArray(t.members) ? t.members : [];
  return list.find((m) => m && m.user === user) || null;
}

function handoverOf(id) {
  return state.handovers.find((h) => h.offer.id === id) || null;
}

function parseBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString('utf8'));
  } catch (e) {
    return null;
  }
}

function newHostId() {
  state.nextHost += 1;
  return `host-${String(state.nextHost).padStart(4, '0')}`;
}

// The "sub" of a test ticket, or null.
function ticketSub(ticket) {
  const parts = (ticket || '').split('.');
  if (parts.length < 2) return null;
  try {
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    return typeof claims.sub === 'string' ? claims.sub : null;
  } catch (e) {
    return null;
  }
}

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
  ['POST', /^\/v1\/remote\/hosts$/, (req, ctx) => {
    let body;
    try {
      body = JSON.parse(ctx.body.toString('utf8'));
    } catch (e) {
      return [400, {error: 'bad_json'}];
    }
    if (typeof body.pk !== 'string' || typeof body.secret !== 'string') return [400, {error: 'bad_request'}];
    const hostId = newHostId();
    state.hosts.set(hostId, {pk: body.pk, secret: body.secret, owner: ticketSub(ctx.bearer), socket: null,
      clients: new Map(), name: '', lastSeen: null});
    return [200, {hostId}];
  }],
  ['PUT', /^\/v1\/me\/devices\/([^/]+)$/, (req, ctx) => {
    let body;
    try {
      body = JSON.parse(ctx.body.toString('utf8'));
    } catch (e) {
      return [400, {error: 'bad_json'}];
    }
    state.devices.push({id: ctx.match[1], bearer: ctx.bearer, user: userOf(ctx.bearer), body});
    return [200, {ok: true}];
  }],
  ['GET', /^\/v1\/me$/, (req, ctx) => {
    const user = userOf(ctx.bearer);
    const hosts = devicesOf(user).map((d) => ({id: d.id, name: d.body.name, platform: d.body.platform,
      online: false, lastSeen: null, pk: d.body.pk}));
    return [200, {hosts, user: {id: user}}];
  }],
  ['GET', /^\/v1\/remote\/me$/, (req, ctx) => {
    const user = userOf(ctx.bearer);
    const hosts = [...state.hosts.entries()].filter(([, h]) => h.owner === user)
      .map(([id, h]) => ({id, pk: h.pk, online: !!h.socket, lastSeen: h.socket ? Date.now() : h.lastSeen}));
    return [200, {hosts, user: {id: user}}];
  }],
  ['GET', /^\/v1\/teams\/([^/]+)\/members$/, (req, ctx) => {
    const user = userOf(ctx.bearer);
    const team = state.teams[ctx.match[1]];
    const listed = team && Array.isArray(team.members) ? team.members : null;
    if (!listed || !listed.some((m) => m && m.user === user)) return [403, {error: 'forbidden'}];
    const members = listed.map((m) => {
      if (!m || typeof m !== 'object') return m;
      const devices = Array.isArray(m.devices) ? m.devices
        : devicesOf(m.user).map((d) => Object.assign({id: d.id}, d.body));
      return Object.assign({}, m, {devices});
    });
    return [200, {members}];
  }],
  ['POST', /^\/v1\/handovers$/, (req, ctx) => {
    const offer = parseBody(ctx);
    if (!offer || typeof offer.id !== 'string' || typeof offer.to !== 'string' || typeof offer.team !== 'string'
        || !Array.isArray(offer.keys) || typeof offer.package !== 'string' || typeof offer.fromPk !== 'string') {
      return [400, {error: 'bad_offer'}];
    }
    const user = userOf(ctx.bearer);
    if (!memberOf(offer.team, user)) return [403, {error: 'forbidden'}];
    if (handoverOf(offer.id)) return [409, {error: 'exists'}];
    state.handovers.push({offer, from: user, state: 'pending', at: Date.now()});
    return [201, {id: offer.id, state: 'pending'}];
  }],
  ['GET', /^\/v1\/handovers$/, (req, ctx) => {
    const user = userOf(ctx.bearer);
    const device = ctx.query.get('device') || '';
    const ttl = (h) => h.at + (typeof h.offer.ttlMs === 'number' ? h.offer.ttlMs : 7 * 24 * 3600 * 1000);
    const inbox = [];
    const outbox = [];
    for (const h of state.handovers) {
      const key = h.offer.keys.find((k) => k && k.device === device);
      if (h.offer.to === user && key) {
        const sender = memberOf(h.offer.team, h.from) || {};
        const team = state.teams[h.offer.team] || {};
        inbox.push({id: h.offer.id, from: {user: h.from, name: sender.name || null, email: sender.email || null,
          pk: h.offer.fromPk}, team: {id: h.offer.team, name: team.name || null}, at: h.at, expiresAt: ttl(h),
          state: h.state, key: key.env});
      }
      if (h.from === user) {
        outbox.push({id: h.offer.id, to: h.offer.to, team: h.offer.team, at: h.at, expiresAt: ttl(h), state: h.state});
      }
    }
    return [200, {inbox, outbox}];
  }],
  ['GET', /^\/v1\/handovers\/([^/]+)\/package$/, (req, ctx) => {
    const h = handoverOf(ctx.match[1]);
    const user = userOf(ctx.bearer);
    if (!h || (h.offer.to !== user && h.from !== user)) return [404, {error: 'not_found'}];
    return [200, {package: h.offer.package}];
  }],
  ['POST', /^\/v1\/handovers\/([^/]+)\/(accept|decline)$/, (req, ctx) => {
    const h = handoverOf(ctx.match[1]);
    if (!h || h.offer.to !== userOf(ctx.bearer)) return [404, {error: 'not_found'}];
    if (h.state !== 'pending') return [409, {error: h.state}];
    h.state = ctx.match[2] === 'accept' ? 'accepted' : 'declined';
    return [200, {ok: true, state: h.state}];
  }],
];


// --- pages -------------------------------------------------------------

function jsonBody(ctx) {
  try {
    return JSON.parse(ctx.body.toString('utf8') || '{}');
  } catch (e) {
    return null;
  }
}

function touch(pg) {
  pg.changedAt = Date.now();
  pg.updatedAt = pg.changedAt;
}

// "owner", "edit" or "view" for the caller, or null.
function accessOf(pg, user) {
  if (pg.owner === user) return 'owner';
  const m = (pg.members || []).find((x) => x && x.user === user);
  if (m) return m.role === 'view' ? 'view' : 'edit';
  if (pg.everyone && state.teams[pg.everyone.team] &&
      (state.teams[pg.everyone.team].members || []).some((x) => x && x.user === user)) {
    return pg.everyone.role === 'view' ? 'view' : 'edit';
  }
  return null;
}

function personWithDevices(pg, m) {
  const devices = devicesOf(m.user).map((d) => ({id: d.id, pk: d.body.pk}));
  const sealed = devices.length > 0 && devices.every((d) => (pg.envelopes.get(d.id) || []).some((e) => e.gen === pg.gen));
  return Object.assign({}, m, {devices, sealed});
}

function pageAnswer(pg, user, device) {
  if (pg.deleted) return {page: {deleted: true}};
  const team = pg.everyone && state.teams[pg.everyone.team] ? state.teams[pg.everyone.team].members || [] : [];
  const owner = pg.withoutOwner ? {} : {owner: pg.owner, ownerName: pg.ownerName || null, ownerEmail: pg.ownerEmail || null};
  return {
    page: {
      ...owner,
      access: accessOf(pg, user), gen: pg.gen, headRev: pg.headRev,
      versions: [...pg.versions.entries()].sort((a, b) => a[0] - b[0])
        .map(([n, v]) => ({n, gen: v.gen, at: v.at, by: v.by, byName: v.byName})),
      members: pg.members, everyone: pg.everyone, team: pg.team || null, teamName: pg.teamName || null,
      sharedBy: pg.sharedBy, presence: pg.presence || [], createdAt: pg.createdAt, updatedAt: pg.updatedAt,
      envelopes: (pg.envelopes.get(device) || []),
    },
    people: (pg.members || []).map((m) => personWithDevices(pg, m)),
    team: team.filter((m) => m && m.user !== pg.owner).map((m) => personWithDevices(pg, m)),
  };
}

function pageOf(ctx, write) {
  const pg = state.pages.get(ctx.match[1]);
  if (!pg) return [null, [404, {error: 'not_found'}]];
  const access = accessOf(pg, userOf(ctx.bearer));
  if (!access || (write && access === 'view')) return [null, [403, {error: 'forbidden'}]];
  return [pg, null];
}

const pageRoutes = [
  ['GET', /^\/v1\/pages$/, (req, ctx) => {
    const since = Number(ctx.query.get('since') || '0');
    const user = userOf(ctx.bearer);
    const pages = [...state.pages.entries()]
      .filter(([, pg]) => pg.changedAt > since && (accessOf(pg, user) || pg.formerly.has(user)))
      .map(([page]) => ({page}));
    return [200, {pages, now: Date.now()}];
  }],
  ['PUT', /^\/v1\/pages\/([^/]+)$/, (req, ctx) => {
    const user = userOf(ctx.bearer);
    const old = state.pages.get(ctx.match[1]);
    if (old && old.deleted) return [410, {error: 'gone'}];
    if (old && old.owner !== user) return [409, {error: 'taken'}];
    if (old) return [200, {ok: true}];
    const body = jsonBody(ctx) || {};
    const now = Date.now();
    state.pages.set(ctx.match[1], {owner: user, team: body.team || null, gen: 1, headRev: 0, head: null,
      versions: new Map(), members: [], everyone: null, sharedBy: null, presence: [], envelopes: new Map(),
      createdAt: now, updatedAt: now, changedAt: now, deleted: false, formerly: new Set()});
    return [201, {ok: true}];
  }],
  ['DELETE', /^\/v1\/pages\/([^/]+)$/, (req, ctx) => {
    const pg = state.pages.get(ctx.match[1]);
    if (!pg) return [404, {error: 'not_found'}];
    if (pg.owner !== userOf(ctx.bearer)) return [403, {error: 'forbidden'}];
    pg.deleted = true;
    touch(pg);
    return [200, {ok: true}];
  }],
  ['PUT', /^\/v1\/pages\/([^/]+)\/head$/, (req, ctx) => {
    const [pg, refused] = pageOf(ctx, true);
    if (refused) return refused;
    const rev = Number(req.headers['x-rev']);
    const base = Number(req.headers['x-base']);
    if (base !== pg.headRev) return [409, {error: 'conflict', rev: pg.headRev}];
    pg.head = ctx.body;
    pg.headRev = rev;
    pg.headGen = Number(req.headers['x-gen']);
    touch(pg);
    return [201, {rev}];
  }],
  ['PUT', /^\/v1\/pages\/([^/]+)\/versions\/(\d+)$/, (req, ctx) => {
    const [pg, refused] = pageOf(ctx, true);
    if (refused) return refused;
    const n = Number(ctx.match[2]);
    if (Number(req.headers['x-gen']) !== pg.gen) return [409, {error: 'stale_key'}];
    const latest = pg.versions.size ? Math.max(...pg.versions.keys()) : 0;
    if (pg.versions.has(n) || Number(req.headers['x-base']) !== latest) {
      const newest = pg.versions.get(latest);
      return [409, {latest, byName: newest ? newest.byName : null}];
    }
    const user = userOf(ctx.bearer);
    const name = (state.names || {})[user] || null;
    pg.versions.set(n, {gen: pg.gen, at: Date.now(), by: user, byName: name, body: ctx.body,
      base: Number(req.headers['x-base'])});
    touch(pg);
    return [201, {n}];
  }],
  ['GET', /^\/v1\/pages\/([^/]+)\/head$/, (req, ctx) => {
    const [pg, refused] = pageOf(ctx, false);
    if (refused) return refused;
    if (!pg.head) return [404, {error: 'not_found'}];
    return [200, pg.head, 'application/octet-stream'];
  }],
  ['GET', /^\/v1\/pages\/([^/]+)\/versions\/(\d+)$/, (req, ctx) => {
    const [pg, refused] = pageOf(ctx, false);
    if (refused) return refused;
    const v = pg.versions.get(Number(ctx.match[2]));
    if (!v) return [404, {error: 'not_found'}];
    return [200, v.body, 'application/octet-stream'];
  }],
  ['GET', /^\/v1\/pages\/([^/]+)$/, (req, ctx) => {
    const pg = state.pages.get(ctx.match[1]);
    if (!pg) return [404, {error: 'not_found'}];
    const user = userOf(ctx.bearer);
    if (pg.deleted && (pg.owner === user || pg.formerly.has(user))) return [200, pageAnswer(pg, user, '')];
    if (!accessOf(pg, user)) return [403, {error: 'forbidden'}];
    return [200, pageAnswer(pg, user, ctx.query.get('device') || '')];
  }],
  ['PUT', /^\/v1\/pages\/([^/]+)\/presence$/, (req, ctx) => {
    const [pg, refused] = pageOf(ctx, false);
    if (refused) return refused;
    const body = jsonBody(ctx) || {};
    state.presence.push({page: ctx.match[1], user: userOf(ctx.bearer), on: body.on === true});
    void pg;
    return [200, {ok: true}];
  }],
  ['POST', /^\/v1\/pages\/([^/]+)\/share$/, (req, ctx) => {
    const pg = state.pages.get(ctx.match[1]);
    if (!pg || pg.deleted) return [404, {error: 'not_found'}];
    if (pg.owner !== userOf(ctx.bearer)) return [403, {error: 'forbidden'}];
    const body = jsonBody(ctx);
    if (!body || !Array.isArray(body.members) || typeof body.gen !== 'number' || !Array.isArray(body.envelopes)) {
      return [400, {error: 'bad_request'}];
    }
    state.shares.push({page: ctx.match[1], body});
    const users = new Set(body.members.map((m) => m && m.user));
    const oldTeam = pg.everyone ? pg.everyone.team : null;
    const newTeam = body.everyone ? body.everyone.team : null;
    const takesAway = (pg.members || []).some((m) => !users.has(m.user)) || (oldTeam !== null && oldTeam !== newTeam);
    // Taking access away needs a newer generation; an older one is late.
    if (body.gen < pg.gen || (takesAway && body.gen <= pg.gen)) return [409, {error: 'rotate'}];
    for (const m of pg.members || []) if (!users.has(m.user)) pg.formerly.add(m.user);
    pg.members = body.members;
    pg.everyone = body.everyone || null;
    pg.gen = body.gen;
    for (const e of body.envelopes) {
      const list = pg.envelopes.get(e.device) || [];
      list.push({gen: body.gen, fromPk: body.from, env: e.env, user: e.user});
      pg.envelopes.set(e.device, list);
    }
    pg.sharedBy = {name: (state.names || {})[pg.owner] || null, at: Date.now()};
    touch(pg);
    return [200, {ok: true}];
  }],
  ['POST', /^\/v1\/pages\/([^/]+)\/keys$/, (req, ctx) => {
    const [pg, refused] = pageOf(ctx, false);
    if (refused) return refused;
    const body = jsonBody(ctx) || {};
    for (const e of body.envelopes || []) {
      const list = pg.envelopes.get(e.device) || [];
      list.push({gen: body.gen, fromPk: body.from, env: e.env, user: e.user});
      pg.envelopes.set(e.device, list);
    }
    touch(pg);
    return [200, {ok: true}];
  }],
];
routes.push(...pageRoutes);

function pagesControl(req, ctx) {
  const p = ctx.path;
  if (req.method === 'GET' && p === '/_fake/pages') {
    const pages = [...state.pages.entries()].map(([id, pg]) => ({
      id, owner: pg.owner, team: pg.team, gen: pg.gen, headRev: pg.headRev, head: pg.head ? pg.headGen : null,
      headBytes: pg.head ? pg.head.toString('base64') : null,
      versions: [...pg.versions.entries()].sort((a, b) => a[0] - b[0])
        .map(([n, v]) => ({n, gen: v.gen, base: v.base, body: v.body.toString('base64')})),
      members: pg.members, everyone: pg.everyone, deleted: pg.deleted,
      envelopes: Object.fromEntries(pg.envelopes),
    }));
    return [200, {pages, presence: state.presence, shares: state.shares}];
  }
  const one = /^\/_fake\/pages\/([^/]+)$/.exec(p);
  if (req.method === 'POST' && one) {
    const pg = state.pages.get(one[1]);
    if (!pg) return [404, {error: 'no_page'}];
    const j = JSON.parse(ctx.body.toString('utf8') || '{}');
    if (j.members) {
      for (const m of pg.members) if (!j.members.some((x) => x.user === m.user)) pg.formerly.add(m.user);
      pg.members = j.members;
    }
    for (const k of ['everyone', 'sharedBy', 'gen', 'deleted', 'owner', 'ownerName', 'ownerEmail', 'withoutOwner']) {
      if (j[k] !== undefined) pg[k] = j[k];
    }
    touch(pg);
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/names') {
    state.names = Object.assign(state.names || {}, JSON.parse(ctx.body.toString('utf8') || '{}').names || {});
    return [200, {ok: true}];
  }
  return null;
}

// The shared secrets' rooms (rooms.js).
const roomService = require('./rooms')({state, userOf, devicesOf});
routes.push(...roomService.routes);
// The teams' connections (conns.js).
const connService = require('./conns')({userOf});
routes.push(...connService.routes);

function control(req, ctx) {
  const fromRooms = roomService.control(req, ctx);
  if (fromRooms) return fromRooms;
  const fromConns = connService.control(req, ctx);
  if (fromConns) return fromConns;
  const p = ctx.path;
  const pagesAnswer = pagesControl(req, ctx);
  if (pagesAnswer) return pagesAnswer;
  const json = () => JSON.parse(ctx.body.toString('utf8') || '{}');
  if (req.method === 'POST' && p === '/_fake/modes') {
    state.modes = json().modes || [];
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/release') {
    const name = json().hold;
    state.released.add(name);
    const waiting = state.held.filter((h) => h.name === name);
    state.held = state.held.filter((h) => h.name !== name);
    for (const h of waiting) h.finish();
    return [200, {released: waiting.length}];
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
  if (req.method === 'POST' && p === '/_fake/upgrade') {
    state.upgrade = json();
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/push') {
    state.push = json() || {};
    return [200, {ok: true}];
  }
  if (req.method === 'GET' && p === '/_fake/events') return [200, state.events];
  if (req.method === 'POST' && p === '/_fake/tamper') {
    state.tamper = json().rules || [];
    state.dropClientBinary = !!json().dropClientBinary;
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/carry') {
    state.plainCarry = json().plain === true;
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/cids') {
    state.reuseCid = json().reuse === true;
    return [200, {ok: true}];
  }
  if (req.method === 'GET' && p === '/_fake/devices') return [200, state.devices];
  const deviceKey = /^\/_fake\/devices\/([^/]+)$/.exec(p);
  if (req.method === 'POST' && deviceKey) {
    const pk = String(json().pk || '');
    let found = false;
    for (const d of state.devices) {
      if (d.id !== deviceKey[1]) continue;
      d.body = Object.assign({}, d.body, {pk});
      found = true;
    }
    return found ? [200, {ok: true}] : [404, {error: 'no_device'}];
  }
  if (req.method === 'POST' && p === '/_fake/people') {
    Object.assign(state.people, json().people || {});
    return [200, {ok: true}];
  }
  if (req.method === 'GET' && p === '/_fake/handovers') {
    return [200, state.handovers.map((h) => Object.assign({}, h.offer, {from: h.from, state: h.state, at: h.at}))];
  }
  if (req.method === 'POST' && p === '/_fake/handovers') {
    const j = json();
    if (j.offer) {
      state.handovers.push({offer: j.offer, from: String(j.from || ''), state: 'pending', at: Date.now()});
      return [200, {ok: true}];
    }
    const h = handoverOf(String(j.id || ''));
    if (!h) return [404, {error: 'not_found'}];
    for (const [k, v] of Object.entries(j.set || {})) {
      if (k === 'state') h.state = v;
      else h.offer[k] = v;
    }
    return [200, {ok: true}];
  }
  if (req.method === 'POST' && p === '/_fake/teams') {
    state.teams = json().teams || {};
    return [200, {ok: true}];
  }
  if (req.method === 'DELETE' && p === '/_fake/events') {
    state.events = [];
    return [200, {ok: true}];
  }
  if (req.method === 'GET' && p === '/_fake/hosts') {
    return [200, [...state.hosts.entries()].map(([hostId, h]) => ({
      hostId, pk: h.pk, secret: h.secret, owner: h.owner, online: !!h.socket,
      forwarded: h.forwarded || 0, texts: h.texts || 0, queued: h.socket ? h.socket.bufferedAmount : 0,
    }))];
  }
  const hostControl = /^\/_fake\/hosts\/([^/]+)\/(send|close|drop|forget|name|clone|key|read)$/.exec(p);
  if (req.method === 'POST' && hostControl) {
    const h = state.hosts.get(hostControl[1]);
    if (!h) return [404, {error: 'no_host'}];
    const what = hostControl[2];
    if (what === 'forget') {
      state.hosts.delete(hostControl[1]);
      return [200, {ok: true}];
    }
    if (what === 'key') {
      h.pk = String(json().pk || '');
      return [200, {ok: true}];
    }
    if (what === 'clone') {
      const hostId = newHostId();
      state.hosts.set(hostId, {pk: h.pk, secret: h.secret, owner: h.owner, socket: null, clients: new Map(),
        name: h.name, lastSeen: null});
      return [200, {hostId}];
    }
    if (what === 'name') {
      h.name = String(json().name || '');
      return [200, {ok: true}];
    }
    if (!h.socket) return [409, {error: 'offline'}];
    const j = json();
    if (what === 'read') {
      clearInterval(h.trickle);
      h.trickle = undefined;
      if (j.reading === false) {
        h.socket.pause();
      } else if (j.reading === 'trickle') {
        // One read of the computer's socket every `everyMs`, paused between.
        h.socket.pause();
        const socket = h.socket;
        h.trickle = setInterval(() => {
          if (socket.readyState !== socket.OPEN) return clearInterval(h.trickle);
          socket.resume();
          setImmediate(() => socket.pause());
        }, Number(j.everyMs || 50));
      } else {
        h.socket.resume();
      }
    } else if (what === 'send') {
      if (j.ping) h.socket.ping();
      else if (typeof j.text === 'string') h.socket.send(j.text);
      else if (j.declare !== undefined) sendUnfinished(h.socket, j);
      else if (j.opens) return [200, {cids: openUnshaken(h, j.opens)}];
      else h.socket.send(Buffer.alloc(Number(j.size || 0), 0x61));
    } else if (what === 'close') {
      h.socket.close(j.code, j.reason || '');
    } else {
      h.socket.terminate();
    }
    return [200, {ok: true}];
  }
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
    if (m.skip) {  // lets this many matching requests through first
      m.skip -= 1;
      continue;
    }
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
    for (const h of ['x-rev', 'x-base', 'x-gen']) if (req.headers[h] !== undefined) entry[h] = req.headers[h];
    state.requests.push(entry);
    const mode = matchingMode(req, ctx);
    const finish = () => {
      if (mode && mode.drop) {
        entry.status = -1;
        req.socket.destroy();
        return;
      }
      if (mode && mode.status !== undefined) {
        const body = mode.nonJson ? 'this is not JSON' : (mode.body !== undefined ? mode.body : {error: 'injected'});
        entry.status = send(res, mode.status, body, mode.nonJson ? 'text/plain' : mode.contentType);
        return;
      }
      const [status, body, type] = answer(req, ctx);
      entry.status = send(res, status, body, type);
    };
    if (mode && mode.hold !== undefined) {
      if (state.released.has(mode.hold)) finish();
      else state.held.push({name: mode.hold, finish});
    } else if (mode && mode.delayMs) {
      setTimeout(finish, mode.delayMs);
    } else {
      finish();
    }
  });
});

// --- the WebSocket routes ---------------------------------------------------

const wss = new WebSocketServer({
  noServer: true,
  maxPayload: 64 * 1024 * 1024,
  handleProtocols: (protocols) => [...protocols].find((p) => p.endsWith('.v1')) || false,
});

function note(event) {
  state.events.push(event);
}

// The tamper rules that match the message's op change it in place.
function tamperWith(message) {
  for (const rule of state.tamper) {
    if (rule.op !== message.op) continue;
    if (rule.times !== undefined) {
      if (rule.times <= 0) continue;
      rule.times -= 1;
    }
    if (rule.set) Object.assign(message, rule.set);
    for (const key of rule.remove || []) delete message[key];
  }
}

// The socket, what it is sent in this turn of the event loop gathered
// into one write while frames are carried plainly.
function gathered(ws) {
  if (state.plainCarry && !ws.gathering && ws._socket) {
    ws.gathering = true;
    ws._socket.cork();
    process.nextTick(() => {
      ws.gathering = false;
      ws._socket.uncork();
    });
  }
  return ws;
}

function toHost(h, message) {
  if (h.socket) h.socket.send(JSON.stringify(message));
}

// A computer's push request, answered as /_fake/push scripts: every target
// ok, those listed in "gone" gone, nothing at all when "silent", after
// "delayMs".
function answerPush(ws, m) {
  const script = state.push || {};
  if (script.silent) return;
  const gone = script.gone || [];
  const results = (Array.isArray(m.targets) ? m.targets : []).map((t) =>
    gone.includes(t.screen) ? {screen: t.screen, gone: true} : {screen: t.screen, ok: true});
  setTimeout(() => {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify({op: 'push-result', ref: m.ref, results}));
  }, script.delayMs || 0);
}

function hostSocket(ws, hostId, h) {
  h.socket = ws;
  note({event: 'host-open', hostId});
  ws.send(JSON.stringify({op: 'ready', hostId}));
  ws.on('message', (data, isBinary) => {
    if (h.socket !== ws) return;
    if (isBinary) {
      if (!state.plainCarry) {
        note({event: 'host-binary', hostId, size: data.length, cid: data.length >= 4 ? data.readUInt32BE(0) : null});
      }
      if (data.length < 4) return;
      const client = h.clients.get(data.readUInt32BE(0));
      if (client) gathered(client).send(data.subarray(4), {binary: true});
      return;
    }
    const text = data.toString('utf8');
    note({event: 'host-text', hostId, text});
    let m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (m && m.op === 'push') {
      answerPush(ws, m);
      return;
    }
    if (!m || typeof m !== 'object' || m.cid === undefined) return;
    const client = h.clients.get(m.cid);
    if (!client) return;
    if (m.op === 'kick') {
      client.close(4001, typeof m.reason === 'string' ? m.reason : 'kicked');
      return;
    }
    const out = Object.assign({}, m);
    delete out.cid;
    tamperWith(out);
    client.send(JSON.stringify(out));
    if (m.op === 'unpaired') client.close(4002, 'unpaired');
  });
  ws.on('close', (code, reason) => {
    note({event: 'host-close', hostId, code, reason: reason.toString('utf8')});
    if (h.socket !== ws) return;
    h.socket = null;
    h.lastSeen = Date.now();
    for (const client of h.clients.values()) client.send(JSON.stringify({op: 'host', online: false}));
  });
}

// The head of a binary frame of `declare` bytes and only `size` of them,
// written past the socket's own framing: the frame is never finished.
// `done` is called once the bytes are handed to the connection.
function sendUnfinished(ws, {declare, size}, done) {
  const head = Buffer.alloc(10);
  head[0] = 0x82;
  head[1] = 127;
  head.writeBigUInt64BE(BigInt(declare), 2);
  ws._socket.write(Buffer.concat([head, Buffer.alloc(Number(size || 0), 0x61)]), done);
}

// Connections that only peers of the relay hold, none of them a screen
// socket (see /_fake/hosts/<id>/send "opens"): their numbers.
function openUnshaken(h, {count, device, distinct, hs1, frames, frameBytes, texts, textBytes}) {
  const ephemeral = crypto.createECDH('prime256v1');
  ephemeral.generateKeys();
  const e = ephemeral.getPublicKey().toString('base64url');
  const cids = [];
  const pad = 'p'.repeat(Math.max(0, Number(textBytes || 0) - 80));
  for (let i = 0; i < Number(count || 0); i++) {
    state.nextCid += 1;
    const cid = state.nextCid;
    cids.push(cid);
    const claimed = distinct ? `${device || ''}${cid}` : String(device || '');
    toHost(h, {op: 'open', cid, device: claimed});
    if (hs1) toHost(h, {op: 'hs1', e, n: crypto.randomBytes(16).toString('base64url'), cid, device: claimed});
    for (let f = 0; f < Number(frames || 0); f++) {
      const frame = Buffer.alloc(4 + Number(frameBytes || 24), 0x61);
      frame.writeUInt32BE(cid, 0);
      h.socket.send(frame, {binary: true});
    }
    for (let t = 0; t < Number(texts || 0); t++) toHost(h, {op: 'pair', pad, cid, device: claimed});
  }
  return cids;
}

function clientSocket(ws, hostId, h, device) {
  if (!state.reuseCid || state.nextCid === 0) state.nextCid += 1;
  const cid = state.nextCid;
  const older = h.clients.get(cid);
  h.clients.set(cid, ws);
  if (older) older.close(4000, 'replaced');
  note({event: 'client-open', hostId, cid, protocols: ws.protocol});
  const trickle = state.upgrade.trickle;
  if (trickle) {
    // The computer said to be there, then a frame that never ends.
    ws.send(JSON.stringify({op: 'ready', hostId, name: h.name, online: true}), () =>
      sendUnfinished(ws, trickle, () => note({event: 'client-trickled', hostId, cid, size: Number(trickle.size || 0)})));
  } else {
    ws.send(JSON.stringify({op: 'ready', hostId, name: h.name, online: !!h.socket}));
    if (!h.socket) ws.send(JSON.stringify({op: 'host', online: false}));
  }
  toHost(h, {op: 'open', cid, device});
  ws.on('message', (data, isBinary) => {
    if (h.clients.get(cid) !== ws) return;
    if (isBinary) {
      if (state.dropClientBinary) return;
      const cidBytes = Buffer.alloc(4);
      cidBytes.writeUInt32BE(cid, 0);
      if (h.socket) {
        gathered(h.socket).send(Buffer.concat([cidBytes, data]), {binary: true});
        h.forwarded = (h.forwarded || 0) + 1;
      }
      return;
    }
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch (e) {
      return;
    }
    if (!m || typeof m !== 'object') return;
    toHost(h, Object.assign({}, m, {cid, device}));
    if (h.socket) h.texts = (h.texts || 0) + 1;
  });
  ws.on('close', (code, reason) => {
    note({event: 'client-close', hostId, cid, code, reason: reason.toString('utf8')});
    // A number given to a newer socket meanwhile is that socket's now.
    if (h.clients.get(cid) !== ws) return;
    h.clients.delete(cid);
    toHost(h, {op: 'close', cid});
  });
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  note({event: 'upgrade', path: url.pathname, query: url.search, headers: req.headers,
    protocols: (req.headers['sec-websocket-protocol'] || '').split(',').map((p) => p.trim()).filter((p) => p)});
  const mode = state.upgrade;
  const target = /^\/v1\/remote\/hosts\/([^/]+)\/connect$/.exec(url.pathname);
  if (mode.gather !== undefined && target && (mode.hosts || []).includes(target[1])) {
    const refuse = (held) =>
      held.end(`HTTP/1.1 ${mode.status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    if (mode.released) return refuse(socket);
    state.gathered.push({host: target[1], socket});
    if (new Set(state.gathered.map((g) => g.host)).size >= mode.gather) {
      mode.released = true;
      for (const held of state.gathered.splice(0)) refuse(held.socket);
    }
    return;
  }
  if (mode.times !== undefined) {
    if (mode.times <= 0) state.upgrade = {};
    else mode.times -= 1;
  }
  if (state.upgrade.hang) {
    state.hung.push(socket);
    return;
  }
  if (state.upgrade.status) {
    socket.end(`HTTP/1.1 ${state.upgrade.status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  const m = /^\/v1\/remote\/hosts\/([^/]+)\/connect$/.exec(url.pathname);
  if (!m) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const hostId = m[1];
    const h = state.hosts.get(hostId);
    if (!h) {
      ws.close(4404, 'unknown host');
      return;
    }
    const role = url.searchParams.get('role');
    if (role === 'host') {
      if (req.headers['x-remote-host-secret'] !== h.secret) {
        ws.close(4403, 'bad secret');
        return;
      }
      if (h.socket) h.socket.close(4000, 'replaced');
      hostSocket(ws, hostId, h);
    } else {
      clientSocket(ws, hostId, h, url.searchParams.get('device') || '');
    }
  });
});

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
