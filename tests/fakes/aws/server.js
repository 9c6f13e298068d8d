#!/usr/bin/env node
// Plays AWS on 127.0.0.1 for the host's AWS calls: one server for all three
// services, which tests reach through AWS_ENDPOINT_URL_SSO_OIDC,
// AWS_ENDPOINT_URL_SSO and AWS_ENDPOINT_URL_STS (or AWS_ENDPOINT_URL).
//
// IAM Identity Center OIDC (JSON bodies):
//   POST /client/register        {clientId "client-<n>", clientSecret
//                                "client-secret-<n>", clientIdIssuedAt,
//                                clientSecretExpiresAt (seconds, +90 days)}
//   POST /device_authorization   {deviceCode "device-code-<n>", userCode
//                                "CODE-<n>", verificationUri,
//                                verificationUriComplete, expiresIn, interval}
//                                (`device` of /_fake/mode overrides members)
//   POST /token  grantType device_code: the device's state decides:
//                pending (the start), slow_down (one answer, then pending),
//                approved (a token), denied, expired; refresh_token: a new
//                access token, with a new refresh token unless the mode's
//                `rotateRefresh` is false, or refused when the refresh
//                token is unknown (invalid_grant). Errors come as
//                {"error": "authorization_pending"} or, with the mode's
//                `errorStyle` "aws", {"__type":
//                "com.amazonaws.ssooidc#AuthorizationPendingException"}.
//                Tokens last the mode's `expiresIn` seconds (3600).
// IAM Identity Center access portal (the header x-amz-sso_bearer_token
// must be an access token this server issued, else 401):
//   GET  /assignment/accounts?max_result=N[&next_token=T]  pages of the
//        seeded accounts, `pageSize` (100) each; with `endless` every page
//        carries a nextToken
//   GET  /assignment/roles?account_id=A[&next_token=T]     {roleList,
//        nextToken} of the seeded roles of A (the same paging)
//   GET  /federation/credentials?account_id=A&role_name=R  {roleCredentials:
//        {accessKeyId "ASIA<n>", secretAccessKey, sessionToken, expiration
//        (ms, +1 hour)}} for a seeded role, else 403 ForbiddenException
//   POST /logout                 200 {}
//
//   node server.js
//
// Prints "listening PORT" once it accepts connections. Every request is
// recorded with its method, path, query, headers and body (JSON when it
// parses, else the text). Tests steer it over HTTP:
//   GET  /_fake/requests           the records, oldest first
//   POST /_fake/answers {"path", "method"?, "answers": [{"status", "json"
//        | "text", "delayMs"}]}    scripted answers for a path, one per
//        request, before the usual answer
//   POST /_fake/seed {"accounts": [...], "roles": {"<account>": [names]},
//        "pageSize", "endless"}    the portal's data
//   POST /_fake/device {"deviceCode"? | "userCode"?, "state"}  sets a
//        device's state (pending, slow_down, approved, denied, expired);
//        without a code, the latest device's
//   POST /_fake/mode {"errorStyle", "rotateRefresh", "expiresIn", "device"}
//   GET  /_fake/issued             {accessTokens, refreshTokens, devices}
//   POST /_fake/reset              back to the start
// Other paths get 404 {"error":"not_found"}.
'use strict';
const http = require('http');

let state = fresh();

function fresh() {
  return {
    records: [],
    queues: [],
    clients: {},
    devices: [],
    accessTokens: {},
    refreshTokens: {},
    counter: 1,
    mode: { errorStyle: 'oauth', rotateRefresh: true, expiresIn: 3600, device: {} },
    portal: { accounts: [], roles: {}, pageSize: 100, endless: false },
  };
}

function next() { return state.counter++; }

