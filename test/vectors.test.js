// embedVectors: one Float32Array per call, rows in input order whatever order the server answers
// in; float and base64 answers alike; answers of the wrong shape refused naming the input; the
// settings checked as embed checks them; an AbortSignal that resets what is on the wire; and
// onProgress.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { defaultAnswer, embeddingFor } = require('./support/h2_server');
const { serverAndClient, rejection } = require('./support/fixture');
const { runScript } = require('./support/child');

let server;
let client;
serverAndClient((made) => ({ server, client } = made));

const textsOf = (n, prefix = 'text') => Array.from({ length: n }, (_, i) => `${prefix} ${i}`);
const base64Of = (values) => Buffer.from(new Float32Array(values).buffer).toString('base64');

// The usual answer to `req` with its items changed by `edit(items)`.
function editedAnswer(req, edit) {
  const answer = defaultAnswer(req);
  answer.body.data = edit(answer.body.data, req);
  return answer;
}

function assertRowsOf(result, texts, dimensions = 4) {
  assert.equal(result.dimensions, dimensions);
  assert.ok(result.matrix instanceof Float32Array);
  assert.equal(result.matrix.length, texts.length * dimensions);
  assert.equal(result.vectors.length, texts.length);
  for (let i = 0; i < texts.length; i++) {
    const row = result.vectors[i];
    assert.equal(row.buffer, result.matrix.buffer, `row ${i} is a view into the matrix`);
    assert.equal(row.byteOffset, result.matrix.byteOffset + i * dimensions * 4);
    assert.deepEqual(
      Array.from(row),
      Array.from(new Float32Array(embeddingFor(texts[i], dimensions))),
    );
  }
}

describe('rows in input order', () => {
  const cases = [
    ['in order', {}, () => undefined],
    // The items of each batch listed backwards, and later batches answered first.
    [
      'items listed backwards, batches answered last to first',
      { batch_size: 3, max_concurrent_requests: 8 },
      (req) => ({
        ...editedAnswer(req, (items) => items.reverse()),
        delayMs: 200 - (10 * Number(req.json.input[0].split(' ')[1])) / 3,
      }),
    ],
    [
      'base64, items listed backwards',
      { batch_size: 4, encoding_format: 'base64' },
      (req) => editedAnswer(req, (items) => items.reverse()),
    ],
    [
      'texts read as the call goes, one batch at a time',
      { batch_size: 1, max_concurrent_requests: 3 },
      () => undefined,
    ],
    ['a character budget', { max_chars_per_request: 50 }, () => undefined],
  ];
  for (const [name, options, handler] of cases) {
    test(name, async () => {
      server.handle(handler);
      const texts = textsOf(17);
      assertRowsOf(await client.embedVectors(texts, options), texts);
    });
  }

  test('base64 rows decode to the float rows; the result has the shape of embed results', async () => {
    const texts = textsOf(300, 'a longer text, and ü');
    const floats = await client.embedVectors(texts, { dimensions: 16, batch_size: 32 });
    const encoded = await client.embedVectors(texts, {
      dimensions: 16,
      batch_size: 32,
      encoding_format: 'base64',
    });
    assert.deepEqual(Buffer.from(encoded.matrix.buffer), Buffer.from(floats.matrix.buffer));
    assertRowsOf(encoded, texts, 16);
    assert.deepEqual(Object.keys(encoded), [
      'concurrency',
      'dimensions',
      'endpoints',
      'individual_request_times',
      'matrix',
      'model',
      'response_headers',
      'total_time',
      'usage',
      'vectors',
      'waited_s',
    ]);
    assert.equal(encoded.individual_request_times.length, 10);
    const formats = server.requests.map((r) => r.json.encoding_format);
    assert.deepEqual(new Set(formats), new Set([undefined, 'base64']));
    assert.ok(server.requests.every((r) => r.json.dimensions === 16));
  });

  test('non-finite values stay as they are', async () => {
    const special = [NaN, Infinity, -Infinity, -0];
    server.handle((req) =>
      editedAnswer(req, (items) =>
        items.map((item) => ({ ...item, embedding: base64Of(special) })),
      ),
    );
    const { matrix } = await client.embedVectors(['a', 'b'], { encoding_format: 'base64' });
    assert.deepEqual(Array.from(matrix), [...special, ...special]);
  });

  test('the model is sent when named and left out otherwise; usage is summed over batches', async () => {
    const named = await client.embedVectors(['a', 'b', 'c'], {
      model: 'm1',
      batch_size: 2,
      user: 'u',
    });
    assert.equal(named.model, 'm1');
    assert.deepEqual(named.usage, { prompt_tokens: 3, total_tokens: 3 });
    const unnamed = await client.embedVectors(['a']);
    assert.equal(unnamed.model, 'served-model');
    assert.deepEqual(
      server.requests.map((r) => [r.json.model, r.json.user]),
      [
        ['m1', 'u'],
        ['m1', 'u'],
        [undefined, undefined],
      ],
    );
  });
});

