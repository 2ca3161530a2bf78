// An h2c embeddings server with a long latency tail, run as a child process of bench/tail.js.
// Most answers wait about `baseMs`; a seeded `tailShare` of them wait `tailMs`. Counts what it
// receives so the bench can tell how many extra requests hedging sent.
'use strict';

const http2 = require('node:http2');
const { embeddingsAnswer, BATCH, rng } = require('./workloads');

function start({ baseMs, tailMs, tailShare, seed = 99, dims = 8 }) {
  const answer = Buffer.from(embeddingsAnswer(BATCH, dims, 5));
  const rand = rng(seed);
  const counts = { requests: 0, slow: 0, answered: 0, cancelled: 0 };
  // Far above the 10 MB default so many streams in flight never get refused.
  const server = http2.createServer({
    maxSessionMemory: 256,
    settings: { maxConcurrentStreams: 1024, initialWindowSize: 4 * 1024 * 1024 },
  });
  server.on('sessionError', () => {});
  server.on('stream', (stream) => {
    stream.on('error', () => {});
    counts.requests++;
    const slow = rand() < tailShare;
    if (slow) counts.slow++;
    const delay = slow ? tailMs : baseMs * (0.8 + 0.4 * rand());
    let timer = null;
    stream.on('close', () => {
      if (timer) {
        clearTimeout(timer);
        counts.cancelled++;
      }
    });
    stream.resume();
    stream.on('end', () => {
      timer = setTimeout(() => {
        timer = null;
        if (stream.destroyed || stream.closed) return;
        counts.answered++;
        stream.respond({ ':status': 200, 'content-type': 'application/json' });
        stream.end(answer);
      }, delay);
    });
  });
  server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }));
  process.on('message', (m) => {
    if (m === 'stats') process.send({ stats: { ...counts } });
    if (m === 'reset') {
      for (const k of Object.keys(counts)) counts[k] = 0;
      process.send({ reset: true });
    }
    if (m === 'stop') server.close(() => process.exit(0));
  });
  process.on('disconnect', () => process.exit(0));
}

process.once('message', (config) => start(config));
