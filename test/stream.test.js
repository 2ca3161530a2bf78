// embedStream: chunks in source order covering every text once, whatever order the server
// answers in; a slow consumer holds reading back; leaving the loop or aborting closes the source
// and resets what is on the wire; failures reject the pending next() as embedVectors rejects.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { defaultAnswer, embeddingFor } = require('./support/h2_server');
const { serverAndClient, rejection, burstOf429s } = require('./support/fixture');

let server;
let client;
serverAndClient((made) => ({ server, client } = made));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const textsOf = (n) => Array.from({ length: n }, (_, i) => `text ${i}`);
const numberOf = (text) => Number(text.split(' ')[1]);

// A source that counts how far it has been read and whether it was closed.
function countingSource(n = Infinity) {
  const state = { read: 0, closed: false };
  state.source = (function* () {
    try {
      for (let i = 0; i < n; i++) {
        state.read++;
        yield `text ${i}`;
      }
    } finally {
      state.closed = true;
    }
  })();
  return state;
}

async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

function assertCovers(chunks, texts) {
  let at = 0;
  for (const chunk of chunks) {
    assert.equal(chunk.offset, at);
    assert.equal(chunk.matrix.length, chunk.vectors.length * chunk.dimensions);
    for (let i = 0; i < chunk.vectors.length; i++) {
      assert.equal(chunk.vectors[i].buffer, chunk.matrix.buffer);
      assert.deepEqual(
        Array.from(chunk.vectors[i]),
        Array.from(new Float32Array(embeddingFor(texts[at + i]))),
      );
    }
    at += chunk.vectors.length;
  }
  assert.equal(at, texts.length);
}

describe('chunks in source order, every text once', () => {
  const texts = textsOf(95);
  const sources = [
    ['an array', () => texts],
    ['a Set', () => new Set(texts)],
    ['a generator', () => texts.values()],
    [
      'an async generator that takes its time',
      () =>
        (async function* () {
          for (const t of texts) {
            if (numberOf(t) % 10 === 0) await sleep(1);
            yield t;
          }
        })(),
    ],
  ];
  for (const [name, make] of sources) {
    test(`${name}, answers listed backwards and finishing out of order`, async () => {
      server.handle((req) => {
        const answer = defaultAnswer(req);
        answer.body.data.reverse();
        // Later chunks are answered first.
        return { ...answer, delayMs: Math.max(0, 60 - numberOf(req.json.input[0])) };
      });
      const chunks = await collect(
        client.embedStream(make(), { batch_size: 10, max_concurrent_requests: 4 }),
      );
      assert.equal(chunks.length, 10);
      assert.deepEqual(Object.keys(chunks[0]), [
        'dimensions',
        'endpoints',
        'matrix',
        'model',
        'offset',
        'request_time',
        'usage',
        'vectors',
      ]);
      assertCovers(chunks, texts);
    });
  }

  // Chunks started together are read from one list: each must get its own texts, whole, whether
  // they are packed for the call's feed or kept as strings (a character budget needs them all).
  const unusual = [
    'é'.repeat(3000),
    'short',
    `${'🙂'.repeat(2500)} end`,
    '',
    'x'.repeat(70_000),
    ...textsOf(20),
  ];
  for (const [name, settings] of [
    ['packed for the feed', {}],
    ['as strings, under a character budget', { max_chars_per_request: 256_000 }],
  ]) {
    test(`long and multi-byte texts reach the server whole, ${name}`, async () => {
      const chunks = await collect(
        client.embedStream(unusual.values(), {
          batch_size: 3,
          max_concurrent_requests: 8,
          ...settings,
        }),
      );
      assertCovers(chunks, unusual);
      const sent = server.requests.flatMap((r) => r.json.input);
      assert.deepEqual(sent.sort(), [...unusual].sort());
    });
  }

  test('an empty source gives no chunk and sends nothing', async () => {
    assert.deepEqual(await collect(client.embedStream([])), []);
    assert.equal(server.requests.length, 0);
  });
});

