// Several endpoints of one service (the `endpoints` option, a name with several addresses): the
// options API spreads its requests over them, steers retries and hedges away from the endpoint
// they replace, ejects one that keeps failing and takes it back after a probe; the positional
// methods keep to the first URL. Servers record which requests reached them.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dns = require('node:dns/promises');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { ZorvaneClient } = require('..');
const { startH2Server, closedPort, defaultAnswer } = require('./support/h2_server');

const textsOf = (n, prefix = 'text') => Array.from({ length: n }, (_, i) => `${prefix} ${i}`);
const clientOf = (urls) => new ZorvaneClient(urls[0], 'test-key', { endpoints: urls.slice(1) });
const figuresOf = (result) => Object.fromEntries(result.endpoints.map((e) => [e.url, e]));

describe('endpoints', () => {
  let servers;
  let dead;
  before(async () => {
    servers = await Promise.all([0, 1, 2].map(() => startH2Server()));
    dead = `http://127.0.0.1:${await closedPort()}`;
  });
  after(() => Promise.all(servers.map((s) => s.close())));
  beforeEach(() => servers.forEach((s) => s.reset()));

  test('a call spreads over every endpoint, and its figures say how', async () => {
    const texts = textsOf(240);
    const result = await clientOf(servers.map((s) => s.url)).embedVectors(texts, {
      batch_size: 2,
    });
    assert.equal(result.vectors.length, texts.length);
    const counts = servers.map((s) => s.requests.length);
    const total = counts.reduce((a, b) => a + b, 0);
    assert.equal(total, 120);
    for (const [i, n] of counts.entries()) {
      assert.ok(n > 0 && n <= 0.6 * total, `server ${i} got ${n} of ${total}: ${counts}`);
    }
    assert.deepEqual(
      result.endpoints,
      servers.map((s, i) => ({ url: s.url, requests: counts[i], failures: 0, ejected_s: 0 })),
    );
  });

  const failing = [
    { name: 'refuses connections', url: () => dead, connectionFails: true },
    { name: 'answers 503 to everything', answer: { status: 503, body: 'unavailable' } },
  ];
  for (const c of failing) {
    test(`an endpoint that ${c.name} is ejected and the call succeeds`, async () => {
      let bad = dead;
      if (c.answer) {
        servers[2].answerEveryRequestWith(c.answer);
        bad = servers[2].url;
      }
      const texts = textsOf(200);
      const result = await clientOf([servers[0].url, bad, servers[1].url]).embedVectors(texts, {
        batch_size: 2,
        max_concurrent_requests: 8,
      });
      assert.equal(result.vectors.length, texts.length);
      const figures = figuresOf(result)[bad];
      assert.ok(figures.failures >= 3, `failures: ${figures.failures}`);
      assert.equal(figures.failures, figures.requests);
      assert.ok(figures.ejected_s > 0, `ejected_s: ${figures.ejected_s}`);
      // Out of rotation for most of the call: far fewer requests than its share of 100.
      assert.ok(figures.requests < 30, `requests: ${figures.requests}`);
      if (c.answer) assert.equal(servers[2].requests.length, figures.requests);
    });
  }

  test('a call fails when no endpoint can serve it, and says so', async () => {
    const other = `http://127.0.0.1:${await closedPort()}`;
    await assert.rejects(clientOf([dead, other]).embedVectors(['a', 'b']), (err) => {
      assert.match(err.message, /no endpoint could serve the request \(all 2 failed/);
      assert.match(err.message, /Connection refused/);
      return true;
    });
  });

  test('a retry goes to another endpoint than the attempt it replaces', async () => {
    servers[0].answerEveryRequestWith({ status: 503, body: 'busy' });
    const result = await clientOf([servers[0].url, servers[1].url]).embedVectors(['a']);
    assert.equal(result.vectors.length, 1);
    assert.equal(servers[0].requests.length, 1);
    assert.equal(servers[1].requests.length, 1);
    assert.deepEqual(
      result.endpoints.map((e) => [e.requests, e.failures]),
      [
        [1, 1],
        [1, 0],
      ],
    );
  });

  test('a hedge goes to another endpoint than the request it races', async () => {
    for (const s of servers.slice(0, 2)) s.answerEveryRequestWith({ delayMs: 700 });
    const client = clientOf([servers[0].url, servers[1].url]);
    const result = await client.embedVectors(['a'], { hedge_delay: 0.2 });
    assert.equal(result.vectors.length, 1);
    assert.deepEqual(
      servers.slice(0, 2).map((s) => s.requests.length),
      [1, 1],
    );
    // With the first endpoint busy, a request goes to the second and its hedge to the first:
    // the hedge is a copy of an attempt aimed elsewhere, and must be aimed anew. A fresh client,
    // for the one above has learnt the endpoints' latencies, which would pick the first request's.
    const fresh = clientOf([servers[0].url, servers[1].url]);
    const busy = fresh.embedVectors(['b']);
    await new Promise((resolve) => setTimeout(resolve, 100));
    await Promise.all([busy, fresh.embedVectors(['c'], { hedge_delay: 0.2 })]);
    assert.deepEqual(
      servers.slice(0, 2).map((s) => s.requests.length),
      [3, 2],
    );
  });

  test('an ejected endpoint is used again once its probe succeeds', async () => {
    let down = true;
    servers[2].handle((req) => (down ? { status: 503, body: 'down' } : defaultAnswer(req)));
    const client = clientOf([servers[0].url, servers[2].url]);
    const first = await client.embedVectors(textsOf(60), { batch_size: 2 });
    assert.ok(figuresOf(first)[servers[2].url].ejected_s > 0);
    down = false;
    // Its ejection ends after a second or more; its first request then is the probe.
    const deadline = Date.now() + 40_000;
    let last;
    do {
      await new Promise((resolve) => setTimeout(resolve, 250));
      last = figuresOf(await client.embedVectors(textsOf(40), { batch_size: 2 }))[servers[2].url];
    } while (last.requests < 5 && Date.now() < deadline);
    assert.ok(last.requests >= 5, `requests after the comeback: ${last.requests}`);
    assert.equal(last.failures, 0);
  });

  // Each endpoint has a gate of its own: the pause one server asks for and its outage hold only
  // the requests sent there.
  const busy = (seconds) => ({ status: 429, headers: { 'retry-after': seconds }, body: 'slow' });
  const since = (t0) => (r) => Math.round(r.startedAt - t0);

  test('a 429 from one endpoint pauses the sending there only', async () => {
    let refusedAt;
    servers[0].handle((req) => {
      if (refusedAt !== undefined) return { delayMs: 40 };
      refusedAt = req.startedAt;
      return busy('1');
    });
    servers[1].answerEveryRequestWith({ delayMs: 40 });
    const result = await clientOf([servers[0].url, servers[1].url]).embedVectors(textsOf(24), {
      batch_size: 1,
      max_concurrent_requests: 4,
    });
    assert.equal(result.vectors.length, 24);
    // Requests already on their way when the 429 left arrive within a few ms of it.
    const during = (s) =>
      s.requests.filter((r) => r.startedAt > refusedAt + 30 && r.startedAt < refusedAt + 1000);
    assert.deepEqual(during(servers[0]).map(since(refusedAt)), [], 'at the refusing endpoint');
    assert.ok(during(servers[1]).length >= 10, `${during(servers[1]).length} at the other`);
    // The refused request itself goes to the other endpoint meanwhile.
    const refused = servers[0].requests[0].json.input[0];
    const retry = servers[1].requests.find((r) => r.json.input[0] === refused);
    assert.ok(retry && retry.startedAt - refusedAt < 1000, 'the retry waited for the pause');
  });

  test('a request refused by every endpoint goes back to one only once its wait is over', async () => {
    const waits = [1000, 500];
    const refusedAt = [];
    for (const [i, s] of servers.slice(0, 2).entries()) {
      s.handle((req) => {
        if (refusedAt[i] !== undefined) return defaultAnswer(req);
        refusedAt[i] = req.startedAt;
        return busy(String(waits[i] / 1000));
      });
    }
    const result = await clientOf([servers[0].url, servers[1].url]).embedVectors(['a']);
    assert.equal(result.vectors.length, 1);
    for (const [i, s] of servers.slice(0, 2).entries()) {
      const back = s.requests.slice(1).map(since(refusedAt[i]));
      assert.ok(
        back.every((ms) => ms >= waits[i]),
        `server ${i}: back ${back} ms after its ${waits[i]} ms wait`,
      );
    }
    assert.equal(servers[0].requests.length + servers[1].requests.length, 3);
    assert.ok(result.waited_s >= 0.4, `waited_s ${result.waited_s}`);
  });

  test("a refused endpoint's outage holds none of the others", async () => {
    const result = await clientOf([dead, servers[0].url]).embedVectors(textsOf(40), {
      batch_size: 1,
      max_concurrent_requests: 4,
    });
    assert.equal(result.vectors.length, 40);
    assert.ok(figuresOf(result)[dead].failures >= 1);
    // No request waited out the dead one's backoff: each went on to the live one at once.
    assert.equal(result.waited_s, 0);
  });

  test('a slow endpoint gets fewer requests than its share of the outstanding', async () => {
    servers[0].answerEveryRequestWith({ delayMs: 10 });
    servers[1].answerEveryRequestWith({ delayMs: 100 });
    const result = await clientOf([servers[0].url, servers[1].url]).embedVectors(textsOf(200), {
      batch_size: 1,
      max_concurrent_requests: 4,
    });
    assert.equal(result.vectors.length, 200);
    // Least outstanding alone keeps two in flight at each: about a tenth go to the slow one.
    const [fast, slow] = [0, 1].map((i) => servers[i].requests.length);
    assert.ok(slow <= 0.05 * (fast + slow), `slow ${slow}, fast ${fast}`);
  });

  test('the positional methods use the first URL only', async () => {
    const client = clientOf(servers.map((s) => s.url));
    await client.embed(textsOf(40), 'model', null, null, null, null, 2);
    await client.batchPost('/post', [{ a: 1 }, { a: 2 }, { a: 3 }]);
    assert.ok(servers[0].requests.length >= 23);
    assert.equal(servers[1].requests.length + servers[2].requests.length, 0);
  });

  test('repeats count once, and a call on one URL has one row', async () => {
    const url = servers[0].url;
    const result = await clientOf([url, `${url}/`, url]).embedVectors(['a']);
    assert.deepEqual(result.endpoints, [{ url, requests: 1, failures: 0, ejected_s: 0 }]);
  });

  test('the command spreads embed over every --url and names each in its summary', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-endpoints-'));
    try {
      const input = path.join(dir, 'in.txt');
      fs.writeFileSync(input, textsOf(60).join('\n') + '\n');
      const urls = servers.slice(0, 2).map((s) => s.url);
      const flags = urls.flatMap((u) => ['--url', u]);
      const embed = await command([
        'embed',
        ...flags,
        '--model',
        'm',
        '--batch-size',
        '3',
        '--input',
        input,
        '--output',
        path.join(dir, 'out.f32'),
      ]);
      assert.equal(embed.code, 0, embed.stderr);
      const counts = servers.slice(0, 2).map((s) => s.requests.length);
      assert.ok(
        counts.every((n) => n > 0),
        `${counts}`,
      );
      for (const [i, url] of urls.entries()) {
        assert.match(
          embed.stderr,
          new RegExp(`\\n  ${url}: ${counts[i]} requests \\(\\d+ %\\), 0 failures`),
        );
      }
      for (const s of servers) s.reset();
      fs.writeFileSync(input, '{"a":1}\n{"a":2}\n');
      const post = await command([
        'post',
        ...flags,
        '--path',
        '/post',
        '--input',
        input,
        '--output',
        path.join(dir, 'o.jsonl'),
      ]);
      assert.equal(post.code, 0, post.stderr);
      assert.deepEqual(
        servers.slice(0, 2).map((s) => s.requests.length),
        [2, 0],
      );
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  const refused = [
    { name: 'not an array', endpoints: 'http://a', message: /`endpoints` must be an array/ },
    { name: 'a number in it', endpoints: ['http://a', 7], message: /`endpoints\[1\]` must be a/ },
    {
      name: 'user information',
      endpoints: ['http://u:secret@127.0.0.1:1'],
      message: /endpoints\[0\] holds user information/,
    },
  ];
  for (const c of refused) {
    test(`the constructor refuses endpoints with ${c.name}`, () => {
      assert.throws(
        () => new ZorvaneClient('http://127.0.0.1:1', 'key', { endpoints: c.endpoints }),
        (err) => {
          assert.match(err.message, c.message);
          assert.doesNotMatch(err.message, /secret/);
          return true;
        },
      );
    });
  }
});

// Runs the command with a key in its environment; resolves with its exit and stderr.
function command(args) {
  const bin = path.join(__dirname, '..', 'bin', 'zorvane.js');
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [bin, ...args], {
      env: { ...process.env, KESTRIX_API_KEY: 'test-key' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

// The machine must resolve localhost to both loopbacks and let a server listen on ::1.
async function bothLoopbacks() {
  const found = await dns.lookup('localhost', { all: true }).catch(() => []);
  const addresses = new Set(found.map((a) => a.address));
  if (!addresses.has('127.0.0.1') || !addresses.has('::1')) return false;
  const probe = net.createServer();
  return new Promise((resolve) => {
    probe.once('error', () => resolve(false));
    probe.listen(0, '::1', () => probe.close(() => resolve(true)));
  });
}

describe('a name with several addresses', async () => {
  const skip = !(await bothLoopbacks()) && 'localhost is not both 127.0.0.1 and ::1 here';
  test('localhost spreads over 127.0.0.1 and ::1', { skip }, async () => {
    const v6 = await startH2Server({ host: '::1' });
    let v4;
    try {
      v4 = await startH2Server({ port: v6.port });
    } catch (err) {
      await v6.close();
      throw err;
    }
    try {
      const url = `http://localhost:${v6.port}`;
      const result = await new ZorvaneClient(url, 'key').embedVectors(textsOf(120), {
        batch_size: 2,
      });
      assert.ok(v4.requests.length > 0 && v6.requests.length > 0, `${v4.requests.length}`);
      assert.deepEqual(result.endpoints, [{ url, requests: 60, failures: 0, ejected_s: 0 }]);
    } finally {
      await Promise.all([v4.close(), v6.close()]);
    }
  });
});
