#!/usr/bin/env node
// The benchmark driver: nginx on loopback, h2load as the limit, the add-on and hand-written
// peers each in child processes, then the tail and scaling runs. Prints tables and writes
// bench/results/<timestamp>.json. Reports numbers; never fails on them.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startNginx } = require('./nginx');
const { startNghttpd } = require('./nghttpd');
const { runH2load } = require('./h2load');
const { runChild, stopActive } = require('./child');
const { WORKLOADS, BATCH, writeWorkloads } = require('./workloads');
const { CLIENTS, OURS, PEERS } = require('./clients');
const { median, medianFigures, fmt, table, errorRow } = require('./stats');

const SECTIONS = [
  'throughput',
  'base64',
  'tail',
  'scaling',
  'stream',
  'memory',
  'robustness',
  'pacing',
];
const PACING_PARTS = ['sweep', 'autoVsFixed', 'rateLimited', 'replicas', 'restartedFront'];

const USAGE = `usage: npm run bench -- [throughput] [base64] [tail] [scaling] [stream] [memory]
  [robustness] [pacing] [options]  (no section: all eight)
  --quick                 1 run, fewer requests
  --runs N                runs per figure, median reported (default 5)
  --workloads S,M,L       throughput workloads (default all)
  --clients a,b           of: ${Object.keys(CLIENTS).join(', ')}
                          (default all but openai-node, which the base64 section runs)
  --concurrency N         requests in flight per client and h2load (default 32)
  --requests S=N,M=N,L=N  requests per throughput run (default S=20000, M=5000, L=1000)
  --batches-per-call ...  batches per client call, same syntax (default S=256, M=128, L=64)
  --tail-calls N          embed calls per tail variant (default 10, quick 3)
  --scaling-max N         largest scaling input (default 1000000, quick 100000)
  --stream-texts N        texts streamed by embedStream (default 300000, quick 30000)
  --pacing-seconds N      seconds per point of the pacing sweep (default 3, quick 1)
  --pacing-parts a,b      only these parts of pacing: sweep, autoVsFixed (needs sweep),
                          rateLimited, replicas, restartedFront (default all)
  --child-timeout-s N     a run taking longer is stopped and recorded as failed (default 300)
  --h2-server S           nghttpd (default) or nginx: the HTTP/2 server (HTTP/1.1 is nginx)
  --keep                  keep the temporary directory (nginx config, bodies, logs)
  --out FILE              results file (default bench/results/<timestamp>.json)`;

function parseMap(text, into) {
  for (const part of String(text).split(',')) {
    const [k, v] = part.split('=');
    if (!WORKLOADS[k] || !(Number(v) > 0)) throw new Error(`bad value "${part}"`);
    into[k] = Math.floor(Number(v));
  }
}

function parseArgs(argv) {
  const o = {
    sections: [],
    quick: false,
    runs: 5,
    workloads: Object.keys(WORKLOADS),
    clients: Object.keys(CLIENTS).filter((c) => !CLIENTS[c].optIn),
    concurrency: 32,
    requests: {},
    batchesPerCall: {},
    childTimeoutS: 300,
    keep: false,
    h2Server: 'nghttpd',
    out: null,
  };
  let runsGiven = false;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const int = () => {
      const v = Number(next());
      if (!Number.isInteger(v) || v < 1) throw new Error(`${a} needs a positive integer`);
      return v;
    };
    if (SECTIONS.includes(a)) o.sections.push(a);
    else if (a === 'all') o.sections.push(...SECTIONS);
    else if (a === '--quick') o.quick = true;
    else if (a === '--runs') {
      o.runs = int();
      runsGiven = true;
    } else if (a === '--workloads') o.workloads = next().split(',');
    else if (a === '--clients') o.clients = next().split(',');
    else if (a === '--concurrency') o.concurrency = int();
    else if (a === '--requests') parseMap(next(), o.requests);
    else if (a === '--batches-per-call') parseMap(next(), o.batchesPerCall);
    else if (a === '--tail-calls') o.tailCalls = int();
    else if (a === '--scaling-max') o.scalingMax = int();
    else if (a === '--stream-texts') o.streamTexts = int();
    else if (a === '--pacing-seconds') o.pacingSeconds = int();
    else if (a === '--pacing-parts') {
      o.pacingParts = next().split(',');
      for (const part of o.pacingParts)
        if (!PACING_PARTS.includes(part)) throw new Error(`unknown pacing part "${part}"`);
    } else if (a === '--child-timeout-s') o.childTimeoutS = int();
    else if (a === '--keep') o.keep = true;
    else if (a === '--h2-server') {
      o.h2Server = next();
      if (!['nghttpd', 'nginx'].includes(o.h2Server))
        throw new Error(`bad --h2-server "${o.h2Server}"`);
    } else if (a === '--out') o.out = next();
    else if (a === '-h' || a === '--help') o.help = true;
    else throw new Error(`unknown argument "${a}"`);
  }
  for (const w of o.workloads) if (!WORKLOADS[w]) throw new Error(`unknown workload "${w}"`);
  for (const c of o.clients) if (!CLIENTS[c]) throw new Error(`unknown client "${c}"`);
  if (!o.sections.length) o.sections = [...SECTIONS];
  if (o.quick && !runsGiven) o.runs = 1;
  if (o.scalingMax) {
    o.scalingSizes = [1e3, 1e4, 1e5, 1e6].filter((n) => n <= o.scalingMax);
    if (!o.scalingSizes.length) o.scalingSizes = [o.scalingMax];
  }
  return o;
}

