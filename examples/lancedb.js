// Embeds a corpus straight into a LanceDB table (a folder on disk), then finds the nearest rows
// to a question and reranks them. Each chunk of embedStream goes into Arrow as it is: the
// FixedSizeList column is built over the chunk's own Float32Array, so no row is ever copied
// into a plain array on its way to the table.
//
//   node examples/lancedb.js [server-url] [database-folder]
//
// With no server, starts the bundled stand-in on loopback; with no folder, uses a temporary one
// and removes it at the end. Needs the devDependencies `@lancedb/lancedb` and `apache-arrow`.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
// Creating a table, LanceDB warns on stderr that its folder did not exist yet; read at load.
process.env.LANCEDB_LOG ??= 'error';
const arrow = require('apache-arrow');
const lancedb = require('@lancedb/lancedb');
const { ZorvaneClient } = require('..');

function tableSchema(dimensions) {
  const item = new arrow.Field('item', new arrow.Float32(), true);
  return new arrow.Schema([
    new arrow.Field('id', new arrow.Int32(), false),
    new arrow.Field('text', new arrow.Utf8(), false),
    new arrow.Field('vector', new arrow.FixedSizeList(dimensions, item), false),
  ]);
}

// One record batch of a chunk's rows. makeData keeps a Float32Array it is given as the column's
// values buffer, and the list column only points at it: the table's writer reads the chunk's
// memory itself.
function chunkBatch(schema, chunk, texts) {
  const [idField, textField, vectorField] = schema.fields;
  const length = chunk.vectors.length;
  const ids = Int32Array.from({ length }, (_, i) => chunk.offset + i);
  const values = arrow.makeData({ type: vectorField.type.children[0].type, data: chunk.matrix });
  const columns = [
    arrow.makeData({ type: idField.type, data: ids }),
    arrow.vectorFromArray(texts, textField.type).data[0],
    arrow.makeData({ type: vectorField.type, length, nullCount: 0, child: values }),
  ];
  const struct = new arrow.Struct(schema.fields);
  return new arrow.RecordBatch(schema, arrow.makeData({ type: struct, length, children: columns }));
}

// Texts read from `source` are kept only until their chunk comes back: chunks arrive in
// source order and cover every text once, so each one takes the oldest texts kept.
function keepingTexts(source) {
  const kept = [];
  let first = 0;
  const read = (async function* () {
    for await (const text of source) {
      kept.push(text);
      yield text;
    }
  })();
  const take = (n) => {
    const texts = kept.slice(first, first + n);
    first += n;
    if (first > 4096 && first * 2 > kept.length) {
      kept.splice(0, first);
      first = 0;
    }
    return texts;
  };
  return { read, take };
}

// Streams `source` (any iterable or async iterable of texts) into a new table `name` of `db`,
// the row id being the text's place in the source. Chunks are gathered into adds of about
// `rows_per_add` rows (each add is one version of the table on disk), and the next chunks are
// embedded while an add is written. Resolves with the table.
async function embedIntoTable(client, db, name, source, options = {}) {
  const { rows_per_add: rowsPerAdd = 8192, mode = 'create', ...embedOptions } = options;
  const texts = keepingTexts(source);
  let table;
  let schema;
  let batches = [];
  let rows = 0;
  let writing = Promise.resolve();
  const flush = async () => {
    const data = new arrow.Table(batches);
    batches = [];
    rows = 0;
    await writing;
    if (table === undefined) {
      table = await db.createTable(name, data, { mode });
    } else {
      writing = table.add(data);
    }
  };
  for await (const chunk of client.embedStream(texts.read, embedOptions)) {
    schema ??= tableSchema(chunk.dimensions);
    batches.push(chunkBatch(schema, chunk, texts.take(chunk.vectors.length)));
    rows += chunk.vectors.length;
    if (rows >= rowsPerAdd) await flush();
  }
  if (batches.length > 0) await flush();
  await writing;
  if (table === undefined) throw new Error('the source had no texts: nothing to put in a table');
  return table;
}

// The `k` rows nearest to `query`'s embedding, then the same rows reranked against `query`,
// best first. `embedOptions` must embed the query as the table's rows were embedded.
async function searchAndRerank(client, table, query, { k = 10, ...embedOptions } = {}) {
  const { vectors } = await client.embedVectors([query], embedOptions);
  const hits = await table.vectorSearch(vectors[0]).limit(k).toArray();
  const texts = hits.map((hit) => hit.text);
  const ranked = await client.rerank(query, texts);
  const reranked = ranked.data
    .map(({ index, score }) => ({ id: hits[index].id, text: texts[index], score }))
    .sort((a, b) => b.score - a.score);
  return { hits, reranked };
}

async function main() {
  const given = process.argv[2];
  const server = given ? null : await require('./stand_in_server').startStandInServer();
  const folder = process.argv[3] || fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-lancedb-'));
  const client = new ZorvaneClient(given || server.url, process.env.KESTRIX_API_KEY || 'demo-key');
  const options = { model: 'demo-embedder', dimensions: 64 };
  try {
    const topics = ['storm', 'harbour', 'orchard', 'glacier', 'market', 'comet', 'violin'];
    const note = (i) =>
      `note ${i}: a ${topics[i % 7]} seen ${i % 13} times near the ` + `${topics[(i * 5) % 7]}`;
    function* corpus() {
      for (let i = 0; i < 50_000; i++) yield note(i);
    }
    const db = await lancedb.connect(folder);
    const started = Date.now();
    const ingest = { ...options, mode: 'overwrite' };
    const table = await embedIntoTable(client, db, 'notes', corpus(), ingest);
    const seconds = (Date.now() - started) / 1000;
    const count = await table.countRows();
    console.log(
      `table     ${count} rows into ${folder} in ${seconds.toFixed(2)} s ` +
        `(${Math.round(count / seconds)} rows/s)`,
    );
    // A row's own text: it comes first, at distance 0 (the stand-in's vectors are hashes, not
    // meanings), and the reranker, which scores shared words, reorders its neighbours.
    const query = note(4242);
    const { hits, reranked } = await searchAndRerank(client, table, query, { ...options, k: 5 });
    console.log(`search    nearest to "${query}":`);
    for (const hit of hits) console.log(`  #${hit.id} ${hit._distance.toFixed(4)} ${hit.text}`);
    console.log('rerank    the same rows, best first:');
    for (const hit of reranked) console.log(`  #${hit.id} ${hit.score.toFixed(4)} ${hit.text}`);
  } finally {
    if (server) await server.close();
    if (!process.argv[3]) fs.rmSync(folder, { recursive: true, force: true });
  }
}

if (require.main === module) {
  main().catch((err) => {
    console.error(`lancedb example failed: ${err.code ? `[${err.code}] ` : ''}${err.message}`);
    process.exitCode = 1;
  });
}

module.exports = { tableSchema, chunkBatch, embedIntoTable, searchAndRerank };
