// Answers that do not fit their batch: too few or too many items, an index outside the batch or
// given twice. Each fails the call at once, unretried, with a message that says what was wrong;
// answers that fit stay in the server's own order.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { embeddingFor } = require('./support/h2_server');
const { serverAndClient } = require('./support/fixture');
const { runScript } = require('./support/child');

const texts = (n) => Array.from({ length: n }, (_, i) => `t${i}`);

// An embeddings answer with one item per entry of `indices`, whatever the request held.
const embeddings = (indices, base64 = false) => ({
  object: 'list',
  model: 'm',
  data: indices.map((index) => ({
    object: 'embedding',
    embedding: base64 ? 'AACAPw==' : [index],
    index,
  })),
  usage: { prompt_tokens: 1, total_tokens: 1 },
});
const reranked = (indices) => indices.map((index) => ({ index, score: 1 }));
const classified = (n) => Array.from({ length: n }, () => [{ label: 'positive', score: 1 }]);

let server;
let client;
serverAndClient((made) => ({ server, client } = made));

describe('an answer that does not fit its batch fails the call, unretried', () => {
  const embed =
    (n, format = null) =>
    () =>
      client.embed(texts(n), 'm', format);
  const rerank = (n) => () => client.rerank('q', texts(n));
  const classify = (n) => () => client.classify(texts(n));
  const cases = [
    {
      name: 'embed, 3 items for 4 texts',
      call: embed(4),
      body: embeddings([0, 1, 2]),
      message: 'The server answered 3 embeddings for a batch of 4 texts',
    },
    {
      name: 'embed, 6 items for 2 texts',
      call: embed(2),
      body: embeddings([0, 1, 2, 3, 4, 5]),
      message: 'The server answered 6 embeddings for a batch of 2 texts',
    },
    {
      name: 'embed, no item for 1 text',
      call: embed(1),
      body: embeddings([]),
      message: 'The server answered 0 embeddings for a batch of 1 text',
    },
    {
      name: 'embed, base64 items count too',
      call: embed(4, 'base64'),
      body: embeddings([0, 1, 2], true),
      message: 'The server answered 3 embeddings for a batch of 4 texts',
    },
    {
      name: 'embed, an index past the batch',
      call: embed(4),
      body: embeddings([0, 1, 2, 7]),
      message: 'The server answered an embedding with index 7 for a batch of 4 texts',
    },
    {
      name: 'embed, the batch size as an index',
      call: embed(4),
      body: embeddings([1, 2, 3, 4]),
      message: 'The server answered an embedding with index 4 for a batch of 4 texts',
    },
    {
      name: 'embed, an index given twice',
      call: embed(4),
      body: embeddings([0, 2, 1, 2]),
      message: 'The server answered more than one embedding with index 2 for a batch of 4 texts',
    },
    {
      name: 'rerank, indices past the batch',
      call: rerank(3),
      body: reranked([500, 502]),
      message: 'The server answered a rerank result with index 500 for a batch of 3 texts',
    },
    {
      name: 'rerank, an index given twice',
      call: rerank(3),
      body: reranked([1, 0, 1]),
      message:
        'The server answered more than one rerank result with index 1 for a batch of 3 texts',
    },
    {
      name: 'classify, 3 lists for 4 texts',
      call: classify(4),
      body: classified(3),
      message: 'The server answered 3 classifications for a batch of 4 texts',
    },
    {
      name: 'classify, 3 lists for 2 texts',
      call: classify(2),
      body: classified(3),
      message: 'The server answered 3 classifications for a batch of 2 texts',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      server.answerEveryRequestWith({ status: 200, body: c.body });
      await assert.rejects(c.call(), (err) => {
        assert.equal(err.code, 'GenericFailure');
        assert.equal(err.message, c.message);
        return true;
      });
      assert.equal(server.requests.length, 1, 'the same server would give the same answer again');
    });
  }

  test('a bad first batch stops the batches still waiting for a permit', async () => {
    server.handle((req) => ({ body: embeddings(req.json.input[0] === 't0' ? [0] : [0, 1]) }));
    await assert.rejects(client.embed(texts(6), 'm', null, null, null, 1, 2), {
      message: 'The server answered 1 embedding for a batch of 2 texts',
    });
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(
      server.requests.map((r) => r.json.input[0]),
      ['t0'],
    );
  });

  // The client in a child, whose JS thread is still reading 64 MB of texts into batches when
  // this process answers the first one: the engine, still waiting for texts, has not collected
  // that failure when the permit comes back, and the next batch must not go out all the same.
  test('a bad first batch stops the next one while the texts are still being read', async () => {
    server.handle(() => ({ body: embeddings([]) }));
    const run = await runScript(`
      const texts = ['t0', ...new Array(4000).fill('x'.repeat(16384))];
      const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'test-key');
      client.embed(texts, 'm', null, null, null, 1, 1).then(
        () => report('resolved'), (err) => report(err.message));
    `);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(run.reports, ['The server answered 0 embeddings for a batch of 1 text']);
    assert.deepEqual(
      server.requests.map((r) => r.json.input[0].slice(0, 2)),
      ['t0'],
    );
  });

  // Earlier batches go to the JS thread before the last one answers: an embed batch of 64 rows
  // of 1024 numbers is a trip of its own, and two rerank batches of 1024 results make one.
  // `indexAt(i)` is the index the server gives the batch's text i.
  const rows = (req, indexAt) => ({
    ...embeddings([]),
    data: req.json.input.map((t, i) => ({
      object: 'embedding',
      embedding: embeddingFor(t, 1024),
      index: indexAt(i),
    })),
  });
  const results = (req, indexAt) => reranked(req.json.texts.map((_, i) => indexAt(i)));
  const lateCases = [
    {
      method: 'embed',
      batch: 64,
      first: (req) => req.json.input[0],
      call: (list) => client.embed(list, 'm', null, 1024, null, 4, 64),
      good: (req) => rows(req, (i) => i),
      bad: (req) => rows(req, (i) => (i === 63 ? 64 : i)),
      message: 'The server answered an embedding with index 64 for a batch of 64 texts',
    },
    {
      method: 'rerank',
      batch: 1024,
      first: (req) => req.json.texts[0],
      call: (list) => client.rerank('q', list, null, null, null, null, 4, 1024),
      good: (req) => results(req, (i) => i),
      bad: (req) => results(req, (i) => (i === 5 ? 4 : i)),
      message:
        'The server answered more than one rerank result with index 4 for a batch of 1024 texts',
    },
  ];
  for (const c of lateCases) {
    test(`${c.method}: a bad last batch, after earlier ones went ahead, rejects, and the client goes on`, async () => {
      const list = texts(c.batch * 4);
      const last = list[c.batch * 3];
      server.handle((req) =>
        c.first(req) === last ? { body: c.bad(req), delayMs: 200 } : { body: c.good(req) },
      );
      await assert.rejects(c.call(list), (err) => {
        assert.equal(err.code, 'GenericFailure');
        assert.equal(err.message, c.message);
        return true;
      });
      assert.equal(server.requests.length, 4);

      server.handle((req) => ({ body: c.good(req) }));
      const out = await c.call(list);
      assert.deepEqual(
        out.data.map((d) => d.index),
        list.map((_, i) => i),
      );
      if (c.method === 'embed') {
        for (const i of [0, c.batch * 3 + 5])
          assert.deepEqual(out.data[i].embedding, embeddingFor(list[i], 1024));
      }
    });
  }
});

