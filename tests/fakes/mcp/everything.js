// Starts the npm peer @modelcontextprotocol/server-everything (pinned in
// scripts/install-deps, under .deps/npm) in its streamable HTTP mode on a
// free loopback port, and says "listening PORT" once that port takes
// connections. The server's own output goes to standard error.
'use strict';

const net = require('net');
const path = require('path');

const entry = path.join(__dirname, '..', '..', '..', '.deps', 'npm', 'node_modules', '@modelcontextprotocol',
  'server-everything', 'dist', 'index.js');

const probe = net.createServer();
probe.listen(0, '127.0.0.1', () => {
  const port = probe.address().port;
  probe.close(() => {
    process.env.PORT = String(port);
    process.argv = [process.argv[0], entry, 'streamableHttp'];
    console.log = console.error;
    // It would listen on every interface: keep it on loopback.
    const listen = net.Server.prototype.listen;
    net.Server.prototype.listen = function (...args) {
      if (args.length && (typeof args[0] === 'number' || typeof args[0] === 'string') &&
          typeof args[1] !== 'string') args.splice(1, 0, '127.0.0.1');
      return listen.apply(this, args);
    };
    import(entry).catch((e) => {
      console.error('server-everything did not start:', e);
      process.exit(1);
    });
    const tryConnect = () => {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => {
        s.destroy();
        process.stdout.write(`listening ${port}\n`);
      });
      s.on('error', () => setTimeout(tryConnect, 50));
    };
    tryConnect();
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
