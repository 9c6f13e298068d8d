// The team connections service of the stand-in relay (required by
// relay.js): each team's connection records as the fixture sets them, and
// what the host sends back.
//
//   GET    /v1/conns/<t>                 {connections, pausedAll}: the
//                                        team's records (each with `mayUse`,
//                                        `adder`, `paused`, `policy`, `room`
//                                        as the fixture gives them); 404 for
//                                        a team the fixture lacks
//   PUT    /v1/conns/<t>/pause           {paused}: pausedAll {by} or null
//   DELETE /v1/conns/<t>/notes/<n>       {ok}
//   PUT    /v1/conns/<t>/<tc>            a new record (its adder the
//                                        bearer's person, `access` from
//                                        `everyone` and `people`, `mayUse`)
//                                        or a changed one (only by its
//                                        adder); a member whose role in the
//                                        fixture's `roles` is not owner or
//                                        admin is refused 403; every body
//                                        kept in `puts`
//   DELETE /v1/conns/<t>/<tc>            the record goes (404 unknown)
//   PATCH  /v1/conns/<t>/<tc>/policy     the body becomes its `policy`
//   PUT    /v1/conns/<t>/<tc>/tools      {tools} kept on the record
//   POST   /v1/conns/<t>/calls           {calls}: kept in arrival order
//   GET    /v1/conns/<t>/calls           {calls}: those kept, newest first,
//                                        the query as given in `query`
//   POST   /v1/conns/forget              {teams}: kept in `forgets`
// Statuses and delays for any of them come from the relay's modes.
// Control: POST /_fake/conns {"teams": {t: {connections, pausedAll,
// roles}}} replaces the fixture; GET /_fake/conns gives {teams: {t:
// {connections, pausedAll, calls, pauses, puts}}, forgets}.
'use strict';

module.exports = function conns({userOf}) {
  let teams = {};
  let forgets = [];

  const json = (ctx) => {
    try {
      return JSON.parse(ctx.body.toString('utf8') || '{}');
    } catch (e) {
      return null;
    }
  };
  const teamOf = (id) => teams[id] || null;

  const routes = [
    ['POST', /^\/v1\/conns\/forget$/, (req, ctx) => {
      const body = json(ctx);
      forgets.push({user: userOf(ctx.bearer), body});
      return [200, {ok: true}];
    }],
    ['GET', /^\/v1\/conns\/([^/]+)$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      if (!t) return [404, {error: 'not_found'}];
      return [200, {connections: t.connections, pausedAll: t.pausedAll === undefined ? null : t.pausedAll}];
    }],
    ['PUT', /^\/v1\/conns\/([^/]+)\/pause$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      if (!t) return [404, {error: 'not_found'}];
      const body = json(ctx) || {};
      t.pauses.push(body);
      t.pausedAll = body.paused === true ? {by: userOf(ctx.bearer)} : null;
      return [200, {ok: true, pausedAll: t.pausedAll}];
    }],
    ['DELETE', /^\/v1\/conns\/([^/]+)\/notes\/([0-9]+)$/, () => [200, {ok: true}]],
    ['PUT', /^\/v1\/conns\/([^/]+)\/(tc_[0-9a-f]{16})$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      if (!t) return [404, {error: 'not_found'}];
      const user = userOf(ctx.bearer);
      const body = json(ctx);
      if (!body || typeof body !== 'object') return [400, {error: 'bad_body'}];
      t.puts.push({id: ctx.match[2], user, body});
      let c = t.connections.find((x) => x.id === ctx.match[2]);
      if (c && !(c.adder && c.adder.user === user)) {
        return [403, {error: 'not_adder', message: 'Only the person who added it changes it.'}];
      }
      const role = t.roles ? t.roles[user] : undefined;
      if (!c && t.roles && role !== 'owner' && role !== 'admin') {
        return [403, {error: 'forbidden', message: 'Only an Owner or Admin adds a team connection.'}];
      }
      if (!c) {
        c = {id: ctx.match[2], adder: {user, name: user}, mayUse: true};
        t.connections.push(c);
      }
      for (const k of ['service', 'name', 'url', 'header', 'format', 'label', 'toolsets', 'aws', 'room', 'policy']) {
        if (k in body) c[k] = body[k];
      }
      if ('everyone' in body || 'people' in body) {
        c.access = {everyone: body.everyone === true, people: body.people || []};
      }
      return [200, {connection: c}];
    }],
    ['DELETE', /^\/v1\/conns\/([^/]+)\/(tc_[0-9a-f]{16})$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      const i = t ? t.connections.findIndex((c) => c.id === ctx.match[2]) : -1;
      if (i < 0) return [404, {error: 'not_found'}];
      t.connections.splice(i, 1);
      return [200, {ok: true}];
    }],
    ['PATCH', /^\/v1\/conns\/([^/]+)\/(tc_[0-9a-f]{16})\/policy$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      const c = t ? t.connections.find((x) => x.id === ctx.match[2]) : null;
      if (!c) return [404, {error: 'not_found'}];
      c.policy = json(ctx);
      return [200, {connection: c}];
    }],
    ['PUT', /^\/v1\/conns\/([^/]+)\/(tc_[0-9a-f]{16})\/tools$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      const c = t ? t.connections.find((x) => x.id === ctx.match[2]) : null;
      if (!c) return [404, {error: 'not_found'}];
      c.tools = (json(ctx) || {}).tools;
      return [200, {connection: c}];
    }],
    ['POST', /^\/v1\/conns\/([^/]+)\/calls$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      if (!t) return [404, {error: 'not_found'}];
      const body = json(ctx) || {};
      for (const call of body.calls || []) t.calls.push(call);
      return [200, {ok: true}];
    }],
    ['GET', /^\/v1\/conns\/([^/]+)\/calls$/, (req, ctx) => {
      const t = teamOf(ctx.match[1]);
      if (!t) return [404, {error: 'not_found'}];
      const list = t.calls.slice().reverse().map((c) => Object.assign({}, c, {kind: 'team', name: c.owner}));
      return [200, {calls: list, query: Object.fromEntries(ctx.query)}];
    }],
  ];

  const control = (req, ctx) => {
    if (ctx.path !== '/_fake/conns') return null;
    if (req.method === 'POST') {
      const body = json(ctx) || {};
      teams = {};
      forgets = [];
      for (const [id, t] of Object.entries(body.teams || {})) {
        teams[id] = {connections: t.connections || [], pausedAll: t.pausedAll === undefined ? null : t.pausedAll,
          calls: [], pauses: [], puts: [], roles: t.roles || null};
      }
      return [200, {ok: true}];
    }
    return [200, {teams, forgets}];
  };
  return {routes, control};
};
