#!/usr/bin/env node
// Plays OstrinaDB's local server for the host's probe: POST /mcp/personal
// answers 401 (a build that takes connections bound to a space) or, with
// the argument "200", 200 (an older build). A test that wants no OstrinaDB
// points the host at a closed port instead. The HOME and XDG_CONFIG_HOME
// files OstrinaDB writes (runtime.json, otrn.json) are the test's own.
//
//   node server.js [401|200]
//
// Prints "listening PORT" once it accepts connections.
'use strict';
const http = require('http');

const status = Number(process.argv[2] || 401);
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const known = req.method === 'POST' && req.url === '/mcp/personal';
    res.writeHead(known ? status : 404, { 'content-type': 'application/json' });
    res.end(JSON.stringify(known && status === 401 ? { error: 'unauthorized' } : {}));
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
