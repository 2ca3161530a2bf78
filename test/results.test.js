// The resolved objects: every field present, properties in ascending byte order, the number
// rules (float32 widening, non-finite as null, big unsigned integers as strings), header maps,
// and the timings.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { embeddingFor, rerankScoreFor } = require('./support/h2_server');
const { serverAndClient } = require('./support/fixture');

let server;
let client;
serverAndClient((made) => ({ server, client } = made));

const keys = (o) => Reflect.ownKeys(o);
const embeddingsBody = (data) =>
  JSON.stringify({
    object: 'list',
    data,
    model: 'm',
    usage: { prompt_tokens: 3, total_tokens: 4 },
  });

function assertTimings(out, requests) {
  assert.equal(out.individual_request_times.length, requests);
  for (const t of out.individual_request_times) assert.ok(Number.isFinite(t) && t > 0, `${t}`);
  assert.ok(out.total_time >= Math.max(...out.individual_request_times), `${out.total_time}`);
}

describe('embed', () => {
  test('properties in byte order, at every level', async () => {
    const out = await client.embed(['a', 'bb', 'ccc'], 'm', null, null, null, null, 2);
    assert.deepEqual(keys(out), [
      'data',
      'individual_request_times',
      'model',
      'object',
      'response_headers',
      'total_time',
      'usage',
    ]);
    assert.deepEqual(keys(out.usage), ['prompt_tokens', 'total_tokens']);
    for (const item of out.data) assert.deepEqual(keys(item), ['embedding', 'index', 'object']);
    assert.equal(out.object, 'list');
    assert.equal(out.model, 'm');
    assert.deepEqual(out.response_headers, []);
    assertTimings(out, 2);
  });

  test('large embeddings arrive intact, as plain arrays, in input order', async () => {
    const input = Array.from({ length: 200 }, (_, i) => `text number ${i}`);
    const out = await client.embed(input, 'm', null, 1024, null, 4, 64);
    assert.equal(out.data.length, 200);
    out.data.forEach((item, i) => {
      assert.equal(item.index, i);
      assert.ok(Array.isArray(item.embedding));
      assert.deepEqual(item.embedding, embeddingFor(input[i], 1024));
    });
    assertTimings(out, 4);
  });

  test('rows of many batches arriving out of order, gathered for the JS thread, keep their place and values', async () => {
    // 60 one-text batches of 2048 floats: several go to the JS thread together, in whatever
    // order they finish, with a null, a base64 item and another object name among them.
    const input = Array.from({ length: 60 }, (_, i) => `t${i}`);
    const expected = (text) => {
      if (text === 't50') return [];
      const row = embeddingFor(text, 2048);
      if (text === 't37') row[5] = null;
      return row;
    };
    server.handle((req) => {
      const text = req.json.input[0];
      const i = Number(text.slice(1));
      let embedding = embeddingFor(text, 2048);
      if (text === 't37') embedding = embedding.map((x, j) => (j === 5 ? 1e39 : x));
      if (text === 't50') embedding = 'AACAPw==';
      return {
        body: {
          object: 'list',
          model: 'm',
          usage: { prompt_tokens: 1, total_tokens: 1 },
          data: [{ object: text === 't10' ? 'other' : 'embedding', embedding, index: 0 }],
        },
        delayMs: ((60 - i) % 7) * 5,
      };
    });
    const out = await client.embed(input, 'm', null, null, null, 60, 1);
    assert.equal(out.data.length, 60);
    out.data.forEach((item, i) => {
      assert.equal(item.index, i);
      assert.equal(item.object, i === 10 ? 'other' : 'embedding');
      assert.deepEqual(item.embedding, expected(input[i]), `row ${i}`);
    });
    assertTimings(out, 60);
  });

  test('float32 values are widened exactly; non-finite ones become null', async () => {
    server.answerEveryRequestWith({
      status: 200,
      body: embeddingsBody([
        { object: 'embedding', embedding: [0.1, 1e39, -1e39, 0.5, 1e-50], index: 0 },
      ]),
    });
    const out = await client.embed(['a'], 'm');
    assert.deepEqual(out.data[0].embedding, [0.10000000149011612, null, null, 0.5, 0]);
    assert.deepEqual(out.usage, { prompt_tokens: 3, total_tokens: 4 });
  });

  test('base64 embeddings become empty arrays, the rest of the item kept', async () => {
    const out = await client.embed(['a', 'b'], 'm', 'base64');
    assert.deepEqual(out.data, [
      { embedding: [], index: 0, object: 'embedding' },
      { embedding: [], index: 1, object: 'embedding' },
    ]);
  });

  test('a mix of base64 and float items keeps each row in its place', async () => {
    server.answerEveryRequestWith({
      status: 200,
      body: embeddingsBody([
        { object: 'embedding', embedding: [1, 2], index: 0 },
        { object: 'embedding', embedding: 'AACAPw==', index: 1 },
        { object: 'embedding', embedding: [], index: 2 },
        { object: 'embedding', embedding: [3], index: 3 },
      ]),
    });
    const out = await client.embed(['a', 'b', 'c', 'd'], 'm');
    assert.deepEqual(
      out.data.map((d) => d.embedding),
      [[1, 2], [], [], [3]],
    );
  });
});

