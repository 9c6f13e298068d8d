// The OAuth side of the maker's site, played for the host's product
// connectors. The stand-in team service serves it on its own address
// (require('../oauth/site.js')), so AMBRODYN_SITE alone points at one site.
//   GET  /.well-known/oauth-authorization-server  the metadata; members can
//        be replaced through config.metadata (a plain-http endpoint off
//        this computer, say)
//   GET  /oauth/authorize  a probe (code_challenge of 43 "A") answers
//        config.probe: 302, 200 or "none" (the socket closed); else 302 to
//        redirect_uri with code and state (or config.authorizeError)
//   POST /oauth/register   config.dcrStatus: 201 {client_id} or 400
//   POST /oauth/token      authorization_code (the S256 challenge, the
//        redirect and the client checked) or refresh_token (known tokens
//        only; rotated when config.rotate); config.invalidGrant answers 400
//        invalid_grant (with config.invalidGrantDescription when set);
//        config.tokenDelayMs holds each answer back
//   POST /oauth/revoke     the token kept in the revocation log
// With config.clients ({client_id: {secret, method}}) the token and
// revocation endpoints authenticate the client as its method says
// ("client_secret_basic": HTTP Basic of the form-encoded id and secret;
// "client_secret_post": both in the form; "none": the id alone) and answer
// 401 invalid_client otherwise; config.formAnswers sends their answers as
// form text instead of JSON.
// Access tokens are unsigned JWTs with aud (the resource unless config
// claims say otherwise), team, teams and email from config.claims (a claim
// set to null is left out).
//   POST /_fake/oauth {...}   merged into the settings
//   GET  /_fake/oauth         {revoked, refreshTokens, codes, accessTokens,
//        registered} (accessTokens: every one given, in order)
//
// MCP mode (config.mode "mcp", what server.js runs): an outside MCP server
// at config.mcpPath and its own authorization server, on one address.
//   POST <mcpPath>  the initialize knock: config.knockStatus (401, 403,
//        200, 404 ...) with config.challenge as WWW-Authenticate ("{base}"
//        stands for the address; null sends none)
//   GET  the protected-resource document at each of config.prmPaths:
//        {resource, authorization_servers: [base + issuerPath],
//        scopes_supported} with config.prm merged in
//   GET  the authorization-server metadata at each of config.asPaths
//        ("oauth": /.well-known/oauth-authorization-server + issuerPath,
//        "oidc": /.well-known/openid-configuration + issuerPath,
//        "oidc-after": issuerPath + /.well-known/openid-configuration)
//        with config.metadata merged in (PKCE methods, auth methods ...);
//        response_types_supported is there, as `claude mcp login` needs
//   POST /oauth/register  the client registered with the method asked for
//        (a secret unless "none"), config.dcrAnswer merged into the answer;
//        token and revocation requests then authenticate as registered
//   POST /oauth/token  as above; config.expiresIn null leaves expires_in
//        out, config.noRefresh the refresh token, config.tokenDelayMs
//        stalls (30000 for a stall past the host's limit)
//   GET  /whoami, /api/v4/user  {username: config.whoami} for a bearer
//        token given here, else 401
'use strict';
const crypto = require('crypto');

const DEFAULTS = {
  metadata: {},
  cimdSupported: false,
  probe: 200,
  dcrStatus: 201,
  authorizeError: null,
  rotate: true,
  invalidGrant: false,
  invalidGrantDescription: null,
  expiresIn: 3600,
  tokenDelayMs: 0,
  claims: { email: 'pat@example.com', teams: [] },
  teamName: null,
  grantId: 'grant-1',
  clients: null,
  formAnswers: false,
  // MCP mode.
  mode: 'site',
  mcpPath: '/mcp',
  knockStatus: 401,
  challenge: 'Bearer resource_metadata="{base}/.well-known/oauth-protected-resource/mcp"',
  prmPaths: ['/.well-known/oauth-protected-resource/mcp'],
  prm: {},
  issuerPath: '',
  asPaths: ['oauth'],
  dcrAnswer: {},
  noRefresh: false,
  tokenScope: 'mcp:read',
  whoami: 'pat-mcp',
};

let config;
let codes;
let live;      // refresh token -> {resource, client_id}
let revoked;
let issued;    // access tokens in the order they were given
let counter;
let registered;  // client_id -> {secret, method}: MCP mode's registrations

function reset() {
  config = JSON.parse(JSON.stringify(DEFAULTS));
  codes = {};
  live = {};
  revoked = [];
  issued = [];
  counter = 0;
  registered = {};
}
reset();

function b64url(text) { return Buffer.from(text).toString('base64url'); }

function accessToken(resource) {
  const claims = { sub: 'user-1', aud: resource, exp: Math.floor(Date.now() / 1000) + 3600 };
  for (const [k, v] of Object.entries(config.claims || {})) {
    if (v === null) delete claims[k]; else claims[k] = v;
  }
  counter += 1;
  claims.n = counter;
  return `${b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }))}.${b64url(JSON.stringify(claims))}.sig`;
}

