#!/usr/bin/env node
// Plays the Anthropic Messages API for the real `claude` program: answers
// POST /v1/messages on 127.0.0.1 from a scripted list of turns and records
// every request it gets.
//
//   node fake_messages_api.js TURNS.json RECORD.jsonl
//
// Prints "listening PORT" on standard output once it accepts connections.
// TURNS.json is a list; each request that offers tools and is not the
// answer to a tool result takes the next turn (the last one repeats):
//   {"text": ["Hel", "lo"]}                      streamed text deltas
//   {"text": ["Hel"], "hold": true}              the deltas, then the stream
//                                                stays open until the client
//                                                lets go (an answer under way)
//   {"text": ["Hel", "lo"], "until_file": PATH}  the deltas, then the rest of
//                                                the answer once PATH exists
//   {"text": ["Hel", "lo"], "until_file": "DIR/gate-{n}"}
//                                                as above, {n} being the turn's
//                                                number (1 for the first): a
//                                                last turn that repeats is
//                                                gated turn by turn
//   {"text": ["Hel", "lo"], "start_file": PATH}  the answer's start, then its
//                                                deltas and the rest once PATH
//                                                exists (a reply not begun)
//   {"tool": "Bash", "input": {...}, "then": "Done."}
//                                                a tool use; the request that
//                                                carries its result gets "then"
//   {"tool": "Bash", "input": {...}, "then": {"tool": ..., "then": ...}}
//                                                tool uses one after another
//                                                in the same turn
//   {"status": 401, "error_type": "authentication_error", "message": "..."}
//                                                an API error
// TURNS.json may also be an object {"turns": [...], "plain": [...]}: the
// rules for requests without tools (titles, summaries, one-shot fast-model
// questions). The first rule whose "when" occurs in the newest user message
// (a rule without "when" matches any) answers:
//   {"when": "kubectl", "reply": "text", "delay_ms": 3000}
//   {"when": "slow", "reply": "text", "until_file": PATH}  answers once PATH exists
//   {"when": "boom", "status": 500, "message": "..."}
//   {"model": "m-html", "status": 500, "html": "<html>..."}  only requests for
//                                                that model; the body as text/html
//   {"model": "m-hang", "hang": true}             never answers
// Requests without tools that no rule takes get a short text. Each request
// is appended to RECORD.jsonl as {"method","path","key","version","body"}
// (key: the x-api-key or authorization header; version: anthropic-version).
'use strict';
const http = require('http');
const fs = require('fs');

const script = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const turns = Array.isArray(script) ? script : (script.turns || []);
const plainRules = Array.isArray(script) ? [] : (script.plain || []);
const recordPath = process.argv[3];
let next = 0;
let lastToolTurn = null;
let ids = 0;

function hasToolResultLast(messages) {
  let lastText = -1;
  let lastResult = -1;
  messages.forEach((m, i) => {
    if (m.role !== 'user') return;
    const content = typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : (m.content || []);
    for (const b of content) {
      if (b.type === 'tool_result') lastResult = i;
      if (b.type === 'text' && !String(b.text).startsWith('<system-reminder>')) lastText = i;
    }
  });
  return lastResult >= 0 && lastResult >= lastText;
}

function newestUserText(messages) {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    return (m.content || []).filter((b) => b.type === 'text').map((b) => String(b.text)).join('\n');
  }
  return '';
}

