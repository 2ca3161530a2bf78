// examples/lancedb.js: embedStream's chunks go into a LanceDB table as they are, the rows the
// very floats embedVectors gives, without a copy into plain arrays on the way; a vector search
// finds the nearest rows and the reranker reorders them. LanceDB is a devDependency with a
// native binary of its own: where that does not load, the suite skips and says why.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ZorvaneClient } = require('..');
const { startH2Server } = require('./support/h2_server');

// LanceDB's loader says only that no binding was found; what each attempt hit is in its causes.
function reasons(err) {
  const found = [];
  for (let e = err; e && found.length < 4; e = e.cause) {
    found.push(String(e.message).split('\n')[0]);
  }
  return found.length > 1 ? found.slice(1).join('; ') : found[0];
}

let example;
let lancedb;
let unavailable = false;
try {
  example = require('../examples/lancedb');
  lancedb = require('@lancedb/lancedb');
} catch (err) {
  unavailable = `LanceDB does not load on ${process.platform}-${process.arch}: ${reasons(err)}`;
}

const OPTIONS = { model: 'm', dimensions: 24, batch_size: 64, max_concurrent_requests: 8 };
// Not a whole number of chunks nor of adds, so the last of each is short.
const N = 9000;
const textOf = (i) => `row ${i}: ${['alpha', 'beta', 'gamma', 'delta'][i % 4]} ${i % 9}`;
const corpus = Array.from({ length: N }, (_, i) => textOf(i));

// The table's rows by id, with each vector's floats as the table holds them.
async function rowsOf(table) {
  const data = await table.query().toArrow();
  const ids = data.getChild('id').toArray();
  const texts = data.getChild('text').toArray();
  const vectors = data.getChild('vector');
  const rows = [];
  for (let r = 0; r < data.numRows; r++) {
    rows.push({ id: ids[r], text: texts[r], vector: Float32Array.from(vectors.get(r).toArray()) });
  }
  return rows.sort((a, b) => a.id - b.id);
}

function squaredDistance(a, b) {
  let d = 0;
  for (let i = 0; i < a.length; i++) d += (a[i] - b[i]) ** 2;
  return d;
}

// Scores from the text alone, listed in the order given: the example must sort them itself.
function scoreOf(text) {
  let h = 7;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return (h % 10007) / 10007;
}
function unsortedRerank(req) {
  if (req.path !== '/rerank') return undefined;
  return { status: 200, body: req.json.texts.map((t, index) => ({ index, score: scoreOf(t) })) };
}

describe('LanceDB example', { skip: unavailable }, () => {
  let server;
  let client;
  let folder;
  let db;
  before(async () => {
    server = await startH2Server();
    server.handle(unsortedRerank);
    client = new ZorvaneClient(server.url, 'test-key');
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-lancedb-test-'));
    db = await lancedb.connect(folder);
  });
  after(async () => {
    await server?.close();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  test('a chunk becomes a record batch over its own Float32Array', async () => {
    const stream = client.embedStream(corpus.slice(0, 10), { ...OPTIONS, batch_size: 10 });
    const { value: chunk } = await stream.next();
    await stream.return();
    const schema = example.tableSchema(chunk.dimensions);
    const batch = example.chunkBatch(schema, chunk, corpus.slice(0, 10));
    const vectors = batch.getChild('vector');
    assert.equal(vectors.data.length, 1);
    assert.equal(vectors.data[0].children[0].values, chunk.matrix);
    assert.equal(vectors.get(3).toArray().buffer, chunk.matrix.buffer);
    assert.deepEqual([...batch.getChild('id')], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });

  test('every row is in the table, the floats embedVectors gives, none iterated', async () => {
    // Array.from, spreading and for...of over a typed array all go through its iterator.
    const typedArray = Object.getPrototypeOf(Float32Array.prototype);
    const iterate = typedArray[Symbol.iterator];
    let iterated = 0;
    typedArray[Symbol.iterator] = function (...args) {
      if (this instanceof Float32Array) iterated++;
      return iterate.apply(this, args);
    };
    let table;
    try {
      const source = (function* () {
        yield* corpus;
      })();
      table = await example.embedIntoTable(client, db, 'rows', source, {
        ...OPTIONS,
        rows_per_add: 2000,
      });
    } finally {
      typedArray[Symbol.iterator] = iterate;
    }
    assert.equal(iterated, 0);
    const expected = await client.embedVectors(corpus, OPTIONS);
    const rows = await rowsOf(table);
    assert.deepEqual(
      rows.map((r) => r.id),
      corpus.map((_, i) => i),
    );
    assert.deepEqual(
      rows.map((r) => r.text),
      corpus,
    );
    for (const row of rows) assert.deepEqual(row.vector, expected.vectors[row.id], `row ${row.id}`);
    // rows_per_add 2000 over 64-row chunks: adds of 2048 rows, the first one creating the table.
    assert.equal(await table.version(), Math.ceil(N / 2048));

    await assert.rejects(
      example.embedIntoTable(client, db, 'rows', corpus, OPTIONS),
      /already exists/,
    );
    await assert.rejects(example.embedIntoTable(client, db, 'none', [], OPTIONS), /no texts/);
  });

  test('the search finds the nearest rows; the rerank orders them by score', async () => {
    const table = await example.embedIntoTable(client, db, 'search', corpus, {
      ...OPTIONS,
      mode: 'overwrite',
    });
    const { vectors } = await client.embedVectors(corpus, OPTIONS);
    const cases = [
      { query: textOf(417), k: 1 },
      { query: textOf(58), k: 12 },
      { query: 'delta 4, and then something longer', k: 30 },
    ];
    for (const { query, k } of cases) {
      const { hits, reranked } = await example.searchAndRerank(client, table, query, {
        ...OPTIONS,
        k,
      });
      // The table compares float32 distances: the same rows as a search by hand, up to ties.
      const q = (await client.embedVectors([query], OPTIONS)).vectors[0];
      const distances = corpus.map((_, i) => squaredDistance(q, vectors[i])).sort((a, b) => a - b);
      assert.equal(hits.length, k);
      hits.forEach((hit, i) => {
        const d = squaredDistance(q, vectors[hit.id]);
        assert.ok(Math.abs(hit._distance - d) <= 1e-4 * (1 + d), `${query}: hit ${i}`);
        assert.ok(Math.abs(d - distances[i]) <= 1e-4 * (1 + d), `${query}: hit ${i} not nearest`);
        assert.equal(hit.text, textOf(hit.id));
      });
      if (corpus.includes(query)) assert.deepEqual([hits[0].text, hits[0]._distance], [query, 0]);

      const byScore = hits
        .map((h) => ({ id: h.id, text: h.text, score: scoreOf(h.text) }))
        .sort((a, b) => b.score - a.score);
      assert.deepEqual(reranked, byScore, query);
    }
  });

  test('run as a script against the stand-in server, it prints the row it searched for', () => {
    const script = path.join(__dirname, '..', 'examples', 'lancedb.js');
    const env = { ...process.env };
    delete env.LANCEDB_LOG;
    const run = spawnSync(process.execPath, [script], { encoding: 'utf8', env, timeout: 120_000 });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '');
    assert.match(run.stdout, /^table +50000 rows/);
    assert.match(run.stdout, /nearest to "(note 4242: [^"]+)":\n +#4242 0\.0000 \1\n/);
  });
});
