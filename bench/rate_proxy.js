// A TCP proxy on loopback that counts the bytes each way and, given a rate, holds each direction
// of each connection to it with a token bucket shared by all connections of that direction: a
// link of that many bytes a second. Run as a child: `node rate_proxy.js UPSTREAM_PORT RATE`
// (RATE in bytes/s, 0 for none); it sends {port} once listening, and answers 'stats' and
// 'reset' messages with {up, down} (bytes from the client, bytes to it).
'use strict';
const net = require('node:net');

const upstreamPort = Number(process.argv[2]);
const rate = Number(process.argv[3] ?? 0);
// A burst of 1 ms at the rate: enough for a frame or two, not enough to hide the limit.
const BURST = Math.max(64 * 1024, rate / 1000);
const HIGH_WATER = 4 * 1024 * 1024;

function bucket() {
  return { tokens: BURST, at: process.hrtime.bigint(), queue: [], waiting: false };
}
const buckets = { up: bucket(), down: bucket() };
const counted = { up: 0, down: 0 };

function refill(b) {
  const now = process.hrtime.bigint();
  b.tokens = Math.min(BURST, b.tokens + (Number(now - b.at) / 1e9) * rate);
  b.at = now;
}

// Sends what the bucket allows, in arrival order across the direction's connections.
function pump(b) {
  b.waiting = false;
  refill(b);
  while (b.queue.length > 0) {
    const item = b.queue[0];
    if (item.to.destroyed) {
      b.queue.shift();
      continue;
    }
    const n = Math.min(item.chunk.length, Math.floor(b.tokens));
    if (n <= 0) break;
    item.to.write(item.chunk.subarray(0, n));
    b.tokens -= n;
    item.from.queued -= n;
    if (n === item.chunk.length) b.queue.shift();
    else item.chunk = item.chunk.subarray(n);
    if (item.from.isPaused() && item.from.queued < HIGH_WATER) item.from.resume();
  }
  if (b.queue.length > 0 && !b.waiting) {
    b.waiting = true;
    const waitMs = Math.max(0.2, ((Math.min(BURST, 64 * 1024) - b.tokens) / rate) * 1000);
    setTimeout(() => pump(b), waitMs);
  }
}

function relay(from, to, direction) {
  from.queued = 0;
  from.on('data', (chunk) => {
    counted[direction] += chunk.length;
    if (rate <= 0) {
      if (!to.write(chunk)) {
        from.pause();
        to.once('drain', () => from.resume());
      }
      return;
    }
    const b = buckets[direction];
    b.queue.push({ from, to, chunk });
    from.queued += chunk.length;
    if (from.queued >= HIGH_WATER) from.pause();
    if (!b.waiting) pump(b);
  });
  from.on('end', () => to.end());
  from.on('error', () => to.destroy());
  from.on('close', () => to.destroy());
}

const server = net.createServer((client) => {
  client.setNoDelay(true);
  const upstream = net.connect(upstreamPort, '127.0.0.1');
  upstream.setNoDelay(true);
  relay(client, upstream, 'up');
  relay(upstream, client, 'down');
});
server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }));
process.on('message', (message) => {
  process.send({ ...counted });
  if (message === 'reset') counted.up = counted.down = 0;
});
process.on('disconnect', () => process.exit(0));
