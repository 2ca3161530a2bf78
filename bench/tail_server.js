// An h2c embeddings server with a long latency tail, run as a child process of bench/tail.js:
// the tests' scriptable server (test/support/h2_server.js) answering a fixed body. Most answers
// wait about `baseMs`; a seeded `tailShare` of them wait `tailMs`. Counts what it receives so
// the bench can tell how many extra requests hedging sent.
'use strict';

const path = require('node:path');
const { embeddingsAnswer, BATCH, rng } = require('./workloads');
const { startH2Server } = require(path.join(__dirname, '..', 'test', 'support', 'h2_server'));

async function start({ baseMs, tailMs, tailShare, seed = 99, dims = 8 }) {
  const body = Buffer.from(embeddingsAnswer(BATCH, dims, 5));
  const rand = rng(seed);
  let slow = 0;
  const server = await startH2Server({ settings: { maxConcurrentStreams: 1024 } });
  const answer = () => {
    const isSlow = rand() < tailShare;
    if (isSlow) slow++;
    return { status: 200, body, delayMs: isSlow ? tailMs : baseMs * (0.8 + 0.4 * rand()) };
  };
  server.handle(answer);
  // A request the client reset (a hedge's loser, mostly) was never answered.
  const stats = () => {
    const done = server.requests.filter((r) => r.endedAt !== undefined);
    const cancelled = done.filter((r) => r.clientReset).length;
    return { requests: server.requests.length, slow, answered: done.length - cancelled, cancelled };
  };
  process.send({ port: server.port });
  process.on('message', (m) => {
    if (m === 'stats') process.send({ stats: stats() });
    if (m === 'reset') {
      server.reset(); // lets go of the requests recorded so far, and of the handler
      server.handle(answer);
      slow = 0;
      process.send({ reset: true });
    }
    if (m === 'stop') server.close().then(() => process.exit(0));
  });
  process.on('disconnect', () => process.exit(0));
}

process.once('message', (config) => start(config));
