// How a call fans out and comes back: order, call-wide positions, the concurrency limit as the
// server sees it, fail-fast, and independence of calls on one client.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { startH2Server } = require('./support/h2_server');
const { serverAndClient } = require('./support/fixture');

const texts = (n, prefix = 't') => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

// An embeddings answer for the texts of one request, numbered from 0 as servers do.
const embeddingsFor = (req) => ({
  object: 'list',
  model: req.json.model,
  data: req.json.input.map((text, i) => ({
    object: 'embedding',
    embedding: [Number(text.slice(1))],
    index: i,
  })),
  usage: { prompt_tokens: req.json.input.length, total_tokens: req.json.input.length },
});

describe('batched calls', () => {
  let server;
  let client;
  serverAndClient((made) => ({ server, client } = made));

  test('answers come back in input order whatever order the batches finish in', async () => {
    // Earlier batches answer later.
    server.handle((req) => ({
      body: embeddingsFor(req),
      delayMs: (8 - Number(req.json.input[0].slice(1))) * 25,
    }));
    const out = await client.embed(texts(10), 'm', null, null, null, 8, 2);
    assert.deepEqual(
      out.data.map((d) => d.index),
      [0, 1, 2, 3, 4, 5, 6, 7, 8, 9],
    );
    assert.deepEqual(
      out.data.map((d) => d.embedding[0]),
      [0, 1, 2, 3, 4, 5, 6, 7, 8, 9],
    );
    assert.equal(out.individual_request_times.length, 5);
    assert.equal(out.usage.prompt_tokens, 10);
    const order = [...server.requests]
      .sort((a, b) => a.endedAt - b.endedAt)
      .map((r) => r.json.input[0]);
    assert.deepEqual(order, ['t8', 't6', 't4', 't2', 't0']);
    // The slowest batch (the first) is the longest entry, in its own position.
    const times = out.individual_request_times;
    assert.ok(times[0] >= times[4], `times ${times}`);
    assert.ok(out.total_time >= Math.max(...times));
  });

  test('300 texts go as 128, 128 and 44 with indices 0 to 299', async () => {
    server.handle((req) => ({ body: embeddingsFor(req) }));
    const out = await client.embed(texts(300), 'm');
    assert.deepEqual(
      server.requests.map((r) => r.json.input.length).sort((a, b) => a - b),
      [44, 128, 128],
    );
    assert.deepEqual(
      out.data.map((d) => d.index),
      Array.from({ length: 300 }, (_, i) => i),
    );
    assert.equal(out.individual_request_times.length, 3);
  });

  test('rerank indices point into the whole texts list', async () => {
    server.handle((req) => ({
      body: req.json.texts.map((t, i) => ({ index: i, score: Number(t.slice(1)) })).reverse(),
    }));
    const out = await client.rerank('q', texts(5), null, null, null, null, 4, 3);
    // Each batch in the server's own order, batches in input order.
    assert.deepEqual(
      out.data.map((r) => [r.index, r.score]),
      [
        [2, 2],
        [1, 1],
        [0, 0],
        [4, 4],
        [3, 3],
      ],
    );
  });

  // Rerank results, like embeddings, reach the JS thread batch by batch as they arrive, a few
  // batches gathered per trip.
  test('rerank results that arrive out of order, texts included, land in input order', async () => {
    const list = texts(3_000).map((t, i) => (i % 7 === 0 ? `${t} é✓😀` : t));
    server.handle((req) => {
      const first = Number(req.json.texts[0].split(' ')[0].slice(1));
      return {
        body: req.json.texts.map((t, i) => ({ index: i, score: first + i, text: t })).reverse(),
        delayMs: first < 100 ? 150 : 0, // the first batches come last
      };
    });
    const out = await client.rerank('q', list, null, true, null, null, 16, 10);
    assert.equal(out.individual_request_times.length, 300);
    const expected = [];
    for (let at = 0; at < list.length; at += 10) {
      for (let i = 9; i >= 0; i--)
        expected.push({ index: at + i, score: at + i, text: list[at + i] });
    }
    assert.deepEqual(out.data, expected);
  });

  test('a rerank call that fails after results went ahead rejects, and the client goes on', async () => {
    server.handle((req) =>
      req.json.texts[0] === 't2990'
        ? { status: 400, body: 'bad batch', delayMs: 150 }
        : { body: req.json.texts.map((_, i) => ({ index: i, score: 1 })) },
    );
    await assert.rejects(
      client.rerank('q', texts(3_000), null, null, null, null, 8, 10),
      /400 Bad Request: bad batch/,
    );
    server.handle((req) => ({ body: req.json.texts.map((_, i) => ({ index: i, score: 0.5 })) }));
    const out = await client.rerank('q', texts(30), null, null, null, null, 8, 10);
    assert.deepEqual(
      out.data.map((r) => r.index),
      Array.from({ length: 30 }, (_, i) => i),
    );
  });

  test('classify answers stand in input order', async () => {
    server.handle((req) => ({
      body: req.json.inputs.map(([t]) => [{ label: t, score: 1 }]),
      delayMs: req.json.inputs[0][0] === 't0' ? 100 : 0,
    }));
    const out = await client.classify(texts(5), null, null, null, 4, 2);
    assert.deepEqual(
      out.data.map((l) => l[0].label),
      texts(5),
    );
  });

  test('never more requests in flight than the call allows', async () => {
    server.handle((req) => ({ body: embeddingsFor(req), delayMs: 20 }));
    for (const limit of [1, 3]) {
      server.reset();
      server.handle((req) => ({ body: embeddingsFor(req), delayMs: 20 }));
      await client.embed(texts(24), 'm', null, null, null, limit, 2);
      assert.equal(server.requests.length, 12);
      assert.ok(server.maxInFlight <= limit, `limit ${limit}, saw ${server.maxInFlight}`);
      assert.equal(server.maxInFlight, limit);
    }
  });

  test('a refused batch fails the call and later batches are never sent', async () => {
    server.handle((req) =>
      req.json.input[0] === 't1'
        ? { status: 404, body: 'no such model' }
        : { body: embeddingsFor(req) },
    );
    await assert.rejects(client.embed(texts(3), 'm', null, null, null, 1, 1), (err) => {
      assert.equal(err.code, 'GenericFailure');
      assert.equal(err.message, 'API request failed with status 404 Not Found: no such model');
      return true;
    });
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(
      server.requests.map((r) => r.json.input[0]),
      ['t0', 't1'],
    );
  });

  test('a failure resets the requests still in flight at once, and the call does not wait for them', async () => {
    server.handle((req) =>
      req.json.input[0] === 't0'
        ? { status: 400, body: 'bad input', delayMs: 100 }
        : { body: embeddingsFor(req), delayMs: 20000 },
    );
    const started = performance.now();
    await assert.rejects(
      client.embed(texts(4), 'm', null, null, null, 4, 1),
      /400 Bad Request: bad input/,
    );
    assert.ok(performance.now() - started < 10000, 'the call waited for the hanging requests');
    for (let i = 0; i < 200 && server.resetStreams.length < 3; i++)
      await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(
      server.resetStreams.map((s) => s.code),
      [8, 8, 8],
    ); // CANCEL, from the client
  });

  test('a hedged call that fails leaves nothing on the wire: originals and hedges are reset at once', async () => {
    // 20 requests: a hedge budget of 2. The failure comes after the hedges went out.
    server.handle((req) =>
      req.json.input[0] === 't0'
        ? { status: 400, body: 'bad input', delayMs: 600 }
        : { body: embeddingsFor(req), delayMs: 20000 },
    );
    await assert.rejects(
      client.embed(texts(20), 'm', null, null, null, 8, 1, 30, null, 0.2),
      /400 Bad Request: bad input/,
    );
    const sent = server.requests.length;
    assert.ok(sent >= 9, `only ${sent} requests were sent`); // 8 originals and at least one hedge
    await server.waitForIdle(5000);
    assert.equal(server.resetStreams.length, sent - 1);
    assert.ok(
      server.resetStreams.every((s) => s.code === 8),
      JSON.stringify(server.resetStreams),
    );
  });

  test('two calls on one client neither throttle nor cancel each other', async () => {
    server.handle((req) =>
      req.json.model === 'bad'
        ? { status: 400, body: 'bad model' }
        : { body: embeddingsFor(req), delayMs: 50 },
    );
    const good = client.embed(texts(8), 'good', null, null, null, 1, 2);
    const bad = client.embed(texts(8), 'bad', null, null, null, 1, 2);
    const [g, b] = await Promise.allSettled([good, bad]);
    assert.equal(g.status, 'fulfilled');
    assert.equal(g.value.data.length, 8);
    assert.equal(b.status, 'rejected');
    assert.match(b.reason.message, /400 Bad Request: bad model/);
  });

  // Answers of a megabyte and more land in buffers that earlier answers handed back.
  test('large answers, one after another and side by side, each arrive whole', async () => {
    const dims = 1024;
    server.handle((req) => {
      const first = Number(req.json.input[0].slice(1));
      return {
        body: {
          object: 'list',
          model: 'm',
          data: req.json.input.map((_, i) => ({
            object: 'embedding',
            index: i,
            embedding: Array.from({ length: dims }, (_, j) => (first + i) * 4 + (j % 4)),
          })),
          usage: { prompt_tokens: 1, total_tokens: 1 },
        },
        delayMs: (first / 64) % 3,
      };
    });
    for (let round = 0; round < 2; round++) {
      const out = await client.embed(texts(64 * 24), 'm', null, null, null, 4, 64);
      assert.equal(out.data.length, 64 * 24);
      for (const [at, d] of out.data.entries()) {
        assert.equal(d.index, at);
        assert.equal(d.embedding.length, dims);
        for (let j = 0; j < dims; j += 341)
          assert.equal(d.embedding[j], at * 4 + (j % 4), `item ${at}, value ${j}`);
      }
    }
  });

  test('a client is usable again after a failed call', async () => {
    const one = { object: 'embedding', embedding: [1], index: 0 };
    server.answerInOrder([
      { status: 400, body: 'x' },
      {
        body: {
          object: 'list',
          data: [one],
          model: 'm',
          usage: { prompt_tokens: 1, total_tokens: 1 },
        },
      },
    ]);
    await assert.rejects(client.embed(['a'], 'm'));
    const out = await client.embed(['a'], 'm');
    assert.deepEqual(out.data, [one]);
  });

  // Lists are read while their first requests are already out; what reaches the server, and
  // what comes back, must be what a list read whole up front gives.
  describe('long text lists', () => {
    // Multi-byte characters, an empty text, and one longer than any buffer guess.
    const mixed = (n) => {
      const list = texts(n, 'x');
      list[5] = 'é ✓ 😀 "quoted" \\ back\nslash';
      list[6] = '';
      list[n - 700] = 'long '.repeat(150_000);
      return list;
    };
    const sentTexts = {
      embed: (r) => r.json.input,
      rerank: (r) => r.json.texts,
      classify: (r) => r.json.inputs.map(([t]) => t),
    };
    const cases = [
      {
        method: 'embed',
        call: (list) => client.embed(list, 'm', null, null, null, 4, 100),
        batch: 100,
      },
      {
        method: 'rerank',
        call: (list) => client.rerank('q', list, null, true, null, null, 8, 64),
        batch: 64,
      },
      {
        method: 'classify',
        call: (list) => client.classify(list, null, null, null, 3, 128),
        batch: 128,
      },
      // A character budget needs the whole list before it can cut.
      {
        method: 'embed',
        call: (list) => client.embed(list, 'm', null, null, null, 4, 100, null, 5_000),
        batch: 100,
        budget: 5_000,
      },
    ];
    for (const c of cases) {
      test(`${c.method}${c.budget ? ' with a character budget' : ''}: every text sent once, in order, and answered in place`, async () => {
        const list = mixed(3_001);
        const out = await c.call(list);
        const byFirst = new Map(server.requests.map((r) => [sentTexts[c.method](r)[0], r]));
        const sent = [];
        for (let at = 0; at < list.length;) {
          const r = byFirst.get(list[at]);
          assert.ok(r, `no request starts with text ${at}`);
          const batch = sentTexts[c.method](r);
          assert.ok(batch.length <= c.batch);
          sent.push(...batch);
          at += batch.length;
        }
        assert.equal(server.requests.length, out.individual_request_times.length);
        assert.deepEqual(sent, list);
        if (c.budget) assert.ok(server.requests.length > Math.ceil(list.length / c.batch));
        assert.equal(out.data.length, list.length);
        if (c.method === 'embed')
          assert.deepEqual(
            out.data.map((d) => d.index),
            list.map((_, i) => i),
          );
        if (c.method === 'rerank')
          assert.deepEqual(
            out.data.map((d) => d.text),
            list,
          );
      });
    }

    test('a wrong element anywhere is reported before anything is sent', () => {
      const list = texts(5_000);
      list[4_999] = 42;
      assert.throws(() => client.rerank('q', list), {
        code: 'napi_string_expected',
        message: '`texts[4999]` must be a string, got number',
      });
      assert.equal(server.requests.length, 0);
    });

    test('an element that turns bad while the call runs fails it synchronously and leaves nothing behind', async () => {
      const unhandled = [];
      const onUnhandled = (reason) => unhandled.push(reason);
      process.on('unhandledRejection', onUnhandled);
      try {
        const cases = [
          {
            get: (reads) => (reads === 1 ? 'fine' : 42),
            expect: {
              code: 'napi_string_expected',
              message: '`input[4000]` must be a string, got number',
            },
          },
          {
            get: (reads) => {
              if (reads > 1) throw new Error('getter gave up');
              return 'fine';
            },
            expect: { message: 'getter gave up' },
          },
        ];
        for (const k of cases) {
          const list = texts(5_000);
          let reads = 0;
          Object.defineProperty(list, 4_000, { get: () => k.get(++reads), enumerable: true });
          assert.throws(() => client.embed(list, 'm', null, null, null, 2, 64), k.expect);
        }
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.deepEqual(unhandled, []);
      } finally {
        process.off('unhandledRejection', onUnhandled);
      }
      const out = await client.embed(texts(3_000), 'm');
      assert.equal(out.data.length, 3_000);
    });
  });
});