function tokenAnswer(resource, clientId) {
  counter += 1;
  const refresh = `rt-${counter}-${crypto.randomBytes(6).toString('hex')}`;
  live[refresh] = { resource, client_id: clientId };
  const access = accessToken(resource);
  issued.push(access);
  const out = { access_token: access, token_type: 'Bearer', refresh_token: refresh,
                expires_in: config.expiresIn, scope: config.mode === 'mcp' ? config.tokenScope : 'designs:read' };
  if (config.expiresIn === null) delete out.expires_in;
  if (config.noRefresh) { delete live[refresh]; delete out.refresh_token; }
  if (config.teamName !== null) out.team_name = config.teamName;
  if (config.grantId !== null) out.grant_id = config.grantId;
  return out;
}

function form(text) {
  return Object.fromEntries(new URLSearchParams(typeof text === 'string' ? text : ''));
}

// The client a token or revocation request authenticated as, checked
// against config.clients; true when no clients are configured.
function clientAuthenticated(f, authorization) {
  const clients = config.clients || (config.mode === 'mcp' ? registered : null);
  if (!clients) return true;
  let id = f.client_id;
  let secret = f.client_secret;
  let method = secret !== undefined ? 'client_secret_post' : 'none';
  if (authorization && authorization.startsWith('Basic ')) {
    const pair = Buffer.from(authorization.slice(6), 'base64').toString('utf8');
    const colon = pair.indexOf(':');
    const decode = (t) => decodeURIComponent(t.replace(/\+/g, ' '));
    id = decode(pair.slice(0, colon));
    secret = decode(pair.slice(colon + 1));
    method = 'client_secret_basic';
    if (f.client_secret !== undefined) return false;
  }
  const known = clients[id];
  if (!known || known.method !== method) return false;
  return method === 'none' || known.secret === secret;
}

// The client id a request names: the form's, or HTTP Basic's.
function requestClientId(f, authorization) {
  if (authorization && authorization.startsWith('Basic ')) {
    const pair = Buffer.from(authorization.slice(6), 'base64').toString('utf8');
    return decodeURIComponent(pair.slice(0, pair.indexOf(':')).replace(/\+/g, ' '));
  }
  return f.client_id;
}

function asMetadata(base) {
  return Object.assign({
    issuer: base + config.issuerPath,
    authorization_endpoint: `${base}/oauth/authorize`,
    token_endpoint: `${base}/oauth/token`,
    registration_endpoint: `${base}/oauth/register`,
    revocation_endpoint: `${base}/oauth/revoke`,
    response_types_supported: ['code'],
    code_challenge_methods_supported: ['S256'],
    token_endpoint_auth_methods_supported: ['none'],
  }, config.metadata);
}

// The MCP server's own paths and its discovery documents.
function mcpRoute(method, path, base, headers) {
  if (method === 'POST' && path === config.mcpPath) {
    const extra = config.challenge === null ? {} : { 'www-authenticate': config.challenge.split('{base}').join(base) };
    return [config.knockStatus, config.knockStatus === 200 ? { jsonrpc: '2.0', id: 1, result: {} } : {}, extra];
  }
  if (method === 'GET' && config.prmPaths.includes(path)) {
    return [200, Object.assign({ resource: base + config.mcpPath, authorization_servers: [base + config.issuerPath],
                                 scopes_supported: ['mcp:read', 'mcp:write'] }, config.prm)];
  }
  const asPath = { oauth: `/.well-known/oauth-authorization-server${config.issuerPath}`,
                   oidc: `/.well-known/openid-configuration${config.issuerPath}`,
                   'oidc-after': `${config.issuerPath}/.well-known/openid-configuration` };
  if (method === 'GET' && config.asPaths.some((k) => asPath[k] === path)) return [200, asMetadata(base)];
  if (method === 'GET' && (path === '/whoami' || path === '/api/v4/user')) {
    const bearer = ((headers || {}).authorization || '').replace(/^Bearer /, '');
    return issued.includes(bearer) ? [200, { username: config.whoami }] : [401, { error: 'invalid_token' }];
  }
  if (method === 'POST' && path === '/oauth/register') return null;
  if (path.startsWith('/.well-known/')) return [404, { error: 'not_found' }];
  return undefined;
}