describe('rerank and classify', () => {
  test('rerank: byte order, and text present as null when not returned', async () => {
    const out = await client.rerank('qq', ['a', 'bb', 'ccc']);
    assert.deepEqual(keys(out), [
      'data',
      'individual_request_times',
      'object',
      'response_headers',
      'total_time',
    ]);
    const texts = ['a', 'bb', 'ccc'];
    assert.deepEqual(
      out.data,
      texts.map((t, index) => ({ index, score: rerankScoreFor('qq', t), text: null })),
    );
    for (const item of out.data) assert.deepEqual(keys(item), ['index', 'score', 'text']);
    assertTimings(out, 1);

    const withText = await client.rerank('qq', ['a', 'bb'], null, true);
    assert.deepEqual(
      withText.data.map((d) => d.text),
      ['a', 'bb'],
    );
  });

  test('classify: one list of labels per input, nesting kept', async () => {
    const out = await client.classify(['a', 'bb', 'ccc'], null, null, null, null, 2);
    assert.deepEqual(keys(out), [
      'data',
      'individual_request_times',
      'object',
      'response_headers',
      'total_time',
    ]);
    assert.equal(out.data.length, 3);
    for (const labels of out.data) {
      assert.deepEqual(
        labels.map((l) => l.label),
        ['positive', 'negative'],
      );
      for (const l of labels) assert.deepEqual(keys(l), ['label', 'score']);
    }
    assert.deepEqual(out.data[1], [
      { label: 'positive', score: 3 / 8 },
      { label: 'negative', score: 5 / 8 },
    ]);
    assertTimings(out, 2);
  });
});

describe('batchPost', () => {
  test('byte order of the result, of header maps and of answer bodies', async () => {
    server.answerEveryRequestWith({
      status: 200,
      headers: { 'x-b': '1', 'x-a': '2' },
      body: '{"z":1,"a":{"d":[{"y":1,"x":2}],"c":2},"__proto__":{"p":1}}',
    });
    const out = await client.batchPost('/p', [{}, {}]);
    assert.deepEqual(keys(out), [
      'data',
      'individual_request_times',
      'response_headers',
      'total_time',
    ]);
    for (const headers of out.response_headers) {
      const names = Object.keys(headers);
      assert.ok(names.includes('x-a') && names.includes('x-b'));
      assert.deepEqual(names, [...names].sort());
      assert.deepEqual([headers['x-a'], headers['x-b']], ['2', '1']);
    }
    for (const body of out.data) {
      assert.deepEqual(keys(body), ['__proto__', 'a', 'z']);
      assert.deepEqual(keys(body.a), ['c', 'd']);
      assert.deepEqual(keys(body.a.d[0]), ['x', 'y']);
      // A member named __proto__ is an own property, not the object's prototype.
      assert.equal(Object.getPrototypeOf(body), Object.prototype);
      assert.deepEqual(Object.getOwnPropertyDescriptor(body, '__proto__').value, { p: 1 });
    }
    assertTimings(out, 2);
  });

  test('integers: unsigned from 2^63 up become strings, the rest numbers', async () => {
    server.answerEveryRequestWith({
      status: 200,
      body:
        '{"max":18446744073709551615,"edge":9223372036854775808,"below":9223372036854775807,' +
        '"small":42,"neg":-5,"float":2.5,"exp":1e300}',
    });
    const [body] = (await client.batchPost('/p', [1])).data;
    assert.deepEqual(body, {
      // eslint-disable-next-line no-loss-of-precision -- the server's digits, rounded as the add-on rounds them
      below: 9223372036854775807,
      edge: '9223372036854775808',
      exp: 1e300,
      float: 2.5,
      max: '18446744073709551615',
      neg: -5,
      small: 42,
    });
  });

  test('one entry per payload, in payload order, whatever order they finish in', async () => {
    server.handle((req) => ({ delayMs: (3 - req.json.n) * 60 }));
    const out = await client.batchPost('/p', [{ n: 0 }, { n: 1 }, { n: 2 }], 3);
    assert.deepEqual(
      out.data.map((d) => d.body.n),
      [0, 1, 2],
    );
    assert.equal(out.response_headers.length, 3);
    assertTimings(out, 3);
    // The first payload was held back longest.
    assert.ok(out.individual_request_times[0] > out.individual_request_times[2]);
  });
});
