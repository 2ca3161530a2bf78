#!/usr/bin/env node
// Compressed answers against plain ones for embedVectors on workload L (128 texts x 1024 floats
// an answer): items/s over loopback, the bytes on the wire (counted by a proxy), and items/s
// over a link of 1 Gbit/s each way (the same proxy holding each direction to 125 MB/s). caddy
// serves the answer precompressed (file_server's `precompressed`), so the server's cost is the
// same for every coding and what differs is the client's decoding and the bytes moved.
//
//   node bench/compression.js [--runs N] [--calls N] [--link-mbit N] [--out FILE]
'use strict';
const { execFileSync, fork, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { parseArgs } = require('node:util');

const { BATCH, WORKLOADS, embeddingsAnswer, makeTexts } = require('./workloads');
const { median } = require('./stats');
const { freePort, canConnect } = require('../test/support/ports');

const { values: args } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    calls: { type: 'string', default: '4' },
    'link-mbit': { type: 'string', default: '1000' },
    out: { type: 'string' },
  },
});
const RUNS = Number(args.runs);
const CALLS = Number(args.calls);
const LINK_RATE = (Number(args['link-mbit']) * 1e6) / 8;
const L = WORKLOADS.L;
const BATCHES_PER_CALL = L.batchesPerCall;
const CONCURRENCY = 32;

