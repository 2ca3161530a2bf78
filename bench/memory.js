// Peak RSS of back-to-back embedVectors calls of 32,768 L texts (134 MB matrices): into one
// reused `out` (should stay at one matrix, flat over 20 calls, and under half of node:http2's
// peak), and each with a matrix of its own (the dropped one must not stay resident while the
// next fills: at most about 1.3x a single call's peak over 6 calls). The caller's loop keeps its
// last result reachable through the next call's await (V8 keeps a suspended async function's
// registers) unless it clears the variable: both are shown.
'use strict';

const { runChild } = require('./child');
const { median, fmt, table, errorRow } = require('./stats');
const { BATCH } = require('./workloads');

const TEXTS = 256 * BATCH;

async function runMemory(opts, site, log = console.log) {
  const runs = opts.quick ? 1 : Math.min(opts.runs, 3);
  log(
    `\n== memory: embedVectors calls of ${TEXTS.toLocaleString('en-US')} L texts one after ` +
      `another, each dropped once checked; peak RSS, median of ${runs}`,
  );
  if (!opts.oursAvailable) {
    log(`(skipped: ${opts.oursError})`);
    return { skipped: opts.oursError };
  }
  const variants = [
    { name: 'embedVectors, one call', client: 'zorvane-vectors', calls: 1 },
    { name: 'embedVectors, 6 calls', client: 'zorvane-vectors', calls: 6, clear: true },
    { name: 'embedVectors, 6 calls, result not cleared', client: 'zorvane-vectors', calls: 6 },
    { name: 'embedVectors into out, 20 calls', client: 'zorvane-vectors', calls: 20, out: true },
    { name: 'node:http2, 2 calls', client: 'node-h2', calls: 2 },
  ];
  const attempts = variants.map(() => []);
  // Interleaved, so that a load that comes and goes falls on every variant alike.
  for (let r = 0; r < runs; r++) {
    for (let v = 0; v < variants.length; v++) {
      const { client, calls, out, clear } = variants[v];
      const task = { mode: 'loop', client, url: site.h2Url, texts: TEXTS, calls, out, clear };
      attempts[v].push(
        await runChild({ ...task, concurrency: opts.concurrency, timeoutS: 600 }, 600_000),
      );
    }
  }
  const rows = variants.map((v, i) => {
    const ok = attempts[i].filter((a) => a.ok).map((a) => a.result);
    const error = attempts[i].find((a) => !a.ok);
    if (ok.length === 0) return { ...v, error: error ? error.error : 'no run' };
    const peaks = ok[0].peaksMB.map((_, k) => median(ok.map((o) => o.peaksMB[k])));
    return {
      ...v,
      peakMB: median(ok.map((o) => o.maxRssMB)),
      itemsPerS: median(ok.map((o) => o.itemsPerS)),
      peaks,
    };
  });
  const header = ['calls', 'peak RSS MB', 'peak after call 1, 2, ... MB', 'texts/s'];
  log(
    table(
      header,
      rows.map((r) =>
        r.error
          ? errorRow(r.name, 'error', r.error, header.length)
          : [
              r.name,
              fmt(r.peakMB, 0),
              r.peaks.map((p) => fmt(p, 0)).join(' '),
              fmt(r.itemsPerS, 0),
            ],
      ),
    ),
  );
  const [one, six, , into, peer] = rows;
  const ratio = (a, b) => (a.error || b.error ? NaN : a.peakMB / b.peakMB);
  const figures = {
    sixOverOne: ratio(six, one),
    intoOverPeer: ratio(into, peer),
    intoLastOverSecond: into.error ? NaN : into.peaks[into.peaks.length - 1] / into.peaks[1],
  };
  log(
    `6 calls without out, result cleared / one call: ${fmt(figures.sixOverOne, 2)}x ` +
      `(at most 1.3x); ` +
      `20 calls into one out / node:http2: ${fmt(figures.intoOverPeer, 2)}x (at most 0.5x); ` +
      `into out, peak after call 20 / after call 2: ${fmt(figures.intoLastOverSecond, 2)}x`,
  );
  return { texts: TEXTS, runs, rows, figures };
}

module.exports = { runMemory };

if (require.main === module) {
  require('./run').main(['memory', '--workloads', 'L', ...process.argv.slice(2)]);
}
