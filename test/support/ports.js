// Loopback ports for the servers tests and benchmarks start themselves.
'use strict';
const net = require('node:net');

// Binding port 0 lets the kernel pick; the port is released right away for the server to take.
// Several are held at once so that no two picks collide.
async function freePorts(count) {
  const servers = [];
  try {
    for (let i = 0; i < count; i++) {
      const s = net.createServer();
      await new Promise((resolve, reject) => {
        s.once('error', reject);
        s.listen(0, '127.0.0.1', resolve);
      });
      servers.push(s);
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  }
}

const freePort = async () => (await freePorts(1))[0];

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

module.exports = { freePort, freePorts, canConnect };