// [status, body, headers] or null for another path; 'drop' closes the socket.
function route(method, url, text, base, headers) {
  const path = url.pathname;
  if (config.mode === 'mcp') {
    const own = mcpRoute(method, path, base, headers);
    if (own) return own;
  }
  if (method === 'POST' && (path === '/oauth/token' || path === '/oauth/revoke') &&
      !clientAuthenticated(form(text), (headers || {}).authorization)) {
    return [401, { error: 'invalid_client' }];
  }
  if (method === 'GET' && path === '/.well-known/oauth-authorization-server' && config.mode !== 'mcp') {
    return [200, Object.assign({
      issuer: base,
      authorization_endpoint: `${base}/oauth/authorize`,
      token_endpoint: `${base}/oauth/token`,
      registration_endpoint: `${base}/oauth/register`,
      revocation_endpoint: `${base}/oauth/revoke`,
      client_id_metadata_document_supported: config.cimdSupported,
    }, config.metadata)];
  }
  if (method === 'GET' && path === '/oauth/authorize') {
    const q = Object.fromEntries(url.searchParams);
    if (config.mode !== 'mcp' && q.code_challenge === 'A'.repeat(43)) {
      if (config.probe === 'none') return 'drop';
      if (config.probe >= 300 && config.probe < 400) return [config.probe, {}, { location: q.redirect_uri }];
      return [config.probe, { page: 'sign in' }];
    }
    const target = new URL(q.redirect_uri);
    if (config.authorizeError) {
      target.searchParams.set('error', config.authorizeError);
    } else {
      counter += 1;
      const code = `code-${counter}`;
      codes[code] = q;
      target.searchParams.set('code', code);
    }
    target.searchParams.set('state', q.state);
    return [302, {}, { location: target.toString() }];
  }
  if (method === 'POST' && path === '/oauth/register') {
    if (config.dcrStatus !== 201) return [config.dcrStatus, { error: 'invalid_client_metadata', client_id: 'no' }];
    counter += 1;
    if (config.mode !== 'mcp') return [201, { client_id: `client-${counter}` }];
    let asked = {};
    try { asked = JSON.parse(text); } catch (e) { /* empty */ }
    const methodAsked = asked.token_endpoint_auth_method || 'client_secret_basic';
    const out = { client_id: `client-${counter}`, token_endpoint_auth_method: methodAsked,
                  redirect_uris: asked.redirect_uris };
    if (methodAsked !== 'none') out.client_secret = `secret-${counter}`;
    Object.assign(out, config.dcrAnswer);
    for (const [k, v] of Object.entries(out)) if (v === null) delete out[k];
    const kept = out.client_secret ? (out.token_endpoint_auth_method || methodAsked) : 'none';
    registered[out.client_id] = { secret: out.client_secret, method: kept, asked };
    return [201, out];
  }
  if (method === 'POST' && path === '/oauth/token') {
    const f = form(text);
    if (f.grant_type === 'authorization_code') {
      const asked = codes[f.code];
      delete codes[f.code];
      const challenge = crypto.createHash('sha256').update(f.code_verifier || '').digest('base64url');
      if (!asked || asked.code_challenge !== challenge || asked.redirect_uri !== f.redirect_uri ||
          asked.client_id !== requestClientId(f, (headers || {}).authorization) || asked.resource !== f.resource) {
        return [400, { error: 'invalid_grant' }];
      }
      return [200, tokenAnswer(f.resource, asked.client_id)];
    }
    if (f.grant_type === 'refresh_token') {
      if (config.invalidGrant || !live[f.refresh_token]) {
        const out = { error: 'invalid_grant' };
        if (config.invalidGrantDescription) out.error_description = config.invalidGrantDescription;
        return [400, out];
      }
      const known = live[f.refresh_token];
      const out = tokenAnswer(f.resource, known.client_id);
      if (config.rotate) delete live[f.refresh_token]; else { delete live[out.refresh_token]; delete out.refresh_token; }
      return [200, out];
    }
    return [400, { error: 'unsupported_grant_type' }];
  }
  if (method === 'POST' && path === '/oauth/revoke') {
    const f = form(text);
    revoked.push(f.token);
    delete live[f.token];
    return [200, {}];
  }
  return null;
}

function control(method, path, body) {
  if (path !== '/_fake/oauth') return null;
  if (method === 'POST') Object.assign(config, body || {});
  return [200, { config, revoked, refreshTokens: Object.keys(live), codes: Object.keys(codes), accessTokens: issued,
                 registered }];
}

// The answer's bytes and type: form text for the token and revocation
// endpoints when config.formAnswers is set, else JSON.
function encode(path, out) {
  if (config.formAnswers && (path === '/oauth/token' || path === '/oauth/revoke')) {
    return [new URLSearchParams(Object.entries(out).map(([k, v]) => [k, String(v)])).toString(),
            'application/x-www-form-urlencoded'];
  }
  return [JSON.stringify(out), 'application/json'];
}

// Answers the request when it is one of the site's own (a token answer
// after config.tokenDelayMs); false when it is not. `origin` is the
// stand-in's own address.
function serve(req, res, url, text, origin) {
  const site = route(req.method, url, text, origin, req.headers);
  if (site === 'drop') {
    req.socket.destroy();
    return true;
  }
  if (!site) return false;
  const [status, out, headers] = site;
  const [encoded, type] = encode(url.pathname, out);
  const bytes = Buffer.from(encoded);
  const delay = url.pathname === '/oauth/token' ? config.tokenDelayMs : 0;
  const write = () => {
    if (res.destroyed) return;
    res.writeHead(status, Object.assign({ 'content-type': type, 'content-length': bytes.length }, headers || {}));
    res.end(bytes);
  };
  if (delay) setTimeout(write, delay);
  else write();
  return true;
}

module.exports = { route, control, reset, serve };
