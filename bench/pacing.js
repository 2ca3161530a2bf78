// The client against a model of an inference server (bench/model_server.js, in this process
// or in children of its own; the client in a child of its own, bench/pacing_client.js): a sweep
// of fixed concurrency per server capacity K and 'auto' against its best, a rate-limited
// server, a fleet of replicas, and a front that restarts. Each figure is printed beside its
// goal; reports figures and outcomes, never fails on them.
'use strict';

const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { runChild } = require('./child');
const { startModelServer, earlyRequests } = require('./model_server');
const { startRemote, startRemoteFleet } = require('./model_child');
const { fmt, table, errorRow } = require('./stats');

const CLIENT = path.join(__dirname, 'pacing_client.js');
const SLOTS = [4, 32, 256];
const CONCURRENCY = [1, 2, 4, 8, 16, 32, 64, 128, 256];
const BATCH = 32;
const SERVICE = { baseMs: 20, perTextMs: 0.1 };
// Within this share of the best items/s, the smallest setting counts as good enough.
const NEAR_BEST = 0.95;
// The time a request takes in an idle model.
const UNLOADED_MS = SERVICE.baseMs + SERVICE.perTextMs * BATCH;
// Above this CPU share the model's one thread, not the client, sets the pace.
const MODEL_BOUND = 0.85;
const GOALS = {
  autoShare: 0.95,
  autoLatency: 1.5,
  rateShare: 0.9,
  fleetSpeedup: 3.6,
  slowShare: 0.85,
};

// Requests already on their way when a refusal left the server are not counted as early.
const EARLY_GRACE_MS = 10;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (x) => (x == null || !Number.isFinite(x) ? '-' : `${Math.round(100 * x)} %`);
// A figure beside its goal: "97 % (>= 95 %) ok".
const against = (text, goal, met) => `${text} (${goal}) ${met == null ? '?' : met ? 'ok' : 'MISS'}`;
const idealOf = (slots, factor = 1) => (slots * BATCH * 1000) / (UNLOADED_MS * factor);
const firstLine = (e, n = 60) =>
  String(e && (e.message ?? e))
    .split('\n')[0]
    .slice(0, n);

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
      ideal: idealOf(slots),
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

// Runs `fn` against a model server in a child process of its own (its CPU share is its own).
async function withRemote(options, fn) {
  const server = await startRemote(options);
  try {
    await server.resetStats();
    const out = await fn(server);
    out.server = await server.stats();
    out.serverCpuShare = out.server.cpuShare;
    return out;
  } finally {
    await server.close();
  }
}

