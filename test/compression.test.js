// Compressed answers through the public API: which requests ask for them, rows decoded from every
// coding equal the identity answer's bit for bit, the codings that cannot be read fail once, by
// name, over HTTP/2 and HTTP/1.1, and a bomb stops at the limit without being held.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { startH2Server } = require('./support/h2_server');
const { startH1Server } = require('./support/h1_server');
const { runScript } = require('./support/child');

const ASKED = 'zstd, gzip;q=0.9';
const bytesOf = (floats) => Buffer.from(floats.buffer, floats.byteOffset, floats.byteLength);
const TEXTS = Array.from({ length: 40 }, (_, i) => `text number ${i} ${'é'.repeat(i % 5)}`);

const CODINGS = ['gzip', 'deflate', 'deflate-raw', 'zstd', 'gzip, zstd'];

const refusals = [
  {
    name: 'a coding this client does not know',
    answer: { encode: 'br' },
    message: /The server answered with content-encoding "br", which this client does not decode/,
  },
  {
    name: 'a known coding stacked on an unknown one',
    answer: { encode: 'gzip', headers: { 'content-encoding': 'gzip, br' } },
    message: /content-encoding "br", which this client does not decode/,
  },
  {
    name: 'a corrupt gzip body',
    answer: { encode: 'gzip-corrupt' },
    message: /gzip: incorrect data check/,
  },
  {
    name: 'a truncated zstd body',
    answer: { encode: 'zstd-cut' },
    message: /zstd: the body ended before the compressed data did \(truncated\)/,
  },
  {
    name: 'a gzipped error answer keeps its message',
    answer: { status: 422, body: 'input too long', encode: 'gzip' },
    message: /422 Unprocessable Entity.*input too long/,
  },
  {
    name: 'an error answer in an unknown coding says so',
    answer: { status: 422, body: 'input too long', encode: 'br' },
    message: /422 Unprocessable Entity.*content-encoding "br", which this client does not decode/,
  },
];