// Loading in a throwaway process keeps the driver free of the add-on's threads.
function probeOurs() {
  const root = path.join(__dirname, '..');
  const r = spawnSync(
    process.execPath,
    ['-e', 'require(process.argv[1]).ZorvaneClient.name', root],
    {
      encoding: 'utf8',
      timeout: 30000,
    },
  );
  if (r.status === 0) return { ok: true };
  const text = (r.stderr || String(r.error || 'unknown failure')).trim();
  const line = text.split('\n').find((l) => /Error|Cannot/.test(l)) || text.split('\n')[0];
  return { ok: false, error: `require('..') failed: ${line.slice(0, 300)}` };
}

function versionOf(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return ((r.stdout || '') + (r.stderr || '')).trim().split('\n')[0] || null;
}

function h2loadVariants(conc) {
  const perConn = Math.max(1, Math.ceil(conc / 4));
  return [
    { name: 'h2load h2c, 1 conn', connections: 1, streams: conc, h1: false },
    {
      name: `h2load h2c, 4 conn x ${perConn}`,
      connections: 4,
      streams: perConn,
      h1: false,
      threads: 4,
    },
    // The stream and connection windows the add-on's HTTP/2 clients advertise (2 MiB each):
    // the limit for a client held to them, where h2load's own are 1 GiB.
    {
      name: `h2load h2c, 4 conn x ${perConn}, 2 MiB windows`,
      connections: 4,
      streams: perConn,
      h1: false,
      threads: 4,
      windowBits: 21,
    },
    { name: `h2load HTTP/1.1, ${conc} conn`, connections: conc, streams: 1, h1: true, threads: 4 },
  ];
}

const perItemUs = (s, items) => (s == null || !items ? null : (s * 1e6) / items);
const ratio = (a, b) => (a == null || b == null || !b ? null : a / b);