// 'auto' against the best fixed max_concurrent_requests of the sweep, on the same calls (as
// many batches as the best fixed point's). At K = 256 both run again with the model in a
// child process, where the driver's thread is out of the way.
async function autoVsFixed(opts, log, swept) {
  const targetS = swept.targetS;
  log(
    `\n== pacing: max_concurrent_requests 'auto' against the best fixed setting of the sweep; ` +
      `${targetS} s a point; latency against the unloaded service time (${UNLOADED_MS} ms)`,
  );
  const points = [];
  for (const slots of SLOTS) {
    const b = swept.best[slots];
    if (!b) continue;
    const callBatches = Math.max(64, 4 * b.bestConcurrency);
    const measure = async (where, withModel) => {
      const one = async (concurrency) =>
        withModel({ slots, ...SERVICE }, async (server) => {
          const r = await runClient(
            { mode: 'sweep', url: server.url, concurrency, batchSize: BATCH, callBatches, targetS },
            opts.childTimeoutS * 1000,
          );
          return r.ok ? { ...r.result } : { error: r.error };
        });
      const fixed =
        where === 'driver'
          ? swept.points.find((p) => p.slots === slots && p.concurrency === b.bestConcurrency)
          : await one(b.bestConcurrency);
      const auto = await one('auto');
      points.push({ slots, where, bestConcurrency: b.bestConcurrency, fixed, auto });
    };
    await measure('driver', withServer);
    if (slots !== 256) continue;
    await measure('a child', withRemote);
    // Four models of K/4 each, in children of their own, given as endpoints: four threads.
    const split = Array.from({ length: 4 }, () => ({ slots: slots / 4 }));
    const onFleet = async (concurrency) => {
      const out = await fleetPoint(opts, split, {
        mode: 'sweep',
        concurrency,
        callBatches,
        targetS,
      });
      if (out.replicas) out.serverCpuShare = Math.max(...out.replicas.map((r) => r.cpuShare));
      return out;
    };
    points.push({
      slots,
      where: `4 children, K=${slots / 4} each`,
      bestConcurrency: b.bestConcurrency,
      fixed: await onFleet(b.bestConcurrency),
      auto: await onFleet('auto'),
    });
  }
  const header = [
    'K',
    'model in',
    'fixed best',
    'fixed items/s',
    'auto items/s',
    'auto / fixed',
    'auto p50 / unloaded',
    'fixed p50 / unloaded',
    'auto final/min/max',
    'model CPU % auto/fixed',
  ];
  const rows = points.map((p) => {
    const { fixed, auto } = p;
    const label = String(p.slots);
    if (auto.error || fixed.error)
      return errorRow(label, 'failed', auto.error || fixed.error, header.length);
    const share = auto.itemsPerS / fixed.itemsPerS;
    const lat = auto.p50Ms / UNLOADED_MS;
    const c = auto.limiter;
    const bound = Math.max(auto.serverCpuShare, fixed.serverCpuShare) >= MODEL_BOUND;
    p.share = share;
    p.latency = lat;
    p.modelBound = bound;
    return [
      label,
      p.where,
      String(p.bestConcurrency),
      fmt(fixed.itemsPerS, 0),
      fmt(auto.itemsPerS, 0),
      against(pct(share), `>= ${pct(GOALS.autoShare)}`, share >= GOALS.autoShare),
      against(`${fmt(lat)}x`, `<= ${GOALS.autoLatency}x`, lat <= GOALS.autoLatency),
      `${fmt(fixed.p50Ms / UNLOADED_MS)}x`,
      c ? `${c.final}/${c.min}/${c.max}` : '-',
      `${fmt(100 * auto.serverCpuShare, 0)}/${fmt(100 * fixed.serverCpuShare, 0)}` +
        (bound ? ' model-bound' : ''),
    ];
  });
  log(table(header, rows));
  if (points.some((p) => p.modelBound))
    log(
      `  model-bound: the model's one JS thread was busy ${pct(MODEL_BOUND)} of the time or ` +
        'more, so that row measures the model, not the client',
    );
  return { targetS, unloadedMs: UNLOADED_MS, goals: GOALS, points };
}

// Which of the options being built elsewhere this build knows.
async function probeOptions(names) {
  const r = await runClient({ mode: 'probe', url: 'http://127.0.0.1:9', options: names }, 60_000);
  return r.ok ? r.result : Object.fromEntries(names.map((n) => [n, { error: r.error }]));
}

// The call (or constructor) options that turn `name` to `value`, or null where neither knows it.
function optionVia(known, name, value) {
  const k = known[name] || {};
  if (k.call) return { callOptions: { [name]: value } };
  if (k.constructor) return { clientOptions: { [name]: value } };
  return null;
}

