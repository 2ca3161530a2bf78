// Memory of a corpus streamed through: embedStream over about 300,000 texts from a generator
// (answers of 128 x 1024 floats from nginx, the L workload), every chunk dropped once counted.
// Peak RSS should stay at a few chunks and the answers in flight, not grow with the corpus; an
// embedVectors call over a tenth of the texts shows what holding the matrix costs instead.
'use strict';

const { runChild } = require('./child');
const { medianFigures, fmt, table, errorRow } = require('./stats');
const { BATCH } = require('./workloads');

// The fixed answer fits a full batch only: sizes are whole batches.
const wholeBatches = (n) => Math.ceil(n / BATCH) * BATCH;

async function runStream(opts, site, log = console.log) {
  const texts = wholeBatches(opts.streamTexts || (opts.quick ? 30_000 : 300_000));
  const runs = opts.quick ? 1 : Math.min(opts.runs, 3);
  log(`\n== stream: embedStream over ${texts.toLocaleString('en-US')} texts of the L workload ` +
    `(1024 floats each), chunks dropped as they come, ${opts.concurrency} in flight; ` +
    `embedVectors over a tenth of them for comparison; median of ${runs}`);
  if (!opts.oursAvailable) {
    log(`(skipped: ${opts.oursError})`);
    return { skipped: opts.oursError };
  }
  const variants = [
    { name: 'embedStream', mode: 'stream', texts },
    { name: 'embedVectors', mode: 'vectors', texts: wholeBatches(texts / 10) },
  ];
  const rows = [];
  for (const v of variants) {
    const attempts = [];
    for (let i = 0; i < runs; i++) {
      attempts.push(
        await runChild(
          { mode: v.mode, client: 'zorvane-vectors', url: site.h2Url, texts: v.texts,
            concurrency: opts.concurrency, timeoutS: 600 },
          opts.childTimeoutS * 1000,
        ),
      );
    }
    const m = medianFigures(attempts);
    const error = attempts.find((a) => !a.ok);
    rows.push({ ...v, figures: m, error: m ? undefined : error && error.error });
  }
  const header = ['method', 'texts', 'time s', 'texts/s', 'MB/s of rows', 'CPU s', 'JS busy %',
    'peak RSS MB', 'RSS before MB', 'rows MB'];
  log(
    table(
      header,
      rows.map((r) => {
        const f = r.figures;
        if (!f) return errorRow(r.name, 'error', r.error, header.length);
        const rowsMB = (r.texts * 1024 * 4) / 1048576;
        return [r.name, r.texts.toLocaleString('en-US'), fmt(f.wallS, 2), fmt(f.itemsPerS, 0),
          fmt(rowsMB / f.wallS, 0), fmt(f.cpuS, 2), fmt(100 * f.jsBusyShare, 1),
          fmt(f.maxRssMB, 1), fmt(f.rssBeforeMB, 1), fmt(rowsMB, 0)];
      }),
    ),
  );
  return { texts, runs, rows };
}

module.exports = { runStream };

if (require.main === module) {
  require('./run').main(['stream', '--workloads', 'L', ...process.argv.slice(2)]);
}
