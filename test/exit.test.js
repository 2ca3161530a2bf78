// Lifetime of calls, clients and processes, each case in a child process: pending calls hold the
// process until they settle, exits and worker teardown with calls in flight end with a status
// rather than a crash, and a collected client gives its connections back.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startH2Server } = require('./support/h2_server');

const PACKAGE = path.join(__dirname, '..');
// Generous: tells "exits by itself" from "hangs until killed", nothing finer.
const PROMPT_MS = 15_000;

// `body` runs in the child with ZorvaneClient, URL, report(value) (over fd 3, apart from the
// core's stdout lines), sleep(ms), sockets() (open sockets) and collect() (needs --expose-gc).
// onReport(value) sees each report as it arrives, while the child still runs.
function runChild(body, { url, nodeArgs = [], timeoutMs = 60_000, onReport } = {}) {
  const script = `
    const fs = require('node:fs');
    const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
    const URL = ${JSON.stringify(url)};
    const report = (value) => fs.writeSync(3, JSON.stringify(value) + '\\n');
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const sockets = () => fs.readdirSync('/proc/self/fd').filter((fd) => {
      try { return fs.readlinkSync('/proc/self/fd/' + fd).startsWith('socket:'); } catch { return false; }
    }).length;
    const collect = async () => { for (let i = 0; i < 5; i++) { globalThis.gc(); await sleep(40); } };
    ${body}
  `;
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, [...nodeArgs, '-e', script], {
      env: { ...process.env, KESTRIX_API_KEY: 'test-key' },
      stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    let reports = '';
    child.stdout.resume();
    child.stderr.on('data', (d) => (stderr += d));
    child.stdio[3].on('data', (d) => {
      reports += d;
      if (onReport) for (const l of String(d).split('\n').filter(Boolean)) onReport(JSON.parse(l));
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const parsed = reports
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
      resolve({ code, signal, stderr, reports: parsed, ms: Date.now() - started });
    });
  });
}

const assertCleanExit = (r, code = 0) => {
  assert.deepEqual({ code: r.code, signal: r.signal }, { code, signal: null }, r.stderr);
};

describe('pending calls and process exit', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(() => server.close());
  beforeEach(() => server.reset());

  test(
    'pending calls hold the process until they settle, then it exits 0',
    { timeout: 60_000 },
    async () => {
      // One answer comes late, one only after a 503 and the retry's wait: nothing but the calls
      // themselves keeps the event loop alive meanwhile.
      server.handle((req) => {
        if (req.json.kind === 'late') return { body: { late: true }, delayMs: 1500 };
        const n = server.requests.filter((r) => r.json.kind === 'retried').length;
        return req.json.kind === 'retried' && n === 1
          ? { status: 503, body: 'busy' }
          : { body: { retried: true } };
      });
      const r = await runChild(
        `const client = new ZorvaneClient(URL);
       client.batchPost('/x', [{ kind: 'late' }]).then((out) => report(out.data));
       client.batchPost('/x', [{ kind: 'retried' }]).then((out) => report(out.data));`,
        { url: server.url },
      );
      assertCleanExit(r);
      assert.deepEqual(r.reports, [[{ retried: true }], [{ late: true }]]);
      assert.ok(r.ms >= 1500, `exited after ${r.ms} ms, before the late answer`);
    },
  );

  const exits = [
    {
      name: 'process.exit(7) from a timer, calls in flight:',
      body: `setTimeout(() => process.exit(7), 300);`,
      code: 7,
    },
    {
      name: 'process.exit(5) as one call settles, others in flight:',
      body: `client.batchPost('/fast', [{}]).then(() => process.exit(5));`,
      code: 5,
    },
    {
      name: 'process.exit() with exitCode 4, calls in flight:',
      body: `process.exitCode = 4; setTimeout(() => process.exit(), 300);`,
      code: 4,
    },
  ];
  for (const c of exits) {
    test(`${c.name} exits promptly with that code`, { timeout: 60_000 }, async () => {
      server.handle((req) => (req.path === '/fast' ? undefined : { hang: true }));
      const r = await runChild(
        `const client = new ZorvaneClient(URL);
         for (let i = 0; i < 3; i++) client.batchPost('/hang', [{}, {}, {}], 3, 3600).then(() => report('settled'), () => report('settled'));
         ${c.body}`,
        { url: server.url },
      );
      assertCleanExit(r, c.code);
      assert.deepEqual(r.reports, []);
      assert.ok(r.ms < PROMPT_MS, `took ${r.ms} ms`);
    });
  }

  test(
    'a client dropped and collected mid-call: no crash, the call still resolves',
    { timeout: 60_000 },
    async () => {
      server.answerEveryRequestWith({ delayMs: 800 });
      const r = await runChild(
        `let client = new ZorvaneClient(URL);
       const call = client.batchPost('/x', [{ i: 0 }, { i: 1 }, { i: 2 }], 3, 30);
       client = null;
       (async () => {
         // Churn other clients so a premature finalizer would have every chance to run.
         for (let i = 0; i < 10; i++) {
           for (let j = 0; j < 20; j++) new ZorvaneClient(URL);
           globalThis.gc();
           await sleep(40);
         }
         const out = await call;
         report(out.data.map((d) => d.body.i));
         await collect();
       })();`,
        { url: server.url, nodeArgs: ['--expose-gc'] },
      );
      assertCleanExit(r);
      assert.deepEqual(r.reports, [[0, 1, 2]]);
    },
  );

  test('a collected client closes its connections', { timeout: 60_000 }, async () => {
    let openWhileAlive;
    const r = await runChild(
      `(async () => {
         // Sockets, not all descriptors: the shared runtime sets up its own per-thread ones
         // lazily and keeps them.
         const baseline = sockets();
         let client = new ZorvaneClient(URL);
         await client.batchPost('/x', Array.from({ length: 64 }, (_, i) => i), 64);
         const open = sockets();
         client = null;
         await collect();
         let left = sockets();
         for (let i = 0; i < 50 && left > baseline; i++) { await sleep(100); await collect(); left = sockets(); }
         report({ baseline, open, left });
         // Stays alive so that the server's view is not just the process going away.
         await sleep(3000);
       })();`,
      {
        url: server.url,
        nodeArgs: ['--expose-gc'],
        onReport: () => {
          const deadline = Date.now() + 2000;
          const poll = () => {
            if (server.openSessions === 0 || Date.now() > deadline)
              openWhileAlive = server.openSessions;
            else setTimeout(poll, 20);
          };
          poll();
        },
      },
    );
    assertCleanExit(r);
    const [{ baseline, open, left }] = r.reports;
    assert.ok(open > baseline, `no connection was open (${open} sockets, ${baseline} before)`);
    assert.equal(
      left,
      baseline,
      `${left} sockets after collecting the client, ${baseline} before it`,
    );
    // The server saw every connection go while the process lived on, long before the 30 s
    // idle limit would have closed them.
    assert.equal(openWhileAlive, 0);
  });
});