// A server held to R requests a second, telling each refusal to come back after 1 s; the asked
// case (R = 20, 32 in flight), more in flight, a tighter limit. Each with the options API's
// defaults and, where the client has it, with Retry-After ignored.
async function rateLimited(opts, log) {
  const cfg = {
    rps: 20,
    retryAfterMs: 1000,
    batches: 200,
    concurrency: 32,
    slots: 32,
    runs: opts.quick ? 1 : 3,
    // 200 batches at R = 5 take 40 s a run: --quick sends fewer.
    tightBatches: opts.quick ? 50 : 200,
  };
  const known = await probeOptions(['respect_retry_after']);
  const ignoring = optionVia(known, 'respect_retry_after', false);
  const cases = [
    ...Array.from({ length: cfg.runs }, () => ({
      rps: cfg.rps,
      concurrency: cfg.concurrency,
      batches: cfg.batches,
    })),
    { rps: cfg.rps, concurrency: 128, batches: cfg.batches },
    { rps: 5, concurrency: cfg.concurrency, batches: cfg.tightBatches },
  ];
  log(
    `\n== pacing: a server limited to R requests a second (token bucket of R), 429 with ` +
      `Retry-After: 1; one call; R = ${cfg.rps}, ${cfg.batches} batches at ` +
      `max_concurrent_requests ${cfg.concurrency} ${cfg.runs} time(s), then 128 in flight, then ` +
      `R = 5 (${cfg.tightBatches} batches); a fresh server each; options API defaults, then ` +
      `respect_retry_after: false (${ignoring ? 'available' : 'not available in this build'})`,
  );
  const runs = [];
  for (const c of cases) {
    runs.push({ ...c, variant: 'defaults', ...(await rateLimitedRun({ ...cfg, ...c }, {})) });
    if (ignoring)
      runs.push({
        ...c,
        variant: 'respect_retry_after: false',
        ...(await rateLimitedRun({ ...cfg, ...c }, ignoring)),
      });
    else runs.push({ ...c, variant: 'respect_retry_after: false', unavailable: true });
  }
  const header = [
    'R',
    'max_conc',
    'batches',
    'client',
    'outcome',
    'after s',
    'ideal s',
    '429s',
    'early (client)',
    'req/s vs R',
    'error',
  ];
  const rows = runs.map((out) => {
    const label = String(out.rps);
    const base = [label, String(out.concurrency), String(out.batches), out.variant];
    if (out.unavailable) return [...base, 'not available', '', '', '', '', '', ''];
    const c = out.client;
    // The bucket starts full: R requests at once, then R a second.
    const idealS = Math.max(0, out.batches - out.rps) / out.rps;
    const share = c.ok ? out.batches / c.afterS / out.rps : null;
    out.rateShare = share;
    out.idealS = idealS;
    return [
      ...base,
      against(c.ok ? 'finished' : 'failed', 'finishes', c.ok),
      fmt(c.afterS),
      fmt(idealS),
      String(out.server.refused429),
      against(String(out.server.earlyPerClient), '0', out.server.earlyPerClient === 0),
      c.ok ? against(pct(share), `>= ${pct(GOALS.rateShare)}`, share >= GOALS.rateShare) : '-',
      c.ok ? '-' : firstLine(c.error, 50),
    ];
  });
  log(table(header, rows));
  runs.forEach((out, i) => {
    if (out.unavailable) return;
    log(
      `  ${i + 1}: R ${out.rps}, ${out.concurrency} in flight, ${out.variant}, ` +
        'requests a second (sent/refused): ' +
        out.perSecond.map((x) => `${x.sent}/${x.refused}`).join(' '),
    );
  });
  return { config: cfg, known, goals: GOALS, runs };
}

async function rateLimitedRun(cfg, extra) {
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
          ...extra,
        },
        180_000,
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

// items/s of a fleet whose every replica is busy: each replica's K over its service time.
const fleetCapacity = (replicas) => replicas.reduce((a, r) => a + idealOf(r.slots, r.factor), 0);

// Turns one replica slow for `forMs` of every `everyMs` while `running()`: a replica that slows
// down at times, which the balancer learns of only from the answers it is waiting for.
async function slowEpisodes(replica, episodes, running) {
  while (running()) {
    await sleep(episodes.everyMs - episodes.forMs);
    if (!running()) break;
    await replica.set({ slowFactor: episodes.factor });
    await sleep(episodes.forMs);
    await replica.set({ slowFactor: 1 });
  }
}

// A fleet of model servers, each in a child process, through `endpoints`; one sweep point.
// `episodes`: { replica, everyMs, forMs, factor } slows that replica at times during the run.
async function fleetPoint(opts, replicas, task, episodes) {
  const fleet = await startRemoteFleet(replicas.length, { ...SERVICE }, (i) => ({
    slots: replicas[i].slots,
    slowFactor: replicas[i].factor ?? 1,
    ...replicas[i].extra,
  }));
  let running = true;
  let slowing = Promise.resolve();
  try {
    await Promise.all(fleet.replicas.map((r) => r.resetStats()));
    if (episodes) slowing = slowEpisodes(fleet.replicas[episodes.replica], episodes, () => running);
    const r = await runClient(
      {
        url: fleet.urls[0],
        endpoints: fleet.urls.length > 1 ? fleet.urls.slice(1) : undefined,
        batchSize: BATCH,
        ...task,
      },
      opts.childTimeoutS * 1000,
    );
    running = false;
    await slowing;
    const stats = await Promise.all(fleet.replicas.map((x) => x.stats()));
    const out = r.ok ? { ...r.result } : { error: r.error };
    out.replicas = stats.map((s) => ({
      requests: s.requests,
      served: s.served,
      cpuShare: s.cpuShare,
      maxQueue: s.maxQueue,
    }));
    return out;
  } finally {
    running = false;
    await slowing.catch(() => {});
    await fleet.close();
  }
}

