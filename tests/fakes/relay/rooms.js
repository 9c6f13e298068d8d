// The room service of the stand-in relay (required by relay.js): shared
// secrets kept per room for several people at once, each bearer standing
// for its person.
//
//   GET    /v1/secrets/<room>?device=D   {page: {access, gen, members, everyone,
//                                        deleted, envelopes (D's), owner,
//                                        ownerName, team, teamName, sharedBy,
//                                        headRev, latest}, people, team,
//                                        ownerDevices}; 404 unknown, 403 for a
//                                        person without access
//   GET    /v1/secrets/<room>/head       the sealed head (404 none)
//   GET    /v1/secrets/<room>/versions/N a sealed value version
//   PUT    /v1/secrets/<room>            {team, teamName}: 201 made, 200 kept;
//                                        403 someone else's
//   PUT    /v1/secrets/<room>/head       X-Base must be the head revision and
//                                        X-Rev one more, else 409 {latest, rev}
//   PUT    /v1/secrets/<room>/versions/N X-Base must be the latest version and
//                                        N one more, else 409 {latest, rev}: 201
//   POST   /v1/secrets/<room>/keys       {gen, envelopes, fromPk} kept per device
//   POST   /v1/secrets/<room>/share      {members, everyone, gen, envelopes,
//                                        fromPk}; a gen below the room's:
//                                        409 {error: "rotate"}; owner only
//   DELETE /v1/secrets/<room>            owner only; the room goes
//   GET    /v1/secrets?since=N           the rooms the person reaches (or
//                                        reached) changed after N: {secrets:
//                                        [{page: room}], now}
//   POST   /v1/secrets/<room>/usage      {envelopes: [{device, env}], fromPk}
//                                        from a person the room reaches: one
//                                        report, the next sequence number
//   GET    /v1/secrets/<room>/usage?device=D&since=N  owner only: {usage:
//                                        [{seq, fromPk, env, by}] (D's, seq
//                                        above N), members, people, team}
// In `people` and `team` a person is `sealed` once every device of theirs
// has an envelope of the room's generation; their devices are the team
// fixture's (or those the person published).
// Control: GET /_fake/rooms gives every room as stored (bodies as base64).
'use strict';