describe('compressed answers', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(() => server.close());
  beforeEach(() => server.reset());

  const askedFor = () => server.requests.map((r) => r.headers['accept-encoding'] ?? null);

  test('which requests carry accept-encoding, per client option and per call', async () => {
    const calls = {
      embed: (c) => c.embed(['a'], 'm'),
      rerank: (c) => c.rerank('q', ['a'], false, false, false, 'Right'),
      classify: (c) => c.classify(['a']),
      batchPost: (c) => c.batchPost('/v1/anything', [{ a: 1 }]),
      embedVectors: (c) => c.embedVectors(['a']),
      'embedVectors on': (c) => c.embedVectors(['a'], { accept_encoding: true }),
      'embedVectors off': (c) => c.embedVectors(['a'], { accept_encoding: false }),
      embedStream: async (c) => {
        for await (const chunk of c.embedStream(['a'])) assert.ok(chunk);
      },
      'embedStream off': async (c) => {
        const stream = c.embedStream(['a'], { accept_encoding: false });
        for await (const chunk of stream) assert.ok(chunk);
      },
    };
    const expected = {
      // The positional methods send what they always sent unless the client is told otherwise.
      absent: {
        embed: null,
        rerank: null,
        classify: null,
        batchPost: null,
        embedVectors: ASKED,
        'embedVectors on': ASKED,
        'embedVectors off': null,
        embedStream: ASKED,
        'embedStream off': null,
      },
      true: {
        embed: ASKED,
        rerank: ASKED,
        classify: ASKED,
        batchPost: ASKED,
        embedVectors: ASKED,
        'embedVectors on': ASKED,
        'embedVectors off': null,
        embedStream: ASKED,
        'embedStream off': null,
      },
      false: {
        embed: null,
        rerank: null,
        classify: null,
        batchPost: null,
        embedVectors: null,
        'embedVectors on': ASKED,
        'embedVectors off': null,
        embedStream: null,
        'embedStream off': null,
      },
    };
    for (const setting of ['absent', 'true', 'false']) {
      const options = setting === 'absent' ? undefined : { accept_encoding: setting === 'true' };
      const client = new ZorvaneClient(server.url, 'k', options);
      for (const [name, call] of Object.entries(calls)) {
        server.reset();
        await call(client);
        assert.deepEqual(askedFor(), [expected[setting][name]], `${setting}: ${name}`);
      }
    }
  });

  test('accept_encoding must be a boolean, in the client options and in a call', () => {
    assert.throws(
      () => new ZorvaneClient(server.url, 'k', { accept_encoding: 'on' }),
      (err) => err instanceof TypeError && /`accept_encoding` must be a boolean/.test(err.message),
    );
    const client = new ZorvaneClient(server.url, 'k');
    assert.throws(
      () => client.embedVectors(['a'], { accept_encoding: 1 }),
      (err) => err instanceof TypeError && /`accept_encoding` must be a boolean/.test(err.message),
    );
  });

  test('rows decoded from each coding, in pieces, equal the plain rows bit for bit', async () => {
    const client = new ZorvaneClient(server.url, 'k');
    const settings = { batch_size: 8, dimensions: 64 };
    const plain = await client.embedVectors(TEXTS, settings);
    const plainEmbed = await client.embed(TEXTS, 'm', null, 64, null, 32, 8);
    for (const format of ['float', 'base64']) {
      const identity = await client.embedVectors(TEXTS, { ...settings, encoding_format: format });
      for (const coding of CODINGS) {
        // Pieces of odd sizes, so DATA frames cut the compressed stream anywhere.
        server.answerEveryRequestWith({ encode: coding, pieces: [7, 301, 4096] });
        const decoded = await client.embedVectors(TEXTS, { ...settings, encoding_format: format });
        assert.deepEqual(bytesOf(decoded.matrix), bytesOf(identity.matrix), `${format}, ${coding}`);
        assert.deepEqual(decoded.matrix, plain.matrix);
        server.answerEveryRequestWith(undefined);
      }
    }
    for (const coding of CODINGS) {
      server.answerEveryRequestWith({ encode: coding, pieces: [5, 999] });
      const decoded = await client.embed(TEXTS, 'm', null, 64, null, 32, 8);
      assert.deepEqual(decoded.data, plainEmbed.data, `embed in ${coding}`);
      const posted = await client.batchPost('/v1/anything', [{ n: 1 }, { n: 2 }]);
      assert.deepEqual(
        posted.data,
        [
          { path: '/v1/anything', body: { n: 1 } },
          { path: '/v1/anything', body: { n: 2 } },
        ],
        `batchPost in ${coding}`,
      );
    }
  });

  for (const c of refusals) {
    test(`${c.name}: fails once, naming it`, async () => {
      const client = new ZorvaneClient(server.url, 'k');
      for (const [method, call] of [
        ['embedVectors', () => client.embedVectors(['a', 'b'])],
        ['embed', () => client.embed(['a', 'b'], 'm')],
      ]) {
        server.reset();
        server.answerEveryRequestWith(c.answer);
        await assert.rejects(call(), (err) => {
          assert.match(err.message, c.message, method);
          return true;
        });
        assert.equal(server.requests.length, 1, `${method}: not retried`);
      }
    });
  }
});

describe('compressed answers over HTTP/1.1', () => {
  let server;
  before(async () => {
    server = await startH1Server();
  });
  after(() => server.close());
  beforeEach(() => server.reset());

  test('embedVectors: rows from each coding, in pieces, equal the plain rows', async () => {
    const client = new ZorvaneClient(server.url, 'k', { http: '1.1' });
    const settings = { batch_size: 8, dimensions: 64 };
    for (const format of ['float', 'base64']) {
      const identity = await client.embedVectors(TEXTS, { ...settings, encoding_format: format });
      for (const coding of CODINGS) {
        server.handle(() => ({ encode: coding, pieces: [7, 301, 4096] }));
        const decoded = await client.embedVectors(TEXTS, { ...settings, encoding_format: format });
        assert.deepEqual(bytesOf(decoded.matrix), bytesOf(identity.matrix), `${format}, ${coding}`);
        assert.ok(server.requests.every((r) => r.headers['accept-encoding'] === ASKED));
        server.handle(undefined);
      }
    }
  });

  for (const c of refusals) {
    test(`${c.name}: embedVectors fails once, naming it`, async () => {
      const client = new ZorvaneClient(server.url, 'k', { http: '1.1' });
      server.handle(() => c.answer);
      await assert.rejects(client.embedVectors(['a', 'b']), (err) => {
        assert.match(err.message, c.message);
        return true;
      });
      assert.equal(server.requests.length, 1, 'not retried');
    });
  }
});

