#!/usr/bin/env node
// Plays the maker's site on 127.0.0.1 for the host's team-service calls
// (tests point AMBRODYN_SITE at it; the relay's /v1 paths are not here):
//   POST /api/apps/token   the sign-in's code exchange: {token, user}
//   POST /api/apps/ticket  an app ticket: {jwt, teams}; the jwt is unsigned
//                          ("<header>.<payload>.") with `sub` and `exp`
//   POST /api/auth/logout  {}
//   GET  /api/teams/<team> the team's directory {members: [{userId, name,
//                          email, products}]} from the "directory" setting
//                          ({team: [members]}); 404 for a team not there
//   /api/dictation/<space> the speech vocabulary of a space:
//     GET                    the view {team, mine, maxChars}
//     GET    /prompt         the dictation's words {teamWords, myWords, pairs}
//     DELETE /pairs[/<id>]   forgets one pair or all of them
//     POST   /pairs          {pairs: [{heard, meant}]}: learnt pairs added
//     POST   /team-words/promote {pairId} or {word}: into the team words
//     PUT    /my-words       {words}
//     PUT    /team-words     {words, version}: 409 {error, team} unless the
//                            version is the team's; each change adds 1
//   The team of "personal" is null. Every change is kept until a reset.
//   /.well-known/oauth-authorization-server, /oauth/*: the OAuth side of the
//   site (../oauth/site.js), steered through /_fake/oauth.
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
//   POST /_fake/dictation {"space": "team-a", "team": {...}, "mine": {...}}
//        replaces the named parts of a space's vocabulary (as the view
//        shows them; the team's words as {word, addedBy, addedAt})
// Other paths get 404 {"error":"not_found"}.
'use strict';
const http = require('http');
const readingRequest = require('../read_request.js');
const oauth = require('../oauth/site.js');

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
  directory: {},  // {team: [members]}: GET /api/teams/<team>
};

let config = JSON.parse(JSON.stringify(DEFAULTS));
let records = [];
let queues = {};
let tokens = 0;
// The speech vocabulary of each space: {team, mine}.
let dictation = {};

function dictationOf(space) {
  if (!dictation[space]) {
    dictation[space] = {
      team: space === 'personal' ? null
        : { words: [], version: 1, canEdit: true, maxWords: 300, maxChars: 60 },
      mine: { words: [], pairs: [], maxWords: 200 },
      pairIds: 0,
    };
  }
  return dictation[space];
}

// The dictation routes: [status, body], or null for another path.
function dictationRoute(method, path, body) {
  const m = /^\/api\/dictation\/([^/]+)(\/.*)?$/.exec(path);
  if (!m) return null;
  const d = dictationOf(decodeURIComponent(m[1]));
  const rest = m[2] || '';
  const b = body && typeof body === 'object' ? body : {};
  const addTeamWord = (word) => {
    if (!d.team) return false;
    if (!d.team.words.some((w) => w.word.toLowerCase() === word.toLowerCase())) {
      d.team.words.push({ word, addedBy: { name: config.user.name }, addedAt: Date.now() });
    }
    d.team.version += 1;
    return true;
  };
  if (method === 'GET' && rest === '') return [200, { team: d.team, mine: d.mine, maxChars: 60 }];
  if (method === 'GET' && rest === '/prompt') {
    return [200, { teamWords: d.team ? d.team.words : [], myWords: d.mine.words,
                   pairs: d.mine.pairs.map((p) => ({ heard: p.heard, meant: p.meant })) }];
  }
  if (method === 'DELETE' && rest === '/pairs') { d.mine.pairs = []; return [200, {}]; }
  const one = /^\/pairs\/([^/]+)$/.exec(rest);
  if (method === 'DELETE' && one) {
    const before = d.mine.pairs.length;
    d.mine.pairs = d.mine.pairs.filter((p) => p.id !== one[1]);
    return d.mine.pairs.length === before ? [404, { error: 'not_found' }] : [200, {}];
  }
  if (method === 'POST' && rest === '/pairs') {
    for (const p of Array.isArray(b.pairs) ? b.pairs : []) {
      d.pairIds += 1;
      d.mine.pairs.unshift({ id: `site${d.pairIds}`, heard: p.heard, meant: p.meant, count: 1, lastAt: Date.now() });
    }
    return [200, {}];
  }
  if (method === 'POST' && rest === '/team-words/promote') {
    let word = typeof b.word === 'string' ? b.word : null;
    if (typeof b.pairId === 'string') {
      const pair = d.mine.pairs.find((p) => p.id === b.pairId);
      if (!pair) return [404, { error: 'not_found', message: 'No such pair.' }];
      word = pair.meant;
    }
    if (word === null || !addTeamWord(word)) return [400, { error: 'bad_request' }];
    return [200, { team: d.team }];
  }
  if (method === 'PUT' && rest === '/my-words') {
    d.mine.words = Array.isArray(b.words) ? b.words : [];
    return [200, { mine: d.mine }];
  }
  if (method === 'PUT' && rest === '/team-words') {
    if (!d.team) return [404, { error: 'not_found' }];
    if (!d.team.canEdit) return [403, { error: 'forbidden' }];
    if (b.version !== d.team.version) return [409, { error: 'version_conflict', team: d.team }];
    d.team.words = (Array.isArray(b.words) ? b.words : []).map(
      (word) => ({ word, addedBy: { name: config.user.name }, addedAt: Date.now() }));
    d.team.version += 1;
    return [200, { team: d.team }];
  }
  return [404, { error: 'not_found' }];
}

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
  const oauthControl = oauth.control(req.method, path, body);
  if (oauthControl) return send(res, oauthControl[0], oauthControl[1]);
  if (req.method === 'POST' && path === '/_fake/reset') {
    oauth.reset();
    config = JSON.parse(JSON.stringify(DEFAULTS));
    records = [];
    queues = {};
    dictation = {};
    return send(res, 200, {});
  }
  if (req.method === 'POST' && path === '/_fake/dictation') {
    const d = dictationOf(body.space);
    if (body.team !== undefined) d.team = body.team;
    if (body.mine !== undefined) d.mine = body.mine;
    return send(res, 200, { team: d.team, mine: d.mine });
  }
  return send(res, 404, { error: 'not_found' });
}

const server = http.createServer(readingRequest((req, res, { url, body, text }) => {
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
    if (!route && oauth.serve(req, res, url, text, `http://127.0.0.1:${server.address().port}`)) return;
    const team = req.method === 'GET' && /^\/api\/teams\/([^/]+)$/.exec(url.pathname);
    if (team) {
      const members = config.directory[decodeURIComponent(team[1])];
      return Array.isArray(members) ? send(res, 200, { members }) : send(res, 404, { error: 'not_found' });
    }
    const dictated = route ? null : dictationRoute(req.method, url.pathname, body);
    if (dictated) return send(res, dictated[0], dictated[1]);
    if (!route) return send(res, 404, { error: 'not_found' });
    const [status, out] = route(req, body);
    return send(res, status, out);
  };
  if (scripted && scripted.delayMs) setTimeout(answer, scripted.delayMs); else answer();
}));

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