// Replicas: 4 against 1, one of 4 three times slower, one killed mid-call, and hedging across
// replicas against hedging to one server.
async function replicas(opts, log) {
  const targetS = opts.quick ? 2 : 5;
  const K = 32;
  const healthy = (n) => Array.from({ length: n }, () => ({ slots: K }));
  const oneSlow = (factor) => healthy(4).map((r, i) => (i === 3 ? { ...r, factor } : r));
  log(
    `\n== pacing: replicas (model servers K=${K} each, a child process each, given as ` +
      `endpoints); ${targetS} s a point; fixed in flight = the fleet's slots, and 'auto'`,
  );
  const sweepTask = (concurrency, callBatches) => ({
    mode: 'sweep',
    concurrency,
    callBatches,
    targetS,
  });
  const throughput = [];
  for (const [name, fleet] of [
    ['1 replica', healthy(1)],
    ['4 replicas', healthy(4)],
    ['4, one 3x slower', oneSlow(3)],
  ]) {
    const slots = fleet.reduce((a, r) => a + r.slots, 0);
    for (const concurrency of [slots, 'auto']) {
      const out = await fleetPoint(opts, fleet, sweepTask(concurrency, 4 * slots));
      throughput.push({ name, fleet, concurrency, capacity: fleetCapacity(fleet), ...out });
    }
  }
  const single = (c) =>
    throughput.find((p) => p.name === '1 replica' && p.concurrency === c && !p.error);
  const header = [
    'fleet',
    'in flight',
    'items/s',
    'capacity',
    'goal figure',
    'req p50 ms',
    'req p99 ms',
    'limiter final/min/max',
    'requests per replica',
    'model CPU % max',
  ];
  const rows = throughput.map((p) => {
    const inFlight = String(p.concurrency);
    if (p.error) return errorRow(p.name, 'failed', p.error, header.length);
    let goal = '-';
    if (p.name === '4 replicas') {
      const one = single(p.concurrency === 'auto' ? 'auto' : K);
      p.speedup = one ? p.itemsPerS / one.itemsPerS : null;
      goal = against(
        `${fmt(p.speedup)}x of 1`,
        `>= ${GOALS.fleetSpeedup}x`,
        p.speedup == null ? null : p.speedup >= GOALS.fleetSpeedup,
      );
    } else if (p.name.includes('slower')) {
      p.capacityShare = p.itemsPerS / p.capacity;
      goal = against(
        `${pct(p.capacityShare)} of capacity`,
        `>= ${pct(GOALS.slowShare)}`,
        p.capacityShare >= GOALS.slowShare,
      );
    }
    return [
      p.name,
      inFlight,
      fmt(p.itemsPerS, 0),
      fmt(p.capacity, 0),
      goal,
      fmt(p.p50Ms, 1),
      fmt(p.p99Ms, 1),
      p.limiter ? `${p.limiter.final}/${p.limiter.min}/${p.limiter.max}` : '-',
      p.endpoints ? p.endpoints.map((e) => e.requests).join('/') : '-',
      fmt(100 * Math.max(...p.replicas.map((r) => r.cpuShare)), 0),
    ];
  });
  log(table(header, rows));

  const killed = await killedMidCall(opts, log);
  const hedging = await hedgingAcross(opts, log, targetS);
  return { targetS, goals: GOALS, throughput, killed, hedging };
}