describe('answers of the wrong shape fail the call, naming the input', () => {
  const cases = [
    [
      'an item missing',
      {},
      (req) => editedAnswer(req, (items) => items.slice(1)),
      'The server answered 3 embeddings for a batch of 4 texts',
    ],
    [
      'one row shorter than the others',
      {},
      (req) =>
        editedAnswer(req, (items) =>
          items.map((item) => (item.index === 2 ? { ...item, embedding: [1, 2, 3] } : item)),
        ),
      'The server answered embeddings of different lengths: 3 values for input 2, 4 values for input 0',
    ],
    [
      'a later batch of another length',
      { batch_size: 2, max_concurrent_requests: 1 },
      // Later by time as well as by place: the first batch's rows are surely in before it.
      (req) =>
        req.json.input[0] === 'text 2'
          ? { ...defaultAnswer({ ...req, json: { ...req.json, dimensions: 5 } }), delayMs: 200 }
          : undefined,
      'The server answered embeddings of different lengths: 5 values for input 2, 4 values for input 0',
    ],
    [
      'base64 that is not whole floats',
      { encoding_format: 'base64' },
      (req) =>
        editedAnswer(req, (items) =>
          items.map((item, i) => (i === 0 ? { ...item, embedding: 'AAAAAAA=' } : item)),
        ),
      'The server answered a base64 embedding of 8 characters for input 0, which is not a whole number of 32-bit floats',
    ],
    [
      'base64 with a character outside the alphabet',
      { encoding_format: 'base64' },
      (req) =>
        editedAnswer(req, (items) =>
          items.map((item) =>
            item.index === 3 ? { ...item, embedding: 'AAAA*AAAAAAAAAAAAAAAAA==' } : item,
          ),
        ),
      'The server answered an embedding for input 3 that is not valid base64',
    ],
    [
      'base64 with a character outside the alphabet deep in a long row',
      { encoding_format: 'base64' },
      (req) =>
        editedAnswer(req, (items) =>
          items.map((item) => {
            const text = base64Of(new Array(1024).fill(0.25));
            if (item.index !== 2) return { ...item, embedding: text };
            return { ...item, embedding: `${text.slice(0, 4000)}-${text.slice(4001)}` };
          }),
        ),
      'The server answered an embedding for input 2 that is not valid base64',
    ],
    [
      'a base64 row one value short of the others',
      { encoding_format: 'base64' },
      (req) =>
        editedAnswer(req, (items) =>
          items.map((item) => ({
            ...item,
            embedding: base64Of(new Array(item.index === 1 ? 1023 : 1024).fill(0.5)),
          })),
        ),
      'The server answered embeddings of different lengths: 1023 values for input 1, 1024 values for input 0',
    ],
    [
      'rows of no values',
      {},
      (req) => editedAnswer(req, (items) => items.map((item) => ({ ...item, embedding: [] }))),
      'The server answered an embedding of no values for input 0',
    ],
    [
      'base64 rows of no values',
      { encoding_format: 'base64' },
      (req) => editedAnswer(req, (items) => items.map((item) => ({ ...item, embedding: '' }))),
      'The server answered an embedding of no values for input 0',
    ],
    [
      'one row of no values after rows of 4',
      { batch_size: 2, max_concurrent_requests: 1 },
      (req) =>
        editedAnswer(req, (items) =>
          items.map((item, i) =>
            req.json.input[i] === 'text 3' ? { ...item, embedding: [] } : item,
          ),
        ),
      'The server answered an embedding of no values for input 3',
    ],
  ];
  for (const [name, options, handler, message] of cases) {
    test(name, async () => {
      server.handle(handler);
      const err = await rejection(client.embedVectors(textsOf(4), options));
      assert.equal(err.code, 'GenericFailure');
      assert.equal(err.message, message);
    });
  }

  // embedStream numbers its chunks' texts through the add-on's own entry, not through this one.
  test('embedVectors takes two arguments: a third does not renumber the inputs', async () => {
    const [, , handler, message] = cases[1];
    server.handle(handler);
    const err = await rejection(client.embedVectors(textsOf(4), {}, 100));
    assert.equal(err.message, message);
  });
});