describe('a slow consumer holds reading back', () => {
  test('reading stops while the consumer sleeps, and resumes when it pulls', async () => {
    const counter = countingSource(2000);
    const stream = client.embedStream(counter.source, {
      batch_size: 10,
      max_concurrent_requests: 3,
    });
    const first = await stream.next();
    assert.equal(first.value.offset, 0);
    await sleep(300);
    const held = counter.read;
    await sleep(200);
    assert.equal(counter.read, held, 'no reading while nobody pulls');
    // The window of 3 chunks in flight, a few answered ones waiting, the one yielded.
    assert.ok(held <= 10 * (3 + 4 + 1), `${held} texts read`);
    let chunks = 1;
    for await (const chunk of stream) {
      assert.equal(chunk.offset, chunks * 10);
      chunks++;
    }
    assert.equal(chunks, 200);
    assert.equal(counter.read, 2000);
  });
});

describe('stopping early', () => {
  const hangAfterFirst = (req) =>
    numberOf(req.json.input[0]) === 0 ? undefined : { delayMs: 30_000 };

  test('leaving the loop closes the source and resets the requests in flight', async () => {
    server.handle(hangAfterFirst);
    const counter = countingSource();
    for await (const chunk of client.embedStream(counter.source, {
      batch_size: 5,
      max_concurrent_requests: 4,
    })) {
      assert.equal(chunk.offset, 0);
      await server.waitForRequests(4, 5000);
      break;
    }
    assert.ok(counter.closed);
    const read = counter.read;
    await server.waitForResets(3, 5000);
    await server.waitForIdle(5000);
    await sleep(100);
    await server.waitForIdle(5000);
    assert.equal(counter.read, read);
    // The chunk started when chunk 0 was answered may reach the server after the others' resets
    // on a loaded machine; it is reset too, and nothing is started after the loop is left.
    assert.ok(server.requests.length <= 5, `${server.requests.length} requests`);
    const hung = server.requests.filter((r) => r.json.input[0] !== 'text 0');
    assert.ok(hung.length >= 3 && hung.every((r) => r.clientReset));
    server.handle(undefined);
    assert.equal((await client.embedVectors(['a'])).dimensions, 4);
  });

  test('an abort rejects the pending next() with its reason, closes the source, resets the requests', async () => {
    server.handle(hangAfterFirst);
    const counter = countingSource();
    const controller = new AbortController();
    const stream = client.embedStream(counter.source, {
      batch_size: 5,
      max_concurrent_requests: 4,
      signal: controller.signal,
    });
    await stream.next();
    const pending = stream.next();
    await server.waitForRequests(4, 5000);
    const reason = new Error('enough');
    controller.abort(reason);
    assert.equal(await rejection(pending), reason);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    assert.ok(counter.closed);
    await server.waitForResets(3, 5000);
    await server.waitForIdle(5000);
  });

  test('an aborted signal: nothing read, nothing sent', async () => {
    const counter = countingSource();
    const stream = client.embedStream(counter.source, { signal: AbortSignal.abort() });
    const err = await rejection(stream.next());
    assert.equal(err.name, 'AbortError');
    assert.equal(counter.read, 0);
    assert.equal(server.requests.length, 0);
  });
});

