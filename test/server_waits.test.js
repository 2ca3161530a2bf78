// The options API heeds the server's word: a Retry-After (or retry-after-ms) pauses the whole
// call's sending to the endpoint, capped by max_retry_wait_s and by the request's own time; the
// x-ratelimit headers pace it; a front that refuses connections for a while costs a pause, not
// the call; and the time held back is reported as waited_s. The positional methods keep their
// fixed schedule. Time is the behaviour here: the server records when each request arrived.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { startH2Server } = require('./support/h2_server');

const textsOf = (n) => Array.from({ length: n }, (_, i) => `text ${i}`);
const busy = (headers) => ({ status: 429, headers, body: 'slow down' });

let server;
before(async () => {
  server = await startH2Server();
});
after(() => server.close());

// A fresh client each time: the gate is the client's, and one test's pause must not reach the
// next.
const freshClient = () => new ZorvaneClient(server.url, 'test-key');

// The gap in ms between the arrivals of the first and second requests.
function firstGap() {
  const [a, b] = server.requests;
  assert.ok(a && b, `${server.requests.length} requests`);
  return b.startedAt - a.startedAt;
}

describe('a Retry-After pauses the call', () => {
  test('no request is sent during the pause, and the wait is reported', async () => {
    server.reset();
    // The first request is refused at once; the others in flight meanwhile take 150 ms, so the
    // workers after them would be sent during the pause.
    let refusedAt;
    server.handle((req) => {
      if (refusedAt === undefined) {
        refusedAt = req.startedAt;
        return busy({ 'retry-after': '1' });
      }
      return { delayMs: 150 };
    });
    const reports = [];
    const result = await freshClient().embedVectors(textsOf(12), {
      batch_size: 1,
      max_concurrent_requests: 4,
      onProgress: (p) => reports.push(p),
    });
    assert.equal(result.vectors.length, 12);
    // Requests already on their way when the 429 left arrive within a few ms of it.
    const during = server.requests.filter(
      (r) => r.startedAt > refusedAt + 30 && r.startedAt < refusedAt + 1000,
    );
    assert.deepEqual(
      during.map((r) => Math.round(r.startedAt - refusedAt)),
      [],
      'arrivals during the pause (ms after the 429)',
    );
    const retry = server.requests.find(
      (r) => r.startedAt > refusedAt && r.json.input[0] === server.requests[0].json.input[0],
    );
    assert.ok(retry.startedAt - refusedAt >= 1000, `retried ${retry.startedAt - refusedAt} ms on`);
    assert.ok(result.waited_s >= 0.9 && result.waited_s < 3, `waited_s ${result.waited_s}`);
    assert.equal(reports.at(-1).waited_s, result.waited_s);
    assert.equal(reports.at(-1).retries, 1);
  });

  const forms = [
    { name: 'delta seconds', headers: () => ({ 'retry-after': '1' }), least: 1000 },
    { name: 'fractional seconds', headers: () => ({ 'retry-after': '0.6' }), least: 600 },
    { name: 'retry-after-ms', headers: () => ({ 'retry-after-ms': '700' }), least: 700 },
    {
      name: 'retry-after-ms before Retry-After',
      headers: () => ({ 'retry-after-ms': '400', 'retry-after': '5' }),
      least: 400,
    },
    {
      // Whole seconds only: two seconds ahead waits more than one.
      name: 'an HTTP date',
      headers: () => ({ 'retry-after': new Date(Date.now() + 2000).toUTCString() }),
      least: 1000,
    },
    { name: 'a 503 too', status: 503, headers: () => ({ 'retry-after': '1' }), least: 1000 },
  ];
  for (const c of forms) {
    test(`the retry waits as announced: ${c.name}`, { timeout: 20_000 }, async () => {
      server.reset();
      server.answerInOrder([{ ...busy(c.headers()), status: c.status ?? 429 }, {}]);
      await freshClient().embedVectors(['a']);
      const gap = firstGap();
      assert.ok(gap >= c.least - 5 && gap < c.least + 1500, `retried after ${gap} ms`);
    });
  }
});

describe('the caps', () => {
  test('max_retry_wait_s shortens a long announced wait', async () => {
    server.reset();
    server.answerInOrder([busy({ 'retry-after': '30' }), {}]);
    await freshClient().embedVectors(['a'], { max_retry_wait_s: 0.5 });
    const gap = firstGap();
    assert.ok(gap >= 495 && gap < 2500, `retried after ${gap} ms`);
  });

  test("a wait beyond the request's time ends the call with the refusal", async () => {
    server.reset();
    server.answerEveryRequestWith(busy({ 'retry-after': '30' }));
    const started = Date.now();
    await assert.rejects(freshClient().embedVectors(['a'], { timeout_s: 2 }), /429/);
    assert.ok(Date.now() - started < 5000, `${Date.now() - started} ms`);
    assert.equal(server.requests.length, 1);
  });

  test('a server that refuses forever ends the call within its timeout', async () => {
    server.reset();
    server.answerEveryRequestWith(busy({ 'retry-after': '0.3' }));
    const started = Date.now();
    await assert.rejects(
      freshClient().embedVectors(textsOf(4), { batch_size: 1, timeout_s: 2 }),
      /429/,
    );
    const took = Date.now() - started;
    // Each request stops once its next wait would pass its 2 s; none spends a retry meanwhile.
    assert.ok(took >= 1500 && took < 6000, `${took} ms`);
    assert.ok(server.requests.length < 60, `${server.requests.length} requests`);
  });
});

