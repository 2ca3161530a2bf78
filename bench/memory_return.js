#!/usr/bin/env node
// Whether native memory comes back after calls: rerank calls with a large query (copied into
// every batch's body) and embed calls with large answers, one after another on one client,
// with the client process's RSS after each. Memory that the calls freed but that stays with
// the process (in malloc's per-thread arenas, say) shows as RSS growing from call to call.
//
//   node bench/memory_return.js [--calls 4] [--query-mb 10] [--batches 200] [--json]
//
// Prints RSS before the calls and after each, and the ratio of the last to the first. test/soak.test.js
// runs a small version of it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { runClientScript, clientScriptMain } = require('./child');

const DEFAULTS = { calls: 4, queryMb: 10, batches: 200, json: false };

async function runClient(url, opts) {
  const { ZorvaneClient } = require(path.join(__dirname, '..'));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const rssMb = () => Math.round(process.memoryUsage().rss / 1048576);
  const client = new ZorvaneClient(url, 'memory-key');
  const query = 'q'.repeat(opts.queryMb * 1048576);
  const texts = Array.from({ length: opts.batches }, (_, i) => `text ${i}`);
  globalThis.gc();
  const base = rssMb();
  const rss = [];
  for (let i = 0; i < opts.calls; i++) {
    const out = await client.rerank(query, texts, null, null, null, null, 32, 1);
    if (out.data.length !== texts.length) throw new Error('wrong answer');
    // Let V8 give back what the result held, so what is left is native.
    globalThis.gc();
    await sleep(500);
    rss.push(rssMb());
  }
  fs.writeSync(3, JSON.stringify({ base, rss, start: rss[0], end: rss[rss.length - 1] }));
}

async function runMemoryReturn(options = {}) {
  const opts = { ...DEFAULTS, ...options };
  // Bodies are drained and dropped (the test server would keep every one); answers are small.
  const http2 = require('node:http2');
  const server = http2.createServer({ maxSessionMemory: 1024 });
  server.on('stream', (stream) => {
    stream.on('error', () => {});
    stream.on('data', () => {});
    stream.on('end', () => {
      stream.respond({ ':status': 200, 'content-type': 'application/json' });
      stream.end('[{"index":0,"score":0.5}]');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.url = `http://127.0.0.1:${server.address().port}`;
  try {
    return await runClientScript(__filename, server.url, opts);
  } finally {
    server.close();
  }
}

function main() {
  return clientScriptMain({
    defaults: DEFAULTS,
    names: ['calls', 'query-mb', 'batches'],
    runClient: runClient,
    run: runMemoryReturn,
    summary: (opts, x) =>
      `memory: ${opts.calls} rerank calls, ${opts.queryMb} MB query x ${opts.batches} batches; ` +
      `RSS MB before the calls ${x.base}, after each ${x.rss.join(', ')}; last / first ${(x.end / x.start).toFixed(2)}`,
  });
}

module.exports = { runMemoryReturn };

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}