describe('failures', () => {
  test('a failed chunk rejects the pending next() as embedVectors would, and ends the stream', async () => {
    const handler = (req) =>
      numberOf(req.json.input[0]) === 20 ? { status: 400, body: { error: 'no' } } : undefined;
    server.handle(handler);
    const expected = await rejection(client.embedVectors(textsOf(30), { batch_size: 10 }));
    const counter = countingSource(1000);
    const stream = client.embedStream(counter.source, {
      batch_size: 10,
      max_concurrent_requests: 1,
    });
    assert.equal((await stream.next()).value.offset, 0);
    assert.equal((await stream.next()).value.offset, 10);
    const err = await rejection(stream.next());
    assert.equal(err.code, expected.code);
    assert.equal(err.message, expected.message);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    assert.ok(counter.closed);
  });

  // Chunk 0 slow, chunks 1 to 3 answered at once, chunk 4 refused, chunks 5 and 6 hanging: the
  // 40 texts answered before the failure are yielded, then the failure; what is after it is reset.
  // The refusal waits until chunks 5 and 6 are on the wire too.
  test('a failed chunk: the chunks before it still come, in order, then the failure; those after it are reset', async () => {
    const refusal = { status: 400, body: { error: 'no' } };
    server.handle(async (req) => {
      const first = numberOf(req.json.input[0]);
      if (first === 0) return { delayMs: 1500 };
      if (first === 40) {
        await server.waitForRequests(7, 5000);
        return refusal;
      }
      return first < 40 ? undefined : { delayMs: 30_000 };
    });
    const counter = countingSource();
    const stream = client.embedStream(counter.source, {
      batch_size: 10,
      max_concurrent_requests: 7,
    });
    const chunks = [];
    const err = await rejection(
      collect({
        [Symbol.asyncIterator]: () => ({
          next: async () => {
            const step = await stream.next();
            if (!step.done) chunks.push(step.value);
            return step;
          },
        }),
      }),
    );
    assert.deepEqual(
      chunks.map((c) => c.offset),
      [0, 10, 20, 30],
    );
    assertCovers(chunks, textsOf(40));
    assert.equal(err.code, 'GenericFailure');
    assert.match(err.message, /400/);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    assert.ok(counter.closed);
    await server.waitForIdle(5000);
    const later = server.requests.filter((r) => numberOf(r.json.input[0]) > 40);
    assert.ok(
      later.length >= 2 && later.every((r) => r.clientReset),
      `${later.length} later chunks`,
    );
    assert.ok(
      server.requests.filter((r) => numberOf(r.json.input[0]) <= 40).every((r) => !r.clientReset),
    );
  });

  // Chunks read ahead wait their turn behind the window: none of them goes out once one has
  // failed, though the failure frees its place before the JS thread hears of it. The others are
  // slow, so that none ends and lets a later chunk out while the failing one is still on its way
  // back (that chunk would be on the wire beside it, rightly).
  test('nothing is sent after a failed chunk', async () => {
    for (const window of [1, 2, 4]) {
      server.reset();
      server.handle((req) =>
        numberOf(req.json.input[0]) === 10
          ? { status: 400, body: { error: 'no' } }
          : { delayMs: 300 },
      );
      const stream = client.embedStream(countingSource(1000).source, {
        batch_size: 5,
        max_concurrent_requests: window,
      });
      await rejection(collect(stream));
      await sleep(200);
      await server.waitForIdle(5000);
      const sent = server.requests.map((r) => numberOf(r.json.input[0]));
      // The chunks on the wire beside the failed one when it failed, at most.
      const last = 10 + 5 * (window - 1);
      assert.ok(sent.includes(10) && sent.every((n) => n <= last), `window ${window}: ${sent}`);
    }
  });

  test('a source that throws: the chunks already sent still come, in order, then its error', async () => {
    server.handle((req) => (numberOf(req.json.input[0]) === 0 ? { delayMs: 500 } : undefined));
    const failure = new Error('the source broke');
    const source = (function* () {
      for (let i = 0; i < 35; i++) yield `text ${i}`;
      throw failure;
    })();
    const chunks = [];
    const stream = client.embedStream(source, { batch_size: 10, max_concurrent_requests: 8 });
    let err;
    try {
      for await (const chunk of stream) chunks.push(chunk);
    } catch (e) {
      err = e;
    }
    assert.equal(err, failure);
    assert.deepEqual(
      chunks.map((c) => c.offset),
      [0, 10, 20],
    );
    assertCovers(chunks, textsOf(30));
    assert.deepEqual(server.requests.map((r) => r.json.input[0]).sort(), [
      'text 0',
      'text 10',
      'text 20',
    ]);
  });

  test('an earlier chunk failing after a later one: the stream ends at the earlier one', async () => {
    server.handle((req) => {
      const first = numberOf(req.json.input[0]);
      if (first === 10) return { status: 400, body: { error: 'first in order' }, delayMs: 300 };
      if (first === 20) return { status: 400, body: { error: 'first in time' } };
      return undefined;
    });
    const chunks = [];
    let err;
    try {
      for await (const chunk of client.embedStream(textsOf(40), {
        batch_size: 10,
        max_concurrent_requests: 4,
      })) {
        chunks.push(chunk);
      }
    } catch (e) {
      err = e;
    }
    assert.deepEqual(
      chunks.map((c) => c.offset),
      [0],
    );
    assert.match(err.message, /first in order/);
  });

  test('a row of another length names its place in the source', async () => {
    server.handle((req) => {
      const answer = defaultAnswer(req);
      for (const item of answer.body.data)
        if (req.json.input[item.index] === 'text 13') item.embedding = [1];
      return answer;
    });
    const err = await rejection(collect(client.embedStream(textsOf(20), { batch_size: 5 })));
    assert.equal(
      err.message,
      'The server answered embeddings of different lengths: 1 value for input 13, 4 values for input 10',
    );
  });

  test('bad settings reject the first next() as embedVectors rejects', async () => {
    for (const settings of [
      { batch_size: 0 },
      { max_concurrent_requests: 2000 },
      { timeout_s: 0 },
    ]) {
      const expected = await rejection(client.embedVectors(['a'], settings));
      const err = await rejection(client.embedStream(['a'], settings).next());
      assert.equal(err.message, expected.message);
      assert.equal(err.code, expected.code);
    }
  });

  // A batch size or concurrency no call takes would cut chunks by a wrapped or clamped value:
  // refused as embedVectors refuses it, after one text read, with nothing sent.
  test('counts that are no integer in their range reject the first next(), nothing sent', async () => {
    const settings = [
      { batch_size: 2 ** 32 + 5 },
      { batch_size: 1.5 },
      { batch_size: NaN },
      { batch_size: Infinity },
      { batch_size: -1 },
      { batch_size: 2 ** 53 },
      { batch_size: 1025 },
      { max_concurrent_requests: 2 ** 32 + 1 },
      { max_concurrent_requests: 0.5 },
      { dimensions: 1.5 },
    ];
    for (const s of settings) {
      const expected = await rejection(client.embedVectors(['a'], s));
      const counter = countingSource();
      const err = await rejection(client.embedStream(counter.source, s).next());
      assert.deepEqual(
        { code: err.code, message: err.message },
        { code: 'InvalidArg', message: expected.message },
      );
      assert.ok(counter.read <= 1, `${counter.read} texts read for ${JSON.stringify(s)}`);
      assert.ok(counter.closed);
    }
    assert.equal(server.requests.length, 0);
  });

  const typeErrors = [
    [[5], '`source` must be an iterable or async iterable of strings, got number'],
    [['abc'], '`source` must be an iterable or async iterable of strings, got string'],
    [[[], 3], '`options` must be an object, got number'],
    [[[], { batch_size: '8' }], '`batch_size` must be a number, got string'],
    [[[], { model: 1 }], '`model` must be a string, got number'],
    [
      [[], { encoding_format: 'int8' }],
      '`encoding_format` must be "float" or "base64", got "int8"',
    ],
    [[[], { signal: 1 }], '`signal` must be an AbortSignal, got number'],
    [[[], { onProgress: 1 }], '`onProgress` must be a function, got number'],
  ];
  for (const [args, message] of typeErrors) {
    test(`throws at once: ${message}`, () => {
      assert.throws(() => client.embedStream(...args), { name: 'TypeError', message });
    });
  }

  test('a `this` that is not a client', () => {
    assert.throws(() => client.embedStream.call({}, ['a']), { code: 'napi_invalid_arg' });
  });

  test('a text that is not a string', async () => {
    const err = await rejection(collect(client.embedStream(['a', 'b', 7])));
    assert.equal(err.message, '`source` item 2 must be a string, got number');
  });
});

