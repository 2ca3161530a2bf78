// embedVectors' `out`: the rows written into the caller's Float32Array at its row offset, the
// result's views over it, the same bits as a call that makes its own matrix; shared memory read
// by a worker; buffers too short refused before a row is written; buffers that could move or
// shrink under the writers refused, and a transfer during the call copies in place of moving.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { defaultAnswer } = require('./support/h2_server');
const { serverAndClient, rejection } = require('./support/fixture');
const { runScript } = require('./support/child');

let server;
let client;
serverAndClient((made) => ({ server, client } = made));

const textsOf = (n, prefix = 'text') => Array.from({ length: n }, (_, i) => `${prefix} ${i}`);
const SENTINEL = -7.25;
const bitsOf = (floats) =>
  Array.from(new Uint32Array(floats.buffer, floats.byteOffset, floats.length));

// Before Node 20.16 a plain ArrayBuffer cannot be kept from being transferred away, so `out`
// takes only shared memory there (README): the tests then write into that.
const PLAIN_TAKEN = typeof process.getBuiltinModule === 'function';
const Memory = PLAIN_TAKEN ? ArrayBuffer : SharedArrayBuffer;

function filled(length, Backing = Memory) {
  const out = new Float32Array(new Backing(length * 4));
  out.fill(SENTINEL);
  return out;
}

// Base64 answers carry every bit of a float, NaN payloads and negative zero included.
function oddFloatsAnswer(req) {
  const answer = defaultAnswer(req);
  for (const item of answer.body.data) {
    const row = new Float32Array(4);
    new Uint32Array(row.buffer).set([0x7fc00001, 0x80000000, 0x00000001, 0x3f800000 + item.index]);
    item.embedding = Buffer.from(row.buffer).toString('base64');
  }
  return answer;
}

describe('rows written into out', () => {
  const cases = [
    ['from the start, out just long enough', { n: 10, offset: undefined, spare: 0 }],
    ['at a row offset, rows to spare after', { n: 10, offset: 3, spare: 2 }],
    ['in batches answered out of order', { n: 23, offset: 5, spare: 1, scrambled: true }],
    ['base64 rows with odd bit patterns', { n: 7, offset: 1, spare: 0, base64: true }],
  ];
  for (const [name, c] of cases) {
    test(`${name}: views into out, the bits made without it, the rest untouched`, async () => {
      if (c.scrambled) {
        server.handle((req) => ({
          ...defaultAnswer(req),
          delayMs: 60 - 2 * Number(req.json.input[0].split(' ')[1]),
        }));
      }
      if (c.base64) server.handle(oddFloatsAnswer);
      const texts = textsOf(c.n);
      const options = { batch_size: 3, max_concurrent_requests: 8 };
      if (c.base64) options.encoding_format = 'base64';
      const own = await client.embedVectors(texts, options);
      const offset = c.offset ?? 0;
      const out = filled((offset + c.n + c.spare) * 4);
      const result = await client.embedVectors(texts, { ...options, out, out_offset: c.offset });
      assert.equal(result.dimensions, 4);
      assert.equal(result.matrix.buffer, out.buffer, 'matrix is a view of out, not a copy');
      assert.equal(result.matrix.byteOffset, offset * 16);
      assert.equal(result.matrix.length, c.n * 4);
      assert.deepEqual(bitsOf(result.matrix), bitsOf(own.matrix));
      for (let i = 0; i < c.n; i++) {
        assert.equal(result.vectors[i].buffer, out.buffer);
        assert.equal(result.vectors[i].byteOffset, (offset + i) * 16);
        assert.equal(result.vectors[i].length, 4);
      }
      const outside = [...out.subarray(0, offset * 4), ...out.subarray((offset + c.n) * 4)];
      assert.ok(
        outside.every((v) => v === SENTINEL),
        'rows outside the call stay as they were',
      );
    });
  }

  test('one out reused by calls at successive offsets holds all their rows', async () => {
    const out = filled(12 * 4);
    const parts = [textsOf(5, 'a'), textsOf(4, 'b'), textsOf(3, 'c')];
    let at = 0;
    const expected = [];
    for (const texts of parts) {
      const r = await client.embedVectors(texts, { out, out_offset: at, batch_size: 2 });
      expected.push(...bitsOf((await client.embedVectors(texts)).matrix));
      assert.equal(r.vectors.length, texts.length);
      at += texts.length;
    }
    assert.deepEqual(bitsOf(out), expected);
  });
});

