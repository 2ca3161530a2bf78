// Memory of a corpus streamed through: embedStream over about 300,000 texts from a generator
// (answers of 128 x 1024 floats, the L workload), every chunk dropped once counted.
// Peak RSS should stay at a few chunks and the answers in flight, not grow with the corpus (the
// same stream over ten times the texts shows it); an embedVectors call over a tenth of the texts
// shows what holding the matrix costs instead, and `zorvane embed` to .npy over the same texts
// what writing every row to disk costs. The stream is to keep embedVectors' pace: both over the
// same texts, in pairs, with each one's JS-thread time per text.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { runChild } = require('./child');
const { medianFigures, fmt, table, errorRow } = require('./stats');
const { BATCH, MODEL, baseTexts } = require('./workloads');

const COMMAND = path.join(__dirname, '..', 'bin', 'zorvane.js');

// `zorvane embed` over the same texts, from a file to .npy: its wall time against embedStream's.
async function runCommand(texts, opts) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-bench-cli-'));
  try {
    const base = baseTexts();
    const input = path.join(dir, 'corpus.txt');
    const fd = fs.openSync(input, 'w');
    for (let i = 0; i < texts; i += base.length) {
      fs.writeSync(fd, `${base.slice(0, Math.min(base.length, texts - i)).join('\n')}\n`);
    }
    fs.closeSync(fd);
    const output = path.join(dir, 'out.npy');
    const started = process.hrtime.bigint();
    const exit = await new Promise((resolve, reject) => {
      const child = spawn(
        process.execPath,
        [
          COMMAND,
          'embed',
          '--url',
          opts.url,
          '--model',
          MODEL,
          '--input',
          input,
          '--output',
          output,
          '--batch-size',
          String(BATCH),
          '--concurrency',
          String(opts.concurrency),
          '--timeout',
          '600',
        ],
        {
          stdio: ['ignore', 'ignore', 'pipe'],
          env: { ...process.env, KESTRIX_API_KEY: 'bench-key' },
        },
      );
      let stderr = '';
      child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-2000)));
      child.on('error', reject);
      child.on('close', (code) => resolve({ code, stderr }));
    });
    const wallS = Number(process.hrtime.bigint() - started) / 1e9;
    if (exit.code !== 0) return { error: `exit ${exit.code}: ${exit.stderr}` };
    const bytes = fs.statSync(output).size;
    return { wallS, itemsPerS: texts / wallS, bytes };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The fixed answer fits a full batch only: sizes are whole batches.
const wholeBatches = (n) => Math.ceil(n / BATCH) * BATCH;

