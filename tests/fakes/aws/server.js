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
//        (ms, +1 hour, or the mode's `credentialSeconds`)}} for a seeded
//        role, else 403 ForbiddenException
//   POST /logout                 200 {}
// STS (AssumeRole, GetCallerIdentity):
//   POST /   the form body Action=GetCallerIdentity&Version=2011-06-15,
//            signed as below: the caller's `arn` (a key's own "arn", else
//            an IAM user of its id) and account
//   POST /   the form body Action=AssumeRole&Version=2011-06-15&RoleArn=..
//            &RoleSessionName=..&DurationSeconds=..[&ExternalId=..], signed
//            with Signature Version 4. The signature is computed again,
//            independently, by sigv4_check.py (Debian's python3-botocore)
//            with the secret of the access key the request names; then:
//              unknown access key, or a session token that is not the
//              key's                         403 InvalidClientTokenId
//              a signature that differs      403 SignatureDoesNotMatch
//              a key marked "expired"        400 ExpiredToken
//              a role outside "roles"        403 AccessDenied
//              otherwise                     200 the XML credentials, which
//                                            expire DurationSeconds (or the
//                                            mode's `credentialSeconds`)
//                                            from now
//            Errors are AWS's XML <ErrorResponse><Error><Code>/<Message>.
//            The record of an STS request also has "form" (the decoded
//            pairs) and "signature" (the check's verdict).
//
//   node server.js
//
// Prints "listening PORT" once it accepts connections. Every request is
// recorded with its method, path, query, headers and body (JSON when it
// parses, else the text), and `scripted` when a scripted answer took it.
// Tests steer it over HTTP:
//   GET  /_fake/requests           the records, oldest first
//   POST /_fake/answers {"path", "method"?, "answers": [{"status", "json"
//        | "text", "delayMs" | "hold"}]}    scripted answers for a path,
//        one per request, before the usual answer; a held one waits for
//   POST /_fake/release             which answers every held request
//   POST /_fake/seed {"accounts": [...], "roles": {"<account>": [names]},
//        "pageSize", "endless"}    the portal's data
//   POST /_fake/device {"deviceCode"? | "userCode"?, "state"}  sets a
//        device's state (pending, slow_down, approved, denied, expired);
//        without a code, the latest device's
//   POST /_fake/mode {"errorStyle", "rotateRefresh", "expiresIn", "device",
//        "credentialSeconds"}  (the last: how long role credentials of the
//        portal and STS last; 0 or absent: their usual lifetimes)
//   GET  /_fake/issued             {accessTokens, refreshTokens, devices}
//   POST /_fake/sts {"keys": {"AKIA...": {"secret", "sessionToken",
//        "expired"}}, "roles": [role ARNs that may be assumed; all when
//        absent], "omit": ["SessionToken", ...] (tags left out of the
//        credentials), "refuse": {"code", "message", "status"}}
//        replaces those parts of the STS state; "refuse" answers every
//        AssumeRole with that error until it is replaced by {}
//   POST /_fake/reset              back to the start
// Other paths get 404 {"error":"not_found"}.
'use strict';
const http = require('http');
const readingRequest = require('../read_request.js');
const nodePath = require('path');
const { execFile } = require('child_process');

let state = fresh();

function fresh() {
  return {
    records: [],
    queues: [],
    held: [],
    clients: {},
    devices: [],
    accessTokens: {},
    refreshTokens: {},
    counter: 1,
    mode: { errorStyle: 'oauth', rotateRefresh: true, expiresIn: 3600, device: {} },
    portal: { accounts: [], roles: {}, pageSize: 100, endless: false },
    sts: { keys: {}, roles: null, omit: [], refuse: null, issued: 0 },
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
      expiration: Date.now() + (state.mode.credentialSeconds || 3600) * 1000,
    },
  }];
}

function xmlEscape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&apos;');
}

const STS_NS = 'https://sts.amazonaws.com/doc/2011-06-15/';
const STS_STATUS = { AccessDenied: 403, ExpiredToken: 400, InvalidClientTokenId: 403, SignatureDoesNotMatch: 403 };

function stsError(res, code, message, status) {
  const xml = `<ErrorResponse xmlns="${STS_NS}">\n  <Error>\n    <Type>Sender</Type>\n` +
    `    <Code>${xmlEscape(code)}</Code>\n` +
    (message ? `    <Message>${xmlEscape(message)}</Message>\n` : '') +
    `  </Error>\n  <RequestId>fake-request</RequestId>\n</ErrorResponse>\n`;
  send(res, status || STS_STATUS[code] || 400, xml, true);
}