test('out over a SharedArrayBuffer: a worker thread reads the rows after the call', async () => {
  const { Worker } = require('node:worker_threads');
  const texts = textsOf(9);
  const out = filled(9 * 4, SharedArrayBuffer);
  const result = await client.embedVectors(texts, { out, batch_size: 2 });
  assert.equal(result.matrix.buffer, out.buffer);
  const worker = new Worker(
    `const { parentPort, workerData } = require('node:worker_threads');
     parentPort.postMessage(Array.from(new Uint32Array(workerData)));`,
    { eval: true, workerData: out.buffer },
  );
  const seen = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
  assert.deepEqual(seen, bitsOf((await client.embedVectors(texts)).matrix));
});

describe('an out too short fails the call, no row written past it', () => {
  test('dimensions given: InvalidArg as the call starts, nothing sent', async () => {
    const cases = [
      [
        filled(4 * 8 - 1),
        {},
        '`out` holds 31 floats, too few for 4 rows of 8 values from row 0 on (32 floats)',
      ],
      [
        filled(40),
        { out_offset: 2 },
        '`out` holds 40 floats, too few for 4 rows of 8 values from row 2 on (48 floats)',
      ],
      [
        filled(40),
        { out_offset: 4294967295 },
        'too few for 4 rows of 8 values from row 4294967295 on',
      ],
    ];
    for (const [out, extra, message] of cases) {
      const err = await rejection(
        client.embedVectors(textsOf(4), { dimensions: 8, out, ...extra }),
      );
      assert.equal(err.code, 'InvalidArg');
      assert.ok(err.message.includes(message), err.message);
      assert.ok(out.every((v) => v === SENTINEL));
    }
    assert.equal(server.requests.length, 0);
  });

  test('dimensions told by the first answer: the call fails there, out untouched', async () => {
    // Every batch answers, most at once: none of them may write a row.
    const out = filled(20 * 4 - 1);
    const err = await rejection(
      client.embedVectors(textsOf(20), { out, batch_size: 2, max_concurrent_requests: 10 }),
    );
    assert.equal(err.code, 'InvalidArg');
    assert.match(
      err.message,
      /`out` holds 79 floats, too few for 20 rows of 4 values from row 0 on \(80 floats\)/,
    );
    assert.ok(out.every((v) => v === SENTINEL));
  });

  test('a server answering longer rows than `dimensions` asked: refused at the first', async () => {
    server.handle((req) => defaultAnswer({ ...req, json: { ...req.json, dimensions: 6 } }));
    const out = filled(3 * 4);
    const err = await rejection(client.embedVectors(textsOf(3), { dimensions: 4, out }));
    assert.equal(err.code, 'InvalidArg');
    assert.match(err.message, /too few for 3 rows of 6 values/);
    assert.ok(out.every((v) => v === SENTINEL));
  });
});

describe('arguments', () => {
  test('an out that is no Float32Array is a TypeError, thrown before anything is sent', () => {
    const cases = [
      [new Float64Array(8), 'object'],
      [new Uint8Array(32), 'object'],
      [Buffer.alloc(32), 'object'],
      [new ArrayBuffer(32), 'object'],
      [new DataView(new ArrayBuffer(32)), 'object'],
      [[0, 0, 0, 0], 'array'],
      ['floats', 'string'],
      [8, 'number'],
    ];
    for (const [out, type] of cases) {
      assert.throws(() => client.embedVectors(['a'], { out }), {
        name: 'TypeError',
        code: 'napi_invalid_arg',
        message: `\`out\` must be a Float32Array, got ${type}`,
      });
    }
    assert.equal(server.requests.length, 0);
  });

  test('buffers that could shrink or are gone are refused', () => {
    const resizable = new Float32Array(new ArrayBuffer(16, { maxByteLength: 64 }));
    if (resizable.buffer.resizable) {
      assert.throws(() => client.embedVectors(['a'], { out: resizable }), {
        code: 'napi_invalid_arg',
        message:
          '`out` must be a Float32Array over memory that stays put, got one over a resizable ' +
          'ArrayBuffer',
      });
    }
    if (!PLAIN_TAKEN) {
      assert.throws(() => client.embedVectors(['a'], { out: new Float32Array(16) }), {
        code: 'napi_invalid_arg',
        message: /which this Node cannot keep from being transferred/,
      });
    }
    const gone = new Float32Array(16);
    structuredClone(gone.buffer, { transfer: [gone.buffer] });
    assert.throws(() => client.embedVectors(['a'], { out: gone }), {
      code: 'napi_invalid_arg',
      message: /detached/,
    });
  });

  test('out_offset: a count from 0, and only with out', async () => {
    const cases = [
      [{ out_offset: 1 }, 'out_offset is a place in `out`, and no `out` is given'],
      [
        { out: filled(8), out_offset: -1 },
        'out_offset must be an integer from 0 to 4294967295, got -1',
      ],
      [
        { out: filled(8), out_offset: 0.5 },
        'out_offset must be an integer from 0 to 4294967295, got 0.5',
      ],
    ];
    for (const [options, message] of cases) {
      const err = await rejection(client.embedVectors(['a'], options));
      assert.deepEqual([err.code, err.message], ['InvalidArg', message]);
    }
    assert.throws(() => client.embedVectors(['a'], { out: filled(8), out_offset: '1' }), {
      code: 'napi_number_expected',
    });
  });

  test('embedStream checks out as embedVectors does, before reading the source', () => {
    let read = 0;
    const source = {
      [Symbol.iterator]: () => ({ next: () => (read++, { done: false, value: 'a' }) }),
    };
    assert.throws(() => client.embedStream(source, { out: new Float64Array(8) }), {
      code: 'napi_invalid_arg',
      message: '`out` must be a Float32Array, got object',
    });
    assert.equal(read, 0);
  });
});

