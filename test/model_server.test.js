// The benchmarks' model of an inference server: slots and queue, refusals with Retry-After,
// rate-limit headers, dying and coming back. Spoken to with Node's own clients, so a fault of
// the add-on cannot hide one of the model.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const http2 = require('node:http2');
const { performance } = require('node:perf_hooks');

const { startModelServer, earlyRequests, duration } = require('../bench/model_server');

// One POST on its own connection: { status, headers, json }, or the connection's error.
function post(url, path, body, { key = 'k', h1 = false } = {}) {
  const payload = Buffer.from(JSON.stringify(body));
  const headers = { 'content-type': 'application/json', authorization: `Bearer ${key}` };
  if (h1) {
    return new Promise((resolve, reject) => {
      const options = { method: 'POST', headers, agent: false };
      const req = http.request(`${url}${path}`, options, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({
            status: res.statusCode,
            headers: res.headers,
            json: JSON.parse(Buffer.concat(chunks).toString()),
          }),
        );
      });
      req.on('error', reject);
      req.end(payload);
    });
  }
  return new Promise((resolve, reject) => {
    const session = http2.connect(url);
    session.on('error', reject);
    const stream = session.request({ ':method': 'POST', ':path': path, ...headers });
    let head;
    const chunks = [];
    stream.on('response', (h) => (head = h));
    stream.on('data', (c) => chunks.push(c));
    stream.on('error', (err) => {
      session.destroy();
      reject(err);
    });
    stream.on('close', () => reject(new Error(`stream closed (code ${stream.rstCode})`)));
    stream.on('end', () => {
      session.close();
      if (!head) return reject(new Error('the stream ended without an answer'));
      return resolve({
        status: head[':status'],
        headers: head,
        json: JSON.parse(Buffer.concat(chunks).toString()),
      });
    });
    stream.end(payload);
  });
}

const embed = (url, texts, opts) => post(url, '/v1/embeddings', { input: texts }, opts);

