#!/usr/bin/env node
// Plays the design-system service's MCP endpoint under /mcp (tests point
// PELORCAST_VELLICHORD_MCP at http://127.0.0.1:PORT/mcp).
//
// The host's per-space probe: POST /mcp/personal with a body that is not a
// JSON-RPC call answers 401 (per-space endpoints served) or, with the
// argument "404", 404 (only the plain endpoint).
//
// JSON-RPC "tools/call" on any path under /mcp, each call standing alone
// (no initialize); 401 without a bearer (or with another bearer than the
// configured `token`). Tools:
//   design_list  {kind}                       {designs, ...list}
//   design_guide {design}                     guides[design], else a tool error
//   design_read  {design, path, version, offset}
//                                             {text, nextOffset} of
//                                             files[design][path], pageSize
//                                             characters at a time
// Answers are {"jsonrpc","id","result":{"content":[{"type":"text","text":
// <the tool's answer as JSON text>}]}}. Any other method answers 404.
//
// Steering:
//   POST /_fake/configure {designs, list, guides, files, pageSize, token}
//                         (members given replace the earlier ones)
//   POST /_fake/modes     [rule, ...]: the first rule whose `tool` (and
//                         `design`, `path`) match shapes the answer:
//       status N        the HTTP status N with a JSON body
//       rpcError M      a JSON-RPC error with message M (and a result)
//       isError T       a tool result marked as an error, text T
//       plain T         a tool result whose only text is T (not JSON)
//       structured      the answer as structuredContent, beside a sentence
//       value V         V as the tool's answer
//       endless         design_read answers {text: "<offset>;", nextOffset:
//                       offset + 1} for ever
//       stream "sse"    as an event stream (an event line, then its data)
//              "split"  the JSON split over two data lines
//              "two"    a notification event before the answer's event
//       delayMs N       answers after N ms
//       times N         the rule serves N calls, then is dropped
//   GET /_fake/requests   every request before it, in order: {method, path,
//                         authorization (null when none), tool, arguments}
//
//   node server.js [401|404]
//
// Prints "listening PORT" once it accepts connections.
'use strict';
const http = require('http');

const status = Number(process.argv[2] || 401);
const seen = [];
let config = { designs: [], list: {}, guides: {}, files: {}, pageSize: 1 << 20, token: null };
let rules = [];

function send(res, code, body, type) {
  const bytes = Buffer.from(body);
  res.writeHead(code, { 'content-type': type || 'application/json', 'content-length': bytes.length });
  res.end(bytes);
}

function readJson(text) {
  try { return JSON.parse(text); } catch (e) { return undefined; }
}

function toolValue(tool, args, rule) {
  if (rule && rule.value !== undefined) return { value: rule.value };
  if (tool === 'design_list') return { value: Object.assign({ designs: config.designs }, config.list) };
  if (tool === 'design_guide') {
    const guide = config.guides[args.design];
    return guide ? { value: guide } : { error: `No design ${args.design}.` };
  }
  if (tool === 'design_read') {
    const offset = Number.isInteger(args.offset) ? args.offset : 0;
    if (rule && rule.endless) return { value: { text: `${offset};`, nextOffset: offset + 1 } };
    const text = (config.files[args.design] || {})[args.path];
    if (typeof text !== 'string') return { error: `No file ${args.path}.` };
    const piece = text.slice(offset, offset + config.pageSize);
    const out = { text: piece };
    if (offset + config.pageSize < text.length) out.nextOffset = offset + config.pageSize;
    return { value: out };
  }
  return { error: `No tool ${tool}.` };
}

function answerCall(res, call, rule) {
  const tool = call.params && call.params.name;
  const args = (call.params && call.params.arguments) || {};
  if (rule && rule.status) return send(res, rule.status, '{"error":"scripted"}');
  let message;
  if (rule && rule.rpcError !== undefined) {
    message = { jsonrpc: '2.0', id: call.id, error: { code: -32000, message: rule.rpcError }, result: {} };
  } else if (rule && rule.isError !== undefined) {
    message = { jsonrpc: '2.0', id: call.id, result: { isError: true, content: [{ type: 'text', text: rule.isError }] } };
  } else if (rule && rule.plain !== undefined) {
    message = { jsonrpc: '2.0', id: call.id, result: { content: [{ type: 'text', text: rule.plain }] } };
  } else {
    const got = toolValue(tool, args, rule);
    let result;
    if (got.error !== undefined) result = { isError: true, content: [{ type: 'text', text: got.error }] };
    else if (rule && rule.structured) result = { content: [{ type: 'text', text: 'Here it is.' }], structuredContent: got.value };
    else result = { content: [{ type: 'text', text: JSON.stringify(got.value) }] };
    message = { jsonrpc: '2.0', id: call.id, result };
  }
  const json = JSON.stringify(message);
  const stream = rule && rule.stream;
  if (stream === 'sse') return send(res, 200, `event: message\ndata: ${json}\n\n`, 'text/event-stream');
  if (stream === 'split') {
    const half = Math.floor(json.length / 2);
    return send(res, 200, `event: message\ndata: ${json.slice(0, half)}\ndata: ${json.slice(half)}\n\n`, 'text/event-stream');
  }
  if (stream === 'two') {
    const note = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/progress', params: { progress: 1 } });
    return send(res, 200, `event: message\ndata: ${note}\n\nevent: message\ndata: ${json}\n\n`, 'text/event-stream');
  }
  return send(res, 200, json);
}

function pickRule(tool, args) {
  const i = rules.findIndex((r) => (!r.tool || r.tool === tool) && (!r.design || r.design === args.design) &&
                                  (!r.path || r.path === args.path));
  if (i < 0) return null;
  const rule = rules[i];
  if (rule.times !== undefined && --rule.times <= 0) rules.splice(i, 1);
  return rule;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    if (req.url === '/_fake/requests') return send(res, 200, JSON.stringify(seen));
    if (req.method === 'POST' && req.url === '/_fake/configure') {
      Object.assign(config, readJson(text) || {});
      return send(res, 200, '{}');
    }
    if (req.method === 'POST' && req.url === '/_fake/modes') {
      rules = readJson(text) || [];
      return send(res, 200, '{}');
    }
    const call = readJson(text);
    const isCall = call && typeof call === 'object' && call.method === 'tools/call';
    const tool = isCall && call.params ? call.params.name : null;
    const args = isCall && call.params && call.params.arguments ? call.params.arguments : null;
    seen.push({ method: req.method, path: req.url, authorization: req.headers.authorization || null, tool, arguments: args });
    const under = req.url === '/mcp' || req.url.startsWith('/mcp/');
    if (req.method === 'POST' && under && isCall) {
      const auth = req.headers.authorization || '';
      const bearer = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      if (!bearer || (config.token && bearer !== config.token)) return send(res, 401, '{"error":"unauthorized"}');
      const rule = pickRule(tool, args || {});
      const delay = rule && rule.delayMs ? rule.delayMs : 0;
      return setTimeout(() => answerCall(res, call, rule), delay);
    }
    const probe = req.method === 'POST' && req.url === '/mcp/personal';
    send(res, probe ? status : 404, '{}');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