describe('embedStream into out', () => {
  test('each chunk at its place, its matrix a view of out, the rows those of a call', async () => {
    const texts = textsOf(11);
    const out = filled((2 + 11) * 4);
    const seen = [];
    for await (const chunk of client.embedStream(texts, { out, out_offset: 2, batch_size: 3 })) {
      assert.equal(chunk.matrix.buffer, out.buffer);
      assert.equal(chunk.matrix.byteOffset, (2 + chunk.offset) * 16);
      assert.equal(chunk.vectors[0].byteOffset, (2 + chunk.offset) * 16);
      seen.push([chunk.offset, chunk.vectors.length]);
    }
    seen.sort((a, b) => a[0] - b[0]);
    assert.deepEqual(seen, [
      [0, 3],
      [3, 3],
      [6, 3],
      [9, 2],
    ]);
    assert.deepEqual(bitsOf(out.subarray(8)), bitsOf((await client.embedVectors(texts)).matrix));
    assert.ok(out.subarray(0, 8).every((v) => v === SENTINEL));
  });

  // Without dimensions the first answer's rows tell their length; with them a chunk too long for
  // out is refused before it is sent, and so is every chunk started beside it.
  for (const [name, extra, sentBefore] of [
    ['told by its rows', {}, 9],
    ['known from dimensions, refused unsent', { dimensions: 4 }, 6],
  ]) {
    test(`a chunk past the end of out ends the stream there, the ones before it kept (${name})`, async () => {
      const out = filled(7 * 4);
      const offsets = [];
      let failure;
      try {
        const options = { out, batch_size: 3, max_concurrent_requests: 1, ...extra };
        for await (const chunk of client.embedStream(textsOf(11), options))
          offsets.push(chunk.offset);
      } catch (err) {
        failure = err;
      }
      assert.deepEqual(offsets, [0, 3]);
      assert.equal(failure.code, 'InvalidArg');
      assert.match(
        failure.message,
        /`out` holds 28 floats, too few for 3 rows of 4 values from row 6 on/,
      );
      assert.ok(out.subarray(6 * 4).every((v) => v === SENTINEL));
      await server.waitForIdle(5000);
      const sent = server.requests.flatMap((r) => r.json.input.map((t) => Number(t.split(' ')[1])));
      assert.ok(Math.max(...sent) < sentBefore, `sent ${sent}`);
    });
  }
});