describe('worker threads', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(() => server.close());
  beforeEach(() => server.reset());

  // Each worker loads the add-on into its own environment and makes its own client.
  const WORKER = `
    const { workerData, parentPort } = require('node:worker_threads');
    const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
    const client = new ZorvaneClient(workerData.url);
    const payloads = Array.from({ length: 20 }, (_, i) => ({ w: workerData.id, i }));
    if (workerData.mode === 'work') {
      client.batchPost('/x', payloads, 8, 30).then((out) => parentPort.postMessage(out.data.map((d) => d.body.i).join(',')));
    } else {
      client.batchPost('/hang', payloads, 8, 3600).catch(() => {});
      parentPort.postMessage('in flight');
    }
  `;
  const ALL = Array.from({ length: 20 }, (_, i) => i).join(',');

  test(
    'workers with their own clients finish their calls and exit 0',
    { timeout: 60_000 },
    async () => {
      server.answerEveryRequestWith({ delayMs: 20 });
      const r = await runChild(
        `const { Worker } = require('node:worker_threads');
       const run = (id) => new Promise((resolve) => {
         const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { url: URL, id, mode: 'work' } });
         const messages = [];
         worker.on('message', (m) => messages.push(m));
         worker.on('error', (e) => messages.push('error: ' + e.message));
         worker.on('exit', (code) => resolve({ messages, code }));
       });
       Promise.all([0, 1, 2, 3].map(run)).then(report);`,
        { url: server.url },
      );
      assertCleanExit(r);
      assert.deepEqual(r.reports, [Array(4).fill({ messages: [ALL], code: 0 })]);
      assert.equal(server.requests.length, 80);
    },
  );

  test(
    "terminating workers mid-call leaves the main thread's call and the runtime working",
    { timeout: 60_000 },
    async () => {
      server.handle((req) => (req.path === '/hang' ? { hang: true } : { delayMs: 300 }));
      const r = await runChild(
        `const { Worker } = require('node:worker_threads');
       const client = new ZorvaneClient(URL);
       const main = client.batchPost('/x', Array.from({ length: 20 }, (_, i) => ({ i })), 4, 30);
       const run = (id) => new Promise((resolve) => {
         const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { url: URL, id, mode: 'hang' } });
         worker.on('message', (m) => { if (m === 'in flight') setTimeout(() => worker.terminate(), 100); });
         worker.on('error', () => {});
         worker.on('exit', (code) => resolve(code));
       });
       (async () => {
         const codes = await Promise.all([0, 1, 2].map(run));
         const out = await main;
         const again = await new ZorvaneClient(URL).batchPost('/y', [{ again: true }]);
         report({ codes, main: out.data.map((d) => d.body.i).join(','), again: again.data });
       })();`,
        { url: server.url },
      );
      assertCleanExit(r);
      assert.deepEqual(r.reports, [
        { codes: [1, 1, 1], main: ALL, again: [{ path: '/y', body: { again: true } }] },
      ]);
    },
  );
});
