// The common start of the HTTP stand-ins: the whole body is read, then the
// handler gets the request, the answer, and { url, body, text }: the parsed
// address, the body as JSON (null when empty, the text itself when it is not
// JSON) and the body's text.
'use strict';

module.exports = function readingRequest(handler) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const text = Buffer.concat(chunks).toString('utf8');
      let body = text;
      try { body = text ? JSON.parse(text) : null; } catch (e) { /* kept as text */ }
      handler(req, res, { url, body, text });
    });
  };
};
