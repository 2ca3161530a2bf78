// Rows per second into a LanceDB table, three ways side by side: the add-on's embedStream with
// each chunk's Float32Array as the vector column (examples/lancedb.js), openai-node's
// embeddings with number[] rows added as objects, and LanceDB's own OpenAI embedding function,
// which embeds the texts of each add itself.
//
//   node bench/lancedb.js [--texts N] [--runs N] [--distinct N] [--concurrency N]
//                         [--rows-per-add N] [--dimensions N] [--json]
//
// Against two stand-in servers started here on 127.0.0.1, each a process of its own: h2c for
// the add-on, HTTP/1.1 for the others (neither openai-node nor LanceDB speaks h2c). Each run is
// a fresh child process and a fresh table folder; runs are interleaved across the ways, and
// each figure is the median over the runs. Needs the devDependencies (`npm ci`) and the add-on.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const { runChild, stopActive } = require('./child');
const { medianFigures, fmt, table, errorRow } = require('./stats');
const { corpusOf } = require('./lancedb_worker');

const STAND_IN = path.join(__dirname, '..', 'examples', 'stand_in_server.js');
// The model LanceDB's OpenAI embedding function knows the width of: 1536 values.
const MODEL = 'text-embedding-3-small';

const WAYS = [
  { label: 'zorvane embedStream, base64', way: 'zorvane', encoding: 'base64' },
  { label: 'zorvane embedStream, float', way: 'zorvane', encoding: 'float' },
  { label: 'openai-node + rows of number[]', way: 'openai-node' },
  { label: 'LanceDB OpenAI embedding function', way: 'lancedb-function' },
  // Each client with nothing written: what the server and the client leave to the table.
  { label: '(embedStream alone, rows dropped)', way: 'zorvane-stream', encoding: 'base64' },
  { label: '(openai-node alone, rows dropped)', way: 'openai-node', drop: true },
];

const servers = new Set();

function startServer(args) {
  const child = spawn(process.execPath, [STAND_IN, '0', ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  servers.add(child);
  child.once('exit', () => servers.delete(child));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const match = /^listening (\S+)\n/.exec(out);
      if (match) resolve(match[1]);
    });
    child.once('exit', (code) => reject(new Error(`the stand-in server exited (${code})`)));
  });
}

function stopServers() {
  for (const child of servers) {
    try {
      process.kill(child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
}

// Both servers answer from their caches once every distinct text was asked for in both
// formats, so the first run pays nothing the later ones do not.
async function warm(h2Url, h1Url, texts) {
  const { ZorvaneClient } = require('..');
  const client = new ZorvaneClient(h2Url, 'bench-key');
  for (const encoding_format of ['float', 'base64']) {
    await client.embedVectors(texts, { model: MODEL, encoding_format });
    for (let b = 0; b < texts.length; b += 128) {
      const input = texts.slice(b, b + 128);
      const body = JSON.stringify({ model: MODEL, input, encoding_format });
      const res = await fetch(`${h1Url}/v1/embeddings`, { method: 'POST', body });
      if (!res.ok) throw new Error(`warming up: HTTP ${res.status}`);
      await res.arrayBuffer();
    }
  }
}

function options(argv) {
  const names = ['texts', 'runs', 'distinct', 'concurrency', 'rows-per-add', 'dimensions'];
  const { values } = require('node:util').parseArgs({
    args: argv,
    options: Object.fromEntries([
      ...names.map((n) => [n, { type: 'string' }]),
      ['json', { type: 'boolean' }],
    ]),
  });
  const opts = {
    texts: 20_000,
    runs: 5,
    distinct: 2048,
    concurrency: 32,
    rowsPerAdd: 8192,
    dimensions: 1536,
    childTimeoutS: 300,
    json: Boolean(values.json),
  };
  for (const n of names) {
    if (values[n] === undefined) continue;
    const v = Number(values[n]);
    if (!Number.isInteger(v) || v < 1) throw new Error(`--${n} needs a whole number: ${values[n]}`);
    opts[n.replace(/-(.)/g, (_, c) => c.toUpperCase())] = v;
  }
  return opts;
}

async function runLancedb(opts, log = console.log) {
  const h2Url = await startServer([`--dimensions=${opts.dimensions}`]);
  const h1Url = await startServer([`--dimensions=${opts.dimensions}`, '--http1']);
  const distinct = corpusOf(Math.min(opts.distinct, opts.texts), opts.distinct);
  await warm(h2Url, h1Url, distinct);
  log(
    `== LanceDB: ${opts.texts.toLocaleString('en-US')} texts (${opts.distinct} distinct) of ` +
      `${opts.dimensions} floats into a new table, adds of ${opts.rowsPerAdd} rows, requests of ` +
      `128 texts, ${opts.concurrency} in flight; median of ${opts.runs}`,
  );
  const runs = WAYS.map(() => []);
  for (let r = 0; r < opts.runs; r++) {
    for (let w = 0; w < WAYS.length; w++) {
      const task = {
        ...WAYS[w],
        h2Url,
        h1Url,
        model: MODEL,
        texts: opts.texts,
        distinct: opts.distinct,
        dimensions: opts.dimensions,
        concurrency: opts.concurrency,
        rowsPerAdd: opts.rowsPerAdd,
      };
      runs[w].push(
        await runChild(task, opts.childTimeoutS * 1000, {
          script: path.join(__dirname, 'lancedb_worker.js'),
        }),
      );
    }
  }
  const figures = runs.map(medianFigures);
  const base = figures[0]?.rowsPerS;
  const header = [
    'way',
    'rows/s',
    'x zorvane',
    'wall s',
    'CPU s',
    'CPU us/row',
    'peak RSS MB',
    'ok runs',
  ];
  const rows = WAYS.map((w, i) => {
    const f = figures[i];
    const ok = runs[i].filter((x) => x.ok).length;
    if (!f) return errorRow(w.label, 'failed', runs[i][0]?.error, header.length);
    return [
      w.label,
      fmt(f.rowsPerS, 0),
      fmt(base ? f.rowsPerS / base : null),
      fmt(f.wallS),
      fmt(f.cpuS),
      fmt((f.cpuS / opts.texts) * 1e6, 1),
      fmt(f.peakRssMb, 0),
      `${ok}/${runs[i].length}`,
    ];
  });
  log(table(header, rows));
  return { ways: WAYS.map((w, i) => ({ ...w, figures: figures[i], runs: runs[i] })) };
}

if (require.main === module) {
  const stop = () => {
    stopActive();
    stopServers();
  };
  process.once('SIGINT', () => {
    stop();
    process.exit(130);
  });
  const opts = options(process.argv.slice(2));
  runLancedb(opts, opts.json ? () => {} : console.log)
    .then((r) => {
      if (opts.json) process.stdout.write(`${JSON.stringify(r)}\n`);
    })
    .catch((err) => {
      console.error(`bench/lancedb.js failed: ${err.stack || err}`);
      process.exitCode = 1;
    })
    .finally(stop);
}

module.exports = { runLancedb };
