// Workload L's rows asked for in base64, side by side: the add-on's embedVectors on the base64
// site (h2c, and HTTP/1.1 as openai-node speaks it), the same call asking for floats on L's
// site, and openai-node with its defaults (base64, each row decoded into a number[] in JS) on
// the base64 site's HTTP/1.1 listener. Each figure beside its goal; runs interleaved.
'use strict';

const os = require('node:os');
const { runH2load } = require('./h2load');
const { runChild } = require('./child');
const { WORKLOADS, BASE64_SITE } = require('./workloads');
const { median, medianFigures, fmt, table, errorRow } = require('./stats');

const GOALS = { overOpenai: 30, overFloat: 2 };

const WAYS = [
  { label: 'zorvane embedVectors, base64', client: 'zorvane-vectors', site: BASE64_SITE },
  { label: 'zorvane embedVectors, float', client: 'zorvane-vectors', site: 'L', float: true },
  { label: 'zorvane embedVectors, base64, HTTP/1.1', client: 'zorvane-vectors-h1', h1: true },
  { label: 'openai-node, its default (base64)', client: 'openai-node', h1: true },
];

const load = () =>
  os
    .loadavg()
    .map((x) => x.toFixed(1))
    .join(' ');

function verdict(value, goal) {
  if (value == null) return '?';
  return `${fmt(value)}x (>= ${goal}x) ${value >= goal ? 'ok' : 'MISS'}`;
}

async function runBase64(opts, sites, files, log) {
  const w = WORKLOADS.L;
  const requests = opts.requests.L ?? (opts.quick ? w.quickRequests : w.requests);
  const batchesPerCall = opts.batchesPerCall.L ?? w.batchesPerCall;
  const siteOf = (name) => sites.find((s) => s.name === name);
  const site64 = siteOf(BASE64_SITE);
  const loadBefore = load();
  log(
    `\n== base64: ${w.description}, rows in base64 (answer ${files[BASE64_SITE].answerBytes} B ` +
      `against ${files.L.answerBytes} B of numbers); ${requests} requests per run, ` +
      `${opts.concurrency} in flight, ${batchesPerCall} batches per call; median of ` +
      `${opts.runs}; load ${loadBefore}`,
  );
  const ways = WAYS.filter((way) => !way.client.startsWith('zorvane') || opts.oursAvailable);
  const limitRuns = [];
  const attempts = ways.map(() => []);
  const perConn = Math.max(1, Math.ceil(opts.concurrency / 4));
  for (let i = 0; i < opts.runs; i++) {
    // The server's own ceiling for the base64 answer, with the add-on's windows.
    limitRuns.push(
      await runH2load(
        {
          url: site64.h2Url,
          path: w.path,
          body: files[BASE64_SITE].body,
          requests,
          connections: 4,
          streams: perConn,
          threads: 4,
          windowBits: 21,
        },
        opts.childTimeoutS * 1000,
      ),
    );
    for (let k = 0; k < ways.length; k++) {
      const way = ways[k];
      const site = siteOf(way.site ?? BASE64_SITE);
      attempts[k].push(
        await runChild(
          {
            mode: 'throughput',
            client: way.client,
            workload: 'L',
            url: way.h1 ? site.h1Url : site.h2Url,
            encoding: way.float ? 'float' : 'base64',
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
  const limitOk = limitRuns.filter((r) => !r.error);
  const limit = median(limitOk.map((r) => r.reqPerS));
  const figures = attempts.map((runs) => {
    const m = medianFigures(runs);
    if (m) {
      m.cpuUsPerItem = (m.cpuS * 1e6) / m.items;
      m.jsUsPerItem = (m.jsActiveS * 1e6) / m.items;
    }
    return m;
  });
  const byLabel = (label) => figures[ways.findIndex((way) => way.label === label)];
  const ours = byLabel(WAYS[0].label);
  const float = byLabel(WAYS[1].label);
  const openai = byLabel(WAYS[3].label);
  const header = [
    'way',
    'req/s',
    'items/s',
    'x limit',
    'x openai-node',
    'CPU s',
    'CPU us/item',
    'JS busy %',
    'JS us/item',
    'peak RSS MB',
    'ok runs',
  ];
  const rows = [
    limit == null
      ? errorRow('h2load h2c, 4 conn, 2 MiB windows', 'error', limitRuns[0]?.error, header.length)
      : [
          `h2load h2c, 4 conn x ${perConn}, 2 MiB windows`,
          fmt(limit, 0),
          fmt(limit * 128, 0),
          '1.00',
          '-',
          fmt(median(limitOk.map((r) => r.cpuS))),
          '-',
          '-',
          '-',
          '-',
          `${limitOk.length}/${opts.runs}`,
        ],
  ];
  ways.forEach((way, k) => {
    const m = figures[k];
    const ok = attempts[k].filter((a) => a.ok).length;
    if (!m) {
      rows.push(errorRow(way.label, 'failed', attempts[k][0]?.error, header.length));
      return;
    }
    rows.push([
      way.label,
      fmt(m.reqPerS, 0),
      fmt(m.itemsPerS, 0),
      way.h1 || limit == null ? '-' : fmt(m.reqPerS / limit),
      openai ? fmt(m.itemsPerS / openai.itemsPerS) : '-',
      fmt(m.cpuS),
      fmt(m.cpuUsPerItem),
      fmt(100 * m.jsBusyShare, 1),
      fmt(m.jsUsPerItem),
      fmt(m.maxRssMB, 1),
      `${ok}/${opts.runs}`,
    ]);
  });
  log(table(header, rows));
  const goals = {
    overOpenai: ours && openai ? ours.itemsPerS / openai.itemsPerS : null,
    overFloat: ours && float ? ours.itemsPerS / float.itemsPerS : null,
    cpuOverOpenai: ours && openai ? openai.cpuUsPerItem / ours.cpuUsPerItem : null,
    cpuOverFloat: ours && float ? float.cpuUsPerItem / ours.cpuUsPerItem : null,
  };
  log(
    `items/s, base64 over openai-node: ${verdict(goals.overOpenai, GOALS.overOpenai)}; ` +
      `base64 over float: ${verdict(goals.overFloat, GOALS.overFloat)}`,
  );
  log(
    `CPU per item, openai-node over base64: ${fmt(goals.cpuOverOpenai)}x; ` +
      `float over base64: ${fmt(goals.cpuOverFloat)}x; load ${load()}`,
  );
  for (let k = 0; k < ways.length; k++) {
    for (const e of new Set(attempts[k].filter((a) => !a.ok).map((a) => a.error)))
      log(`  ${ways[k].label} error: ${String(e).split('\n').slice(0, 3).join(' | ')}`);
  }
  return {
    requests,
    batchesPerCall,
    limitReqPerS: limit,
    h2load: limitRuns,
    goals,
    loadBefore,
    loadAfter: load(),
    ways: ways.map((way, k) => ({ ...way, median: figures[k], runs: attempts[k] })),
  };
}

module.exports = { runBase64 };
