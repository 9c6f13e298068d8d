#!/usr/bin/env node
// Stand-in for a phone or tablet reaching this computer through the relay:
// one screen with its own P-256 device key (WebCrypto), on 127.0.0.1 (port
// 0), steered over HTTP. Prints "listening <port>" once it accepts.
//
// Control routes (JSON bodies; each answers once its step is over):
//   POST /connect   {url}  opens the relay socket (the full
//                   ".../connect?role=client&device=D" address)
//   POST /pair      {name?, platform?, badKey?, badNonce?} "pair" with its
//                   key (badKey: a 65-byte key starting 0x02), then on
//                   "pair-commit" its nonce (badNonce: 31 bytes), then on
//                   "pair-reveal" the commitment check and the six-digit
//                   code: {commitOk, code} or {denied: reason}
//   POST /close     closes the relay socket (1000) and waits for its end
//   POST /wait      {op, timeoutMs?} the next relay text with that op
//                   (pair-ok, pair-denied, unpaired, ...), or {timeout:true}
//   POST /handshake {hostId} "hs1", waits for "hs2", derives the channel
//                   keys (counters back to 0): {ok} or {op} of what came
//   POST /send      {message, counter?, raw?, pieces?, pieceBytes?, binary?,
//                   messages?, bytes?} seals one channel message (kind 0);
//                   bytes: the message's text as these bytes (base64), sent
//                   as they stand in place of `message`; counter:
//                   the counter to use instead (the screen's own is not
//                   advanced); raw: a binary of that many bytes instead of
//                   a frame; pieces: that many kind-1 pieces of
//                   `pieceBytes` spaces (1 unless given) before nothing
//                   else; binary: {sid, data (base64)} one stream piece
//                   (kind 2), or {sid, size, repeat} that many pieces of
//                   `size` bytes of 0x2a, whatever window the stream has;
//                   messages: each of these, one after another
//                   with nothing between; split: the message's text in
//                   pieces of that many bytes (kind 1, the last kind 0),
//                   as a screen sends a message past a frame: {ok, frames};
//                   padTo: the message with a member "pad" added, an
//                   array of 200-character texts that makes its text about
//                   that many bytes, sent `repeat` times (1 unless given)
//                   one after another, each split (196,608 unless given)
//   POST /text      {text} a relay text as it stands, JSON or not
//   POST /digest    {above} from now on a channel message whose "b" is
//                   longer than `above` bytes is kept without it, with
//                   "bBytes" (its length in UTF-8) and "bSha256" (hex)
//   POST /sign      {text} signs with the device key: {sig} base64url
//   GET  /events    what came so far: [{kind: "text", message} |
//                   {kind: "channel", message} | {kind: "binary", sid,
//                   data (base64)} | {kind: "close", code,
//                   reason} | {kind: "bad-frame"}]
//   GET  /key       {pub, signPub}: the device key and the signing key,
//                   base64url of their raw points
//   POST /channels  {url, hostId, count, messages?, until?} opens `count`
//                   more relay sockets as the same screen and shakes hands
//                   on each (one after another), sealing `messages` on each
//                   right after its handshake and, with `until`, waiting
//                   for a channel message whose "t" it is (or the socket's
//                   close, or 20 s) before the next: {keyed, refused}
//                   (refused: what came instead of "hs2", or that the
//                   socket closed)
//   POST /send      with {messages, more: true} seals the messages on each
//                   of those sockets instead, each with its own counter
//   GET  /channels  those sockets: [{closed: {code, reason} | null,
//                   answers: ["res" messages, kept as /digest says],
//                   streams: [the stream messages, those with a "sid"]}]
'use strict';

const http = require('http');
const path = require('path');
const {webcrypto} = require('node:crypto');
const WebSocket = require(require.resolve('ws', {
  paths: [__dirname, path.join(__dirname, '..', '..', '..', '.deps', 'npm', 'node_modules')],
}));

const subtle = webcrypto.subtle;
const enc = new TextEncoder();
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));

