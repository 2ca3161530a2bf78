// An embedVectors result past 4 GiB: 2^20 + 1 texts of 1,024 values, a matrix of 4 GiB and
// 4 KiB, from a server that answers every batch at once with a body made once. Rows of zeros
// keep the JSON near 2 GB. One such call only, in a child: it holds some 4 GiB, and a crash
// fails this test alone.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startH2Server } = require('./support/h2_server');
const { runScript } = require('./support/child');

const TEXTS = 2 ** 20 + 1;
const DIMENSIONS = 1024;
const BATCH = 1024;

// Row k of a batch: k + 1, then zeros, then 1, so each row shows where it landed.
function answerOf(count) {
  const zeros = ',0'.repeat(DIMENSIONS - 2);
  const items = [];
  for (let k = 0; k < count; k++) {
    items.push(`{"object":"embedding","index":${k},"embedding":[${k + 1}${zeros},1]}`);
  }
  const body =
    `{"object":"list","data":[${items.join(',')}],"model":"m",` +
    `"usage":{"prompt_tokens":${count},"total_tokens":${count}}}`;
  return Buffer.from(body);
}

let server;
before(async () => {
  server = await startH2Server();
  const bodies = new Map();
  server.handle((req) => {
    const count = req.json.input.length;
    if (!bodies.has(count)) bodies.set(count, answerOf(count));
    return { status: 200, body: bodies.get(count) };
  });
});
after(() => server.close());

const bigTest = { timeout: 900_000 };
test('a matrix of 4 GiB and more: every row at its place, views past 4 GiB', bigTest, async (t) => {
  const run = await runScript(
    `
    (async () => {
      const started = Date.now();
      const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'test-key');
      const texts = new Array(${TEXTS}).fill('t');
      const options = { batch_size: ${BATCH}, max_concurrent_requests: 8 };
      let result = await client.embedVectors(texts, options);
      const { vectors, matrix, dimensions } = result;
      let misplaced = 0;
      for (let i = 0; i < vectors.length; i++) {
        const row = vectors[i];
        const ok = row.length === dimensions && row[0] === (i % ${BATCH}) + 1 &&
          row[dimensions - 1] === 1 && row[1] === 0 && row.byteOffset === i * dimensions * 4;
        if (!ok) misplaced++;
      }
      report({
        rows: vectors.length,
        dimensions,
        length: matrix.length,
        byteLength: matrix.buffer.byteLength,
        last: [vectors[vectors.length - 1][0], matrix[matrix.length - 1]],
        misplaced,
        ms: Date.now() - started,
        maxRssMiB: Math.round(process.resourceUsage().maxRSS / 1024),
      });
      result = null;
    })().catch((err) => report({ error: err.message }));
  `,
    { timeoutMs: 880_000 },
  );
  assert.equal(run.signal, null, `the child ended by ${run.signal}: ${run.stderr.slice(-2000)}`);
  assert.equal(run.code, 0, run.stderr.slice(-2000));
  const [outcome] = run.reports;
  assert.ok(outcome, `no report: ${run.stderr.slice(-2000)}`);
  assert.equal(outcome.error, undefined);
  const { ms, maxRssMiB, ...shape } = outcome;
  assert.deepEqual(shape, {
    rows: TEXTS,
    dimensions: DIMENSIONS,
    length: TEXTS * DIMENSIONS,
    byteLength: TEXTS * DIMENSIONS * 4,
    last: [1, 1],
    misplaced: 0,
  });
  t.diagnostic(`${ms} ms, peak RSS ${maxRssMiB} MiB`);
});
