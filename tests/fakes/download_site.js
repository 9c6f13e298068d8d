// Stand-in for the maker's download site: the speech model parts, and the
// desktop app's release manifest and packages (ROOT/downloads/pelorcast/
// latest.json and the files it names).
//
//   node download_site.js ROOT RULES LOG
//
// Serves GET /<path> from ROOT/<path>, honouring "Range: bytes=N-" with
// 206. RULES is a JSON file, read at every request,
// mapping a part's name to how it is misserved:
//   {"mode":"full"}              200 with the whole body even to a Range
//   {"mode":"short","bytes":N}   the answer ends cleanly after N bytes
//   {"mode":"long"}              sends the body and one byte more
//   {"mode":"corrupt","times":K} flips a byte of the first K answers
//   {"mode":"stall","bytes":N}   sends N bytes, then sends nothing more
//   {"mode":"drip","bytes":N,"ms":T} sends N bytes every T milliseconds
//   {"mode":"status","status":S} answers S with no body (404, 500)
//   {"mode":"unsized"}           the whole body without a Content-Length
// Each request is appended to LOG as one JSON line {path, range, agent}.
// Prints "listening PORT" on standard output once it accepts connections.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const [root, rulesPath, logPath] = process.argv.slice(2);
const served = {};  // part name -> answers given so far

function rules() {
  try { return JSON.parse(fs.readFileSync(rulesPath, 'utf8')); } catch { return {}; }
}

const server = http.createServer((req, res) => {
  const range = req.headers['range'] || null;
  fs.appendFileSync(logPath, JSON.stringify({ path: req.url, range, agent: req.headers['user-agent'] || '' }) + '\n');
  const file = path.join(root, decodeURIComponent(req.url));
  if (!file.startsWith(path.resolve(root) + path.sep) || !fs.existsSync(file)) {
    res.writeHead(404); res.end(); return;
  }
  const name = path.basename(file);
  const rule = rules()[name] || {};
  const count = served[name] = (served[name] || 0) + 1;
  if (rule.mode === 'status') { res.writeHead(rule.status); res.end(); return; }
  let body = fs.readFileSync(file);
  let status = 200;
  const m = range && /^bytes=(\d+)-$/.exec(range);
  if (m && rule.mode !== 'full') {
    const start = Number(m[1]);
    body = body.subarray(Math.min(start, body.length));
    status = 206;
  }
  if (rule.mode === 'long') body = Buffer.concat([body, Buffer.from('x')]);
  if (rule.mode === 'corrupt' && count <= rule.times && body.length > 0) {
    body = Buffer.from(body);
    body[body.length >> 1] ^= 0xff;
  }
  const headers = { 'content-type': 'application/octet-stream' };
  if (rule.mode === 'short') body = body.subarray(0, rule.bytes);
  if (rule.mode === 'drip') {
    res.writeHead(status, headers);
    let at = 0;
    const step = () => {
      if (res.destroyed) return;
      if (at >= body.length) { res.end(); return; }
      res.write(body.subarray(at, at + rule.bytes));
      at += rule.bytes;
      setTimeout(step, rule.ms);
    };
    step();
    return;
  }
  if (rule.mode === 'unsized') {
    res.writeHead(status, headers);
    res.end(body);
    return;
  }
  if (rule.mode === 'stall') {
    res.writeHead(status, headers);
    res.write(body.subarray(0, rule.bytes));
    return;  // keeps the connection open, sending nothing more
  }
  headers['content-length'] = body.length;
  res.writeHead(status, headers);
  res.end(body);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