test('rows of no values: embedStream fails as embedVectors does; embed keeps them', async () => {
  const empty = (items) => items.map((item) => ({ ...item, embedding: [] }));
  server.handle((req) => editedAnswer(req, empty));
  const chunks = [];
  const err = await rejection(
    (async () => {
      for await (const chunk of client.embedStream(textsOf(6), { batch_size: 2 }))
        chunks.push(chunk);
    })(),
  );
  // Chunks run side by side: any of them may fail first.
  assert.match(err.message, /^The server answered an embedding of no values for input [024]$/);
  assert.deepEqual(chunks, []);
  const answer = await client.embed(textsOf(3), 'm');
  assert.deepEqual(
    answer.data.map((item) => item.embedding),
    [[], [], []],
  );
});

test('a matrix counts as external memory while it is held and is freed once dropped; a failed call leaves none', async () => {
  // The fourth request of each call answers rows one value short.
  server.handle((req) => {
    const answer = defaultAnswer(req);
    if (req.json.input[0] === 'text 192' && req.json.user === 'fail')
      answer.body.data[0].embedding.pop();
    return answer;
  });
  const r = await runScript(
    `const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'k');
     const texts = Array.from({ length: 256 }, (_, i) => 'text ' + i);
     const options = { dimensions: 2048, batch_size: 64, max_concurrent_requests: 1 };
     const external = async () => {
       for (let i = 0; i < 5; i++) { globalThis.gc(); await new Promise((r) => setTimeout(r, 20)); }
       return process.memoryUsage().external;
     };
     (async () => {
       await client.embedVectors(['warm up'], options);
       const base = await external();
       let held = await client.embedVectors(texts, options);
       const holding = await external();
       held = null;
       const dropped = await external();
       const failed = await client.embedVectors(texts, { ...options, user: 'fail' }).then(() => 'resolved', (e) => e.message);
       const afterFailure = await external();
       report({ held: holding - base, dropped: dropped - base, afterFailure: afterFailure - base, failed });
     })();`,
    { nodeArgs: ['--expose-gc'] },
  );
  assert.equal(r.code, 0, r.stderr);
  const [{ held, dropped, afterFailure, failed }] = r.reports;
  const bytes = 256 * 2048 * 4;
  assert.match(failed, /different lengths: 2047 values for input 192/);
  assert.ok(held >= bytes, `held: ${held}`);
  assert.ok(Math.abs(dropped) < bytes / 4, `dropped: ${dropped}`);
  assert.ok(Math.abs(afterFailure) < bytes / 4, `after the failure: ${afterFailure}`);
});