// One caddy, one site per coding offered: `zstd` offers zstd and gzip (the client takes zstd),
// `gzip` offers gzip alone. Both answer plain to a request that asks for nothing.
async function startCaddy(dir, answer) {
  const sites = {};
  for (const [name, offered] of [
    ['zstd', 'zstd gzip'],
    ['gzip', 'gzip'],
  ]) {
    const root = path.join(dir, name);
    fs.mkdirSync(path.join(root, 'v1'), { recursive: true });
    const file = path.join(root, 'v1', 'embeddings');
    fs.writeFileSync(file, answer);
    // What a server compressing on the fly at its default level sends.
    fs.writeFileSync(`${file}.gz`, zlib.gzipSync(answer, { level: 6 }));
    execFileSync('zstd', ['-q', '-3', '-f', file, '-o', `${file}.zst`]);
    sites[name] = { root, offered, port: await freePort() };
  }
  const config = path.join(dir, 'Caddyfile');
  fs.writeFileSync(
    config,
    `{
  admin off
  auto_https off
  servers {
    protocols h1 h2c
  }
}
${Object.values(sites)
  .map(
    (s) => `http://127.0.0.1:${s.port} {
  root * ${s.root}
  method GET
  header Content-Type application/json
  file_server {
    precompressed ${s.offered}
  }
}`,
  )
  .join('\n')}
`,
  );
  const env = { ...process.env, HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir };
  const child = spawn('caddy', ['run', '--config', config, '--adapter', 'caddyfile'], {
    stdio: 'ignore',
    env,
  });
  const deadline = Date.now() + 10_000;
  for (const site of Object.values(sites)) {
    while (!(await canConnect(site.port))) {
      if (Date.now() > deadline || child.exitCode !== null) throw new Error('caddy did not start');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  return { sites, stop: () => stopChild(child) };
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const gone = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  return gone;
}

async function startProxy(upstreamPort, rate) {
  const child = fork(path.join(__dirname, 'rate_proxy.js'), [String(upstreamPort), String(rate)]);
  const { port } = await new Promise((resolve) => child.once('message', resolve));
  const ask = (what) => {
    child.send(what);
    return new Promise((resolve) => child.once('message', resolve));
  };
  return {
    url: `http://127.0.0.1:${port}`,
    stats: () => ask('stats'),
    reset: () => ask('reset'),
    stop: () => stopChild(child),
  };
}

// CALLS calls of BATCHES_PER_CALL batches each on one client: items/s over the whole run.
async function measure(url, acceptEncoding) {
  const { ZorvaneClient } = require('..');
  const client = new ZorvaneClient(url, 'bench-key');
  const texts = [];
  const base = makeTexts(BATCH, L.textChars, 12345);
  for (let i = 0; i < BATCHES_PER_CALL; i++) texts.push(...base);
  const options = {
    batch_size: BATCH,
    max_concurrent_requests: CONCURRENCY,
    accept_encoding: acceptEncoding,
  };
  await client.embedVectors(texts.slice(0, BATCH * CONCURRENCY), options); // connections up
  const started = process.hrtime.bigint();
  for (let i = 0; i < CALLS; i++) {
    const answer = await client.embedVectors(texts, options);
    if (answer.matrix.length !== texts.length * L.dims) throw new Error('short answer');
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return (CALLS * texts.length) / seconds;
}

async function main() {
  if (spawnSync('sh', ['-c', 'command -v caddy && command -v zstd']).status !== 0) {
    console.log('compression bench: needs caddy and zstd (Debian packages caddy, zstd)');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-compression-'));
  const answer = embeddingsAnswer(BATCH, L.dims, 7);
  const caddy = await startCaddy(dir, answer);
  const proxies = [];
  const results = {
    answerBytes: Buffer.byteLength(answer),
    runs: RUNS,
    calls: CALLS,
    itemsPerCall: BATCH * BATCHES_PER_CALL,
    linkMbit: Number(args['link-mbit']),
    variants: {},
  };
  try {
    const variants = [
      { name: 'identity', site: caddy.sites.zstd, accept: false },
      { name: 'zstd', site: caddy.sites.zstd, accept: true },
      { name: 'gzip', site: caddy.sites.gzip, accept: true },
    ];
    for (const v of variants) {
      v.direct = `http://127.0.0.1:${v.site.port}`;
      v.counting = await startProxy(v.site.port, 0);
      v.link = await startProxy(v.site.port, LINK_RATE);
      proxies.push(v.counting, v.link);
      v.loopback = [];
      v.linked = [];
    }
    // The variants take turns within each run: this machine's speed swings within seconds, and
    // a figure against another is fair only when they ran side by side.
    for (let run = 0; run < RUNS; run++) {
      for (const v of variants) v.loopback.push(await measure(v.direct, v.accept));
      for (const v of variants) v.linked.push(await measure(v.link.url, v.accept));
    }
    for (const v of variants) {
      await v.counting.reset();
      const items = await measure(v.counting.url, v.accept);
      const wire = await v.counting.stats();
      // The warm-up call's answers are in the count too.
      const answers = CALLS * BATCHES_PER_CALL + CONCURRENCY;
      results.variants[v.name] = {
        loopbackItemsPerS: median(v.loopback),
        loopbackRuns: v.loopback,
        linkItemsPerS: median(v.linked),
        linkRuns: v.linked,
        proxiedItemsPerS: items,
        bytesDownPerAnswer: wire.down / answers,
        bytesUpPerAnswer: wire.up / answers,
      };
    }
  } finally {
    for (const p of proxies) await p.stop();
    await caddy.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const id = results.variants.identity;
  console.log(
    `workload L: ${results.answerBytes} bytes an answer, ${results.itemsPerCall} items ` +
      `a call, ${CALLS} calls a run, median of ${RUNS} runs`,
  );
  console.log(
    'coding    loopback items/s  vs identity  bytes down/answer  vs identity' +
      `  ${results.linkMbit} Mbit/s items/s  vs identity`,
  );
  for (const [name, v] of Object.entries(results.variants)) {
    const pct = (a, b) => `${((a / b) * 100).toFixed(0)} %`.padStart(11);
    console.log(
      `${name.padEnd(9)} ${v.loopbackItemsPerS.toFixed(0).padStart(16)} ` +
        `${pct(v.loopbackItemsPerS, id.loopbackItemsPerS)} ${v.bytesDownPerAnswer
          .toFixed(0)
          .padStart(18)} ${pct(v.bytesDownPerAnswer, id.bytesDownPerAnswer)} ` +
        `${v.linkItemsPerS.toFixed(0).padStart(21)} ${pct(v.linkItemsPerS, id.linkItemsPerS)}`,
    );
  }
  const out = args.out ?? path.join(__dirname, 'results', `compression-${Date.now()}.json`);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, JSON.stringify(results, null, 2));
  console.log(`written to ${out}`);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