describe('onProgress', () => {
  test('total is the length of an array, null for other sources; the final report has every text', async () => {
    for (const [source, total] of [
      [textsOf(50), 50],
      [textsOf(50).values(), null],
    ]) {
      const reports = [];
      await collect(
        client.embedStream(source, { batch_size: 10, onProgress: (p) => reports.push(p) }),
      );
      for (let i = 1; i < reports.length; i++) assert.ok(reports[i].done >= reports[i - 1].done);
      assert.deepEqual(
        { ...reports.at(-1), elapsed_s: 0 },
        {
          done: 50,
          total,
          requests: 5,
          retries: 0,
          hedges: 0,
          concurrency: 32,
          elapsed_s: 0,
          waited_s: 0,
        },
      );
    }
  });

  test('a throwing callback does not break the stream', async () => {
    const chunks = await collect(
      client.embedStream(textsOf(30), {
        batch_size: 10,
        onProgress: () => {
          throw new Error('x');
        },
      }),
    );
    assertCovers(chunks, textsOf(30));
  });
});

describe('the window on the wire', () => {
  // The chunks wait their turn natively, behind the stream's gate: its count must be the
  // setting's, or under 'auto' follow the stream's limiter up from its first few and down at a
  // burst of 429s, not stay where it began.
  test('a fixed window is held; under auto it grows and is cut', async () => {
    server.handle(() => ({ delayMs: 10 }));
    await collect(client.embedStream(textsOf(120), { batch_size: 1, max_concurrent_requests: 6 }));
    assert.equal(Math.max(...server.requests.map((r) => r.inFlightAtStart + 1)), 6);

    server.reset();
    // A client of its own, so that no limit learnt before decides where it starts, and a burst
    // from 14 of 16 in flight, a count a loaded 2-core machine reaches early in the stream.
    const fresh = new ZorvaneClient(server.url, 'test-key');
    const burst = burstOf429s(server, 14);
    const reports = [];
    const chunks = await collect(
      fresh.embedStream(textsOf(600), {
        batch_size: 1,
        max_concurrent_requests: 'auto',
        max_concurrent_requests_max: 16,
        onProgress: (p) => reports.push(p),
      }),
    );
    assertCovers(chunks, textsOf(600));
    assert.ok(burst.until !== undefined, 'the window reached 14');
    const afterBurst = reports.find((p) => p.retries > 0);
    const seen = reports.map((p) => `${p.concurrency} (${p.retries} retries)`).join(', ');
    assert.ok(afterBurst && afterBurst.concurrency <= 8, seen);
    // After the burst the server holds no more than the cut limit allows.
    const held = server.requests
      .filter((r) => r.startedAt >= burst.until)
      .slice(0, 20)
      .map((r) => r.inFlightAtStart + 1);
    assert.ok(held.length > 0 && Math.max(...held) <= 9, `held ${held}`);
  });
});

describe('time waited for the server', () => {
  // The chunks of a window are started together but go out one by one at the gate: a chunk's
  // wait is placed from when its turn came, so two waits one after the other count twice, not
  // once as if both had begun with the window.
  test('waits of chunks that ran one after another add up', async () => {
    const refused = new Set();
    server.handle((req) => {
      const text = req.json.input[0];
      if (text === 'text 2' || refused.has(text)) return undefined;
      refused.add(text);
      return { status: 429, headers: { 'retry-after': '1' }, body: 'slow down' };
    });
    let last;
    const chunks = await collect(
      client.embedStream(textsOf(3), {
        batch_size: 1,
        max_concurrent_requests: 1,
        onProgress: (p) => (last = p),
      }),
    );
    assertCovers(chunks, textsOf(3));
    assert.ok(last.waited_s >= 1.7 && last.waited_s < 3, `waited_s ${last.waited_s}`);
  });
});