// embedVectors decodes each answer as its DATA frames come, where embed reads the whole body:
// the rows, and the errors of a body cut short or of the wrong shape, must be the same.
describe('answers decoded as they arrive', () => {
  const pieces = [1, 2, 3, 5, 7, 11, 64];
  for (const encoding_format of ['float', 'base64']) {
    test(`${encoding_format} rows in DATA frames of a few bytes each`, async () => {
      const texts = textsOf(9);
      server.handle(() => ({ pieces }));
      const result = await client.embedVectors(texts, { encoding_format, batch_size: 4 });
      assertRowsOf(result, texts);
      assert.equal(server.requests.length, 3);
    });
  }

  test('answers of many hundred KB, handed on to be decoded in pieces', async () => {
    const texts = textsOf(200);
    server.handle(() => ({ pieces: [70_000, 999, 4096] }));
    const result = await client.embedVectors(texts, { dimensions: 1024, batch_size: 64 });
    assertRowsOf(result, texts, 1024);
  });

  // Rows of bit patterns no float list could carry (NaN payloads, signalling NaNs, subnormals),
  // long enough for the decoder's wide path, of lengths that leave it a tail, in pieces that
  // cut them anywhere.
  test('long base64 rows are the bytes sent, bit for bit', async () => {
    const rowBytes = (text, dims) => {
      let s = (Number(text.split(' ')[1]) + 1) * 2654435761;
      const words = new Uint32Array(dims);
      for (let k = 0; k < dims; k++) {
        s = (Math.imul(s ^ (s >>> 15), 2246822519) + k) >>> 0;
        words[k] = k % 5 === 0 ? 0x7fa00000 + (s & 0xfffff) : s;
      }
      return Buffer.from(words.buffer);
    };
    for (const dims of [1024, 1031]) {
      const texts = textsOf(20);
      server.handle((req) => ({
        ...editedAnswer(req, (items) =>
          items.map((item) => ({
            ...item,
            embedding: rowBytes(req.json.input[item.index], dims).toString('base64'),
          })),
        ),
        pieces: [9_999, 333, 64_000],
      }));
      const result = await client.embedVectors(texts, { encoding_format: 'base64', batch_size: 8 });
      assert.equal(result.dimensions, dims);
      const { buffer, byteOffset, byteLength } = result.matrix;
      const got = Buffer.from(buffer, byteOffset, byteLength);
      assert.ok(got.equals(Buffer.concat(texts.map((t) => rowBytes(t, dims)))), `rows of ${dims}`);
    }
  });

  const faults = [
    ['the stream reset mid-body', { resetMidBody: true }],
    ['the connection dropped mid-body', { truncateBody: 'drop' }],
    ['a body shorter than its content-length', { truncateBody: true }],
    ['not JSON', { body: 'not json', pieces }],
    [
      'a number where a string belongs',
      (req) => ({
        ...editedAnswer(req, (items) => items.map((item) => ({ ...item, object: 1 }))),
        pieces,
      }),
    ],
    [
      'a string among the numbers',
      (req) => ({
        ...editedAnswer(req, (items) =>
          items.map((item) => ({ ...item, embedding: [1, 'x', 3, 4] })),
        ),
        pieces,
      }),
    ],
    [
      'an item without its index',
      (req) => ({
        ...editedAnswer(req, (items) => items.map(({ index, ...item }) => item)),
        pieces,
      }),
    ],
  ];
  for (const [name, fault] of faults) {
    test(`${name}: fails as embed does`, async () => {
      const action =
        typeof fault === 'function' ? fault : (req) => ({ ...defaultAnswer(req), ...fault });
      server.handle(action);
      const fromEmbed = await rejection(client.embed(textsOf(4), 'm'));
      const fromVectors = await rejection(client.embedVectors(textsOf(4), { model: 'm' }));
      assert.equal(fromVectors.code, 'GenericFailure');
      assert.match(fromVectors.message, /^Failed to parse response JSON: /);
      // Where the body is JSON the readers agree word for word; on bytes that are not JSON
      // each words it its own way.
      if (name !== 'not JSON') assert.equal(fromVectors.message, fromEmbed.message);
    });
  }
});