// One replica of 4 dies (and stays down) while a call is under way.
async function killedMidCall(opts, log) {
  const cfg = {
    slots: 32,
    baseMs: 100,
    batches: opts.quick ? 2400 : 3600,
    concurrency: 128,
    killAfterMs: 800,
    killed: 1,
  };
  const fleet = await startRemoteFleet(4, { slots: cfg.slots, baseMs: cfg.baseMs, perTextMs: 0 });
  let out;
  try {
    const pending = runClient(
      {
        mode: 'once',
        url: fleet.urls[0],
        endpoints: fleet.urls.slice(1),
        concurrency: cfg.concurrency,
        batchSize: BATCH,
        batches: cfg.batches,
      },
      opts.childTimeoutS * 1000,
    );
    const victim = fleet.replicas[cfg.killed];
    const deadline = performance.now() + 30_000;
    while ((await victim.stats()).requests === 0 && performance.now() < deadline) await sleep(10);
    await sleep(cfg.killAfterMs);
    const servedBefore = (await victim.stats()).served;
    await victim.set({ die: true });
    const r = await pending;
    out = {
      servedByVictimBeforeKill: servedBefore,
      client: r.ok ? r.result : { ok: false, error: { message: r.error } },
    };
  } finally {
    await fleet.close();
  }
  const c = out.client;
  log(
    `\n== pacing: replica ${cfg.killed + 1} of 4 (K=${cfg.slots}, ${cfg.baseMs} ms a request) ` +
      `killed ${cfg.killAfterMs} ms into a call of ${cfg.batches} batches at ${cfg.concurrency} ` +
      'in flight; it stays down',
  );
  const header = ['outcome', 'after s', 'rows', 'error', 'endpoints: requests/failures/ejected s'];
  log(
    table(header, [
      [
        against(c.ok ? 'finished' : 'failed', 'finishes, no error', c.ok),
        fmt(c.afterS),
        String(c.rows ?? '-'),
        c.ok ? '-' : firstLine(c.error, 60),
        c.endpoints
          ? c.endpoints.map((e) => `${e.requests}/${e.failures}/${fmt(e.ejected_s, 1)}`).join('  ')
          : '-',
      ],
    ]),
  );
  return { config: cfg, ...out };
}

// A hedge that can go to another replica against one that can only go back to the same
// server. A replica of 4 always 20x slower, past the hedge delay: the balancer soon keeps
// requests off it, so hedges matter little. A replica slow at times (20x for 300 ms of every
// second) against one server of the fleet's slots slow at the same times: a hedge across
// replicas meets a healthy one, a hedge to the one server meets the same slowness. p99 of the
// requests; the goal: across replicas at least as good as to one server.
async function hedgingAcross(opts, log, targetS) {
  const cfg = {
    slots: 32,
    slowFactor: 20,
    hedgeDelay: 0.2,
    concurrency: 16,
    episodes: { everyMs: 1000, forMs: 300 },
  };
  const task = (hedgeDelay) => ({
    mode: 'sweep',
    concurrency: cfg.concurrency,
    callBatches: 4 * cfg.concurrency,
    targetS,
    hedgeDelay,
  });
  const fleet = Array.from({ length: 4 }, (_, i) => ({
    slots: cfg.slots,
    factor: i === 3 ? cfg.slowFactor : 1,
  }));
  const healthy = Array.from({ length: 4 }, () => ({ slots: cfg.slots }));
  const episodes = (replica) => ({ replica, factor: cfg.slowFactor, ...cfg.episodes });
  const cases = [
    ['4 replicas, one slow', fleet, cfg.hedgeDelay],
    ['4 replicas, one slow', fleet, null],
    ['1 server, slow', [{ slots: cfg.slots, factor: cfg.slowFactor }], cfg.hedgeDelay],
    ['4 replicas, one slow at times', healthy, cfg.hedgeDelay, episodes(3)],
    ['4 replicas, one slow at times', healthy, null, episodes(3)],
    ['1 server (4 K), slow at times', [{ slots: 4 * cfg.slots }], cfg.hedgeDelay, episodes(0)],
  ];
  const points = [];
  for (const [name, f, hedge, slow] of cases)
    points.push({ name, hedge, ...(await fleetPoint(opts, f, task(hedge), slow)) });
  log(
    `\n== pacing: hedging (hedge_delay ${cfg.hedgeDelay} s) across replicas, one of 4 ` +
      `${cfg.slowFactor}x slower (${fmt(UNLOADED_MS * cfg.slowFactor, 0)} ms a request), ` +
      `against hedging to one server that slow; then slow at times (for ${cfg.episodes.forMs} ` +
      `ms of every ${cfg.episodes.everyMs}); ${cfg.concurrency} in flight, ${targetS} s each`,
  );
  // Each fleet's hedged p99 against the one server slow in the same way.
  const refOf = (p) =>
    points.find(
      (q) =>
        q.name.startsWith('1 server') &&
        q.name.endsWith('at times') === p.name.endsWith('at times') &&
        !q.error,
    );
  const header = [
    'servers',
    'hedge_delay',
    'items/s',
    'req p50 ms',
    'req p99 ms',
    'client counted per replica',
    'replicas saw (+ warm-up)',
    'extra attempts',
  ];
  const rows = points.map((p) => {
    if (p.error) return errorRow(p.name, 'failed', p.error, header.length);
    const isFleetHedged = p.name.startsWith('4') && p.hedge != null;
    const ref = refOf(p);
    const p99 = fmt(p.p99Ms, 1);
    return [
      p.name,
      p.hedge == null ? 'none' : String(p.hedge),
      fmt(p.itemsPerS, 0),
      fmt(p.p50Ms, 1),
      isFleetHedged && ref
        ? against(p99, `<= ${fmt(ref.p99Ms, 1)}, one server's`, p.p99Ms <= ref.p99Ms)
        : p99,
      p.endpoints ? p.endpoints.map((e) => e.requests).join('/') : '-',
      p.replicas.map((r) => r.requests).join('/'),
      // Hedges and retries: attempts sent beyond the requests answered.
      p.endpoints ? String(p.endpoints.reduce((a, e) => a + e.requests, 0) - p.requests) : '-',
    ];
  });
  log(table(header, rows));
  return { config: cfg, points };
}