module.exports = function rooms({state, userOf, devicesOf}) {
  const rooms = new Map(); // room -> {...}
  let clock = 0;
  const now = () => Math.max(Date.now(), ++clock);

  const json = (ctx) => {
    try {
      return JSON.parse(ctx.body.toString('utf8') || '{}');
    } catch (e) {
      return null;
    }
  };
  const teamMembers = (team) => {
    const t = state.teams[team];
    return t && Array.isArray(t.members) ? t.members : [];
  };
  const devicesOfMember = (team, user) => {
    const m = teamMembers(team).find((x) => x && x.user === user);
    if (m && Array.isArray(m.devices)) return m.devices;
    return devicesOf(user).map((d) => Object.assign({id: d.id}, d.body));
  };
  const nameOf = (team, user) => {
    const m = teamMembers(team).find((x) => x && x.user === user);
    return m && typeof m.name === 'string' ? m.name : user;
  };
  const reaches = (r, user) => r.owner === user || r.members.some((m) => m && m.user === user)
    || (r.everyone && teamMembers(r.team).some((m) => m && m.user === user));
  const touch = (r) => {
    r.updatedAt = now();
  };
  const personView = (r, user) => {
    const devices = devicesOfMember(r.team, user).map((d) => ({id: d.id, pk: d.pk}));
    const sealed = devices.length > 0
      && devices.every((d) => (r.envelopes.get(d.id) || []).some((e) => e.gen === r.gen));
    return {user, sealed, devices};
  };
  const addEnvelopes = (r, body) => {
    for (const e of Array.isArray(body.envelopes) ? body.envelopes : []) {
      if (!r.envelopes.has(e.device)) r.envelopes.set(e.device, []);
      r.envelopes.get(e.device).push({gen: Number(body.gen), fromPk: body.fromPk, env: e.env, user: e.user});
    }
  };
  const conflict = (r) => [409, {latest: r.latest, rev: r.headRev}];
  const header = (req, name) => (req.headers[name] === undefined ? null : Number(req.headers[name]));

  const routes = [
    ['GET', /^\/v1\/secrets$/, (req, ctx) => {
      const user = userOf(ctx.bearer);
      const since = Number(ctx.query.get('since') || '0');
      const secrets = [...rooms.entries()]
        .filter(([, r]) => r.updatedAt > since && (reaches(r, user) || r.reached.has(user)))
        .map(([id]) => ({page: id}));
      return [200, {secrets, now: Date.now()}];
    }],
    ['GET', /^\/v1\/secrets\/([^/]+)$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      const user = userOf(ctx.bearer);
      if (!r || r.deleted) return [404, {error: 'not_found'}];
      if (!reaches(r, user)) return [403, {error: 'forbidden'}];
      const device = ctx.query.get('device') || '';
      const page = {
        access: r.owner === user ? 'owner' : 'view', gen: r.gen, members: r.members, everyone: r.everyone,
        deleted: false, envelopes: (r.envelopes.get(device) || []).map((e) => ({gen: e.gen, fromPk: e.fromPk, env: e.env})),
        owner: r.owner, ownerName: nameOf(r.team, r.owner), team: r.team, teamName: r.teamName,
        sharedBy: r.sharedBy, headRev: r.headRev, latest: r.latest,
      };
      const people = r.members.filter((m) => m && m.user).map((m) => personView(r, m.user));
      const team = r.everyone ? teamMembers(r.team).filter((m) => m && m.user && m.user !== r.owner)
        .map((m) => personView(r, m.user)) : [];
      const ownerDevices = devicesOfMember(r.team, r.owner).map((d) => ({id: d.id, pk: d.pk}));
      return [200, {page, people, team, ownerDevices}];
    }],
    ['GET', /^\/v1\/secrets\/([^/]+)\/head$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      if (!r || !r.head || !reaches(r, userOf(ctx.bearer))) return [404, {error: 'not_found'}];
      return [200, r.head, 'application/octet-stream'];
    }],
    ['GET', /^\/v1\/secrets\/([^/]+)\/versions\/(\d+)$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      const v = r && r.versions.get(Number(ctx.match[2]));
      if (!v || !reaches(r, userOf(ctx.bearer))) return [404, {error: 'not_found'}];
      return [200, v, 'application/octet-stream'];
    }],
    ['PUT', /^\/v1\/secrets\/([^/]+)$/, (req, ctx) => {
      const body = json(ctx) || {};
      const user = userOf(ctx.bearer);
      const r = rooms.get(ctx.match[1]);
      if (r && r.owner !== user) return [403, {error: 'forbidden'}];
      if (r) {
        r.team = String(body.team || '');
        r.teamName = String(body.teamName || '');
        return [200, {ok: true}];
      }
      rooms.set(ctx.match[1], {owner: user, team: String(body.team || ''), teamName: String(body.teamName || ''),
        gen: 1, members: [], everyone: null, envelopes: new Map(), head: null, headRev: 0, headGen: 0,
        versions: new Map(), latest: 0, sharedBy: null, deleted: false, reached: new Set(), updatedAt: now(),
        usage: [], usageSeq: 0});
      return [201, {ok: true}];
    }],
    ['PUT', /^\/v1\/secrets\/([^/]+)\/head$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      if (!r || r.owner !== userOf(ctx.bearer)) return [403, {error: 'forbidden'}];
      const base = header(req, 'x-base'), rev = header(req, 'x-rev');
      if (base !== r.headRev || rev !== base + 1) return conflict(r);
      r.head = ctx.body;
      r.headRev = rev;
      r.headGen = header(req, 'x-gen');
      touch(r);
      return [200, {ok: true}];
    }],
    ['PUT', /^\/v1\/secrets\/([^/]+)\/versions\/(\d+)$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      if (!r || r.owner !== userOf(ctx.bearer)) return [403, {error: 'forbidden'}];
      const n = Number(ctx.match[2]);
      if (header(req, 'x-base') !== r.latest || n !== r.latest + 1) return conflict(r);
      r.versions.set(n, ctx.body);
      r.latest = n;
      touch(r);
      return [201, {ok: true}];
    }],
    ['POST', /^\/v1\/secrets\/([^/]+)\/keys$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      if (!r || r.owner !== userOf(ctx.bearer)) return [403, {error: 'forbidden'}];
      addEnvelopes(r, json(ctx) || {});
      touch(r);
      return [200, {ok: true}];
    }],
    ['POST', /^\/v1\/secrets\/([^/]+)\/share$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      const user = userOf(ctx.bearer);
      if (!r) return [404, {error: 'not_found'}];
      if (r.owner !== user) return [403, {error: 'forbidden'}];
      const body = json(ctx) || {};
      const gen = Number(body.gen);
      if (gen < r.gen) return [409, {error: 'rotate'}];
      for (const m of r.members) if (m && m.user) r.reached.add(m.user);
      if (r.everyone) for (const m of teamMembers(r.team)) if (m && m.user) r.reached.add(m.user);
      r.members = Array.isArray(body.members) ? body.members : [];
      r.everyone = body.everyone || null;
      r.gen = gen;
      addEnvelopes(r, body);
      r.sharedBy = {name: nameOf(r.team, user), at: Date.now()};
      touch(r);
      return [200, {ok: true}];
    }],
    ['POST', /^\/v1\/secrets\/([^/]+)\/usage$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      const user = userOf(ctx.bearer);
      if (!r || r.deleted) return [404, {error: 'not_found'}];
      if (!reaches(r, user)) return [403, {error: 'forbidden'}];
      const body = json(ctx) || {};
      const seq = ++r.usageSeq;
      for (const e of Array.isArray(body.envelopes) ? body.envelopes : []) {
        if (e && typeof e === 'object') r.usage.push({seq, device: e.device, fromPk: body.fromPk, env: e.env, by: user});
      }
      return [200, {ok: true, seq}];
    }],
    ['GET', /^\/v1\/secrets\/([^/]+)\/usage$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      if (!r || r.deleted) return [404, {error: 'not_found'}];
      if (r.owner !== userOf(ctx.bearer)) return [403, {error: 'forbidden'}];
      const device = ctx.query.get('device') || '';
      const since = Number(ctx.query.get('since') || '0');
      const usage = r.usage.filter((u) => u.device === device && u.seq > since)
        .map((u) => ({seq: u.seq, fromPk: u.fromPk, env: u.env, by: u.by}));
      const named = (m) => ({user: m.user, name: m.name, email: m.email});
      const team = teamMembers(r.team).filter((m) => m && m.user).map(named);
      return [200, {usage, members: r.members.filter((m) => m && m.user).map(named), people: [], team}];
    }],
    ['DELETE', /^\/v1\/secrets\/([^/]+)$/, (req, ctx) => {
      const r = rooms.get(ctx.match[1]);
      if (!r || r.deleted) return [404, {error: 'not_found'}];
      if (r.owner !== userOf(ctx.bearer)) return [403, {error: 'forbidden'}];
      for (const m of r.members) if (m && m.user) r.reached.add(m.user);
      r.deleted = true;
      touch(r);
      return [200, {ok: true}];
    }],
  ];

  const control = (req, ctx) => {
    if (req.method === 'GET' && ctx.path === '/_fake/rooms') {
      const out = {};
      for (const [id, r] of rooms) {
        out[id] = {owner: r.owner, team: r.team, gen: r.gen, members: r.members, everyone: r.everyone,
          headRev: r.headRev, headGen: r.headGen, latest: r.latest, deleted: r.deleted,
          envelopes: Object.fromEntries([...r.envelopes].map(([d, list]) => [d, list.map((e) => ({gen: e.gen, user: e.user}))])),
          usage: r.usage.map((u) => ({seq: u.seq, device: u.device, by: u.by, fromPk: u.fromPk})),
          head: r.head ? r.head.toString('base64') : null,
          versions: Object.fromEntries([...r.versions].map(([n, b]) => [n, b.toString('base64')]))};
      }
      return [200, out];
    }
    return null;
  };
  return {routes, control};
};
