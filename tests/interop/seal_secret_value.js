// Seals a secret value to a computer as a screen does, with Node's
// WebCrypto: node seal_secret_value.js <sealTo> <sealContext> <value>
// prints {"sealed": "vqs1....", "from": "<the screen's public key>"}.
'use strict';
const { webcrypto } = require('node:crypto');

const subtle = webcrypto.subtle;
const enc = new TextEncoder();
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));

const ecdh = () => subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
const rawPub = async (pair) => new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
async function dh(pair, peerRaw) {
  const peer = await subtle.importKey('raw', peerRaw, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  return new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: peer }, pair.privateKey, 256));
}

async function main() {
  const [sealTo, context, value] = process.argv.slice(2);
  const recipient = unb64(sealTo);
  const screen = await ecdh(), eph = await ecdh();
  const screenRaw = await rawPub(screen), ephRaw = await rawPub(eph);
  const salt = new Uint8Array(await subtle.digest('SHA-256', concat(enc.encode('vq-seal-v1'), ephRaw, recipient, screenRaw)));
  const ikm = concat(await dh(eph, recipient), await dh(screen, recipient));
  const hkdfKey = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const raw = new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: enc.encode(context) }, hkdfKey, 256));
  const key = await subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']);
  const nonce = webcrypto.getRandomValues(new Uint8Array(12));
  const body = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: enc.encode(context) }, key, enc.encode(value)));
  process.stdout.write(JSON.stringify({ sealed: `vqs1.${b64(ephRaw)}.${b64(nonce)}.${b64(body)}`, from: b64(screenRaw) }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