const ecdh = () => subtle.generateKey({name: 'ECDH', namedCurve: 'P-256'}, true, ['deriveBits']);
const rawPub = async (pair) => new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
async function dh(pair, peerRaw) {
  const peerKey = await subtle.importKey('raw', peerRaw, {name: 'ECDH', namedCurve: 'P-256'}, false, []);
  return new Uint8Array(await subtle.deriveBits({name: 'ECDH', public: peerKey}, pair.privateKey, 256));
}
const sha256 = async (...parts) => new Uint8Array(await subtle.digest('SHA-256', concat(...parts)));
async function hkdf(salt, ikm, info, bits) {
  const key = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({name: 'HKDF', hash: 'SHA-256', salt, info}, key, bits));
}
async function gcm(op, raw, iv, data, aad) {
  const key = await subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
  return new Uint8Array(await subtle[op]({name: 'AES-GCM', iv, additionalData: aad}, key, data));
}
const counterBytes = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};

const me = {
  staticKey: null,
  pub: null,
  signKey: null,
  ws: null,
  texts: [], // relay texts not yet taken by /wait
  waiters: [],
  events: [],
  keys: null, // {c2h, h2c, send, recv}
  hostPub: null,
  device: '',
  digestAbove: null, // see /digest
};

// A message as it is kept: a long "b" by its length and digest.
function kept(message) {
  if (me.digestAbove === null || !message || typeof message.b !== 'string') return message;
  const bytes = Buffer.from(message.b, 'utf8');
  if (bytes.length <= me.digestAbove) return message;
  const out = Object.assign({}, message);
  delete out.b;
  out.bBytes = bytes.length;
  out.bSha256 = require('crypto').createHash('sha256').update(bytes).digest('hex');
  return out;
}

function deliverText(message) {
  me.events.push({kind: 'text', message});
  const i = me.waiters.findIndex((w) => w.op === message.op);
  if (i >= 0) {
    const [w] = me.waiters.splice(i, 1);
    w.resolve(message);
    return;
  }
  me.texts.push(message);
}

function nextText(op, timeoutMs) {
  const i = me.texts.findIndex((m) => m.op === op);
  if (i >= 0) return Promise.resolve(me.texts.splice(i, 1)[0]);
  return new Promise((resolve) => {
    const w = {op, resolve};
    me.waiters.push(w);
    setTimeout(() => {
      const at = me.waiters.indexOf(w);
      if (at >= 0) {
        me.waiters.splice(at, 1);
        resolve(null);
      }
    }, timeoutMs || 20000);
  });
}

// Any of several ops, whichever comes first.
async function firstOf(ops, timeoutMs) {
  const deadline = Date.now() + (timeoutMs || 20000);
  while (Date.now() < deadline) {
    const i = me.texts.findIndex((m) => ops.includes(m.op));
    if (i >= 0) return me.texts.splice(i, 1)[0];
    await new Promise((r) => setTimeout(r, 20));
  }
  return null;
}

// The sockets of /channels beyond the first, each {ws, keys, frames (its
// frame queue), texts, closed, answers}.
const more = [];

let frameQueue = Promise.resolve();
// One frame of the connection `conn` (the screen itself, or one of `more`);
// what it carries goes to `record`.
async function onFrame(data, conn = me, record = (e) => me.events.push(e)) {
  if (!conn.keys) return;
  const counter = data.readBigUInt64BE(0);
  if (counter !== BigInt(conn.keys.recv)) {
    record({kind: 'bad-frame'});
    return;
  }
  const iv = concat(new Uint8Array(4), data.subarray(0, 8));
  let plain;
  try {
    plain = await gcm('decrypt', conn.keys.h2c, iv, data.subarray(8), enc.encode('h2c'));
  } catch (e) {
    record({kind: 'bad-frame'});
    return;
  }
  conn.keys.recv += 1;
  if (plain[0] === 0) {
    const text = Buffer.concat([...(conn.keys.pieces || []), Buffer.from(plain.subarray(1))]).toString('utf8');
    conn.keys.pieces = [];
    try {
      record({kind: 'channel', message: kept(JSON.parse(text))});
    } catch (e) {
      record({kind: 'bad-frame'});
    }
  } else if (plain[0] === 1) {
    (conn.keys.pieces = conn.keys.pieces || []).push(Buffer.from(plain.subarray(1)));
  } else if (plain[0] === 2 && plain.length >= 5) {
    const piece = Buffer.from(plain.subarray(1));
    record({kind: 'binary', sid: piece.readUInt32BE(0), data: piece.subarray(4).toString('base64')});
  }
}