describe("answers that fit their batch are kept in the server's order", () => {
  const cases = [
    {
      name: 'embed, every index once, in any order',
      call: () => client.embed(texts(4), 'm'),
      body: embeddings([3, 1, 0, 2]),
      indices: [3, 1, 0, 2],
    },
    {
      name: 'embed, base64 items, one per text',
      call: () => client.embed(texts(2), 'm', 'base64'),
      body: embeddings([1, 0], true),
      indices: [1, 0],
    },
    {
      name: 'rerank, fewer results than texts',
      call: () => client.rerank('q', texts(3)),
      body: reranked([2, 0]),
      indices: [2, 0],
    },
    {
      name: 'rerank, no result at all',
      call: () => client.rerank('q', texts(3)),
      body: reranked([]),
      indices: [],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      server.answerEveryRequestWith({ status: 200, body: c.body });
      const out = await c.call();
      assert.deepEqual(
        out.data.map((d) => d.index),
        c.indices,
      );
    });
  }

  test('indices of later batches are checked as the server numbers them, then shifted', async () => {
    server.handle((req) => ({ body: embeddings(req.json.input.map((_, i) => i).reverse()) }));
    const out = await client.embed(texts(5), 'm', null, null, null, 2, 2);
    assert.deepEqual(
      out.data.map((d) => d.index),
      [1, 0, 3, 2, 4],
    );
    assert.deepEqual(
      out.data.map((d) => d.embedding[0]),
      [1, 0, 1, 0, 0],
    );
  });
});