describe('batch POST', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(() => server.close());
  beforeEach(() => server.reset());

  test('answers, headers and times come back in payload order', async () => {
    const delays = [150, 0, 75];
    server.handle((req) => ({
      body: { got: req.json.i },
      headers: { 'x-which': String(req.json.i) },
      delayMs: delays[req.json.i],
    }));
    const client = new ZorvaneClient(`${server.url}/`, 'k');
    const out = await client.batchPost('/echo', [{ i: 0 }, { i: 1 }, { i: 2 }]);
    assert.deepEqual(out.data, [{ got: 0 }, { got: 1 }, { got: 2 }]);
    assert.deepEqual(
      out.response_headers.map((h) => h['x-which']),
      ['0', '1', '2'],
    );
    assert.equal(out.individual_request_times.length, 3);
    assert.deepEqual(
      server.requests.map((r) => r.path),
      ['/echo', '/echo', '/echo'],
    );
  });

  test('one slash between base URL and path, however many each side has', async () => {
    const cases = [
      { base: '', path: 'echo', expected: '/echo' },
      { base: '//', path: '//echo', expected: '/echo' },
      { base: '/api/', path: '/v2/x', expected: '/api/v2/x' },
      { base: '', path: '', expected: '/' },
    ];
    for (const c of cases) {
      server.reset();
      const client = new ZorvaneClient(server.url + c.base, 'k');
      await client.batchPost(c.path, [1]);
      assert.equal(server.requests[0].path, c.expected, JSON.stringify(c));
    }
  });

  test('a failing payload stops those still waiting for a permit', async () => {
    server.handle((req) => (req.json === 1 ? { status: 400, body: 'no' } : { body: req.json }));
    const client = new ZorvaneClient(server.url, 'k');
    await assert.rejects(client.batchPost('/p', [0, 1, 2, 3, 4], 1), /400 Bad Request: no/);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(
      server.requests.map((r) => r.json),
      [0, 1],
    );
  });
});