// One request in flight when the server dies; it is back on the same port after the outage.
// The options API against the positional embed, for a short and a long outage.
async function restartedFront(opts, log) {
  const cfg = { serviceMs: 1000, dieAfterMs: 100, outagesMs: [300, 2000] };
  log(
    `\n== pacing: a restarted front: one request (${cfg.serviceMs} ms to serve) in flight, ` +
      `the server dies ${cfg.dieAfterMs} ms after it arrives and is back ` +
      `${cfg.outagesMs.join(' or ')} ms later on the same port; embedVectors (options API ` +
      'defaults) against embed',
  );
  const runs = [];
  for (const backAfterMs of cfg.outagesMs)
    for (const mode of ['once', 'embedOnce'])
      runs.push({ backAfterMs, mode, ...(await restartRun({ ...cfg, backAfterMs }, mode)) });
  const header = [
    'down ms',
    'method',
    'outcome',
    'after s',
    'requests seen',
    'after the restart',
    'error',
  ];
  const rows = runs.map((out) => {
    const c = out.client;
    const after = out.arrivals.filter((a) => a.t >= out.backAt).length;
    const options = out.mode === 'once';
    return [
      String(out.backAfterMs),
      options ? 'embedVectors' : 'embed',
      options
        ? against(c.ok ? 'finished' : 'failed', 'finishes', c.ok)
        : `${c.ok ? 'finished' : 'failed'} (as specified)`,
      fmt(c.afterS),
      String(out.arrivals.length),
      String(after),
      c.ok ? '-' : firstLine(c.error, 80),
    ];
  });
  log(table(header, rows));
  return { config: cfg, runs };
}

async function restartRun(cfg, mode) {
  const model = { slots: 4, baseMs: cfg.serviceMs, perTextMs: 0 };
  return withServer(model, async (server) => {
    const pending = runClient(
      { mode, url: server.url, concurrency: 1, batchSize: BATCH, batches: 1 },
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
}

async function runPacing(opts, log = console.log) {
  if (!opts.oursAvailable) {
    log(`\n== pacing: skipped (${opts.oursError})`);
    return { skipped: opts.oursError };
  }
  const out = { loadBefore: os.loadavg() };
  const parts = {
    sweep,
    autoVsFixed: (o, l) => autoVsFixed(o, l, out.sweep),
    rateLimited,
    replicas,
    restartedFront,
  };
  for (const [name, fn] of Object.entries(parts)) {
    // A script may run some parts alone (`opts.pacingParts`, names as in the results).
    if (opts.pacingParts && !opts.pacingParts.includes(name)) continue;
    try {
      if (name === 'autoVsFixed' && (!out.sweep || out.sweep.error)) throw new Error('no sweep');
      out[name] = await fn(opts, log);
    } catch (err) {
      log(`pacing ${name} failed: ${err.stack || err}`);
      out[name] = { error: String(err.stack || err) };
    }
  }
  out.loadAfter = os.loadavg();
  log(
    `\n  load average (1, 5, 15 min) before: ${out.loadBefore.map((x) => fmt(x, 1)).join(' ')}, ` +
      `after: ${out.loadAfter.map((x) => fmt(x, 1)).join(' ')} (${os.cpus().length} CPUs)`,
  );
  return out;
}

module.exports = { runPacing };

if (require.main === module) {
  require('./run').main(['pacing', ...process.argv.slice(2)]);
}
