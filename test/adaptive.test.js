// 'auto' pacing of the options API: max_concurrent_requests: 'auto' finds how many requests a
// server with a capacity knee serves at once and backs off on 429s; hedge_delay: 'auto' races a
// request that is much slower than the call's others and none under uniform latency; both for
// embedVectors and embedStream, with the limit in the result and in onProgress.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { serverAndClient, rejection, burstOf429s } = require('./support/fixture');

let server;
let client;
serverAndClient((made) => ({ server, client } = made));

const textsOf = (n, prefix = 'text') => Array.from({ length: n }, (_, i) => `${prefix} ${i}`);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// How many requests the server held (served or queued) as each of the later half arrived:
// the count the client settled on, measured where it matters.
function settledInFlight() {
  const later = server.requests.slice(Math.floor(server.requests.length / 2));
  return median(later.map((r) => r.inFlightAtStart + 1));
}

describe("max_concurrent_requests: 'auto'", () => {
  const SLOTS = 4;

  test('settles near the slots of a server that queues the rest; a fixed 32 fills its queue', async () => {
    server.serveWithSlots(SLOTS, 25);
    const result = await client.embedVectors(textsOf(200), {
      batch_size: 1,
      max_concurrent_requests: 'auto',
    });
    assert.equal(result.vectors.length, 200);
    const settled = settledInFlight();
    assert.ok(settled >= SLOTS / 2 && settled <= 3 * SLOTS, `settled at ${settled}`);
    const { concurrency } = result;
    assert.deepEqual(Object.keys(concurrency), ['backoffs', 'final', 'max', 'min']);
    assert.ok(concurrency.min >= 1 && concurrency.max <= 256, JSON.stringify(concurrency));
    assert.ok(concurrency.final <= 3 * SLOTS, JSON.stringify(concurrency));
    assert.equal(concurrency.backoffs, 0);

    server.reset();
    server.serveWithSlots(SLOTS, 25);
    const fixed = await client.embedVectors(textsOf(64), {
      batch_size: 1,
      max_concurrent_requests: 32,
    });
    assert.ok(settledInFlight() > 3 * SLOTS, `a fixed count held ${settledInFlight()}`);
    assert.deepEqual(fixed.concurrency, { backoffs: 0, final: 32, max: 32, min: 32 });
  });

  test('a burst of 429s at a high count cuts the limit at least by half; the call succeeds', async () => {
    // A client of its own, so that no limit learnt by the tests before decides where it starts.
    // The burst starts once the server holds 14 requests, a count the limit reaches early even
    // on a loaded machine (it was 30 of 32, which a busy 2-core machine may not reach).
    const fresh = new ZorvaneClient(server.url, 'test-key');
    const burst = burstOf429s(server, 14);
    const reports = [];
    const result = await fresh.embedVectors(textsOf(600), {
      batch_size: 1,
      max_concurrent_requests: 'auto',
      max_concurrent_requests_max: 16,
      onProgress: (p) => reports.push(p),
    });
    assert.equal(result.vectors.length, 600);
    assert.ok(burst.until !== undefined, 'the limit reached 14');
    const { concurrency } = result;
    // At 14 in flight the 429s begin, so the limit need not have reached its most of 16.
    assert.ok(concurrency.max >= 14 && concurrency.max <= 16, JSON.stringify(concurrency));
    assert.ok(concurrency.backoffs >= 1, JSON.stringify(concurrency));
    const seen = reports.map((p) => `${p.concurrency} (${p.retries} retries)`).join(', ');
    const afterBurst = reports.find((p) => p.retries > 0);
    assert.ok(afterBurst && afterBurst.concurrency <= 8, seen);
  });

  test('embedStream keeps one limiter for its chunks and paces them by it', async () => {
    server.serveWithSlots(SLOTS, 25);
    const reports = [];
    let rows = 0;
    const stream = client.embedStream(textsOf(160), {
      batch_size: 1,
      max_concurrent_requests: 'auto',
      onProgress: (p) => reports.push(p),
    });
    for await (const chunk of stream) rows += chunk.vectors.length;
    assert.equal(rows, 160);
    const settled = settledInFlight();
    assert.ok(settled >= SLOTS / 2 && settled <= 3 * SLOTS, `settled at ${settled}`);
    assert.ok(reports.every((p) => p.concurrency >= 1 && p.concurrency <= 256));
  });

  test("the limit's settings are checked as the counts are, before anything is sent", async () => {
    for (const [options, message] of [
      [
        { max_concurrent_requests: 'auto', max_concurrent_requests_max: 0 },
        'max_concurrent_requests_max must be an integer from 1 to 1024, got 0',
      ],
      [
        { max_concurrent_requests: 'auto', max_concurrent_requests_max: 1025 },
        'max_concurrent_requests_max must be an integer from 1 to 1024, got 1025',
      ],
    ]) {
      const err = await rejection(client.embedVectors(['a'], options));
      assert.equal(err.code, 'InvalidArg');
      assert.equal(err.message, message);
    }
    for (const options of [{ max_concurrent_requests: 'Auto' }, { hedge_delay: 'fast' }]) {
      assert.throws(() => client.embedVectors(['a'], options), {
        name: 'TypeError',
        code: 'napi_number_expected',
        message: /must be a number or 'auto', got string/,
      });
    }
    assert.equal(server.requests.length, 0);
    const one = await client.embedVectors(textsOf(3), {
      batch_size: 1,
      max_concurrent_requests: 'auto',
      max_concurrent_requests_max: 1,
    });
    assert.deepEqual(one.concurrency, { backoffs: 0, final: 1, max: 1, min: 1 });
    assert.equal(server.maxInFlight, 1);
  });
});

