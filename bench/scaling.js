// Time and memory against input size: one embed call of about 10^3 .. 10^6 short texts (answers
// of 128 items x 8 floats), each size in a fresh child process.
'use strict';

const { runChild } = require('./child');
const { medianFigures, fmt, table, errorRow } = require('./stats');
const { BATCH } = require('./workloads');

// The fixed answer fits a full batch only, and the add-on refuses one that does not fit: every
// size is rounded up to whole batches (1,000 texts become 1,024).
const wholeBatches = (n) => Math.ceil(n / BATCH) * BATCH;

async function runScaling(opts, site, log = console.log) {
  const asked = opts.scalingSizes || (opts.quick ? [1e3, 1e4, 1e5] : [1e3, 1e4, 1e5, 1e6]);
  const sizes = asked.map(wholeBatches);
  const runs = opts.quick ? 1 : Math.min(opts.runs, 3);
  const clients = (opts.oursAvailable ? ['zorvane'] : []).concat(['node-h2']);
  log(
    `\n== scaling: one embed call of N short texts, batch 128, ${opts.concurrency} in flight, ` +
      `median of ${runs}`,
  );
  if (!opts.oursAvailable) log(`(zorvane skipped: ${opts.oursError})`);
  const rows = [];
  for (const client of clients) {
    for (const n of sizes) {
      const attempts = [];
      for (let i = 0; i < runs; i++) {
        attempts.push(
          await runChild(
            {
              mode: 'scaling',
              client,
              url: site.h2Url,
              texts: n,
              concurrency: opts.concurrency,
              timeoutS: 600,
            },
            opts.childTimeoutS * 1000,
          ),
        );
      }
      const m = medianFigures(attempts);
      const error = attempts.find((a) => !a.ok);
      rows.push({ client, texts: n, figures: m, error: m ? undefined : error && error.error });
    }
  }
  // Linearity: time and memory growth per text should stay flat as N grows.
  const header = [
    'client',
    'texts',
    'time s',
    'us/text',
    'texts/s',
    'CPU s',
    'JS busy %',
    'peak RSS MB',
    'RSS before MB',
    'growth B/text',
  ];
  log(
    table(
      header,
      rows.map((r) => {
        const f = r.figures;
        if (!f) return errorRow(`${r.client} ${r.texts}`, 'error', r.error, header.length);
        return [
          r.client,
          r.texts.toLocaleString('en-US'),
          fmt(f.wallS, 3),
          fmt((f.wallS * 1e6) / r.texts, 2),
          fmt(f.itemsPerS, 0),
          fmt(f.cpuS, 3),
          fmt(100 * f.jsBusyShare, 1),
          fmt(f.maxRssMB, 1),
          fmt(f.rssBeforeMB, 1),
          fmt(((f.maxRssMB - f.rssBeforeMB) * 1048576) / r.texts, 0),
        ];
      }),
    ),
  );
  return { sizes, runs, rows };
}

module.exports = { runScaling };

if (require.main === module) {
  require('./run').main(['scaling', ...process.argv.slice(2)]);
}