describe('arguments', () => {
  const typeErrors = [
    [[undefined], 'napi_array_expected', '`input` must be an array of strings, got undefined'],
    [[['a', 1]], 'napi_string_expected', '`input[1]` must be a string, got number'],
    [[['a'], 5], 'napi_object_expected', '`options` must be an object, got number'],
    [[['a'], { model: 1 }], 'napi_string_expected', '`model` must be a string, got number'],
    [
      [['a'], { batch_size: '8' }],
      'napi_number_expected',
      '`batch_size` must be a number, got string',
    ],
    [
      [['a'], { hedge_delay: true }],
      'napi_number_expected',
      '`hedge_delay` must be a number, got boolean',
    ],
    [
      [['a'], { encoding_format: 'int8' }],
      'napi_invalid_arg',
      '`encoding_format` must be "float" or "base64", got "int8"',
    ],
    [
      [['a'], { signal: {} }],
      'napi_object_expected',
      '`signal` must be an AbortSignal, got object',
    ],
    [
      [['a'], { onProgress: 'x' }],
      'napi_function_expected',
      '`onProgress` must be a function, got string',
    ],
  ];
  for (const [args, code, message] of typeErrors) {
    test(`throws at once: ${message}`, () => {
      assert.throws(
        () => client.embedVectors(...args),
        (err) => {
          assert.ok(err instanceof TypeError, err);
          assert.equal(err.code, code);
          assert.equal(err.message, message);
          return true;
        },
      );
    });
  }

  // Named as embed's positional settings are, and refused as embed refuses them.
  const settings = [
    {},
    { batch_size: 0 },
    { batch_size: 2000 },
    { max_concurrent_requests: 0 },
    { timeout_s: 0.5 },
    { max_chars_per_request: 10 },
    { hedge_delay: 0.1 },
    { hedge_delay: 1, timeout_s: 1 },
  ];
  for (const s of settings) {
    const empty = Object.keys(s).length === 0;
    test(`rejects as embed does: ${empty ? 'an empty input' : JSON.stringify(s)}`, async () => {
      const input = empty ? [] : ['a'];
      const expected = await rejection(
        client.embed(
          input,
          'm',
          null,
          null,
          null,
          s.max_concurrent_requests,
          s.batch_size,
          s.timeout_s,
          s.max_chars_per_request,
          s.hedge_delay,
        ),
      );
      const err = await rejection(client.embedVectors(input, s));
      assert.equal(err.code, expected.code);
      assert.equal(err.message, expected.message);
    });
  }

  test('a `this` that is not a client', () => {
    assert.throws(() => client.embedVectors.call({}, ['a']), { code: 'napi_invalid_arg' });
  });

  // Counts are read exactly: no value wraps or truncates into another (2^32 + 5 into 5, 1.5 into 1).
  const counts = [
    ['batch_size', 'from 1 to 1024'],
    ['max_concurrent_requests', 'from 1 to 1024'],
    ['max_chars_per_request', 'from 50 to 256000'],
    ['dimensions', 'from 1 to 4294967295'],
  ];
  const notCounts = [
    [2 ** 32 + 5, '4294967301'],
    [2 ** 32, '4294967296'],
    [-1, '-1'],
    [1.5, '1.5'],
    [NaN, 'NaN'],
    [Infinity, 'Infinity'],
    [-Infinity, '-Infinity'],
    [2 ** 53, '9007199254740992'],
  ];
  for (const [name, range] of counts) {
    test(`${name}: a number that is no integer ${range} rejects with InvalidArg, nothing sent`, async () => {
      for (const [value, shown] of notCounts) {
        const err = await rejection(client.embedVectors(['a', 'b'], { [name]: value }));
        assert.equal(err.code, 'InvalidArg', `${name}: ${shown}`);
        assert.equal(err.message, `${name} must be an integer ${range}, got ${shown}`);
      }
      assert.throws(() => client.embedVectors(['a'], { [name]: '5' }), {
        name: 'TypeError',
        code: 'napi_number_expected',
      });
      assert.equal(server.requests.length, 0);
    });
  }

  test('the limits of each count are taken as they are; one past them is refused as embed refuses it', async () => {
    const taken = [
      [{ batch_size: 1 }, 3],
      [{ batch_size: 1024 }, 1],
      [{ max_concurrent_requests: 1 }, 1],
      [{ max_concurrent_requests: 1024 }, 1],
      [{ max_chars_per_request: 50 }, 1],
      [{ max_chars_per_request: 256000 }, 1],
      [{ dimensions: 1 }, 1],
      [{ dimensions: 2 ** 32 - 1 }, 1],
    ];
    for (const [options, requests] of taken) {
      server.reset();
      // Rows of 4 values whatever dimensions were asked for: the server is not to build 2^32 - 1.
      server.handle((req) =>
        defaultAnswer({ ...req, json: { ...req.json, dimensions: undefined } }),
      );
      assertRowsOf(await client.embedVectors(textsOf(3), options), textsOf(3));
      assert.equal(server.requests.length, requests, JSON.stringify(options));
      if (options.dimensions) assert.equal(server.requests[0].json.dimensions, options.dimensions);
    }
    server.reset();
    const refused = [
      { batch_size: 0 },
      { batch_size: 1025 },
      { max_concurrent_requests: 1025 },
      { max_chars_per_request: 49 },
      { max_chars_per_request: 256001 },
    ];
    for (const s of refused) {
      const expected = await rejection(
        client.embed(
          ['a'],
          'm',
          null,
          null,
          null,
          s.max_concurrent_requests,
          s.batch_size,
          null,
          s.max_chars_per_request,
        ),
      );
      const err = await rejection(client.embedVectors(['a'], s));
      assert.deepEqual(
        { code: err.code, message: err.message },
        { code: 'InvalidArg', message: expected.message },
      );
    }
    const zero = await rejection(client.embedVectors(['a'], { dimensions: 0 }));
    assert.equal(zero.message, 'dimensions must be an integer from 1 to 4294967295, got 0');
    assert.equal(server.requests.length, 0);
  });

  test('the positional methods still convert as before: a batch size of 2^32 + 5 is 5', async () => {
    const out = await client.embed(textsOf(12), 'm', null, null, null, null, 2 ** 32 + 5);
    assert.equal(out.data.length, 12);
    assert.deepEqual(
      server.requests.map((r) => r.json.input.length),
      [5, 5, 2],
    );
  });
});

