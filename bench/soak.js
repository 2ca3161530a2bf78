#!/usr/bin/env node
// Soak: many calls on one client against a local server that injects random faults (delays,
// stream resets, dropped connections, 503 and 429), sampling the client's RSS and open file
// descriptors as it goes. The server runs in this process and the client in a child, so the
// descriptors counted are the client's alone.
//
//   node bench/soak.js [--requests 1000000] [--per-call 100] [--parallel 8] [--sample-every 500]
//                      [--fault-rate 0.05] [--seed 1] [--json]
//
// Prints one line per sample (calls settled, requests, RSS MB, heap MB, open fds) and a summary;
// with --json, one JSON object instead. test/soak.test.js runs a short version of it.
'use strict';

const path = require('node:path');
const { spawn } = require('node:child_process');

const DEFAULTS = {
  requests: 1_000_000,
  perCall: 100,
  parallel: 8,
  sampleEvery: 500,
  faultRate: 0.05,
  seed: 1,
  timeoutS: 10,
  json: false,
};

function parseArgs(argv) {
  const opts = { ...DEFAULTS };
  const names = {
    '--requests': 'requests',
    '--per-call': 'perCall',
    '--parallel': 'parallel',
    '--sample-every': 'sampleEvery',
    '--fault-rate': 'faultRate',
    '--seed': 'seed',
    '--timeout-s': 'timeoutS',
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--json') opts.json = true;
    else if (arg === '--help') {
      process.stdout.write(
        `${require('node:fs').readFileSync(__filename, 'utf8').split('\n').slice(1, 12).join('\n')}\n`,
      );
      process.exit(0);
    } else if (names[arg] && i + 1 < argv.length) {
      const value = Number(argv[++i]);
      if (!Number.isFinite(value) || value < 0) throw new Error(`${arg} needs a number`);
      opts[names[arg]] = value;
    } else throw new Error(`unknown argument ${arg} (see --help)`);
  }
  return opts;
}

// Seeded, so a failing run can be replayed.
function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Faults that happen before the answer's head, so each is a retryable failure of one attempt.
function faultyHandler(rate, seed) {
  const random = mulberry32(seed);
  const faults = [
    { weight: 4, action: () => ({ delayMs: 20 + Math.floor(random() * 60) }) },
    { weight: 2, action: () => ({ status: 503, body: 'busy' }) },
    { weight: 1, action: () => ({ status: 429, body: 'slow down' }) },
    { weight: 2, action: () => ({ reset: true }) },
    { weight: 1, action: () => ({ dropConnection: true }) },
  ];
  const total = faults.reduce((s, f) => s + f.weight, 0);
  return () => {
    if (random() >= rate) return random() < 0.5 ? undefined : { delayMs: Math.floor(random() * 3) };
    let pick = random() * total;
    for (const f of faults) {
      pick -= f.weight;
      if (pick < 0) return f.action();
    }
    return undefined;
  };
}

// ---- the client side, in the child -------------------------------------------------------

async function runClient(url, opts) {
  const fs = require('node:fs');
  const { ZorvaneClient } = require(path.join(__dirname, '..'));
  const { embeddingFor } = require(path.join(__dirname, '..', 'test', 'support', 'h2_server'));
  const report = (value) => fs.writeSync(3, `${JSON.stringify(value)}\n`);
  const fds = () => fs.readdirSync('/proc/self/fd').length;
  const mb = (bytes) => Math.round((bytes / 1048576) * 10) / 10;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function collect() {
    for (let i = 0; i < 4; i++) {
      globalThis.gc();
      await sleep(50);
    }
  }
  const random = mulberry32(opts.seed + 1);
  const texts = Array.from({ length: opts.perCall }, (_, i) => `text ${i} ${'x'.repeat(i % 17)}`);
  const payloads = Array.from({ length: opts.perCall }, (_, i) => ({ i, pad: 'p'.repeat(i % 23) }));

  // Half the calls post payloads one per request, half embed texts ten per request.
  function oneCall(client) {
    if (random() < 0.5) {
      return {
        requests: payloads.length,
        promise: client.batchPost('/echo', payloads, 32, opts.timeoutS).then((out) => {
          const ok =
            out.data.length === payloads.length &&
            out.data.every((d, i) => d.body.i === i && d.path === '/echo');
          if (!ok) throw new Error('wrong answers');
        }),
      };
    }
    return {
      requests: Math.ceil(texts.length / 10),
      promise: client.embed(texts, 'm', null, null, null, 32, 10, opts.timeoutS).then((out) => {
        const ok =
          out.data.length === texts.length &&
          out.data.every((d, i) => d.index === i && d.embedding[0] === embeddingFor(texts[i])[0]);
        if (!ok) throw new Error('wrong answers');
      }),
    };
  }

  const started = Date.now();
  // Warm-up on a client of its own, then collected: what is left is the runtime alone.
  {
    let warm = new ZorvaneClient(url, 'soak-key');
    await Promise.all(
      Array.from({ length: opts.parallel }, () => oneCall(warm).promise.catch(() => {})),
    );
    warm = null;
    await collect();
    await sleep(500);
  }
  const runtimeFds = fds();

  let client = new ZorvaneClient(url, 'soak-key');
  let launched = 0;
  let launchedRequests = 0;
  let settled = 0;
  let requests = 0;
  let failed = 0;
  let wrong = 0;
  const failures = new Map();
  const samples = [];
  const sample = () => {
    const m = process.memoryUsage();
    const s = {
      calls: settled,
      requests,
      rssMb: mb(m.rss),
      heapMb: mb(m.heapUsed),
      fds: fds(),
      ms: Date.now() - started,
    };
    samples.push(s);
    report({ sample: s });
  };
  const sampleEveryCalls = Math.max(1, Math.round(opts.sampleEvery));

  await new Promise((resolve) => {
    const launch = () => {
      if (launchedRequests >= opts.requests) {
        if (settled === launched) resolve();
        return;
      }
      launched++;
      const call = oneCall(client);
      launchedRequests += call.requests;
      call.promise
        .then(
          () => {},
          (err) => {
            failed++;
            if (err.message === 'wrong answers') wrong++;
            const kind = `${err.code}: ${String(err.message).split('\n')[0].replace(/\d+/g, 'N').slice(0, 120)}`;
            failures.set(kind, (failures.get(kind) ?? 0) + 1);
          },
        )
        .then(() => {
          settled++;
          requests += call.requests;
          if (settled % sampleEveryCalls === 0) sample();
          launch();
        });
    };
    for (let i = 0; i < opts.parallel; i++) launch();
  });
  if (samples.length === 0 || samples[samples.length - 1].calls !== settled) sample();
  const afterCalls = samples[samples.length - 1];
  // Dropping the client must close its connections.
  client = null;
  await collect();
  let releasedFds = fds();
  for (let i = 0; i < 50 && releasedFds > runtimeFds; i++) {
    await sleep(100);
    await collect();
    releasedFds = fds();
  }
  report({
    done: {
      calls: settled,
      launched,
      requests,
      failed,
      wrong,
      failures: Object.fromEntries(failures),
      runtimeFds,
      afterCalls,
      releasedFds,
      seconds: (Date.now() - started) / 1000,
    },
  });
}