async function sealPiece(piece, counter, conn = me) {
  const iv = concat(new Uint8Array(4), counterBytes(counter));
  const sealed = await gcm('encrypt', conn.keys.c2h, iv, piece, enc.encode('c2h'));
  return concat(counterBytes(counter), sealed);
}

// The channel keys of a handshake: ours (`eph`, `e`, `n`) and the host's
// "hs2".
async function channelKeys(eph, e, n, answer, hostId, hs = me.hostPub) {
  const he = unb64(answer.e), hn = unb64(answer.n);
  const ikm = concat(await dh(eph, hs), await dh(me.staticKey, he), await dh(eph, he), await dh(me.staticKey, hs));
  const salt = await sha256(enc.encode('vq-chan-v1'), me.pub, hs, e, he, n, hn, enc.encode(hostId),
    Uint8Array.of(10), enc.encode(me.device));
  const okm = await hkdf(salt, ikm, enc.encode('vq-chan-v1 keys'), 512);
  return {c2h: okm.slice(0, 32), h2c: okm.slice(32), send: 0, recv: 0, pieces: []};
}

// Another relay socket as this screen, keyed: the connection, or what came
// instead of "hs2".
async function openMore(url, hostId) {
  const conn = {ws: new WebSocket(url, ['pelorcast.v1']), keys: null, frames: Promise.resolve(), closed: null,
    answers: [], streams: [], hs2: null, seen: null};
  more.push(conn);
  const record = (e) => {
    if (e.kind !== 'channel' || !e.message) return;
    if (e.message.t === 'res') conn.answers.push(e.message);
    else if (e.message.sid !== undefined) conn.streams.push(e.message);
    if (conn.seen) conn.seen(e.message);
  };
  let answered;
  const handshaken = new Promise((resolve) => { answered = resolve; });
  conn.ws.on('message', (data, isBinary) => {
    if (isBinary) {
      conn.frames = conn.frames.then(() => onFrame(data, conn, record));
      return;
    }
    try {
      const m = JSON.parse(data.toString('utf8'));
      if (m.op === 'hs2' || m.op === 'unpaired') answered(m);
    } catch (e) {}
  });
  conn.ws.on('close', (code, reason) => {
    conn.closed = {code, reason: reason.toString('utf8')};
    answered(null);
    if (conn.seen) conn.seen(null);
  });
  await new Promise((resolve, reject) => {
    conn.ws.once('open', resolve);
    conn.ws.once('error', reject);
  });
  const eph = await ecdh();
  const e = await rawPub(eph);
  const n = webcrypto.getRandomValues(new Uint8Array(16));
  conn.ws.send(JSON.stringify({op: 'hs1', e: b64(e), n: b64(n)}));
  const answer = await handshaken;
  if (!answer || answer.op !== 'hs2') return answer ? answer.op : 'closed';
  conn.keys = await channelKeys(eph, e, n, answer, hostId);
  return conn;
}

// Seals `messages` on `conn` one after another; with `until`, waits for a
// channel message whose "t" it is, the socket's close or 20 s.
async function sendThenAwait(conn, messages, until) {
  const seen = until ? new Promise((resolve) => {
    const timer = setTimeout(resolve, 20000);
    conn.seen = (message) => {
      if (message && message.t !== until) return;
      clearTimeout(timer);
      conn.seen = null;
      resolve();
    };
  }) : Promise.resolve();
  for (const message of messages || []) {
    const frame = await sealPiece(concat(Uint8Array.of(0), enc.encode(JSON.stringify(message))), conn.keys.send++, conn);
    conn.ws.send(frame, {binary: true});
  }
  await seen;
}