async function throughputWorkload(w, site, file, opts, log) {
  const requests = opts.requests[w.name] ?? (opts.quick ? w.quickRequests : w.requests);
  const batchesPerCall = opts.batchesPerCall[w.name] ?? w.batchesPerCall;
  log(
    `\n== ${w.name}: ${w.description}; ${requests} requests per run, ` +
      `${opts.concurrency} in flight, ${batchesPerCall} batches per call; ` +
      `body ${file.bodyBytes} B, answer ${file.answerBytes} B; median of ${opts.runs}`,
  );

  const limits = [];
  for (const v of h2loadVariants(opts.concurrency)) {
    const runs = [];
    for (let i = 0; i < opts.runs; i++) {
      runs.push(
        await runH2load(
          {
            url: v.h1 ? site.h1Url : site.h2Url,
            path: w.path,
            body: file.body,
            requests,
            connections: v.connections,
            streams: v.streams,
            h1: v.h1,
            threads: v.threads,
            windowBits: v.windowBits,
          },
          opts.childTimeoutS * 1000,
        ),
      );
    }
    const ok = runs.filter((r) => !r.error);
    limits.push({
      name: v.name,
      h1: v.h1,
      runs,
      okRuns: ok.length,
      reqPerS: median(ok.map((r) => r.reqPerS)),
      cpuS: median(ok.map((r) => r.cpuS)),
      meanRequestMs: median(ok.map((r) => r.requestMeanMs)),
      error: ok.length ? undefined : runs[0] && runs[0].error,
    });
  }
  const h2Limits = limits.filter((l) => !l.h1 && l.reqPerS);
  const limit = h2Limits.length ? Math.max(...h2Limits.map((l) => l.reqPerS)) : null;

  const names = opts.clients.filter(
    (c) =>
      (!c.startsWith(OURS) || opts.oursAvailable) &&
      (CLIENTS[c].kinds || [w.kind]).includes(w.kind),
  );
  const attempts = Object.fromEntries(names.map((c) => [c, []]));
  // Interleaved so that drift of the machine spreads over every client alike.
  for (let i = 0; i < opts.runs; i++) {
    for (const c of names) {
      const url = CLIENTS[c].protocol === 'h1' ? site.h1Url : site.h2Url;
      attempts[c].push(
        await runChild(
          {
            mode: 'throughput',
            client: c,
            workload: w.name,
            url,
            concurrency: opts.concurrency,
            requests,
            batchesPerCall,
            timeoutS: 600,
          },
          opts.childTimeoutS * 1000,
        ),
      );
    }
  }
  const clients = {};
  for (const c of names) {
    const m = medianFigures(attempts[c]);
    const failed = attempts[c].filter((a) => !a.ok);
    clients[c] = {
      label: CLIENTS[c].label,
      okRuns: attempts[c].length - failed.length,
      median: m,
      errors: failed.map((f) => f.error),
      runs: attempts[c].map((a) => (a.ok ? a.result : { error: a.error })),
    };
    if (m) {
      m.cpuUsPerItem = perItemUs(m.cpuS, m.items);
      m.jsUsPerItem = perItemUs(m.jsActiveS, m.items);
    }
  }
  const peerNames = names.filter((c) => PEERS.includes(c) && clients[c].median);
  const best = peerNames.sort(
    (a, b) => clients[b].median.itemsPerS - clients[a].median.itemsPerS,
  )[0];
  const bestM = best ? clients[best].median : null;
  for (const c of names) {
    const m = clients[c].median;
    if (!m) continue;
    clients[c].ratios = {
      toLimitReqPerS: ratio(m.reqPerS, limit),
      toBestPeerItemsPerS: bestM && ratio(m.itemsPerS, bestM.itemsPerS),
      toBestPeerJsPerItem: bestM && ratio(m.jsUsPerItem, bestM.jsUsPerItem),
      toBestPeerCpuPerItem: bestM && ratio(m.cpuUsPerItem, bestM.cpuUsPerItem),
      toBestPeerMaxRss: bestM && ratio(m.maxRssMB, bestM.maxRssMB),
    };
  }

  const header = [
    'client',
    'req/s',
    'items/s',
    'x limit',
    'x best',
    'CPU s',
    'CPU us/item',
    'JS busy %',
    'JS us/item',
    'x best JS',
    'peak RSS MB',
    'x best RSS',
    'ok runs',
  ];
  const rows = limits.map((l) =>
    l.reqPerS == null
      ? errorRow(l.name, 'error', l.error, header.length)
      : [
          l.name,
          fmt(l.reqPerS, 0),
          fmt(l.reqPerS * BATCH, 0),
          fmt(ratio(l.reqPerS, limit)),
          '-',
          fmt(l.cpuS),
          fmt(perItemUs(l.cpuS, requests * BATCH)),
          '-',
          '-',
          '-',
          '-',
          '-',
          `${l.okRuns}/${opts.runs}`,
        ],
  );
  for (const c of names) {
    const { median: m, ratios: r, okRuns } = clients[c];
    const label = c + (c === best ? ' (best peer)' : '');
    if (!m) {
      rows.push(errorRow(label, 'failed', clients[c].errors[0], header.length));
      continue;
    }
    rows.push([
      label,
      fmt(m.reqPerS, 0),
      fmt(m.itemsPerS, 0),
      fmt(r.toLimitReqPerS),
      fmt(r.toBestPeerItemsPerS),
      fmt(m.cpuS),
      fmt(m.cpuUsPerItem),
      fmt(100 * m.jsBusyShare, 1),
      fmt(m.jsUsPerItem),
      fmt(r.toBestPeerJsPerItem),
      fmt(m.maxRssMB, 1),
      fmt(r.toBestPeerMaxRss),
      `${okRuns}/${opts.runs}`,
    ]);
  }
  log(table(header, rows));
  for (const c of names) {
    for (const e of new Set(clients[c].errors)) {
      log(`  ${c} error: ${String(e).split('\n').slice(0, 3).join(' | ')}`);
    }
  }
  return {
    workload: w,
    requests,
    batchesPerCall,
    files: file,
    limitReqPerS: limit,
    h2load: limits,
    bestPeer: best || null,
    clients,
  };
}