describe('an AbortSignal', () => {
  const hang = () => ({ delayMs: 30_000 });

  async function assertUsable() {
    const texts = textsOf(5);
    server.handle(undefined);
    assertRowsOf(await client.embedVectors(texts), texts);
  }

  test('already aborted: rejects with its reason, nothing sent', async () => {
    const reason = new Error('stop');
    const err = await rejection(client.embedVectors(['a'], { signal: AbortSignal.abort(reason) }));
    assert.equal(err, reason);
    const plain = await rejection(client.embedVectors(['a'], { signal: AbortSignal.abort() }));
    assert.equal(plain.name, 'AbortError');
    assert.ok(plain instanceof DOMException);
    assert.equal(server.requests.length, 0);
  });

  const stages = [
    // One request out, the rest waiting for a permit.
    ['while the later batches wait for permits', { batch_size: 1, max_concurrent_requests: 1 }, 1],
    ['with every batch in flight', { batch_size: 2, max_concurrent_requests: 8 }, 4],
  ];
  for (const [name, options, inFlight] of stages) {
    test(`${name}: rejects with its reason, resets what is on the wire, sends nothing more`, async () => {
      server.handle(hang);
      const controller = new AbortController();
      const call = client.embedVectors(textsOf(8), { ...options, signal: controller.signal });
      await server.waitForRequests(inFlight, 5000);
      const reason = new Error('enough');
      controller.abort(reason);
      assert.equal(await rejection(call), reason);
      await server.waitForResets(inFlight, 5000);
      await server.waitForIdle(5000);
      await new Promise((resolve) => setTimeout(resolve, 100));
      assert.equal(server.requests.length, inFlight);
      assert.ok(server.requests.every((r) => r.clientReset));
      await assertUsable();
    });
  }

  test('aborted after the call ended: no effect; one signal for several calls', async () => {
    const controller = new AbortController();
    const first = await client.embedVectors(['a'], { signal: controller.signal });
    server.handle(hang);
    const second = client.embedVectors(['b', 'c'], { signal: controller.signal, batch_size: 1 });
    await server.waitForRequests(3, 5000);
    controller.abort();
    assert.equal((await rejection(second)).name, 'AbortError');
    assert.equal(first.dimensions, 4);
    await server.waitForIdle(5000);
  });
});