// AWS writes expirations without milliseconds.
function awsTime(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function assumeRole(req, res, record, raw) {
  const sts = state.sts;
  const form = Object.fromEntries(new URLSearchParams(raw));
  record.form = form;
  const check = {
    method: req.method,
    url: `http://${req.headers.host || '127.0.0.1'}${req.url}`,
    headers: req.headers,
    body: raw,
    service: 'sts',
    keys: sts.keys,
  };
  const child = execFile('/usr/bin/python3', [nodePath.join(__dirname, 'sigv4_check.py')], (err, stdout, stderr) => {
    let verdict;
    try { verdict = JSON.parse(stdout); } catch (e) { verdict = { valid: false, code: 'InternalFailure', message: String(stderr || err) }; }
    record.signature = verdict;
    if (!verdict.valid) {
      if (verdict.code === 'InternalFailure') return stsError(res, 'InternalFailure', verdict.message, 500);
      return stsError(res, verdict.code, verdict.message);
    }
    const key = sts.keys[verdict.accessKeyId] || {};
    if (key.expired) return stsError(res, 'ExpiredToken', 'The security token included in the request is expired');
    if (sts.refuse) return stsError(res, sts.refuse.code, sts.refuse.message || '', sts.refuse.status);
    if (form.Action === 'GetCallerIdentity' && form.Version === '2011-06-15') {
      const arn = key.arn || `arn:aws:iam::000000000000:user/${verdict.accessKeyId}`;
      const account = arn.split(':')[4] || '000000000000';
      const xml = `<GetCallerIdentityResponse xmlns="${STS_NS}">\n  <GetCallerIdentityResult>\n` +
        `    <Arn>${xmlEscape(arn)}</Arn>\n    <UserId>AIDAFAKE:${xmlEscape(verdict.accessKeyId)}</UserId>\n` +
        `    <Account>${xmlEscape(account)}</Account>\n  </GetCallerIdentityResult>\n  <ResponseMetadata>\n` +
        `    <RequestId>fake-request</RequestId>\n  </ResponseMetadata>\n</GetCallerIdentityResponse>\n`;
      return send(res, 200, xml, true);
    }
    if (form.Action !== 'AssumeRole' || form.Version !== '2011-06-15') {
      return stsError(res, 'InvalidAction', 'Could not find operation ' + form.Action, 400);
    }
    const role = form.RoleArn || '';
    if (sts.roles && !sts.roles.includes(role)) {
      return stsError(res, 'AccessDenied', `User: ${verdict.accessKeyId} is not authorized to perform: sts:AssumeRole on resource: ${role}`);
    }
    const n = ++sts.issued;
    const seconds = state.mode.credentialSeconds || Number(form.DurationSeconds || 3600);
    const values = {
      AccessKeyId: 'ASIAFAKESTS' + String(n).padStart(9, '0'),
      SecretAccessKey: 'fake-sts-secret-' + n,
      SessionToken: 'fake-sts-token-' + n,
      Expiration: awsTime(Date.now() + seconds * 1000),
    };
    const tags = Object.entries(values).filter(([k]) => !sts.omit.includes(k))
      .map(([k, v]) => `      <${k}>${xmlEscape(v)}</${k}>\n`).join('');
    const name = role.replace(/^.*:role\//, '').replace(/^.*\//, '');
    const xml = `<AssumeRoleResponse xmlns="${STS_NS}">\n  <AssumeRoleResult>\n    <Credentials>\n${tags}` +
      `    </Credentials>\n    <AssumedRoleUser>\n      <AssumedRoleId>AROAFAKE:${xmlEscape(form.RoleSessionName || '')}</AssumedRoleId>\n` +
      `      <Arn>${xmlEscape(`arn:aws:sts::${(role.split(':')[4] || '')}:assumed-role/${name}/${form.RoleSessionName || ''}`)}</Arn>\n` +
      `    </AssumedRoleUser>\n  </AssumeRoleResult>\n  <ResponseMetadata>\n    <RequestId>fake-request</RequestId>\n` +
      `  </ResponseMetadata>\n</AssumeRoleResponse>\n`;
    send(res, 200, xml, true);
  });
  child.stdin.end(JSON.stringify(check));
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
  if (method === 'POST' && path === '/_fake/sts') {
    const sts = state.sts;
    if ('keys' in b) sts.keys = b.keys || {};
    if ('roles' in b) sts.roles = b.roles || null;
    if ('omit' in b) sts.omit = b.omit || [];
    if ('refuse' in b) sts.refuse = b.refuse && b.refuse.code ? b.refuse : null;
    return send(res, 200, {});
  }
  if (method === 'GET' && path === '/_fake/issued') {
    return send(res, 200, { accessTokens: Object.keys(state.accessTokens), refreshTokens: Object.keys(state.refreshTokens), devices: state.devices });
  }
  if (method === 'POST' && path === '/_fake/release') {
    const held = state.held;
    state.held = [];
    for (const reply of held) reply();
    return send(res, 200, { released: held.length });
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

const server = http.createServer(readingRequest((req, res, { url, body, text: raw }) => {
  const path = url.pathname;
  if (path.startsWith('/_fake/')) return control(req.method, path, body, res);

  const record = { method: req.method, path, query: url.search.slice(1), headers: req.headers, body, at: Date.now() };
  state.records.push(record);
  const answer = () => {
    if (req.method === 'POST' && path === '/') return assumeRole(req, res, record, raw);
    let out = null;
    if (req.method === 'POST') out = oidcAnswer(path, body, server.address().port);
    if (!out) out = portalAnswer(req.method, path, url.searchParams, req.headers);
    if (!out) out = [404, { error: 'not_found' }];
    send(res, out[0], out[1]);
  };
  const scripted = takeScripted(req.method, path);
  if (!scripted) return answer();
  record.scripted = true;
  const reply = () => {
    if (scripted.status === undefined) return answer();
    if ('text' in scripted) return send(res, scripted.status, scripted.text, true);
    send(res, scripted.status, scripted.json === undefined ? {} : scripted.json);
  };
  if (scripted.hold) state.held.push(reply);
  else if (scripted.delayMs) setTimeout(reply, scripted.delayMs);
  else reply();
}));

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
