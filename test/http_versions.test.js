// The `http` option against servers of either HTTP: '1.1' keeps many connections alive and
// sends, retries, hedges, limits, fails fast and decodes embedVectors' answers as HTTP/2 does;
// 'auto' speaks what the server speaks; and a server of the other HTTP gets one clear message,
// at once, with no retry.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { startH2Server, defaultAnswer, embeddingFor } = require('./support/h2_server');
const { startH1Server } = require('./support/h1_server');
const { runScript } = require('./support/child');
const { rejection } = require('./support/fixture');

const textsOf = (n, prefix = 'text') => Array.from({ length: n }, (_, i) => `${prefix} ${i}`);

let h1;
let h2;
before(async () => {
  [h1, h2] = await Promise.all([startH1Server(), startH2Server()]);
});
after(() => Promise.all([h1.close(), h2.close()]));
beforeEach(() => {
  h1.reset();
  h2.reset();
});

function assertRowsOf(result, texts, dimensions = 4) {
  assert.equal(result.matrix.length, texts.length * dimensions);
  for (let i = 0; i < texts.length; i++) {
    const expected = Array.from(new Float32Array(embeddingFor(texts[i], dimensions)));
    assert.deepEqual(Array.from(result.vectors[i]), expected, `row ${i}`);
  }
}

