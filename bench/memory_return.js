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
const { spawn } = require('node:child_process');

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
    return await new Promise((resolve, reject) => {
      const child = spawn(process.execPath, ['--expose-gc', __filename, '--client', server.url, JSON.stringify(opts)],
        { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
      let stderr = '';
      let out = '';
      child.stderr.on('data', (d) => (stderr += d));
      child.stdio[3].on('data', (d) => (out += d));
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ exit: { code, signal }, stderr, result: out ? JSON.parse(out) : undefined }));
    });
  } finally {
    server.close();
  }
}

async function main() {
  const argv = process.argv.slice(2);
  if (argv[0] === '--client') return runClient(argv[1], JSON.parse(argv[2]));
  const { values } = require('node:util').parseArgs({
    args: argv,
    options: { calls: { type: 'string' }, 'query-mb': { type: 'string' }, batches: { type: 'string' }, json: { type: 'boolean' } },
  });
  const opts = { ...DEFAULTS };
  if (values.calls !== undefined) opts.calls = Number(values.calls);
  if (values['query-mb'] !== undefined) opts.queryMb = Number(values['query-mb']);
  if (values.batches !== undefined) opts.batches = Number(values.batches);
  const r = await runMemoryReturn(opts);
  if (values.json) return process.stdout.write(`${JSON.stringify(r)}\n`);
  if (!r.result) {
    process.stdout.write(`the client process did not finish (${r.exit.signal ?? r.exit.code})\n${r.stderr}`);
    process.exitCode = 1;
    return;
  }
  const x = r.result;
  process.stdout.write(
    `memory: ${opts.calls} rerank calls, ${opts.queryMb} MB query x ${opts.batches} batches; ` +
      `RSS MB before the calls ${x.base}, after each ${x.rss.join(', ')}; last / first ${(x.end / x.start).toFixed(2)}\n`,
  );
}

module.exports = { runMemoryReturn };

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}