describe('onProgress', () => {
  test('done only grows, each report follows the last, the final report has everything', async () => {
    // One request at a time, each taking a while: reports come at most about ten a second.
    server.handle(() => ({ delayMs: 40 }));
    const reports = [];
    const texts = textsOf(20);
    await client.embedVectors(texts, {
      batch_size: 1,
      max_concurrent_requests: 1,
      onProgress: (p) => reports.push(p),
    });
    assert.ok(reports.length >= 2 && reports.length < 20, `${reports.length} reports`);
    for (let i = 1; i < reports.length; i++) {
      assert.ok(reports[i].done >= reports[i - 1].done);
      assert.ok(reports[i].elapsed_s >= reports[i - 1].elapsed_s);
    }
    assert.deepEqual(Object.keys(reports.at(-1)).sort(), [
      'concurrency',
      'done',
      'elapsed_s',
      'hedges',
      'requests',
      'retries',
      'total',
      'waited_s',
    ]);
    assert.deepEqual(
      { ...reports.at(-1), elapsed_s: 0 },
      {
        done: 20,
        total: 20,
        requests: 20,
        retries: 0,
        hedges: 0,
        concurrency: 1,
        elapsed_s: 0,
        waited_s: 0,
      },
    );
  });

  test('counts retries and hedges', async () => {
    let n = 0;
    server.handle(() => (n++ === 0 ? { status: 503, body: 'busy' } : undefined));
    let last;
    await client.embedVectors(['a'], { onProgress: (p) => (last = p) });
    assert.equal(last.retries, 1);

    server.reset();
    let first = true;
    server.handle(() => (first ? ((first = false), { delayMs: 2000 }) : undefined));
    await client.embedVectors(['a'], { hedge_delay: 0.2, onProgress: (p) => (last = p) });
    assert.equal(last.hedges, 1);
  });

  test('a throwing callback does not break the call', async () => {
    let calls = 0;
    const texts = textsOf(3);
    const result = await client.embedVectors(texts, {
      onProgress: () => {
        calls++;
        throw new Error('from the callback');
      },
    });
    assertRowsOf(result, texts);
    assert.ok(calls >= 1);
  });
});