// Memory given back after calls, and sockets closed by collected clients.
async function robustness(log) {
  log('\n== robustness');
  const memory = await require('./memory_return').runMemoryReturn({
    calls: 4,
    queryMb: 10,
    batches: 200,
  });
  if (memory.result) {
    const m = memory.result;
    log(
      `RSS MB before 4 rerank calls of a 10 MB query x 200 batches: ${m.base}; after each: ${m.rss.join(', ')} (last / first ${(m.end / m.start).toFixed(2)})`,
    );
  } else log(`memory run failed: ${memory.exit.signal ?? memory.exit.code}`);
  const churn = await require('./churn').runChurn({ clients: 30, calls: 10 });
  if (churn.result) {
    const c = churn.result;
    log(
      `30 clients x 10 calls under faults: ${c.afterCalls} sockets after the calls, ${c.left} left ${c.msToClose} ms after the clients were collected`,
    );
  } else log(`churn run failed: ${churn.exit.signal ?? churn.exit.code}`);
  return { memory: memory.result, churn: churn.result };
}

async function main(argv = process.argv.slice(2)) {
  let opts;
  try {
    opts = parseArgs(argv);
  } catch (err) {
    console.error(`${err.message}\n${USAGE}`);
    process.exitCode = 2;
    return;
  }
  if (opts.help) {
    console.log(USAGE);
    return;
  }
  const log = (line) => console.log(line);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-bench-'));
  let nginx = null;
  let nghttpd = null;
  let stopping = false;
  const cleanup = async () => {
    stopActive();
    if (nghttpd) await nghttpd.stop().catch(() => {});
    nghttpd = null;
    if (nginx) await nginx.stop().catch(() => {});
    nginx = null;
    if (!opts.keep) fs.rmSync(dir, { recursive: true, force: true });
  };
  const onSignal = (sig) => {
    if (stopping) return;
    stopping = true;
    console.error(`\n${sig}: stopping`);
    cleanup().finally(() => process.exit(130));
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  const started = new Date();
  const probe = probeOurs();
  opts.oursAvailable = probe.ok && opts.clients.some((c) => c.startsWith(OURS));
  opts.oursError = probe.ok ? 'not selected' : probe.error;
  const results = {
    startedAt: started.toISOString(),
    environment: {
      node: process.version,
      platform: `${os.type()} ${os.release()} ${os.arch()}`,
      cpus: os.cpus().length,
      cpuModel: os.cpus()[0] && os.cpus()[0].model,
      memoryGB: Math.round(os.totalmem() / 2 ** 30),
      nginx: versionOf('nginx', ['-v']),
      h2load: versionOf('h2load', ['--version']),
      h2Server: opts.h2Server === 'nghttpd' ? versionOf('nghttpd', ['--version']) : 'nginx',
    },
    options: { ...opts },
    ours: probe,
    throughput: {},
  };
  const env = results.environment;
  log(
    `zorvane bench: node ${process.version}, ${env.cpus} CPUs, ${env.nginx}, ${env.h2load}, ` +
      `HTTP/2 server ${env.h2Server}; sections: ${opts.sections.join(', ')}`,
  );
  if (!probe.ok) log(`NOTE: zorvane skipped, ${probe.error}`);

  try {
    const { sites, files } = writeWorkloads(dir);
    const served = ['throughput', 'base64', 'scaling', 'stream', 'memory'];
    if (served.some((s) => opts.sections.includes(s))) {
      nginx = await startNginx(dir, sites);
      if (opts.h2Server === 'nghttpd') nghttpd = await startNghttpd(sites);
      const ports = sites.map((s) => `${s.name} h2c :${s.h2Port} h1 :${s.h1Port}`);
      log(
        `nginx pid ${nginx.pid}${nghttpd ? `, nghttpd pids ${nghttpd.pids.join(' ')} (h2c)` : ''}: ` +
          ports.join(', '),
      );
    }
    if (opts.sections.includes('throughput')) {
      for (const name of opts.workloads) {
        const site = sites.find((s) => s.name === name);
        try {
          results.throughput[name] = await throughputWorkload(
            WORKLOADS[name],
            site,
            files[name],
            opts,
            log,
          );
        } catch (err) {
          log(`${name} failed: ${err.stack || err}`);
          results.throughput[name] = { error: String(err.stack || err) };
        }
      }
    }
    if (opts.sections.includes('base64')) {
      try {
        results.base64 = await require('./base64').runBase64(opts, sites, files, log);
      } catch (err) {
        log(`base64 failed: ${err.stack || err}`);
        results.base64 = { error: String(err.stack || err) };
      }
    }
    if (opts.sections.includes('tail')) {
      try {
        results.tail = await require('./tail').runTail(opts, log);
      } catch (err) {
        log(`tail failed: ${err.stack || err}`);
        results.tail = { error: String(err.stack || err) };
      }
    }
    if (opts.sections.includes('scaling')) {
      try {
        const site = sites.find((s) => s.name === 'scaling');
        results.scaling = await require('./scaling').runScaling(opts, site, log);
      } catch (err) {
        log(`scaling failed: ${err.stack || err}`);
        results.scaling = { error: String(err.stack || err) };
      }
    }
    if (opts.sections.includes('stream')) {
      try {
        const site = sites.find((s) => s.name === 'L');
        results.stream = await require('./stream').runStream(opts, site, log);
      } catch (err) {
        log(`stream failed: ${err.stack || err}`);
        results.stream = { error: String(err.stack || err) };
      }
    }
    if (opts.sections.includes('memory')) {
      try {
        const site = sites.find((s) => s.name === 'L');
        results.memory = await require('./memory').runMemory(opts, site, log);
      } catch (err) {
        log(`memory failed: ${err.stack || err}`);
        results.memory = { error: String(err.stack || err) };
      }
    }
    if (opts.sections.includes('robustness')) {
      try {
        results.robustness = await robustness(log);
      } catch (err) {
        log(`robustness failed: ${err.stack || err}`);
        results.robustness = { error: String(err.stack || err) };
      }
    }
    if (opts.sections.includes('pacing')) {
      try {
        results.pacing = await require('./pacing').runPacing(opts, log);
      } catch (err) {
        log(`pacing failed: ${err.stack || err}`);
        results.pacing = { error: String(err.stack || err) };
      }
    }
    if (nginx) {
      const errLog = path.join(dir, 'error.log');
      const text = fs.existsSync(errLog) ? fs.readFileSync(errLog, 'utf8').trim() : '';
      if (text) {
        results.nginxErrors = text.split('\n').slice(-20);
        log(`\nnginx error log (last lines):\n${results.nginxErrors.slice(-5).join('\n')}`);
      }
    }
  } finally {
    results.finishedAt = new Date().toISOString();
    await cleanup();
    const stamp = started.toISOString().replace(/[:.]/g, '-');
    const out = opts.out || path.join(__dirname, 'results', `${stamp}.json`);
    fs.mkdirSync(path.dirname(out), { recursive: true });
    fs.writeFileSync(out, JSON.stringify(results, null, 1));
    log(`\nresults: ${path.relative(process.cwd(), out) || out}`);
  }
}

module.exports = { main, parseArgs };

if (require.main === module) {
  main().catch((err) => {
    console.error(err.stack || err);
    process.exitCode = 1;
  });
}