describe("hedge_delay: 'auto'", () => {
  // One text's first request takes 3 s, the others 20 ms; a duplicate is answered at once.
  function slowFor(slowText) {
    const seen = new Set();
    server.handle((req) => {
      const text = req.json.input[0];
      const first = !seen.has(text);
      seen.add(text);
      return { delayMs: text === slowText && first ? 3000 : 20 };
    });
  }

  const cases = [
    // Enough answers are in by then: its delay is their high percentile, raised to 0.2 s.
    ['a request much slower than the others is hedged', 'text 60', 1],
    // Too few answers yet to say what slow is: no hedge.
    ['a slow request among the first answers is not', 'text 0', 0],
    ['uniform latency hedges nothing', undefined, 0],
  ];
  for (const [name, slowText, hedges] of cases) {
    test(name, async () => {
      slowFor(slowText);
      let last;
      const result = await client.embedVectors(textsOf(80), {
        batch_size: 1,
        max_concurrent_requests: 4,
        hedge_delay: 'auto',
        onProgress: (p) => (last = p),
      });
      assert.equal(result.vectors.length, 80);
      assert.equal(last.hedges, hedges);
      assert.equal(server.requests.length, 80 + hedges);
    });
  }

  test("a stream's chunks share one window of latencies: its slow chunk is hedged", async () => {
    slowFor('text 60');
    let last;
    let rows = 0;
    const stream = client.embedStream(textsOf(80), {
      batch_size: 1,
      max_concurrent_requests: 4,
      hedge_delay: 'auto',
      onProgress: (p) => (last = p),
    });
    for await (const chunk of stream) rows += chunk.vectors.length;
    assert.equal(rows, 80);
    assert.equal(last.hedges, 1);
    assert.equal(server.requests.length, 81);
  });

  test('a hedge waits for at least 0.2 s whatever the latencies', async () => {
    slowFor('text 60');
    await client.embedVectors(textsOf(80), {
      batch_size: 1,
      max_concurrent_requests: 4,
      hedge_delay: 'auto',
    });
    const tries = server.requests.filter((r) => r.json.input[0] === 'text 60');
    assert.equal(tries.length, 2);
    const waited = tries[1].startedAt - tries[0].startedAt;
    assert.ok(waited >= 190, `hedged after ${waited} ms`);
  });
});

test("the positional methods take no 'auto'", () => {
  // embed(input, model, encoding_format, dimensions, user, max_concurrent_requests, batch_size,
  // timeout_s, max_chars_per_request, hedge_delay), as before.
  for (const args of [
    [['a'], 'm', null, null, null, 'auto'],
    [['a'], 'm', null, null, null, null, null, null, null, 'auto'],
  ]) {
    assert.throws(() => client.embed(...args), {
      name: 'TypeError',
      code: 'napi_number_expected',
      message: /must be a number, got string/,
    });
  }
  assert.equal(server.requests.length, 0);
});
