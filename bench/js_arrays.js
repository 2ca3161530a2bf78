// How fast the JS thread turns embedding numbers into plain arrays.
//   node bench/js_arrays.js [rows=128] [dims=1024] [runs=40]
// First, ways of cutting one Float64Array into plain arrays in JS; then the add-on end to end:
// JS-thread busy time per embed call of rows x dims numbers against a local server (in a
// worker) answering a fixed body. The answer is parsed off the JS thread, so the busy time is
// argument conversion, settlement and result building.
'use strict';
const { performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const { ZorvaneClient } = require('..');

// The server runs in a worker so that its own JS work stays off the measured thread.
const SERVER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { startH2Server } = require(${JSON.stringify(require.resolve('../test/support/h2_server'))});
  startH2Server().then((server) => {
    server.answerEveryRequestWith({ status: 200, body: workerData.body });
    parentPort.postMessage(server.url);
    parentPort.once('message', () => server.close().then(() => process.exit(0)));
  });
`;

const rows = Number(process.argv[2] ?? 128);
const dims = Number(process.argv[3] ?? 1024);
const runs = Number(process.argv[4] ?? 40);

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const ms = (x) => `${x.toFixed(3)} ms`;

const splitters = {
  'indexed loop into new Array(n)': (values, lengths) => {
    const out = new Array(lengths.length);
    let at = 0;
    for (let i = 0; i < lengths.length; i++) {
      const n = lengths[i];
      const row = new Array(n);
      for (let j = 0; j < n; j++) row[j] = values[at + j];
      out[i] = row;
      at += n;
    }
    return out;
  },
  'indexed loop with push': (values, lengths) => {
    const out = [];
    let at = 0;
    for (let i = 0; i < lengths.length; i++) {
      const n = lengths[i];
      const row = [];
      for (let j = 0; j < n; j++) row.push(values[at + j]);
      out.push(row);
      at += n;
    }
    return out;
  },
  'Array.from(subarray)': (values, lengths) => {
    const out = new Array(lengths.length);
    let at = 0;
    for (let i = 0; i < lengths.length; i++) {
      out[i] = Array.from(values.subarray(at, at + lengths[i]));
      at += lengths[i];
    }
    return out;
  },
};

function benchSplitters() {
  const values = new Float64Array(rows * dims).map((_, i) => Math.fround(i / 7));
  const lengths = new Uint32Array(rows).fill(dims);
  console.log(`JS splitters, ${rows} x ${dims} numbers, median of ${runs}:`);
  for (const [name, split] of Object.entries(splitters)) {
    for (let i = 0; i < 5; i++) split(values, lengths);
    const times = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      split(values, lengths);
      times.push(performance.now() - t0);
    }
    console.log(`  ${name.padEnd(34)} ${ms(median(times))}`);
  }
}

async function benchAddon() {
  const row = Array.from({ length: dims }, (_, j) => Math.fround((j % 97) / 97));
  const body = JSON.stringify({
    object: 'list',
    data: Array.from({ length: rows }, (_, index) => ({
      object: 'embedding',
      embedding: row,
      index,
    })),
    model: 'm',
    usage: { prompt_tokens: rows, total_tokens: rows },
  });
  const worker = new Worker(SERVER, { eval: true, workerData: { body } });
  const url = await new Promise((resolve) => worker.once('message', resolve));
  const client = new ZorvaneClient(url, 'bench');
  const input = Array.from({ length: rows }, (_, i) => `t${i}`);
  const busy = [];
  for (let i = 0; i < runs + 5; i++) {
    const before = performance.eventLoopUtilization();
    await client.embed(input, 'm', null, null, null, 1, rows);
    const { active } = performance.eventLoopUtilization(before);
    if (i >= 5) busy.push(active);
  }
  worker.postMessage('close');
  console.log(
    `add-on embed of ${rows} x ${dims}: JS-thread busy ${ms(median(busy))} per call (median of ${runs})`,
  );
}

benchSplitters();
benchAddon().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
