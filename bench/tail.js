// Tail latency with and without hedging: embed calls against a local h2c server whose answers
// have a long tail. Per-request and per-call percentiles, and the extra requests the server saw.
'use strict';

const { fork } = require('node:child_process');
const path = require('node:path');
const { runChild } = require('./child');
const { quantile, fmt, table, errorRow } = require('./stats');
const { BATCH } = require('./workloads');

const WARM_BATCHES = 4;

function startServer(config) {
  const child = fork(path.join(__dirname, 'tail_server.js'), [], {
    stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
  });
  const ask = (msg, key) =>
    new Promise((resolve, reject) => {
      const onMessage = (m) => {
        if (m && m[key] !== undefined) {
          child.off('message', onMessage);
          clearTimeout(t);
          resolve(m[key]);
        }
      };
      const t = setTimeout(() => {
        child.off('message', onMessage);
        reject(new Error('tail server did not answer'));
      }, 10000);
      child.on('message', onMessage);
      if (msg !== null) child.send(msg);
    });
  const ready = ask(null, 'port');
  child.send(config);
  return ready.then((port) => ({
    url: `http://127.0.0.1:${port}`,
    pid: child.pid,
    stats: () => ask('stats', 'stats'),
    reset: () => ask('reset', 'reset'),
    stop: () =>
      new Promise((resolve) => {
        const t = setTimeout(() => {
          try {
            process.kill(child.pid, 'SIGKILL');
          } catch {
            // already gone
          }
          resolve();
        }, 3000);
        child.once('exit', () => {
          clearTimeout(t);
          resolve();
        });
        child.send('stop');
      }),
  }));
}

const ms = (s) => (s == null ? null : s * 1000);

async function runTail(opts, log = console.log) {
  const cfg = {
    baseMs: opts.tailBaseMs ?? 10,
    tailMs: opts.tailMs ?? 2000,
    tailShare: opts.tailShare ?? 0.02,
    hedgeDelay: opts.hedgeDelay ?? 0.2,
    calls: opts.tailCalls ?? (opts.quick ? 3 : 10),
    batchesPerCall: opts.tailBatches ?? 256,
    concurrency: opts.concurrency ?? 32,
  };
  const variants = [];
  if (opts.oursAvailable) {
    variants.push({ name: 'zorvane, no hedging', client: 'zorvane', hedgeDelay: null });
    variants.push({
      name: `zorvane, hedge_delay ${cfg.hedgeDelay}`,
      client: 'zorvane',
      hedgeDelay: cfg.hedgeDelay,
    });
  }
  variants.push({ name: 'node-h2 (no hedging)', client: 'node-h2', hedgeDelay: null });

  log(
    `\n== tail: ${cfg.calls} embed calls of ${cfg.batchesPerCall} requests each, ` +
      `${cfg.concurrency} in flight; server: ${cfg.baseMs} ms, ` +
      `${cfg.tailShare * 100} % after ${cfg.tailMs} ms`,
  );
  if (!opts.oursAvailable) log(`(zorvane skipped: ${opts.oursError})`);

  const { baseMs, tailMs, tailShare } = cfg;
  const server = await startServer({ baseMs, tailMs, tailShare });
  const rows = [];
  try {
    for (const v of variants) {
      await server.reset();
      const budgetMs = 60000 + cfg.calls * (cfg.tailMs * 3 + cfg.batchesPerCall * cfg.baseMs * 3);
      const r = await runChild(
        {
          mode: 'tail',
          client: v.client,
          url: server.url,
          concurrency: cfg.concurrency,
          hedgeDelay: v.hedgeDelay,
          calls: cfg.calls,
          textsPerCall: cfg.batchesPerCall * BATCH,
        },
        budgetMs,
      );
      const stats = await server.stats();
      const expected = cfg.calls * cfg.batchesPerCall + WARM_BATCHES;
      const row = {
        variant: v.name,
        client: v.client,
        hedgeDelay: v.hedgeDelay,
        server: stats,
        expected,
      };
      if (r.ok) {
        const { callTimes, requestTimes } = r.result;
        Object.assign(row, {
          requests: requestTimes.length,
          requestP50Ms: ms(quantile(requestTimes, 0.5)),
          requestP99Ms: ms(quantile(requestTimes, 0.99)),
          requestP999Ms: ms(quantile(requestTimes, 0.999)),
          requestMaxMs: ms(quantile(requestTimes, 1)),
          callP50Ms: ms(quantile(callTimes, 0.5)),
          callP99Ms: ms(quantile(callTimes, 0.99)),
          callMaxMs: ms(quantile(callTimes, 1)),
          extraRequests: stats.requests - expected,
        });
      } else {
        row.error = r.error;
      }
      rows.push(row);
    }
  } finally {
    await server.stop();
  }
  const header = [
    'variant',
    'req p50 ms',
    'req p99',
    'req p99.9',
    'req max',
    'call p50 ms',
    'call p99',
    'call max',
    'slow sent',
    'extra reqs',
    'extra %',
  ];
  log(
    table(
      header,
      rows.map((r) =>
        r.error
          ? errorRow(r.variant, 'error', r.error, header.length)
          : [
              r.variant,
              fmt(r.requestP50Ms, 1),
              fmt(r.requestP99Ms, 1),
              fmt(r.requestP999Ms, 1),
              fmt(r.requestMaxMs, 1),
              fmt(r.callP50Ms, 1),
              fmt(r.callP99Ms, 1),
              fmt(r.callMaxMs, 1),
              String(r.server.slow),
              String(r.extraRequests),
              fmt((100 * r.extraRequests) / r.expected, 1),
            ],
      ),
    ),
  );
  return { config: cfg, rows };
}

module.exports = { runTail };

if (require.main === module) {
  require('./run').main(['tail', ...process.argv.slice(2)]);
}