// ---- the server side and the report, in this process -------------------------------------

async function runSoak(options = {}) {
  const opts = { ...DEFAULTS, ...options };
  const { startH2Server } = require(path.join(__dirname, '..', 'test', 'support', 'h2_server'));
  const server = await startH2Server();
  const handler = faultyHandler(opts.faultRate, opts.seed);
  server.handle(handler);
  // The server records every request; forget them as we go so a long run stays small.
  let serverRequests = 0;
  const forget = () => {
    serverRequests += server.requests.length;
    server.reset();
    server.handle(handler);
  };
  const forgetTimer = setInterval(forget, 1000);
  const samples = [];
  let done;
  let diagnosticLines = 0;
  let stderr = '';
  try {
    const exit = await new Promise((resolve, reject) => {
      const child = spawn(
        process.execPath,
        ['--expose-gc', __filename, '--client', server.url, JSON.stringify(opts)],
        { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] },
      );
      let pending = '';
      child.stdio[3].on('data', (d) => {
        pending += d;
        let nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
          const msg = JSON.parse(pending.slice(0, nl));
          pending = pending.slice(nl + 1);
          if (msg.sample) {
            samples.push(msg.sample);
            options.onSample?.(msg.sample);
          } else if (msg.done) done = msg.done;
        }
      });
      // The core's retry diagnostics: counted, not kept.
      child.stdout.on('data', (d) => {
        diagnosticLines += String(d).split(/\n(?=client )/).length;
      });
      child.stderr.on('data', (d) => (stderr += d));
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ code, signal }));
    });
    forget();
    return { opts, exit, samples, done, diagnosticLines, stderr, serverRequests };
  } finally {
    clearInterval(forgetTimer);
    await server.close();
  }
}

function printSample(s) {
  const pad = (v, n) => String(v).padStart(n);
  process.stdout.write(
    `${pad(s.calls, 9)} ${pad(s.requests, 11)} ${pad(s.rssMb.toFixed(1), 8)} ${pad(s.heapMb.toFixed(1), 8)} ${pad(s.fds, 5)} ${pad((s.ms / 1000).toFixed(1), 8)}\n`,
  );
}

async function main() {
  const argv = process.argv.slice(2);
  if (argv[0] === '--client') {
    await runClient(argv[1], JSON.parse(argv[2]));
    return;
  }
  const opts = parseArgs(argv);
  if (!opts.json) {
    process.stdout.write(
      `soak: ${opts.requests} requests, ${opts.perCall} per call, ${opts.parallel} calls at once, fault rate ${opts.faultRate}, seed ${opts.seed}\n`,
    );
    process.stdout.write('    calls    requests   RSS MB  heap MB   fds   time s\n');
  }
  const r = await runSoak({ ...opts, onSample: opts.json ? undefined : printSample });
  if (opts.json) {
    process.stdout.write(`${JSON.stringify(r)}\n`);
  } else {
    const d = r.done;
    if (!d) {
      process.stdout.write(
        `the client did not finish (${r.exit.signal ?? r.exit.code})\n${r.stderr}`,
      );
    } else {
      process.stdout.write(
        `settled ${d.calls}/${d.launched} calls (${d.failed} failed, ${d.wrong} with wrong answers), ` +
          `${r.serverRequests} requests seen by the server, ${r.diagnosticLines} diagnostic lines, ${d.seconds.toFixed(1)} s\n` +
          `fds: runtime alone ${d.runtimeFds}, after the calls ${d.afterCalls.fds}, after the client was collected ${d.releasedFds}\n`,
      );
      for (const [kind, n] of Object.entries(d.failures))
        process.stdout.write(`  ${n} x ${kind}\n`);
    }
  }
  process.exitCode = r.exit.code === 0 && r.done ? 0 : 1;
}

module.exports = { runSoak };

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}
