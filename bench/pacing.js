// Today's client against a model of an inference server (bench/model_server.js, in this
// process; the client in a child of its own, bench/pacing_client.js): a sweep of fixed
// concurrency per server capacity K, a rate-limited server, a front that restarts, and one
// replica's throughput. Reports figures and outcomes; never fails on them.
'use strict';

const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { runChild } = require('./child');
const { startModelServer, earlyRequests } = require('./model_server');
const { fmt, table, errorRow } = require('./stats');

const CLIENT = path.join(__dirname, 'pacing_client.js');
const SLOTS = [4, 32, 256];
const CONCURRENCY = [1, 2, 4, 8, 16, 32, 64, 128, 256];
const BATCH = 32;
const SERVICE = { baseMs: 20, perTextMs: 0.1 };
// Within this share of the best items/s, the smallest setting counts as good enough.
const NEAR_BEST = 0.95;

// Requests already on their way when a refusal left the server are not counted as early.
const EARLY_GRACE_MS = 10;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function runClient(task, timeoutMs) {
  return runChild(task, timeoutMs, { script: CLIENT });
}

// Runs `fn` against a fresh model server; the server's own CPU share comes with the result.
async function withServer(options, fn) {
  const server = await startModelServer(options);
  const cpu = process.cpuUsage();
  const t0 = performance.now();
  try {
    const out = await fn(server);
    const used = process.cpuUsage(cpu);
    out.serverCpuShare = (used.user + used.system) / 1000 / (performance.now() - t0);
    out.server = summary(server.stats());
    return out;
  } finally {
    await server.close();
  }
}

function summary(s) {
  const { arrivals, retryAfters, ...counts } = s;
  return {
    ...counts,
    earlyPerClient: earlyRequests(s, 'client', EARLY_GRACE_MS).length,
    earlyPerConnection: earlyRequests(s, 'connection', EARLY_GRACE_MS).length,
    retryAftersGiven: retryAfters.length,
  };
}

async function sweep(opts, log) {
  const targetS = opts.pacingSeconds ?? (opts.quick ? 1 : 3);
  log(
    `\n== pacing: fixed max_concurrent_requests against K slots; ` +
      `service ${SERVICE.baseMs} ms + ` +
      `${SERVICE.perTextMs} ms a text, ${BATCH} texts a request, calls of 4 x concurrency ` +
      `batches (at least 64) for at least ${targetS} s a point`,
  );
  const points = [];
  for (const slots of SLOTS) {
    for (const concurrency of CONCURRENCY) {
      const point = await withServer({ slots, ...SERVICE }, async (server) => {
        const r = await runClient(
          {
            mode: 'sweep',
            url: server.url,
            concurrency,
            batchSize: BATCH,
            callBatches: Math.max(64, 4 * concurrency),
            targetS,
          },
          opts.childTimeoutS * 1000,
        );
        return r.ok ? { ...r.result } : { error: r.error };
      });
      points.push({ slots, concurrency, ...point });
    }
  }
  const best = {};
  for (const slots of SLOTS) {
    const ok = points.filter((p) => p.slots === slots && !p.error);
    if (!ok.length) continue;
    const top = ok.reduce((a, b) => (b.itemsPerS > a.itemsPerS ? b : a));
    const near = ok
      .filter((p) => p.itemsPerS >= NEAR_BEST * top.itemsPerS)
      .reduce((a, b) => (b.concurrency < a.concurrency ? b : a));
    best[slots] = {
      bestConcurrency: top.concurrency,
      bestItemsPerS: top.itemsPerS,
      smallestNearBest: near.concurrency,
      nearBestItemsPerS: near.itemsPerS,
      ideal: (slots * BATCH * 1000) / (SERVICE.baseMs + SERVICE.perTextMs * BATCH),
    };
  }
  const header = [
    'K',
    'max_conc',
    'items/s',
    'x ideal',
    'req p50 ms',
    'req p99 ms',
    'server queue max',
    'server CPU %',
    'client CPU s',
  ];
  const rows = points.map((p) => {
    const label = String(p.slots);
    if (p.error) return errorRow(label, 'failed', p.error, header.length);
    const mark = best[p.slots].bestConcurrency === p.concurrency ? ' best' : '';
    return [
      label,
      `${p.concurrency}${mark}`,
      fmt(p.itemsPerS, 0),
      fmt(p.itemsPerS / best[p.slots].ideal),
      fmt(p.p50Ms, 1),
      fmt(p.p99Ms, 1),
      String(p.server.maxQueue),
      fmt(100 * p.serverCpuShare, 0),
      fmt(p.cpuS),
    ];
  });
  log(table(header, rows));
  for (const slots of SLOTS) {
    const b = best[slots];
    if (!b) continue;
    log(
      `  K=${slots}: best fixed max_concurrent_requests ${b.bestConcurrency} ` +
        `(${fmt(b.bestItemsPerS, 0)} items/s, ideal ${fmt(b.ideal, 0)}); smallest within ` +
        `${Math.round(100 * (1 - NEAR_BEST))} %: ${b.smallestNearBest}`,
    );
  }
  return { targetS, service: SERVICE, batch: BATCH, points, best };
}