describe('the fixed schedule where the word is not heeded', () => {
  const cases = [
    [
      'embedVectors with respect_retry_after: false',
      (c) => c.embedVectors(['a'], { respect_retry_after: false }),
    ],
    ['embed', (c) => c.embed(['a'], 'm')],
  ];
  for (const [name, call] of cases) {
    test(`${name} retries after 125 ms whatever the server says`, async () => {
      server.reset();
      server.answerInOrder([busy({ 'retry-after': '5' }), {}]);
      await call(freshClient());
      const gap = firstGap();
      assert.ok(gap >= 120 && gap < 900, `retried after ${gap} ms`);
    });
  }

  test('the options are checked', () => {
    const client = freshClient();
    assert.throws(() => client.embedVectors(['a'], { respect_retry_after: 'yes' }), TypeError);
    for (const wait of [-1, 3601, Number.NaN]) {
      assert.throws(
        () => client.embedVectors(['a'], { max_retry_wait_s: wait }),
        /`max_retry_wait_s` must be a number of seconds from 0 to 3600/,
      );
    }
  });
});

describe('x-ratelimit pacing', () => {
  test('a window of 5 requests a second is never overrun', { timeout: 30_000 }, async () => {
    server.reset();
    // A fixed window of 1 s from its first request, 5 requests in it; the rest refused.
    const limit = 5;
    let windowStart;
    let used = 0;
    server.handle((req) => {
      const now = req.startedAt;
      if (windowStart === undefined || now >= windowStart + 1000) {
        windowStart = now;
        used = 0;
      }
      used++;
      const headers = {
        'x-ratelimit-remaining-requests': String(Math.max(limit - used, 0)),
        'x-ratelimit-reset-requests': `${Math.ceil(windowStart + 1000 - now)}ms`,
      };
      if (used > limit) return { ...busy({ ...headers, 'retry-after': '1' }) };
      return { headers };
    });
    await freshClient().embedVectors(textsOf(12), { batch_size: 1, max_concurrent_requests: 2 });
    const statuses = server.requests.map((r) => r.action.status);
    assert.deepEqual(
      statuses.filter((s) => s !== 200),
      [],
      'refused requests',
    );
    const first = server.requests[0].startedAt;
    const inFirstSecond = server.requests.filter((r) => r.startedAt < first + 1000).length;
    assert.ok(inFirstSecond <= limit, `${inFirstSecond} requests in the first second`);
  });
});

describe('a front that restarts', () => {
  // The server stops (its listener closed, its connections dropped) once `after` requests are
  // in, and listens again on the same port `outageMs` later.
  async function withOutage(call, { after: n = 6, outageMs = 1000 } = {}) {
    const front = await startH2Server();
    const port = front.port;
    let seen = 0;
    let restarted;
    const back = new Promise((resolve) => {
      restarted = resolve;
    });
    front.handle(() => {
      if (++seen === n) {
        setTimeout(async () => {
          await front.close();
          setTimeout(() => restarted(startH2Server({ port })), outageMs);
        }, 0);
        return { hang: true };
      }
      return { delayMs: 20 };
    });
    try {
      const client = new ZorvaneClient(front.url, 'test-key');
      return await call(client);
    } finally {
      // A call that failed early must not leave the restarted server listening.
      await front.close();
      if (seen >= n) await (await back).close();
    }
  }

  test('embedVectors rides out a 1 s outage', { timeout: 30_000 }, async () => {
    const reports = [];
    const result = await withOutage((client) =>
      client.embedVectors(textsOf(40), {
        batch_size: 1,
        max_concurrent_requests: 4,
        onProgress: (p) => reports.push(p),
      }),
    );
    assert.equal(result.vectors.length, 40);
    assert.ok(result.waited_s >= 0.5, `waited_s ${result.waited_s}`);
    // The probe's retries and the first free retry of each request lost in flight, no more.
    assert.ok(reports.at(-1).retries <= 4 + 4, `${reports.at(-1).retries} retries`);
  });

  test('embed fails as it always has', { timeout: 30_000 }, async () => {
    const started = Date.now();
    await assert.rejects(
      withOutage((client) => client.embed(textsOf(40), 'm', null, null, null, 4, 1)),
      /connect|Connection/i,
    );
    assert.ok(Date.now() - started < 2500, `failed after ${Date.now() - started} ms`);
  });
});