function sse(res, event, data) { res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`); }

function whenFileExists(path, go) {
  const poll = () => (fs.existsSync(path) ? go() : setTimeout(poll, 20));
  poll();
}

function streamMessage(res, model, blocks, stopReason, hold, untilFile, startFile) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  ids += 1;
  sse(res, 'message_start', { type: 'message_start', message: {
    id: `msg_fake_${ids}`, type: 'message', role: 'assistant', model, content: [],
    stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 } } });
  if (startFile) return whenFileExists(startFile, () => streamBlocks(res, blocks, stopReason, hold, untilFile));
  return streamBlocks(res, blocks, stopReason, hold, untilFile);
}

function streamBlocks(res, blocks, stopReason, hold, untilFile) {
  blocks.forEach((b, index) => {
    if (b.type === 'text') {
      sse(res, 'content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
      for (const piece of b.pieces) {
        sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: piece } });
      }
    } else {
      sse(res, 'content_block_start', { type: 'content_block_start', index,
        content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } });
      sse(res, 'content_block_delta', { type: 'content_block_delta', index,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } });
    }
    // A gated answer stops its blocks only once the gate opens.
    if (hold || untilFile) return;
    sse(res, 'content_block_stop', { type: 'content_block_stop', index });
  });
  if (hold) return;
  const finish = () => {
    if (untilFile) blocks.forEach((b, index) => sse(res, 'content_block_stop', { type: 'content_block_stop', index }));
    sse(res, 'message_delta', { type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null },
      usage: { output_tokens: 8 } });
    sse(res, 'message_stop', { type: 'message_stop' });
    res.end();
  };
  if (!untilFile) return finish();
  return whenFileExists(untilFile, finish);
}

function plainMessage(res, model, text) {
  ids += 1;
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ id: `msg_fake_${ids}`, type: 'message', role: 'assistant', model,
    content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null,
    usage: { input_tokens: 12, output_tokens: 3 } }));
}

function answer(req, res, body) {
  const model = body.model || 'claude-fake';
  const streaming = body.stream === true;
  const reply = (blocks, stop, hold, untilFile, startFile) => {
    if (streaming) return streamMessage(res, model, blocks, stop, hold, untilFile, startFile);
    const text = blocks.filter((b) => b.type === 'text').map((b) => b.pieces.join('')).join('');
    return plainMessage(res, model, text);
  };
  if (!Array.isArray(body.tools) || body.tools.length === 0) {
    const text = newestUserText(body.messages || []);
    const rule = plainRules.find((r) => (r.when === undefined || text.includes(r.when)) &&
      (r.model === undefined || r.model === body.model));
    if (!rule) return reply([{ type: 'text', pieces: ['Fake title'] }], 'end_turn');
    if (rule.hang) return undefined;
    const send = () => {
      if (rule.html !== undefined) {
        res.writeHead(rule.status || 200, { 'content-type': 'text/html' });
        return res.end(rule.html);
      }
      if (rule.status) {
        res.writeHead(rule.status, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ type: 'error', error: { type: rule.error_type || 'api_error',
          message: rule.message || 'fake failure' } }));
      }
      return reply([{ type: 'text', pieces: [rule.reply || ''] }], 'end_turn');
    };
    if (rule.until_file) return whenFileExists(rule.until_file, send);
    if (rule.delay_ms) return setTimeout(send, rule.delay_ms);
    return send();
  }
  if (hasToolResultLast(body.messages || []) && lastToolTurn) {
    const t = lastToolTurn;
    lastToolTurn = null;
    if (t.then && typeof t.then === 'object' && t.then.tool) return useTool(t.then);
    return reply([{ type: 'text', pieces: [t.then || 'Done.'] }], 'end_turn');
  }
  function useTool(step) {
    lastToolTurn = step;
    ids += 1;
    return reply([{ type: 'tool_use', id: `toolu_fake_${ids}`, name: step.tool, input: step.input || {} }], 'tool_use');
  }
  const turn = turns[Math.min(next, turns.length - 1)] || { text: ['Hello'] };
  next += 1;
  const untilFile = turn.until_file && turn.until_file.replace('{n}', String(next));
  if (turn.status) {
    res.writeHead(turn.status, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ type: 'error', error: { type: turn.error_type || 'api_error',
      message: turn.message || 'fake failure' } }));
  }
  if (turn.tool) return useTool(turn);
  return reply([{ type: 'text', pieces: turn.text || ['Hello'] }], 'end_turn', turn.hold === true, untilFile,
    turn.start_file);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch (e) { body = { unparsed: raw }; }
    const path = req.url.split('?')[0];
    if (recordPath) fs.appendFileSync(recordPath, JSON.stringify({ method: req.method, path,
      key: req.headers['x-api-key'] || req.headers.authorization || null,
      version: req.headers['anthropic-version'] || null, body }) + '\n');
    if (req.method === 'POST' && path === '/v1/messages') return answer(req, res, body);
    if (req.method === 'POST' && path === '/v1/messages/count_tokens') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ input_tokens: 12 }));
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }));
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
