// Process and environment lifetime, each in a child process: idle clients never hold the
// process open, a pending call does until it settles, and exit or worker teardown with calls
// in flight ends cleanly (status, not a crash signal).
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startH2Server } = require('./support/h2_server');
const { runScript, runNode } = require('./support/child');

const PACKAGE = path.join(__dirname, '..');
// Generous: these only tell "exits by itself" from "hangs until killed".
const PROMPT_MS = 15_000;

// `body` sees ZorvaneClient, URL (the hanging server), report(value) and sleep(ms).
function runChild(body, { url, nodeArgs = [], timeoutMs = 60_000, env = {} } = {}) {
  const script = `
    const URL = ${JSON.stringify(url ?? 'http://127.0.0.1:1')};
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const settle = (p) => p.then(() => ({ ok: true }), (e) => ({ ok: false, code: e.code }));
    ${body}
  `;
  return runScript(script, {
    env: { ...process.env, KESTRIX_API_KEY: 'test-key', ...env },
    nodeArgs,
    timeoutMs,
  });
}

describe('process lifetime', () => {
  let server;
  before(async () => {
    server = await startH2Server();
    server.answerEveryRequestWith({ hang: true });
  });
  after(() => server.close());

  test('idle clients do not keep the process alive', { timeout: 60_000 }, async () => {
    const r = await runChild(`
      const clients = [];
      for (let i = 0; i < 4; i++) clients.push(new ZorvaneClient(URL));
      report(clients.length);
    `);
    assert.deepEqual(
      { code: r.code, signal: r.signal, reports: r.reports },
      { code: 0, signal: null, reports: [4] },
    );
    assert.ok(r.ms < PROMPT_MS, `took ${r.ms} ms`);
  });

  test('a pending call keeps the process alive until it settles', { timeout: 60_000 }, async () => {
    // Nothing else holds the loop open: without the call's hold the process would exit at once
    // and never report.
    const r = await runChild(
      `settle(new ZorvaneClient(URL).batchPost('/hang', [{}], 1, 1)).then(report);`,
      { url: server.url },
    );
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(r.reports, [{ ok: false, code: 'GenericFailure' }]);
  });

  const exits = [
    {
      name: 'process.exit() with a call pending',
      body: `setTimeout(() => process.exit(0), 200);`,
      code: 0,
    },
    {
      name: 'an uncaught exception with a call pending',
      body: `setTimeout(() => { throw new Error('boom'); }, 200);`,
      code: 1,
    },
  ];
  for (const c of exits) {
    test(`${c.name} ends the process with its status`, { timeout: 60_000 }, async () => {
      const r = await runChild(
        `const client = new ZorvaneClient(URL);
         client.batchPost('/hang', [{}, {}], 2, 3600).then(() => report('settled'), () => report('settled'));
         ${c.body}`,
        { url: server.url },
      );
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, c.code, r.stderr);
      assert.deepEqual(r.reports, []);
      assert.ok(r.ms < PROMPT_MS, `took ${r.ms} ms`);
    });
  }

  // The housekeeping thread that gives freed memory back starts with the first call and is the
  // only thread of that name; ZORVANE_MEMORY_RETURN=0 keeps it from starting at all.
  const memoryReturn = [
    { name: 'starts with the first call', env: {}, after: true },
    {
      name: 'stays off with ZORVANE_MEMORY_RETURN=0',
      env: { ZORVANE_MEMORY_RETURN: '0' },
      after: false,
    },
    {
      name: 'starts with ZORVANE_MEMORY_RETURN=1',
      env: { ZORVANE_MEMORY_RETURN: '1' },
      after: true,
    },
  ];
  for (const c of memoryReturn) {
    test(`the memory-return thread ${c.name}`, { timeout: 60_000 }, async () => {
      const r = await runChild(
        `const fs = require('node:fs');
         const named = () => fs.readdirSync('/proc/self/task').some((t) => {
           try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === 'zorvane-memory'; }
           catch { return false; }
         });
         const before = named();
         settle(new ZorvaneClient(URL).batchPost('/hang', [{}], 1, 1)).then(async (outcome) => {
           // The thread names itself as it starts: give it time to.
           let after = named();
           for (let i = 0; i < 50 && !after; i++) { await sleep(20); after = named(); }
           report({ before, after, outcome });
         });`,
        { url: server.url, env: c.env },
      );
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.reports, [
        { before: false, after: c.after, outcome: { ok: false, code: 'GenericFailure' } },
      ]);
    });
  }

  test('a collected client never cuts its pending call short', { timeout: 60_000 }, async () => {
    const r = await runChild(
      `let client = new ZorvaneClient(URL);
       const call = settle(client.batchPost('/hang', [{}], 1, 1));
       client = null;
       for (let i = 0; i < 100; i++) new ZorvaneClient(URL);
       (async () => {
         for (let i = 0; i < 5; i++) { globalThis.gc(); await sleep(50); }
         report(await call);
         globalThis.gc();
       })();`,
      { url: server.url, nodeArgs: ['--expose-gc'] },
    );
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(r.reports, [{ ok: false, code: 'GenericFailure' }]);
  });
});