describe("http: '1.1'", () => {
  test('many requests in flight use many connections, kept alive across calls', async () => {
    const client = new ZorvaneClient(h1.url, 'key', { http: '1.1' });
    h1.handle(() => ({ delayMs: 100 }));
    const texts = textsOf(128);
    const options = { batch_size: 1, max_concurrent_requests: 64 };
    const first = await client.embedVectors(texts, options);
    assertRowsOf(first, texts);
    assert.ok(h1.maxInFlight >= 32, `at most ${h1.maxInFlight} requests in flight`);
    assert.ok(h1.connections >= 32, `${h1.connections} connections`);
    assert.ok(h1.connections <= 64 + 8, `${h1.connections} connections`);
    for (const r of h1.requests) assert.equal(r.httpVersion, '1.1');
    const opened = h1.connections;
    await client.embedVectors(texts, options);
    assert.equal(h1.connections, opened, 'the second call opened connections of its own');
    assert.equal(h1.requests.length, 256);
  });

  const vectorCases = [
    [
      'rows in input order, answered last to first',
      { batch_size: 3, max_concurrent_requests: 8 },
      (req) => {
        const answer = defaultAnswer(req);
        answer.body.data.reverse();
        return { ...answer, delayMs: 200 - (10 * Number(req.json.input[0].split(' ')[1])) / 3 };
      },
    ],
    ['base64 rows', { encoding_format: 'base64', batch_size: 7 }, undefined],
    // Hundreds of KB an answer, in pieces: decoded as they come.
    [
      'large answers in pieces',
      { batch_size: 64, dimensions: 1024, max_concurrent_requests: 4 },
      (req) => ({ ...defaultAnswer(req), pieces: [1000, 65536, 7] }),
    ],
  ];
  for (const http of ['1.1', '2']) {
    for (const [name, options, handler] of vectorCases) {
      test(`embedVectors over HTTP/${http}: ${name}`, async () => {
        const server = http === '1.1' ? h1 : h2;
        const client = new ZorvaneClient(server.url, 'key', { http });
        server.handle(handler);
        const texts = textsOf(30);
        const result = await client.embedVectors(texts, options);
        assertRowsOf(result, texts, options.dimensions ?? 4);
      });
    }
  }

  test('a 503 is retried, then answered', async () => {
    const client = new ZorvaneClient(h1.url, 'key', { http: '1.1' });
    h1.answerInOrder([{ status: 503, body: 'busy' }, {}]);
    const result = await client.embed(['a', 'b'], 'm');
    assert.equal(result.data.length, 2);
    assert.equal(h1.requests.length, 2);
  });

  test('a hedge answers for a request that hangs, and the hung one is given up', async () => {
    const client = new ZorvaneClient(h1.url, 'key', { http: '1.1' });
    h1.answerInOrder([{ hang: true }, {}]);
    const result = await client.embedVectors(['x'], { hedge_delay: 0.3 });
    assertRowsOf(result, ['x']);
    assert.equal(h1.requests.length, 2);
    // HTTP/1.1 gives a request up by closing its connection.
    const deadline = Date.now() + 10_000;
    while (h1.requests[0].endedAt === undefined && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.notEqual(h1.requests[0].endedAt, undefined, 'the hung request is still open');
  });

  test('a refusal fails the call at once: no later batch sent, the error body cut', async () => {
    const client = new ZorvaneClient(h1.url, 'key', { http: '1.1' });
    h1.answerInOrder([{ status: 400, body: 'x'.repeat(1 << 20) }]);
    const err = await rejection(
      client.embedVectors(textsOf(10), { batch_size: 1, max_concurrent_requests: 1 }),
    );
    assert.match(err.message, /400 Bad Request/);
    assert.ok(err.message.length < 70 * 1024, `a message of ${err.message.length} characters`);
    assert.equal(h1.requests.length, 1);
  });

  test('an abort closes the connections of the requests in flight', async () => {
    const client = new ZorvaneClient(h1.url, 'key', { http: '1.1' });
    h1.handle(() => ({ hang: true }));
    const controller = new AbortController();
    const call = client.embedVectors(textsOf(8), {
      batch_size: 1,
      max_concurrent_requests: 4,
      signal: controller.signal,
    });
    const deadline = Date.now() + 10_000;
    while (h1.requests.length < 4 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(h1.requests.length, 4);
    controller.abort();
    await rejection(call);
    while (h1.requests.some((r) => r.endedAt === undefined) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.deepEqual(
      h1.requests.filter((r) => r.endedAt === undefined),
      [],
    );
    assert.equal(h1.requests.length, 4, 'a batch after the abort was sent');
  });

  test('a dropped connection is retried on a new one', async () => {
    const client = new ZorvaneClient(h1.url, 'key', { http: '1.1' });
    h1.answerInOrder([{ dropConnection: true }, {}]);
    const result = await client.embedVectors(['a', 'b']);
    assertRowsOf(result, ['a', 'b']);
    assert.equal(h1.requests.length, 2);
  });
});

describe("http: 'auto'", () => {
  for (const [name, server, version] of [
    ['h2c', () => h2, '2.0'],
    ['HTTP/1.1', () => h1, '1.1'],
  ]) {
    test(`against a cleartext ${name} server: answered, and the choice kept for later calls`, async () => {
      const client = new ZorvaneClient(server().url, 'key', { http: 'auto' });
      const opened = [];
      for (let call = 0; call < 3; call++) {
        const texts = textsOf(40, `call ${call}`);
        assertRowsOf(await client.embedVectors(texts, { batch_size: 4 }), texts);
        opened.push(version === '1.1' ? h1.connections : h2.sessions);
      }
      assert.equal(server().requests.length, 30);
      // Later calls go on over the connections of the first: no probe a call or a batch.
      assert.equal(opened[2], opened[0], `connections after each call: ${opened}`);
      if (version === '1.1') {
        for (const r of h1.requests) assert.equal(r.httpVersion, '1.1');
        // The probes with the HTTP/2 preface (one a client of the pool at most), then one
        // connection a request in flight.
        assert.ok(h1.connections <= 2 * 10, `${h1.connections} connections`);
      }
    });
  }
});

describe('a server of the other HTTP', () => {
  const cases = [
    {
      name: "an HTTP/1.1 server with http: '2'",
      server: () => h1,
      http: '2',
      message: (url) =>
        `The server at ${url} answered in HTTP/1.1, not HTTP/2: pass { http: '1.1' } or ` +
        "{ http: 'auto' }",
    },
    {
      name: "an h2c server with http: '1.1'",
      server: () => h2,
      http: '1.1',
      message: (url) =>
        new RegExp(
          `^The server at ${url} answered in HTTP/2 \\(a (SETTINGS|GOAWAY) frame.*\\), ` +
            "not HTTP/1.1: pass \\{ http: '2' \\} or \\{ http: 'auto' \\}$",
        ),
    },
  ];
  for (const c of cases) {
    test(`${c.name} fails the call at once with one message, no retry, no diagnostic line`, async () => {
      const url = c.server().url;
      const run = await runScript(`
          (async () => {
            const client = new ZorvaneClient(${JSON.stringify(url)}, 'key',
              { http: ${JSON.stringify(c.http)} });
            for (const call of [() => client.embed(['a', 'b'], 'm'),
              () => client.embedVectors(['a'], { max_concurrent_requests: 4 })]) {
              try {
                await call();
                report({ ok: true });
              } catch (err) {
                report({ code: err.code, message: err.message });
              }
            }
          })();
        `);
      assert.equal(run.code, 0, run.stderr);
      assert.equal(run.reports.length, 2);
      for (const r of run.reports) {
        assert.equal(r.code, 'GenericFailure');
        if (typeof c.message(url) === 'string') assert.equal(r.message, c.message(url));
        else assert.match(r.message, c.message(url));
      }
      const lines = run.stdout.split('\n').filter((l) => l && !l.startsWith('@report'));
      assert.deepEqual(lines, [], 'diagnostic lines');
      assert.equal(run.stderr, '');
      if (c.server() === h1) assert.equal(h1.requests.length, 0);
    });
  }
});