async function runStream(opts, site, log = console.log) {
  const texts = wholeBatches(opts.streamTexts || (opts.quick ? 30_000 : 300_000));
  const runs = opts.quick ? 1 : Math.min(opts.runs, 3);
  const pairs = Math.max(runs, 3);
  log(
    `\n== stream: embedStream over ${texts.toLocaleString('en-US')} texts of the L workload ` +
      `(1024 floats each), chunks dropped as they come, ${opts.concurrency} in flight; ` +
      `embedVectors over a tenth of them for comparison; median of ${pairs} (embedStream) and ${runs}`,
  );
  if (!opts.oursAvailable) {
    log(`(skipped: ${opts.oursError})`);
    return { skipped: opts.oursError };
  }
  // The command line writes every row to disk; within 10 % of the stream is what it should cost.
  // This machine's speed swings within seconds: the two run in pairs, one right after the other,
  // alternating which goes first, and the figure is the median of the pairs' ratios. The
  // stream's runs in the pairs are its figures in the table too.
  const commandRuns = [];
  const streamRuns = [];
  const ratios = [];
  const streamTask = {
    mode: 'stream',
    client: 'zorvane-vectors',
    url: site.h2Url,
    texts,
    concurrency: opts.concurrency,
    timeoutS: 600,
  };
  for (let i = 0; i < pairs; i++) {
    const runStreamChild = () => runChild(streamTask, opts.childTimeoutS * 1000);
    const runCli = () => runCommand(texts, { url: site.h2Url, concurrency: opts.concurrency });
    let streamRun;
    let commandRun;
    if (i % 2 === 0) {
      streamRun = await runStreamChild();
      commandRun = await runCli();
    } else {
      commandRun = await runCli();
      streamRun = await runStreamChild();
    }
    commandRuns.push(commandRun);
    streamRuns.push(streamRun);
    if (!commandRun.error && streamRun.ok) ratios.push(commandRun.wallS / streamRun.result.wallS);
  }
  const vectorTexts = wholeBatches(texts / 10);
  const vectorRuns = [];
  for (let i = 0; i < runs; i++) {
    vectorRuns.push(
      await runChild(
        { ...streamTask, mode: 'vectors', texts: vectorTexts },
        opts.childTimeoutS * 1000,
      ),
    );
  }
  // embedVectors over the same corpus, in calls of 256 batches as the throughput section makes
  // them, rows dropped after each call: the pace the stream is to keep. Run in pairs with the
  // stream, alternating which goes first; the figure is the median of the pairs' ratios.
  const paceRuns = [];
  const paceStreamRuns = [];
  const paceRatios = [];
  const jsRatios = [];
  const paceTask = {
    mode: 'throughput',
    workload: 'L',
    client: 'zorvane-vectors',
    url: site.h2Url,
    concurrency: opts.concurrency,
    batchesPerCall: 256,
    requests: texts / BATCH,
    timeoutS: 600,
  };
  for (let i = 0; i < pairs; i++) {
    const runPace = () => runChild(paceTask, opts.childTimeoutS * 1000);
    const runStreamChild = () => runChild(streamTask, opts.childTimeoutS * 1000);
    const [first, second] = i % 2 === 0 ? [runStreamChild, runPace] : [runPace, runStreamChild];
    const a = await first();
    const b = await second();
    const [streamRun, paceRun] = i % 2 === 0 ? [a, b] : [b, a];
    paceRuns.push(paceRun);
    paceStreamRuns.push(streamRun);
    if (streamRun.ok && paceRun.ok) {
      const st = streamRun.result;
      const pace = paceRun.result;
      paceRatios.push(st.itemsPerS / pace.itemsPerS);
      jsRatios.push(st.jsActiveS / st.items / (pace.jsActiveS / pace.items));
    }
  }
  // The same stream over ten times the texts: its peak RSS is to stay where it was.
  const largeTexts = wholeBatches(opts.streamTextsLarge || texts * 10);
  const largeRun = await runChild(
    { ...streamTask, texts: largeTexts },
    Math.max(opts.childTimeoutS, 600) * 1000,
  );
  const row = (name, mode, count, attempts) => {
    const figures = medianFigures(attempts);
    const error = attempts.find((x) => !x.ok);
    return { name, mode, texts: count, figures, error: figures ? undefined : error && error.error };
  };
  const rows = [
    row('embedStream', 'stream', texts, streamRuns),
    row('embedVectors', 'vectors', vectorTexts, vectorRuns),
  ];
  const header = [
    'method',
    'texts',
    'time s',
    'texts/s',
    'MB/s of rows',
    'CPU s',
    'JS busy %',
    'peak RSS MB',
    'RSS before MB',
    'rows MB',
  ];
  log(
    table(
      header,
      rows.map((r) => {
        const f = r.figures;
        if (!f) return errorRow(r.name, 'error', r.error, header.length);
        const rowsMB = (r.texts * 1024 * 4) / 1048576;
        return [
          r.name,
          r.texts.toLocaleString('en-US'),
          fmt(f.wallS, 2),
          fmt(f.itemsPerS, 0),
          fmt(rowsMB / f.wallS, 0),
          fmt(f.cpuS, 2),
          fmt(100 * f.jsBusyShare, 1),
          fmt(f.maxRssMB, 1),
          fmt(f.rssBeforeMB, 1),
          fmt(rowsMB, 0),
        ];
      }),
    ),
  );
  const medianOf = (xs) => {
    const sorted = [...xs].sort((x, y) => x - y);
    return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : NaN;
  };
  const paceFigures = medianFigures(paceRuns);
  const paceStream = medianFigures(paceStreamRuns);
  const pace = {
    ratio: medianOf(paceRatios),
    ratios: paceRatios,
    jsRatio: medianOf(jsRatios),
    vectors: paceFigures,
    stream: paceStream,
  };
  if (!paceFigures || !paceStream) {
    const failed = [...paceRuns, ...paceStreamRuns].find((r) => !r.ok);
    log(`embedStream against embedVectors: ${failed ? failed.error : 'no runs'}`);
  } else {
    const us = (f) => fmt((1e6 * f.jsActiveS) / f.items, 2);
    log(
      `embedStream against embedVectors over the same ${texts.toLocaleString('en-US')} texts ` +
        `(calls of ${(256 * BATCH).toLocaleString('en-US')}): ` +
        `${fmt(paceStream.itemsPerS, 0)} against ${fmt(paceFigures.itemsPerS, 0)} texts/s, ` +
        `${fmt(pace.ratio, 2)}x (median of ${paceRatios.length} pairs: ` +
        `${paceRatios.map((r) => fmt(r, 2)).join(', ')}); JS thread ${us(paceStream)} against ` +
        `${us(paceFigures)} us a text, ${fmt(pace.jsRatio, 2)}x`,
    );
  }
  const largeRss = largeRun.ok ? largeRun.result.maxRssMB : NaN;
  const smallRss = medianFigures(streamRuns)?.maxRssMB;
  pace.largeTexts = largeTexts;
  pace.largeRun = largeRun.ok ? largeRun.result : { error: largeRun.error };
  log(
    largeRun.ok
      ? `embedStream over ${largeTexts.toLocaleString('en-US')} texts: peak RSS ` +
          `${fmt(largeRss, 1)} MB, ${fmt(largeRss / smallRss, 2)}x its peak over ` +
          `${texts.toLocaleString('en-US')} (${fmt(largeRun.result.itemsPerS, 0)} texts/s)`
      : `embedStream over ${largeTexts.toLocaleString('en-US')} texts: ${largeRun.error}`,
  );
  const ok = commandRuns.filter((r) => !r.error).sort((a, b) => a.wallS - b.wallS);
  const command = ok.length ? ok[Math.floor((ok.length - 1) / 2)] : { error: commandRuns[0].error };
  if (command.error) log(`zorvane embed to .npy: ${command.error}`);
  else {
    ratios.sort((x, y) => x - y);
    command.ratio = ratios.length ? ratios[Math.floor((ratios.length - 1) / 2)] : NaN;
    command.ratios = ratios;
    log(
      `zorvane embed to .npy over the same ${texts.toLocaleString('en-US')} texts: ${fmt(command.wallS, 2)} s, ` +
        `${fmt(command.itemsPerS, 0)} texts/s, ${fmt(command.bytes / 1048576, 0)} MB written; ` +
        `${fmt(command.ratio, 2)}x embedStream's time (median of ${ratios.length} pairs run back to back; ` +
        `${ratios.map((r) => fmt(r, 2)).join(', ')})`,
    );
  }
  return { texts, runs, rows, command, pace };
}

module.exports = { runStream };

if (require.main === module) {
  require('./run').main(['stream', '--workloads', 'L', ...process.argv.slice(2)]);
}