// 300 MiB of JSON whitespace in 10 KiB of zstd, to a client in a child process: refused at the
// limit, by name, not retried, and never held whole.
test('a zstd bomb through embedVectors is refused at 256 MiB over either HTTP', async () => {
  const servers = { 2: await startH2Server(), 1.1: await startH1Server() };
  try {
    for (const [http, server] of Object.entries(servers)) {
      const bomb = { encode: 'zstd-bomb' };
      if (http === '2') server.answerEveryRequestWith(bomb);
      else server.handle(() => bomb);
      const run = await runScript(`
        const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'k', { http: '${http}' });
        client.embedVectors(['a', 'b']).then(
          () => report({ ok: true }),
          (err) => report({ message: err.message, rssMiB: process.resourceUsage().maxRSS / 1024 }),
        );
      `);
      assert.equal(run.code, 0, run.stderr);
      const [outcome] = run.reports;
      assert.equal(
        outcome.message,
        'Failed to parse response JSON: error decoding response body: error sending request for ' +
          `url (${server.url}/v1/embeddings)\n  caused by: ` +
          'response body exceeds the limit of 256 MiB',
        `http ${http}`,
      );
      assert.equal(server.requests.length, 1, `http ${http}: not retried`);
      // A child's own footprint is some 50 MiB; holding the decoded body would take 256 MiB.
      assert.ok(outcome.rssMiB < 200, `http ${http}: max RSS ${outcome.rssMiB} MiB`);
    }
  } finally {
    await Promise.all(Object.values(servers).map((s) => s.close()));
  }
});

// An answer of 40 rows of 4096 seeded floats: about 3.3 MB of JSON, 1.5 MB compressed, whose
// pieces cross to the decoding shard still compressed, several of them, cut anywhere by the
// server's writes.
test('large answers in zstd and gzip give the plain rows over either HTTP', async () => {
  let seed = 7; // xorshift32
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return Math.fround((seed >>> 0) / 2 ** 32 - 0.5);
  };
  const data = TEXTS.map((_, index) => ({
    object: 'embedding',
    embedding: Array.from({ length: 4096 }, next),
    index,
  }));
  const body = { object: 'list', data, model: 'm', usage: { prompt_tokens: 40, total_tokens: 40 } };
  const servers = { 2: await startH2Server(), 1.1: await startH1Server() };
  try {
    for (const [http, server] of Object.entries(servers)) {
      const client = new ZorvaneClient(server.url, 'k', { http });
      const answerWith = (answer) =>
        http === '2' ? server.answerEveryRequestWith(answer) : server.handle(() => answer);
      const settings = { batch_size: 40, dimensions: 4096 };
      answerWith({ body });
      const identity = await client.embedVectors(TEXTS, settings);
      assert.equal(identity.matrix[4097], data[1].embedding[1]);
      for (const coding of ['zstd', 'gzip']) {
        answerWith({ body, encode: coding, pieces: [16_411, 65_536, 999] });
        const decoded = await client.embedVectors(TEXTS, settings);
        assert.deepEqual(bytesOf(decoded.matrix), bytesOf(identity.matrix), `${http}, ${coding}`);
      }
    }
  } finally {
    await Promise.all(Object.values(servers).map((s) => s.close()));
  }
});
