// One run of bench/lancedb.js in a process of its own: the corpus into a new LanceDB table in a
// fresh folder, in one of the ways the bench compares, timed from the first request to the last
// row written. Sends back its figures, or the error.
'use strict';

process.env.LANCEDB_LOG ??= 'error';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const lancedb = require('@lancedb/lancedb');

const BATCH = 128;

// The same texts in every run and every way: `distinct` texts over and over, so that the
// stand-in answers each from its cache and is never the slower side.
function corpusOf(n, distinct) {
  const text = (k) => `passage ${k}: ${'lorem ipsum dolor '.repeat(6 + (k % 7))}`;
  return Array.from({ length: n }, (_, i) => text(i % distinct));
}

// The add-on: examples/lancedb.js as it is.
async function zorvane(task, db, texts) {
  const { ZorvaneClient } = require('..');
  const { embedIntoTable } = require('../examples/lancedb');
  const client = new ZorvaneClient(task.h2Url, 'bench-key');
  await client.embedVectors(texts.slice(0, BATCH), { model: task.model });
  const started = process.hrtime.bigint();
  const table = await embedIntoTable(client, db, 'bench', texts, {
    model: task.model,
    encoding_format: task.encoding ?? null,
    batch_size: BATCH,
    max_concurrent_requests: task.concurrency,
    rows_per_add: task.rowsPerAdd,
  });
  return { started, table };
}

// The same stream with nothing written, every chunk dropped once counted.
async function zorvaneStream(task, db, texts) {
  const { ZorvaneClient } = require('..');
  const client = new ZorvaneClient(task.h2Url, 'bench-key');
  await client.embedVectors(texts.slice(0, BATCH), { model: task.model });
  const started = process.hrtime.bigint();
  let rows = 0;
  let dimensions;
  const stream = client.embedStream(texts, {
    model: task.model,
    encoding_format: task.encoding,
    batch_size: BATCH,
    max_concurrent_requests: task.concurrency,
  });
  for await (const chunk of stream) {
    rows += chunk.vectors.length;
    dimensions ??= chunk.dimensions;
  }
  return { started, rows, dimensions };
}

// openai-node's embeddings, as its users write it: windows of rows_per_add texts, each embedded
// in requests of 128 with `concurrency` in flight, its rows (number[] vectors) added while the
// next window is embedded.
async function openaiRows(task, db, texts) {
  const OpenAI = require('openai');
  const openai = new OpenAI({ baseURL: `${task.h1Url}/v1`, apiKey: 'bench-key', maxRetries: 0 });
  await openai.embeddings.create({ model: task.model, input: texts.slice(0, BATCH) });
  const started = process.hrtime.bigint();
  let table;
  let writing = Promise.resolve();
  let dropped = 0;
  let dimensions;
  for (let first = 0; first < texts.length; first += task.rowsPerAdd) {
    const window = texts.slice(first, first + task.rowsPerAdd);
    const batches = [];
    for (let b = 0; b < window.length; b += BATCH) batches.push(b);
    const vectors = new Array(window.length);
    let next = 0;
    const worker = async () => {
      while (next < batches.length) {
        const b = batches[next++];
        const input = window.slice(b, b + BATCH);
        const answer = await openai.embeddings.create({ model: task.model, input });
        for (const item of answer.data) vectors[b + item.index] = item.embedding;
      }
    };
    await Promise.all(Array.from({ length: Math.min(task.concurrency, batches.length) }, worker));
    if (task.drop) {
      dropped += vectors.length;
      dimensions ??= vectors[0].length;
      continue;
    }
    const rows = window.map((text, i) => ({ id: first + i, text, vector: vectors[i] }));
    await writing;
    if (table === undefined) table = await db.createTable('bench', rows);
    else writing = table.add(rows);
  }
  await writing;
  return task.drop ? { started, rows: dropped, dimensions } : { started, table };
}

// LanceDB's own embedding function for OpenAI's API (pointed at the stand-in by
// OPENAI_BASE_URL): the table embeds each add's texts itself, in one request per add.
async function lancedbFunction(task, db, texts) {
  const arrow = require('apache-arrow');
  require('@lancedb/lancedb/embedding/openai');
  const { getRegistry, LanceSchema } = lancedb.embedding;
  process.env.OPENAI_BASE_URL = `${task.h1Url}/v1`;
  process.env.OPENAI_API_KEY = 'bench-key';
  const func = getRegistry().get('openai').create({ model: task.model });
  const schema = LanceSchema({
    id: new arrow.Int32(),
    text: func.sourceField(new arrow.Utf8()),
    vector: func.vectorField(),
  });
  const warm = await db.createEmptyTable('warm', schema);
  await warm.add(texts.slice(0, BATCH).map((text, id) => ({ id, text })));
  const started = process.hrtime.bigint();
  const table = await db.createEmptyTable('bench', schema);
  for (let first = 0; first < texts.length; first += task.rowsPerAdd) {
    const window = texts.slice(first, first + task.rowsPerAdd);
    await table.add(window.map((text, i) => ({ id: first + i, text })));
  }
  return { started, table };
}

const WAYS = {
  zorvane,
  'zorvane-stream': zorvaneStream,
  'openai-node': openaiRows,
  'lancedb-function': lancedbFunction,
};

async function run(task) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-bench-lancedb-'));
  try {
    const texts = corpusOf(task.texts, task.distinct);
    const db = await lancedb.connect(folder);
    const cpu = process.cpuUsage();
    const done = await WAYS[task.way](task, db, texts);
    const wallS = Number(process.hrtime.bigint() - done.started) / 1e9;
    const used = process.cpuUsage(cpu);
    let { rows, dimensions } = done;
    if (done.table) {
      rows = await done.table.countRows();
      dimensions = (await done.table.query().where('id = 1').toArray())[0]?.vector?.length;
    }
    if (rows !== texts.length || dimensions !== task.dimensions) {
      throw new Error(
        `the table has ${rows} rows of ${dimensions} values, not ` +
          `${texts.length} of ${task.dimensions}`,
      );
    }
    return {
      ok: true,
      result: {
        wallS,
        rowsPerS: rows / wallS,
        cpuS: (used.user + used.system) / 1e6,
        peakRssMb: process.resourceUsage().maxRSS / 1024,
      },
    };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

process.once('message', (task) => {
  run(task).then(
    (r) => process.send(r, () => process.exit(0)),
    (err) => process.send({ ok: false, error: String(err.stack || err) }, () => process.exit(0)),
  );
});

module.exports = { corpusOf };
