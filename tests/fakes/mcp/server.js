// A scripted MCP server of a team connection, spoken to as JSON-RPC over
// HTTP POST at any path: initialize (answered with an Mcp-Session-Id),
// the initialized notification, tools/list with its cursor, and
// tools/call of a listed tool, answered with the text "<path> <tool>
// <arguments as JSON>" (an echo). The tools and how they are answered come
// from the modes:
//   POST /_fake/modes {
//     initStatus: n          initialize answered with that status
//     tools: [..]            the tools, listed `pageSize` at a time (200)
//     endless: true          every page names a next cursor
//     stream: true           tools/list answered as an event stream, with
//                            a comment line, a line that is no JSON and a
//                            notification before the answer
//     noResult: true         tools/list answered without a result
//     callBearer: "Bearer x" tools/call with another Authorization header
//                            is answered 401 (the server took the old
//                            token back)
//   }
// Every request is recorded: GET /_fake/requests gives [{method, path,
// headers, body}]; DELETE clears them.
// Arguments: `--tls KEY CERT` serves https with that key and certificate
// (PEM files); `--host ADDRESS` listens there instead of on 127.0.0.1
// ("0.0.0.0": on every interface, to be reached at a LAN address); `--log
// FILE` also appends every recorded request to FILE as a JSON line (to be
// read where the test speaks no TLS).
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');

const argument = (name, count = 1) => {
  const at = process.argv.indexOf(name);
  return at < 0 ? null : process.argv.slice(at + 1, at + 1 + count);
};

let modes = {};
let requests = [];

const send = (res, status, body, headers = {}) => {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, Object.assign({'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text)},
    headers));
  res.end(text);
};

const page = (cursor) => {
  const size = modes.pageSize || 200;
  const tools = modes.tools || [];
  const start = cursor ? Number(cursor.replace(/^c/, '')) || 0 : 0;
  const slice = modes.endless ? tools.slice(0, size) : tools.slice(start, start + size);
  const next = modes.endless ? `c${start + size}` : start + size < tools.length ? `c${start + size}` : undefined;
  const result = {tools: slice};
  if (next !== undefined) result.nextCursor = next;
  return result;
};

const handle = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/_fake/modes' && req.method === 'POST') {
      modes = JSON.parse(text || '{}');
      return send(res, 200, {ok: true});
    }
    if (url.pathname === '/_fake/requests') {
      if (req.method === 'DELETE') requests = [];
      return send(res, 200, req.method === 'DELETE' ? {ok: true} : requests);
    }
    let message = null;
    try {
      message = JSON.parse(text);
    } catch (e) {
      message = null;
    }
    const record = {method: req.method, path: url.pathname, headers: req.headers, body: message};
    requests.push(record);
    if (log) fs.appendFileSync(log[0], JSON.stringify(record) + '\n');
    if (req.method !== 'POST' || !message) return send(res, 400, {error: 'bad request'});
    if (message.method === 'initialize') {
      if (modes.initStatus) return send(res, modes.initStatus, {error: 'refused'});
      return send(res, 200, {jsonrpc: '2.0', id: message.id, result: {protocolVersion: '2025-06-18',
        capabilities: {tools: {}}, serverInfo: {name: 'fake-mcp', version: '1'}}}, {'Mcp-Session-Id': 'fake-session-1'});
    }
    if (message.method === 'notifications/initialized') {
      res.writeHead(202);
      return res.end();
    }
    if (message.method === 'tools/list') {
      if (modes.noResult) return send(res, 200, {jsonrpc: '2.0', id: message.id, error: {code: -1, message: 'no'}});
      const answer = {jsonrpc: '2.0', id: message.id, result: page(message.params && message.params.cursor)};
      if (!modes.stream) return send(res, 200, answer);
      res.writeHead(200, {'Content-Type': 'text/event-stream'});
      res.write(': a comment\n\n');
      res.write('data: not json\n\n');
      res.write(`event: message\ndata: ${JSON.stringify({jsonrpc: '2.0', method: 'notifications/message',
        params: {level: 'info', data: 'listing'}})}\n\n`);
      res.write(`event: message\ndata: ${JSON.stringify(answer)}\n\n`);
      return res.end();
    }
    if (message.method === 'tools/call' && modes.callBearer && req.headers.authorization !== modes.callBearer) {
      return send(res, 401, {error: 'invalid_token'}, {'WWW-Authenticate': 'Bearer error="invalid_token"'});
    }
    if (message.method === 'tools/call') {
      const params = message.params || {};
      if (!(modes.tools || []).some((t) => t.name === params.name)) {
        return send(res, 200, {jsonrpc: '2.0', id: message.id, error: {code: -32602, message: 'no such tool'}});
      }
      const text = `${url.pathname} ${params.name} ${JSON.stringify(params.arguments || {})}`;
      return send(res, 200, {jsonrpc: '2.0', id: message.id, result: {content: [{type: 'text', text}]}});
    }
    return send(res, 200, {jsonrpc: '2.0', id: message.id, error: {code: -32601, message: 'no such method'}});
  });
};

const tls = argument('--tls', 2);
const log = argument('--log');
const server = tls ? https.createServer({key: fs.readFileSync(tls[0]), cert: fs.readFileSync(tls[1])}, handle)
  : http.createServer(handle);
server.listen(0, (argument('--host') || ['127.0.0.1'])[0], () => process.stdout.write(`listening ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