describe('worker threads', () => {
  let server;
  before(async () => {
    server = await startH2Server();
    server.answerEveryRequestWith({ hang: true });
  });
  after(() => server.close());

  // Each worker loads the add-on into its own environment; the runtime is shared and must
  // survive every worker's teardown.
  const WORKER = `
    const { workerData, parentPort } = require('node:worker_threads');
    const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
    const client = new ZorvaneClient(workerData.url);
    new ZorvaneClient(workerData.url);
    if (workerData.mode === 'settle') {
      client.batchPost('/hang', [{}], 1, 1).then(
        () => parentPort.postMessage('resolved'),
        (e) => parentPort.postMessage(e.code));
    } else if (workerData.mode === 'pending') {
      client.batchPost('/hang', [{}], 1, 1);
      parentPort.postMessage('started');
    } else {
      parentPort.postMessage('idle');
    }
  `;

  test(
    'workers construct, call, settle, exit and get terminated mid-call',
    { timeout: 60_000 },
    async () => {
      const r = await runChild(
        `const { Worker } = require('node:worker_threads');
       const run = (mode) => new Promise((resolve) => {
         const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { url: URL, mode } });
         const messages = [];
         worker.on('message', (m) => {
           messages.push(m);
           // Torn down while its call is in flight: the call's settlement arrives afterwards.
           if (m === 'started') worker.terminate();
         });
         worker.on('error', (e) => messages.push('error: ' + e.message));
         worker.on('exit', (code) => resolve({ mode, messages, code }));
       });
       (async () => {
         const results = await Promise.all(['idle', 'settle', 'pending', 'pending', 'idle'].map(run));
         // Outlive the settlements of the terminated workers' calls, then use the runtime again.
         await sleep(2500);
         const again = await settle(new ZorvaneClient(URL).batchPost('/hang', [{}], 1, 1));
         report({ results, again });
       })();`,
        { url: server.url },
      );
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      const [{ results, again }] = r.reports;
      assert.deepEqual(results, [
        { mode: 'idle', messages: ['idle'], code: 0 },
        { mode: 'settle', messages: ['GenericFailure'], code: 0 },
        { mode: 'pending', messages: ['started'], code: 1 },
        { mode: 'pending', messages: ['started'], code: 1 },
        { mode: 'idle', messages: ['idle'], code: 0 },
      ]);
      assert.deepEqual(again, { ok: false, code: 'GenericFailure' });
    },
  );

  test(
    'workers terminated at any point, loading or calling, never take the process down',
    { timeout: 120_000 },
    async () => {
      // Node-API calls fail once termination begins; a failure there must end the worker, not
      // abort the process.
      const BUSY = `
      const { workerData } = require('node:worker_threads');
      const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
      for (;;) {
        const client = new ZorvaneClient(workerData.url);
        client.batchPost('/hang', [{ a: 1 }], 1, 1).catch(() => {});
        try { client.embed([1], 'm'); } catch {}
        client.embed([], 'm').catch(() => {});
      }
    `;
      const r = await runChild(
        `const { Worker } = require('node:worker_threads');
       (async () => {
         for (let round = 0; round < 20; round++) {
           const workers = [];
           for (let i = 0; i < 3; i++) {
             const worker = new Worker(${JSON.stringify(BUSY)}, { eval: true, workerData: { url: URL } });
             worker.on('error', () => {});
             setTimeout(() => worker.terminate(), (round * 7 + i * 13) % 60);
             workers.push(new Promise((resolve) => worker.once('exit', resolve)));
           }
           await Promise.all(workers);
         }
         report('done');
       })();`,
        { url: server.url },
      );
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.reports, ['done']);
    },
  );

  test(
    'workers terminated amid embedVectors calls and streams, answered or not, never take the process down',
    { timeout: 120_000 },
    async () => {
      // Matrices being filled, progress reports and abort listeners all live at teardown.
      const answering = await startH2Server();
      try {
        const BUSY = `
        const { workerData } = require('node:worker_threads');
        const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
        const texts = Array.from({ length: 2000 }, (_, i) => 'text ' + i);
        const options = { batch_size: 16, dimensions: 64, onProgress: () => {} };
        (async () => {
          for (;;) {
            for (const url of [workerData.url, workerData.hanging]) {
              const client = new ZorvaneClient(url);
              const controller = new AbortController();
              client.embedVectors(texts, { ...options, signal: controller.signal }).catch(() => {});
              client.embedVectors(texts, { ...options, encoding_format: 'base64' }).catch(() => {});
              const stream = client.embedStream(texts.values(), { ...options, signal: controller.signal });
              stream.next().catch(() => {});
              await new Promise((resolve) => setTimeout(resolve, 3));
              if (url === workerData.url) controller.abort();
            }
          }
        })();
      `;
        const r = await runChild(
          `const { Worker } = require('node:worker_threads');
         (async () => {
           for (let round = 0; round < 15; round++) {
             const workers = [];
             for (let i = 0; i < 3; i++) {
               const worker = new Worker(${JSON.stringify(BUSY)}, { eval: true, workerData: { url: ${JSON.stringify(answering.url)}, hanging: URL } });
               worker.on('error', () => {});
               setTimeout(() => worker.terminate(), 10 + ((round * 17 + i * 29) % 90));
               workers.push(new Promise((resolve) => worker.once('exit', resolve)));
             }
             await Promise.all(workers);
           }
           const texts = ['a', 'b', 'c'];
           const after = await new ZorvaneClient(${JSON.stringify(answering.url)}).embedVectors(texts);
           report(after.matrix.length);
         })();`,
          { url: server.url },
        );
        assert.equal(r.signal, null, r.stderr);
        assert.equal(r.code, 0, r.stderr);
        assert.deepEqual(r.reports, [12]);
      } finally {
        await answering.close();
      }
    },
  );

  test(
    'workers that alone load the add-on exit and get terminated mid-call, again and again',
    { timeout: 120_000 },
    async () => {
      // The main thread never loads the add-on: each worker's exit unloads what it loaded.
      const script = `
      const { Worker } = require('node:worker_threads');
      const run = (mode) => new Promise((resolve) => {
        const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { url: process.argv[1], mode } });
        worker.on('message', (m) => { if (m === 'started') setTimeout(() => worker.terminate(), 20); });
        worker.on('error', () => {});
        worker.on('exit', resolve);
      });
      (async () => {
        const codes = [];
        for (let i = 0; i < 4; i++) codes.push(await run('idle'), await run('pending'), await run('settle'));
        codes.push(...(await Promise.all(['pending', 'idle', 'pending'].map(run))));
        console.log('@codes ' + JSON.stringify(codes));
      })();`;
      const r = await runNode(['-e', script, server.url], {
        env: { ...process.env, KESTRIX_API_KEY: 'test-key' },
      });
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      const codes = JSON.parse(
        r.stdout
          .split('\n')
          .find((l) => l.startsWith('@codes '))
          .slice(7),
      );
      assert.deepEqual(codes, [0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1]);
    },
  );

  test('process.exit() while workers have calls in flight', { timeout: 60_000 }, async () => {
    const r = await runChild(
      `const { Worker } = require('node:worker_threads');
       for (let i = 0; i < 3; i++) {
         new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { url: URL, mode: 'settle' } });
       }
       setTimeout(() => process.exit(0), 300);`,
      { url: server.url },
    );
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.code, 0, r.stderr);
    assert.ok(r.ms < PROMPT_MS, `took ${r.ms} ms`);
  });
});