const actions = {
  async connect(body) {
    me.device = new URL(body.url).searchParams.get('device') || '';
    me.ws = new WebSocket(body.url, ['pelorcast.v1']);
    await new Promise((resolve, reject) => {
      me.ws.once('open', resolve);
      me.ws.once('error', reject);
    });
    me.ws.on('message', (data, isBinary) => {
      if (isBinary) {
        frameQueue = frameQueue.then(() => onFrame(data));
        return;
      }
      try {
        deliverText(JSON.parse(data.toString('utf8')));
      } catch (e) {}
    });
    me.ws.on('close', (code, reason) => me.events.push({kind: 'close', code, reason: reason.toString('utf8')}));
    return {ok: true};
  },
  async close() {
    if (me.ws.readyState !== WebSocket.CLOSED) {
      const ended = new Promise((resolve) => me.ws.once('close', resolve));
      me.ws.close(1000, 'bye');
      await ended;
    }
    return {ok: true};
  },
  async pair(body) {
    let pk = me.pub;
    if (body.badKey) {
      pk = new Uint8Array(me.pub);
      pk[0] = 2;
    }
    const message = {op: 'pair', pk: b64(pk), device: me.device};
    if (body.name !== undefined) message.name = body.name;
    if (body.platform !== undefined) message.platform = body.platform;
    me.ws.send(JSON.stringify(message));
    const commit = await firstOf(['pair-commit', 'pair-denied'], body.timeoutMs);
    if (!commit) return {timeout: true};
    if (commit.op === 'pair-denied') return {denied: commit.reason};
    const nonce = webcrypto.getRandomValues(new Uint8Array(body.badNonce ? 31 : 32));
    me.ws.send(JSON.stringify({op: 'pair-nonce', n: b64(nonce)}));
    const reveal = await firstOf(['pair-reveal', 'pair-denied'], body.timeoutMs);
    if (!reveal) return {timeout: true};
    if (reveal.op === 'pair-denied') return {denied: reveal.reason};
    const hostPub = unb64(commit.pk), hostNonce = unb64(reveal.n);
    const expected = await sha256(enc.encode('vq-commit-v1'), hostPub, me.pub, hostNonce);
    me.hostPub = hostPub;
    const sas = await sha256(enc.encode('vq-sas-v1'), me.pub, hostPub, nonce, hostNonce);
    const code = String(Buffer.from(sas).readUInt32BE(0) % 1000000).padStart(6, '0');
    return {commitOk: b64(expected) === commit.commit, code, hostPub: commit.pk};
  },
  async wait(body) {
    const m = await nextText(body.op, body.timeoutMs);
    return m || {timeout: true};
  },
  async handshake(body) {
    const eph = await ecdh();
    const e = await rawPub(eph);
    const n = webcrypto.getRandomValues(new Uint8Array(16));
    me.ws.send(JSON.stringify({op: 'hs1', e: b64(e), n: b64(n)}));
    const answer = await firstOf(['hs2', 'unpaired'], body.timeoutMs);
    if (!answer) return {timeout: true};
    if (answer.op !== 'hs2') return {op: answer.op};
    const keys = await channelKeys(eph, e, n, answer, body.hostId, me.hostPub || unb64(body.hostPub));
    await frameQueue;
    me.keys = keys;
    return {ok: true};
  },
  async send(body) {
    if (body.raw !== undefined) {
      me.ws.send(Buffer.alloc(body.raw), {binary: true});
      return {ok: true};
    }
    if (body.binary) {
      // One stream piece: the sid, then the bytes (or `size` bytes of 0x2a),
      // `repeat` times one after another, whatever window it was given.
      const sid = Buffer.alloc(4);
      sid.writeUInt32BE(body.binary.sid, 0);
      const data = body.binary.size !== undefined ? Buffer.alloc(body.binary.size, 0x2a)
                                                  : Buffer.from(body.binary.data || '', 'base64');
      const piece = concat(Uint8Array.of(2), sid, data);
      for (let i = 0; i < (body.binary.repeat || 1); i++) {
        me.ws.send(await sealPiece(piece, me.keys.send++), {binary: true});
      }
      return {ok: true};
    }
    if (body.pieces) {
      // One message that never ends: kind-1 pieces only, counted in order.
      const piece = concat(Uint8Array.of(1), Buffer.alloc(body.pieceBytes || 1, 0x20));
      for (let i = 0; i < body.pieces; i++) {
        me.ws.send(await sealPiece(piece, me.keys.send++), {binary: true});
      }
      return {ok: true};
    }
    if (body.messages && body.more) {
      for (const conn of more) {
        if (!conn.keys || conn.closed) continue;
        const frames = [];
        for (const message of body.messages) {
          frames.push(await sealPiece(concat(Uint8Array.of(0), enc.encode(JSON.stringify(message))),
            conn.keys.send++, conn));
        }
        for (const frame of frames) conn.ws.send(frame, {binary: true});
      }
      return {ok: true};
    }
    if (body.messages) {
      const frames = [];
      for (const message of body.messages) {
        frames.push(await sealPiece(concat(Uint8Array.of(0), enc.encode(JSON.stringify(message))), me.keys.send++));
      }
      for (const frame of frames) me.ws.send(frame, {binary: true});
      return {ok: true};
    }
    let text = body.bytes !== undefined ? Buffer.from(body.bytes, 'base64') : enc.encode(JSON.stringify(body.message));
    if (body.padTo) {
      const item = JSON.stringify('x'.repeat(200));
      const items = Math.max(1, Math.ceil((body.padTo - text.length) / (item.length + 1)));
      const head = JSON.stringify(body.message).slice(0, -1);
      text = enc.encode(`${head}${head.length > 1 ? ',' : ''}"pad":[${Array(items).fill(item).join(',')}]}`);
      body.split = body.split || 196608;
    }
    if (body.split) {
      let sent = 0;
      for (let n = 0; n < (body.repeat || 1); n++) {
        const frames = [];
        for (let at = 0; at < text.length; at += body.split) {
          const last = at + body.split >= text.length;
          frames.push(await sealPiece(concat(Uint8Array.of(last ? 0 : 1), text.subarray(at, at + body.split)),
            me.keys.send++));
        }
        for (const frame of frames) me.ws.send(frame, {binary: true});
        sent += frames.length;
      }
      return {ok: true, frames: sent};
    }
    const piece = concat(Uint8Array.of(0), text);
    const counter = body.counter !== undefined ? body.counter : me.keys.send++;
    me.ws.send(await sealPiece(piece, counter), {binary: true});
    return {ok: true};
  },
  async text(body) {
    me.ws.send(String(body.text));
    return {ok: true};
  },
  async channels(body) {
    let keyed = 0;
    const refused = [];
    for (let i = 0; i < Number(body.count || 0); i++) {
      const got = await openMore(body.url, body.hostId);
      if (typeof got === 'string') {
        refused.push(got);
        continue;
      }
      keyed += 1;
      if (body.messages || body.until) await sendThenAwait(got, body.messages, body.until);
    }
    return {keyed, refused};
  },
  async digest(body) {
    me.digestAbove = Number(body.above);
    return {ok: true};
  },
  async sign(body) {
    const sig = await subtle.sign({name: 'ECDSA', hash: 'SHA-256'}, me.signKey.privateKey, enc.encode(body.text));
    return {sig: b64(new Uint8Array(sig))};
  },
};

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const answer = (status, body) => {
      const bytes = Buffer.from(JSON.stringify(body));
      res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': bytes.length});
      res.end(bytes);
    };
    if (req.method === 'GET' && url.pathname === '/events') return answer(200, me.events);
    if (req.method === 'GET' && url.pathname === '/key') return answer(200, {pub: b64(me.pub), signPub: me.signPub});
    if (req.method === 'GET' && url.pathname === '/channels') {
      return answer(200, more.map((c) => ({closed: c.closed, answers: c.answers, streams: c.streams})));
    }
    const action = req.method === 'POST' && actions[url.pathname.slice(1)];
    if (!action) return answer(404, {error: 'no_route'});
    try {
      const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
      answer(200, await action(body));
    } catch (e) {
      answer(500, {error: String(e && e.stack || e)});
    }
  });
});

(async () => {
  me.staticKey = await ecdh();
  me.pub = await rawPub(me.staticKey);
  me.signKey = await subtle.generateKey({name: 'ECDSA', namedCurve: 'P-256'}, true, ['sign', 'verify']);
  me.signPub = b64(new Uint8Array(await subtle.exportKey('raw', me.signKey.publicKey)));
  server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
    process.stdout.write(`listening ${server.address().port}\n`);
  });
})();