function send(res, status, body, isText) {
  const text = isText ? String(body) : JSON.stringify(body);
  res.writeHead(status, { 'content-type': isText ? 'text/plain' : 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const awsTypes = {
  authorization_pending: 'AuthorizationPendingException',
  slow_down: 'SlowDownException',
  expired_token: 'ExpiredTokenException',
  access_denied: 'AccessDeniedException',
  invalid_grant: 'InvalidGrantException',
  invalid_client: 'InvalidClientException',
};

function oidcError(code) {
  if (state.mode.errorStyle === 'aws') return [400, { __type: `com.amazonaws.ssooidc#${awsTypes[code]}`, message: code }];
  return [400, { error: code, error_description: code }];
}

function issueToken(refresh) {
  const access = `access-token-${next()}`;
  state.accessTokens[access] = true;
  const out = { accessToken: access, tokenType: 'Bearer', expiresIn: state.mode.expiresIn };
  if (refresh) {
    out.refreshToken = refresh;
    state.refreshTokens[refresh] = true;
  }
  return out;
}

function oidcAnswer(path, body, port) {
  const b = body && typeof body === 'object' ? body : {};
  if (path === '/client/register') {
    const n = next();
    const client = { clientId: `client-${n}`, clientSecret: `client-secret-${n}` };
    state.clients[client.clientId] = client.clientSecret;
    const now = Math.floor(Date.now() / 1000);
    return [200, { ...client, clientIdIssuedAt: now, clientSecretExpiresAt: now + 90 * 86400 }];
  }
  if (path === '/device_authorization') {
    if (state.clients[b.clientId] !== b.clientSecret) return oidcError('invalid_client');
    const n = next();
    const device = { deviceCode: `device-code-${n}`, userCode: `CODE-${n}`, clientId: b.clientId, state: 'pending', startUrl: b.startUrl };
    state.devices.push(device);
    const verificationUri = `http://127.0.0.1:${port}/device`;
    return [200, {
      deviceCode: device.deviceCode,
      userCode: device.userCode,
      verificationUri,
      verificationUriComplete: `${verificationUri}?user_code=${device.userCode}`,
      expiresIn: 600,
      interval: 1,
      ...state.mode.device,
    }];
  }
  if (path === '/token') {
    if (state.clients[b.clientId] !== b.clientSecret) return oidcError('invalid_client');
    if (b.grantType === 'refresh_token') {
      if (!state.refreshTokens[b.refreshToken]) return oidcError('invalid_grant');
      let refresh = null;
      if (state.mode.rotateRefresh) {
        delete state.refreshTokens[b.refreshToken];
        refresh = `refresh-token-${next()}`;
      }
      const out = issueToken(refresh);
      return [200, out];
    }
    if (b.grantType !== 'urn:ietf:params:oauth:grant-type:device_code') return oidcError('invalid_grant');
    const device = state.devices.find((d) => d.deviceCode === b.deviceCode);
    if (!device) return oidcError('invalid_grant');
    switch (device.state) {
      case 'pending': return oidcError('authorization_pending');
      case 'slow_down': device.state = 'pending'; return oidcError('slow_down');
      case 'denied': return oidcError('access_denied');
      case 'expired': return oidcError('expired_token');
      case 'approved':
        device.state = 'used';
        return [200, issueToken(`refresh-token-${next()}`)];
      default: return oidcError('invalid_grant');
    }
  }
  return null;
}

function page(list, query) {
  const size = state.portal.pageSize;
  const start = Number(query.get('next_token') || 0) || 0;
  const items = list.slice(start, start + size);
  let token = start + size < list.length ? String(start + size) : null;
  if (state.portal.endless) token = String(start + size);
  return [items, token];
}

function portalAnswer(method, path, query, headers) {
  const routes = ['/assignment/accounts', '/assignment/roles', '/federation/credentials', '/logout'];
  if (!routes.includes(path)) return null;
  const bearer = headers['x-amz-sso_bearer_token'];
  if (!bearer || !state.accessTokens[bearer]) return [401, { message: 'Session token not found or invalid' }];
  if (method === 'POST' && path === '/logout') {
    delete state.accessTokens[bearer];
    return [200, {}];
  }
  if (method !== 'GET') return [405, { message: 'method' }];
  if (path === '/assignment/accounts') {
    const [items, token] = page(state.portal.accounts, query);
    const out = { accountList: items };
    if (token !== null) out.nextToken = token;
    return [200, out];
  }
  const account = query.get('account_id') || '';
  const roles = state.portal.roles[account] || [];
  if (path === '/assignment/roles') {
    const [items, token] = page(roles, query);
    const out = { roleList: items.map((roleName) => ({ roleName, accountId: account })) };
    if (token !== null) out.nextToken = token;
    return [200, out];
  }
  const role = query.get('role_name') || '';
  if (!roles.includes(role)) return [403, { __type: 'com.amazonaws.sso#ForbiddenException', message: 'No access' }];
  const n = next();
  return [200, {
    roleCredentials: {
      accessKeyId: `ASIA${String(n).padStart(12, '0')}`,
      secretAccessKey: `secret-access-key-${n}`,
      sessionToken: `session-token-${n}`,
      expiration: Date.now() + 3600 * 1000,
    },
  }];
}

function control(method, path, body, res) {
  const b = body && typeof body === 'object' ? body : {};
  if (method === 'GET' && path === '/_fake/requests') return send(res, 200, state.records);
  if (method === 'POST' && path === '/_fake/answers') {
    state.queues.push({ path: b.path, method: b.method, answers: (b.answers || []).slice() });
    return send(res, 200, {});
  }
  if (method === 'POST' && path === '/_fake/seed') {
    for (const k of ['accounts', 'roles', 'pageSize', 'endless']) if (k in b) state.portal[k] = b[k];
    return send(res, 200, {});
  }
  if (method === 'POST' && path === '/_fake/device') {
    const device = b.deviceCode || b.userCode
      ? state.devices.find((d) => d.deviceCode === b.deviceCode || d.userCode === b.userCode)
      : state.devices[state.devices.length - 1];
    if (!device) return send(res, 404, { error: 'no_device' });
    device.state = b.state;
    return send(res, 200, {});
  }
  if (method === 'POST' && path === '/_fake/mode') {
    Object.assign(state.mode, b);
    return send(res, 200, {});
  }
  if (method === 'GET' && path === '/_fake/issued') {
    return send(res, 200, { accessTokens: Object.keys(state.accessTokens), refreshTokens: Object.keys(state.refreshTokens), devices: state.devices });
  }
  if (method === 'POST' && path === '/_fake/reset') {
    state = fresh();
    return send(res, 200, {});
  }
  return send(res, 404, { error: 'not_found' });
}

function takeScripted(method, path) {
  const at = state.queues.findIndex((q) => q.path === path && (!q.method || q.method === method) && q.answers.length > 0);
  if (at < 0) return null;
  return state.queues[at].answers.shift();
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
    if (path.startsWith('/_fake/')) return control(req.method, path, body, res);

    state.records.push({ method: req.method, path, query: url.search.slice(1), headers: req.headers, body, at: Date.now() });
    const answer = () => {
      let out = null;
      if (req.method === 'POST') out = oidcAnswer(path, body, server.address().port);
      if (!out) out = portalAnswer(req.method, path, url.searchParams, req.headers);
      if (!out) out = [404, { error: 'not_found' }];
      send(res, out[0], out[1]);
    };
    const scripted = takeScripted(req.method, path);
    if (!scripted) return answer();
    const reply = () => {
      if (scripted.status === undefined) return answer();
      if ('text' in scripted) return send(res, scripted.status, scripted.text, true);
      send(res, scripted.status, scripted.json === undefined ? {} : scripted.json);
    };
    if (scripted.delayMs) setTimeout(reply, scripted.delayMs);
    else reply();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