// Callers' objects that misbehave, each case in a child process under Node's default settings,
// where a rejection nobody handles ends the process: it must exit 0 having reported everything.
describe('careless callers do not end the process', () => {
  const cases = [
    {
      name: 'a signal whose addEventListener throws: embedVectors and embedStream throw it, nothing else',
      script: `
        const signal = { aborted: false, addEventListener() { throw new Error('no listeners'); },
          removeEventListener() {} };
        for (const start of [() => client.embedVectors(['a'], { signal }),
          () => client.embedStream(['a', 'b'], { signal })]) {
          try { start(); report('started'); } catch (err) { report(err.message); }
        }
        const source = { [Symbol.iterator]: () => ({ next: () => ({ done: true }),
          return: () => (report('source closed'), { done: true }) }) };
        try { client.embedStream(source, { signal }); } catch (err) { report(err.message); }
      `,
      reports: ['no listeners', 'no listeners', 'source closed', 'no listeners'],
    },
    {
      name: 'a signal whose removeEventListener throws: the calls and streams still end',
      script: `
        const target = new EventTarget();
        const signal = { aborted: false, addEventListener: target.addEventListener.bind(target),
          removeEventListener() { throw new Error('stays'); } };
        const vectors = await client.embedVectors(['a'], { signal });
        report(vectors.vectors.length);
        let chunks = 0;
        for await (const chunk of client.embedStream(['a', 'b', 'c'], { signal, batch_size: 2 })) chunks++;
        report(chunks);
      `,
      reports: [1, 2],
    },
    {
      name: 'an async onProgress that rejects: the calls and streams go on',
      script: `
        const onProgress = async () => { throw new Error('from onProgress'); };
        const vectors = await client.embedVectors(['a', 'b', 'c'], { batch_size: 1, onProgress });
        report(vectors.vectors.length);
        let chunks = 0;
        for await (const chunk of client.embedStream(['a', 'b', 'c'], { batch_size: 1, onProgress })) chunks++;
        report(chunks);
        await new Promise((resolve) => setTimeout(resolve, 50));
        report('alive');
      `,
      reports: [3, 3, 'alive'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const run = await runScript(`
        const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'test-key');
        (async () => { ${c.script} })().catch((err) => report('failed: ' + err.message));
      `);
      assert.deepEqual(
        { code: run.code, signal: run.signal },
        { code: 0, signal: null },
        run.stderr,
      );
      assert.deepEqual(run.reports, c.reports);
    });
  }

  test('20 calls and 20 streams on one AbortSignal: no MaxListenersExceededWarning, and all abort', async () => {
    server.handle(() => ({ delayMs: 30_000 }));
    const run = await runScript(`
      process.on('warning', (w) => report('warning: ' + w.name));
      const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'test-key');
      const controller = new AbortController();
      const { signal } = controller;
      const calls = [];
      for (let i = 0; i < 20; i++) calls.push(client.embedVectors(['a' + i], { signal }));
      for (let i = 0; i < 20; i++) calls.push(client.embedStream(['b' + i], { signal }).next());
      setTimeout(() => controller.abort(new Error('enough')), 200);
      Promise.allSettled(calls).then((outcomes) => {
        report(outcomes.map((o) => o.status === 'rejected' ? o.reason.message : 'resolved'));
        setTimeout(() => report('done'), 50);
      });
    `);
    assert.deepEqual({ code: run.code, signal: run.signal }, { code: 0, signal: null }, run.stderr);
    assert.deepEqual(run.reports, [new Array(40).fill('enough'), 'done']);
    await server.waitForIdle(5000);
  });

  test('calls and streams on one AbortSignal share one listener, gone with the last', async () => {
    const { getEventListeners } = require('node:events');
    const { signal } = new AbortController();
    const call = client.embedVectors(['a'], { signal });
    const stream = client.embedStream(['b', 'c'], { signal });
    const chunk = stream.next();
    assert.equal(getEventListeners(signal, 'abort').length, 1);
    await call;
    assert.equal((await chunk).done, false);
    assert.equal(getEventListeners(signal, 'abort').length, 1, 'the stream still holds it');
    assert.equal((await stream.next()).done, true);
    assert.equal(getEventListeners(signal, 'abort').length, 0);
  });
});