// A server held to R requests a second, telling each refusal to come back after 1 s. Beside
// the asked case, more in flight and a tighter limit: where a request's retries run out.
async function rateLimited(opts, log) {
  const cfg = {
    rps: 20,
    retryAfterMs: 1000,
    batches: 200,
    concurrency: 32,
    slots: 32,
    runs: opts.quick ? 1 : 3,
  };
  const cases = [
    ...Array.from({ length: cfg.runs }, () => ({ rps: cfg.rps, concurrency: cfg.concurrency })),
    { rps: cfg.rps, concurrency: 128 },
    { rps: 5, concurrency: cfg.concurrency },
  ];
  log(
    `\n== pacing: a server limited to R requests a second (token bucket of R), 429 with ` +
      `Retry-After: 1; one call of ${cfg.batches} batches; R = ${cfg.rps} at ` +
      `max_concurrent_requests ${cfg.concurrency} ${cfg.runs} time(s), then 128 in flight, then ` +
      'R = 5; a fresh server each',
  );
  const runs = [];
  for (const c of cases) runs.push({ ...c, ...(await rateLimitedRun({ ...cfg, ...c })) });
  const header = [
    'R',
    'max_conc',
    'outcome',
    'after s',
    'rows done',
    'served',
    '429s',
    'early (client)',
    'early (conn)',
    'client retries',
    'error',
  ];
  log(
    table(
      header,
      runs.map((out) => {
        const c = out.client;
        const rows = c.rows ?? (c.progress ? c.progress.done : '-');
        return [
          String(out.rps),
          String(out.concurrency),
          c.ok ? 'finished' : 'failed',
          fmt(c.afterS),
          String(rows),
          String(out.server.served),
          String(out.server.refused429),
          String(out.server.earlyPerClient),
          String(out.server.earlyPerConnection),
          String(c.progress ? c.progress.retries : '-'),
          c.ok ? '-' : String(c.error.message).split('\n')[0].slice(0, 50),
        ];
      }),
    ),
  );
  runs.forEach((out, i) =>
    log(
      `  ${i + 1}: R ${out.rps}, ${out.concurrency} in flight, ` +
        'requests a second (sent/refused): ' +
        out.perSecond.map((x) => `${x.sent}/${x.refused}`).join(' '),
    ),
  );
  return { config: cfg, runs };
}

async function rateLimitedRun(cfg) {
  return withServer(
    { slots: cfg.slots, ...SERVICE, rps: cfg.rps, retryAfterMs: cfg.retryAfterMs },
    async (server) => {
      const r = await runClient(
        {
          mode: 'once',
          url: server.url,
          concurrency: cfg.concurrency,
          batchSize: BATCH,
          batches: cfg.batches,
        },
        120_000,
      );
      const s = server.stats();
      const perSecond = [];
      for (const a of s.arrivals) {
        const i = Math.floor(a.t / 1000);
        perSecond[i] ??= { sent: 0, refused: 0 };
        perSecond[i].sent++;
        if (a.status === 429) perSecond[i].refused++;
      }
      return {
        client: r.ok ? r.result : { ok: false, error: { message: r.error } },
        perSecond: Array.from(perSecond, (x) => x ?? { sent: 0, refused: 0 }),
      };
    },
  );
}

