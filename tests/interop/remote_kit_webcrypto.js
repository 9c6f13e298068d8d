// Checks the relay library against an independent implementation: Node's
// WebCrypto. Usage: node remote_kit_webcrypto.js <path of remote_kit_peer>
'use strict';
const { webcrypto } = require('node:crypto');
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');

const subtle = webcrypto.subtle;
const peer = process.argv[2];
const enc = new TextEncoder();
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));

function ask(request) {
  const run = spawnSync(peer, [], { input: JSON.stringify(request), encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`peer failed (${run.status}): ${run.stderr}`);
  return JSON.parse(run.stdout);
}

const ecdh = () => subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
const rawPub = async (pair) => new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
async function storedForm(pair) {
  const jwk = await subtle.exportKey('jwk', pair.privateKey);
  return { jwk, pub: b64(await rawPub(pair)) };
}
async function dh(pair, peerRaw) {
  const peerKey = await subtle.importKey('raw', peerRaw, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  return new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: peerKey }, pair.privateKey, 256));
}
const sha256 = async (...parts) => new Uint8Array(await subtle.digest('SHA-256', concat(...parts)));
async function hkdf(salt, ikm, info, bits) {
  const key = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, key, bits));
}
const aesKey = (raw) => subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
async function gcm(op, raw, iv, data, aad) {
  const key = await aesKey(raw);
  return new Uint8Array(await subtle[op]({ name: 'AES-GCM', iv, additionalData: aad }, key, data));
}

async function checkChannel() {
  const hostStatic = await ecdh(), hostEph = await ecdh(), screenStatic = await ecdh(), screenEph = await ecdh();
  const hostNonce = webcrypto.getRandomValues(new Uint8Array(16));
  const screenNonce = webcrypto.getRandomValues(new Uint8Array(16));
  const [hs, he, ss, se] = await Promise.all([hostStatic, hostEph, screenStatic, screenEph].map(rawPub));
  const hostId = 'host-42', screenId = 'screen-7';

  // The screen's side, as a browser computes it.
  const ikm = concat(await dh(screenEph, hs), await dh(screenStatic, he), await dh(screenEph, he), await dh(screenStatic, hs));
  const salt = await sha256(enc.encode('vq-chan-v1'), ss, hs, se, he, screenNonce, hostNonce, enc.encode(hostId),
    Uint8Array.of(10), enc.encode(screenId));
  const okm = await hkdf(salt, ikm, enc.encode('vq-chan-v1 keys'), 512);
  const c2h = okm.slice(0, 32), h2c = okm.slice(32);
  const iv = new Uint8Array(12);
  const c2hSealed = await gcm('encrypt', c2h, iv, enc.encode('from the screen'), enc.encode('c2h'));

  const answer = ask({
    op: 'channel', host_static: await storedForm(hostStatic), host_ephemeral: await storedForm(hostEph),
    host_nonce: b64(hostNonce), screen_static_pub: b64(ss), screen_message: { e: b64(se), n: b64(screenNonce) },
    host_id: hostId, screen_id: screenId, h2c_plain: b64(enc.encode('from the computer')), c2h_sealed: b64(c2hSealed),
  });
  assert.equal(Buffer.from(unb64(answer.c2h_plain)).toString(), 'from the screen');
  const opened = await gcm('decrypt', h2c, iv, unb64(answer.h2c_sealed), enc.encode('h2c'));
  assert.equal(Buffer.from(opened).toString(), 'from the computer');
}

async function sealKey(ephRaw, recipientRaw, senderRaw, d1, d2, context) {
  const salt = await sha256(enc.encode('vq-seal-v1'), ephRaw, recipientRaw, senderRaw);
  return hkdf(salt, concat(d1, d2), enc.encode(context), 256);
}

async function checkSeal() {
  const host = await ecdh(), screen = await ecdh();
  const hostRaw = await rawPub(host), screenRaw = await rawPub(screen);
  const context = 'vault:interop';

  // The screen seals one message to the computer.
  const eph = await ecdh();
  const ephRaw = await rawPub(eph);
  const key = await sealKey(ephRaw, hostRaw, screenRaw, await dh(eph, hostRaw), await dh(screen, hostRaw), context);
  const nonce = webcrypto.getRandomValues(new Uint8Array(12));
  const body = await gcm('encrypt', key, nonce, enc.encode('sealed by the screen'), enc.encode(context));
  const sealed = `vqs1.${b64(ephRaw)}.${b64(nonce)}.${b64(body)}`;

  const answer = ask({ op: 'seal', host_key: await storedForm(host), screen_pub: b64(screenRaw), context,
    plain: b64(enc.encode('sealed by the computer')), sealed });
  assert.equal(Buffer.from(unb64(answer.opened)).toString(), 'sealed by the screen');

  // The screen opens the computer's message.
  const [mark, e, n, c] = answer.sealed.split('.');
  assert.equal(mark, 'vqs1');
  const theirEph = unb64(e);
  const back = await sealKey(theirEph, screenRaw, hostRaw, await dh(screen, theirEph), await dh(screen, hostRaw), context);
  const plain = await gcm('decrypt', back, unb64(n), unb64(c), enc.encode(context));
  assert.equal(Buffer.from(plain).toString(), 'sealed by the computer');
}

async function checkDecisions() {
  const signer = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const signingPub = b64(new Uint8Array(await subtle.exportKey('raw', signer.publicKey)));
  const now = Date.now();
  async function token(fields) {
    const decision = { v: 1, product: 'pelorcast', host: 'host-42', screen: 'phone', kind: 'remote.revoke', id: 'pad',
      decision: 'allow', issuedAt: now - 1000, expiresAt: now + 120000, nonce: webcrypto.randomUUID(), extra: null, ...fields };
    const head = 'axd1.' + b64(enc.encode(JSON.stringify(decision)));
    const sig = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, signer.privateKey, enc.encode(head));
    return head + '.' + b64(new Uint8Array(sig));
  }
  const fresh = await token({ extra: { reason: 'lost phone' } });
  const late = await token({ issuedAt: now - 300000, expiresAt: now - 1000 });
  const denied = await token({ decision: 'deny' });
  const answer = ask({ op: 'decide', host_id: 'host-42', signing_pub: signingPub, tokens: [fresh, fresh, late, denied] });
  assert.deepEqual(answer.outcomes, ['accepted:allow', 'replayed', 'expired', 'accepted:deny']);
}

(async () => {
  await checkChannel();
  await checkSeal();
  await checkDecisions();
  console.log('webcrypto interop: channel keys, sealed messages and signed decisions agree');
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