describe('model server', () => {
  test('answers one well-formed, deterministic row per text over HTTP/2 and HTTP/1.1', async () => {
    for (const h1 of [false, true]) {
      const server = await startModelServer({ http: h1 ? '1.1' : '2', baseMs: 1, perTextMs: 0 });
      try {
        const a = await embed(server.url, ['alpha', 'beta', 'alpha'], { h1 });
        assert.equal(a.status, 200);
        assert.deepEqual(
          a.json.data.map((d) => d.index),
          [0, 1, 2],
        );
        for (const d of a.json.data) assert.equal(d.embedding.length, 8);
        assert.deepEqual(a.json.data[0].embedding, a.json.data[2].embedding);
        assert.notDeepEqual(a.json.data[0].embedding, a.json.data[1].embedding);
        const wide = await post(
          server.url,
          '/v1/embeddings',
          { input: ['x'], dimensions: 16 },
          { h1 },
        );
        assert.equal(wide.json.data[0].embedding.length, 16);
        const r = await post(server.url, '/rerank', { query: 'q', texts: ['a', 'bb'] }, { h1 });
        assert.deepEqual(
          r.json.map((x) => x.index),
          [0, 1],
        );
        assert.equal((await embed(server.url, [], { h1 })).status, 400);
      } finally {
        await server.close();
      }
    }
  });

  test('serves at most K at once, queues the rest in order, refuses past the queue limit', async () => {
    const server = await startModelServer({ slots: 3, baseMs: 80, perTextMs: 0 });
    try {
      const done = [];
      const start = performance.now();
      await Promise.all(
        Array.from({ length: 12 }, (_, i) =>
          embed(server.url, [`t${i}`]).then((r) => {
            assert.equal(r.status, 200);
            done.push(performance.now() - start);
          }),
        ),
      );
      const s = server.stats();
      assert.equal(s.maxInService, 3);
      assert.equal(s.served, 12);
      assert.ok(s.maxQueue >= 6 && s.maxQueue <= 9, `queue peaked at ${s.maxQueue}`);
      // Four waves of 80 ms: the last answer cannot come before about 320 ms.
      assert.ok(Math.max(...done) >= 300, `last answer after ${Math.max(...done)} ms`);
    } finally {
      await server.close();
    }

    const limited = await startModelServer({ slots: 2, queueLimit: 2, baseMs: 300, perTextMs: 0 });
    try {
      const answers = await Promise.all(
        Array.from({ length: 7 }, (_, i) => embed(limited.url, [`t${i}`])),
      );
      const statuses = answers.map((a) => a.status).sort();
      assert.deepEqual(statuses, [200, 200, 200, 200, 429, 429, 429]);
      for (const a of answers.filter((x) => x.status === 429)) {
        assert.equal(a.headers['retry-after'], '1');
      }
      const s = limited.stats();
      assert.equal(s.refused429, 3);
      assert.equal(s.maxQueue, 2);
    } finally {
      await limited.close();
    }
  });

  test('the rate limit answers 429 with Retry-After in each format, and early requests show', async () => {
    const cases = [
      { format: 'seconds', check: (h) => assert.equal(h['retry-after'], '2') },
      { format: 'ms', check: (h) => assert.equal(h['retry-after-ms'], '1500') },
      {
        format: 'both',
        check: (h) => {
          assert.equal(h['retry-after-ms'], '1500');
          assert.equal(h['retry-after'], '2');
        },
      },
      {
        format: 'date',
        check: (h) => {
          const at = Date.parse(h['retry-after']);
          assert.ok(at >= Date.now() + 400 && at <= Date.now() + 3000, h['retry-after']);
        },
      },
    ];
    for (const c of cases) {
      const server = await startModelServer({
        rps: 1,
        burst: 2,
        baseMs: 1,
        perTextMs: 0,
        retryAfterMs: 1500,
        retryAfterFormat: c.format,
      });
      try {
        const seen = [];
        for (let i = 0; i < 4; i++) seen.push(await embed(server.url, ['x'], { key: 'a' }));
        assert.deepEqual(
          seen.map((r) => r.status),
          [200, 200, 429, 429],
          c.format,
        );
        c.check(seen[2].headers);
        const s = server.stats();
        assert.equal(s.retryAfters.length, 2);
        // The fourth came right after the third was told to wait: early for that client.
        const early = earlyRequests(s, 'client');
        assert.equal(early.length, 1, c.format);
        assert.equal(early[0].arrival, s.arrivals[3]);
        assert.equal(earlyRequests(s, 'client', 60_000).length, 0, 'all within the grace');
        // Each request here has a connection of its own: none is early for its connection.
        assert.equal(earlyRequests(s, 'connection').length, 0);
        assert.equal((await embed(server.url, ['x'], { key: 'b' })).status, 429);
        assert.equal(earlyRequests(server.stats(), 'client').length, 1, 'another client');
      } finally {
        await server.close();
      }
    }
  });

  test('the ratelimit headers count down within a window and reset after it', async () => {
    assert.deepEqual([20, 998.2, 1000, 1500, 60000].map(duration), [
      '20ms',
      '999ms',
      '1s',
      '1.5s',
      '60s',
    ]);
    const server = await startModelServer({
      rateLimitHeaders: true,
      windowRequests: 3,
      windowTokens: 1000,
      windowMs: 60_000,
      baseMs: 1,
      perTextMs: 0,
    });
    try {
      const heads = [];
      for (let i = 0; i < 3; i++) heads.push((await embed(server.url, ['abcdefgh'])).headers);
      assert.deepEqual(
        heads.map((h) => h['x-ratelimit-remaining-requests']),
        ['2', '1', '0'],
      );
      assert.deepEqual(
        heads.map((h) => h['x-ratelimit-remaining-tokens']),
        ['998', '996', '994'],
      );
      for (const h of heads) {
        assert.equal(h['x-ratelimit-limit-requests'], '3');
        assert.match(h['x-ratelimit-reset-requests'], /^(\d+ms|\d+(\.\d+)?s)$/);
      }
      const over = await embed(server.url, ['abcdefgh']);
      assert.equal(over.status, 429);
      assert.equal(over.headers['x-ratelimit-remaining-requests'], '0');
      assert.ok(Number(over.headers['retry-after']) >= 50, over.headers['retry-after']);
    } finally {
      await server.close();
    }

    const short = await startModelServer({
      rateLimitHeaders: true,
      windowRequests: 1,
      windowMs: 300,
      baseMs: 1,
      perTextMs: 0,
    });
    try {
      const first = await embed(short.url, ['a']);
      assert.equal(first.headers['x-ratelimit-remaining-requests'], '0');
      await new Promise((r) => setTimeout(r, 350));
      const later = await embed(short.url, ['a']);
      assert.equal(later.status, 200);
      assert.equal(later.headers['x-ratelimit-remaining-requests'], '0');
    } finally {
      await short.close();
    }
  });

  test('dies mid-run, drops what it held, and comes back on the same port', async () => {
    const server = await startModelServer({ baseMs: 2000, perTextMs: 0 });
    try {
      const held = embed(server.url, ['in flight']);
      while (server.stats().open === 0) await new Promise((r) => setTimeout(r, 5));
      const t = performance.now();
      await server.set({ die: true, backAfterMs: 300 });
      await assert.rejects(held);
      await assert.rejects(embed(server.url, ['while down']), /ECONNREFUSED/);
      await server.whenUp();
      assert.ok(performance.now() - t >= 250, `back after ${performance.now() - t} ms`);
      await server.set({ baseMs: 1 });
      const back = await embed(server.url, ['back']);
      assert.equal(back.status, 200);
      const s = server.stats();
      assert.equal(s.restarts, 1);
      assert.equal(s.served, 1);
    } finally {
      await server.close();
    }
  });

  test('503 mode and the slow-down switch apply to requests from then on', async () => {
    const server = await startModelServer({ baseMs: 40, perTextMs: 0 });
    try {
      await server.set({ unavailable: true });
      assert.equal((await embed(server.url, ['a'])).status, 503);
      await server.set({ unavailable: false, slowFactor: 10 });
      const t = performance.now();
      assert.equal((await embed(server.url, ['a'])).status, 200);
      assert.ok(performance.now() - t >= 350, `slowed answer after ${performance.now() - t} ms`);
      assert.equal(server.stats().refused503, 1);
    } finally {
      await server.close();
    }
  });
});