// One request in flight when the server dies; it is back on the same port 300 ms later.
async function restartedFront(opts, log) {
  const cfg = { serviceMs: 1000, dieAfterMs: 100, backAfterMs: 300 };
  log(
    `\n== pacing: a restarted front: one request (${cfg.serviceMs} ms to serve) in flight, ` +
      `the server dies ${cfg.dieAfterMs} ms after it arrives and is back ${cfg.backAfterMs} ms ` +
      'later on the same port',
  );
  const model = { slots: 4, baseMs: cfg.serviceMs, perTextMs: 0 };
  const out = await withServer(model, async (server) => {
    const pending = runClient(
      { mode: 'once', url: server.url, concurrency: 1, batchSize: BATCH, batches: 1 },
      60_000,
    );
    const deadline = performance.now() + 30_000;
    while (server.stats().requests === 0 && performance.now() < deadline) await sleep(2);
    await sleep(cfg.dieAfterMs);
    const diedAt = server.now();
    await server.set({ die: true, backAfterMs: cfg.backAfterMs });
    const r = await pending;
    const s = server.stats();
    return {
      diedAt,
      backAt: diedAt + cfg.backAfterMs,
      arrivals: s.arrivals.map((a) => ({ t: a.t, conn: a.conn, status: a.status })),
      client: r.ok ? r.result : { ok: false, error: { message: r.error } },
    };
  });
  const c = out.client;
  const after = out.arrivals.filter((a) => a.t > out.diedAt);
  const header = [
    'outcome',
    'after s',
    'requests seen',
    'after the restart',
    'client retries',
    'error',
  ];
  log(
    table(header, [
      [
        c.ok ? 'finished' : 'failed',
        fmt(c.afterS),
        String(out.arrivals.length),
        String(after.filter((a) => a.t >= out.backAt).length),
        String(c.progress ? c.progress.retries : '-'),
        c.ok ? '-' : String(c.error.message).split('\n')[0].slice(0, 100),
      ],
    ]),
  );
  return { config: cfg, ...out };
}

async function replica(opts, log) {
  const cfg = { slots: 32, concurrency: 32, targetS: opts.quick ? 2 : 6 };
  log(
    `\n== pacing: one replica (K=${cfg.slots}), today's default max_concurrent_requests ` +
      `${cfg.concurrency}, ${cfg.targetS} s`,
  );
  const out = await withServer({ slots: cfg.slots, ...SERVICE }, async (server) => {
    const r = await runClient(
      {
        mode: 'sweep',
        url: server.url,
        concurrency: cfg.concurrency,
        batchSize: BATCH,
        callBatches: 4 * cfg.concurrency,
        targetS: cfg.targetS,
      },
      opts.childTimeoutS * 1000,
    );
    return r.ok ? { ...r.result } : { error: r.error };
  });
  const header = ['replica', 'items/s', 'req/s', 'req p50 ms', 'req p99 ms', 'server CPU %'];
  log(
    table(header, [
      out.error
        ? errorRow('K=32', 'failed', out.error, header.length)
        : [
            `K=${cfg.slots}`,
            fmt(out.itemsPerS, 0),
            fmt(out.reqPerS, 0),
            fmt(out.p50Ms, 1),
            fmt(out.p99Ms, 1),
            fmt(100 * out.serverCpuShare, 0),
          ],
    ]),
  );
  return { config: cfg, ...out };
}

async function runPacing(opts, log = console.log) {
  if (!opts.oursAvailable) {
    log(`\n== pacing: skipped (${opts.oursError})`);
    return { skipped: opts.oursError };
  }
  const out = {};
  const parts = { sweep, rateLimited, restartedFront, replica };
  for (const [name, fn] of Object.entries(parts)) {
    try {
      out[name] = await fn(opts, log);
    } catch (err) {
      log(`pacing ${name} failed: ${err.stack || err}`);
      out[name] = { error: String(err.stack || err) };
    }
  }
  return out;
}

module.exports = { runPacing };

if (require.main === module) {
  require('./run').main(['pacing', ...process.argv.slice(2)]);
}