test(
  'a transfer of out during the call copies it: the rows still go into out',
  { skip: !PLAIN_TAKEN && 'a plain ArrayBuffer is not taken by this Node' },
  async () => {
    // In a child: were the memory moved away while rows are written, the process could crash.
    server.handle((req) => ({ ...defaultAnswer(req), delayMs: 30 }));
    const run = await runScript(`
    const { MessageChannel, Worker } = require('node:worker_threads');
    const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'test-key');
    const texts = Array.from({ length: 40 }, (_, i) => 'text ' + i);
    (async () => {
      const own = await client.embedVectors(texts);
      const out = new Float32Array(40 * 4);
      const call = client.embedVectors(texts, { out, batch_size: 2, max_concurrent_requests: 2 });
      await new Promise((resolve) => setTimeout(resolve, 50));
      const { port1, port2 } = new MessageChannel();
      // Node 20 copies the buffer it may not move; later releases refuse to post it.
      let copied;
      try {
        const received = new Promise((resolve) => port2.once('message', resolve));
        port1.postMessage(out.buffer, [out.buffer]);
        const copy = await received;
        copied = copy !== out.buffer && copy.byteLength;
      } catch (err) {
        copied = err.name;
      }
      port2.close();
      let cloned = null;
      try {
        structuredClone(out.buffer, { transfer: [out.buffer] });
        cloned = out.buffer.byteLength;
      } catch (err) {
        cloned = err.name;
      }
      port1.close();
      const worker = new Worker('', { eval: true });
      try {
        worker.postMessage(out.buffer, [out.buffer]);
      } catch (err) {}
      await worker.terminate();
      const r = await call;
      report({
        length: out.buffer.byteLength,
        copied,
        cloned,
        same: Buffer.compare(Buffer.from(r.matrix.buffer), Buffer.from(own.matrix.buffer)) === 0,
        view: r.matrix.buffer === out.buffer,
      });
    })().catch((err) => report('failed: ' + err.message));
  `);
    assert.deepEqual({ code: run.code, signal: run.signal }, { code: 0, signal: null }, run.stderr);
    const [result] = run.reports;
    assert.equal(result.length, 640, 'out keeps its memory');
    assert.ok(result.copied === 640 || result.copied === 'DataCloneError', String(result.copied));
    assert.ok(result.cloned === 640 || result.cloned === 'DataCloneError', String(result.cloned));
    assert.equal(result.same, true);
    assert.equal(result.view, true);
  },
);

test('calls into one out allocate no matrix: V8 is told of no memory, results held', async () => {
  const r = await runScript(
    `const client = new ZorvaneClient(${JSON.stringify(server.url)}, 'k');
     const texts = Array.from({ length: 256 }, (_, i) => 'text ' + i);
     const options = { dimensions: 2048, batch_size: 64, max_concurrent_requests: 2 };
     const external = async () => {
       for (let i = 0; i < 5; i++) { globalThis.gc(); await new Promise((r) => setTimeout(r, 20)); }
       return process.memoryUsage().external;
     };
     (async () => {
       const out = new Float32Array(new ${Memory.name}(256 * 2048 * 4));
       await client.embedVectors(['warm up'], { ...options, out });
       const base = await external();
       const held = [];
       for (let i = 0; i < 3; i++) held.push(await client.embedVectors(texts, { ...options, out }));
       const holding = await external();
       const own = await client.embedVectors(texts, options);
       const same = held.every((h) => h.matrix.buffer === out.buffer);
       report({ holding: holding - base, own: (await external()) - base,
         same: same && own.matrix.buffer !== out.buffer });
     })();`,
    { nodeArgs: ['--expose-gc'] },
  );
  assert.equal(r.code, 0, r.stderr);
  const [{ holding, own, same }] = r.reports;
  const bytes = 256 * 2048 * 4;
  assert.ok(Math.abs(holding) < bytes / 4, `three calls into out: ${holding}`);
  assert.ok(own >= bytes, `a call of its own: ${own}`);
  assert.equal(same, true);
});

test('a failed call writes nothing into out once it has settled', async () => {
  // One batch answers a short row as the others' large answers are being decoded: the decoders
  // still placing rows when the call fails must not write after it rejects, when out is the
  // caller's again (to reuse, or to free).
  const dims = 2048;
  server.handle((req) => {
    const answer = defaultAnswer({ ...req, json: { ...req.json, dimensions: dims } });
    if (req.json.input[0] === 'text 32') answer.body.data[0].embedding.pop();
    return answer;
  });
  const texts = textsOf(64 * 16);
  const options = { batch_size: 16, max_concurrent_requests: 64, dimensions: dims };
  const out = new Float32Array(new Memory(texts.length * dims * 4));
  let written = 0;
  for (let round = 0; round < 8; round++) {
    const err = await rejection(client.embedVectors(texts, { ...options, out }));
    assert.match(err.message, /different lengths/);
    out.fill(SENTINEL);
    await new Promise((resolve) => setTimeout(resolve, 30));
    for (let i = 0; i < out.length; i += dims) if (out[i] !== SENTINEL) written++;
  }
  assert.equal(written, 0, 'rows written after the call rejected');
});
