// The four methods as bridges: synchronous conversion errors, the `this` check, rejections
// settled inside the call (empty lists, settings, core errors), and what the server receives
// once the defaults are applied.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { serverAndClient } = require('./support/fixture');
const { runScript } = require('./support/child');

const UNWRAP = 'Failed to unwrap exclusive reference of `ZorvaneClient` type from napi value';

let server;
let client;
serverAndClient((made) => ({ server, client } = made));

const bodies = () => server.requests.map((r) => r.json);

describe('wrong argument types throw synchronously, before anything starts', () => {
  const cycle = {};
  cycle.self = cycle;
  const cases = [
    [
      'embed',
      [undefined, 'm'],
      'napi_array_expected',
      '`input` must be an array of strings, got undefined',
    ],
    ['embed', ['a', 'm'], 'napi_array_expected', '`input` must be an array of strings, got string'],
    ['embed', [['a', 1], 'm'], 'napi_string_expected', '`input[1]` must be a string, got number'],
    // The first bad argument is the one reported.
    ['embed', [[1], 2], 'napi_string_expected', '`input[0]` must be a string, got number'],
    ['embed', [['a']], 'napi_string_expected', '`model` must be a string, got undefined'],
    [
      'embed',
      [['a'], 'm', 5],
      'napi_string_expected',
      '`encoding_format` must be a string, got number',
    ],
    [
      'embed',
      [['a'], 'm', null, '8'],
      'napi_number_expected',
      '`dimensions` must be a number, got string',
    ],
    [
      'embed',
      [['a'], 'm', null, null, null, null, null, '10'],
      'napi_number_expected',
      '`timeout_s` must be a number, got string',
    ],
    [
      'embed',
      [['a'], 'm', null, null, null, null, null, null, null, true],
      'napi_number_expected',
      '`hedge_delay` must be a number, got boolean',
    ],
    ['rerank', [1, ['a']], 'napi_string_expected', '`query` must be a string, got number'],
    [
      'rerank',
      ['q', ['a'], 1],
      'napi_boolean_expected',
      '`raw_scores` must be a boolean, got number',
    ],
    [
      'rerank',
      ['q', ['a'], null, null, null, 0],
      'napi_string_expected',
      '`truncation_direction` must be a string, got number',
    ],
    [
      'rerank',
      ['q', ['a'], null, null, null, null, 1n],
      'napi_number_expected',
      '`max_concurrent_requests` must be a number, got bigint',
    ],
    ['classify', [[{}]], 'napi_string_expected', '`inputs[0]` must be a string, got object'],
    [
      'classify',
      [['a'], null, 'yes'],
      'napi_boolean_expected',
      '`truncate` must be a boolean, got string',
    ],
    ['batchPost', [1, [{}]], 'napi_string_expected', '`url_path` must be a string, got number'],
    ['batchPost', ['/p', {}], 'napi_array_expected', '`payloads` must be an array, got object'],
    [
      'batchPost',
      ['/p', [{ a: NaN }]],
      'napi_invalid_arg',
      '`payloads[0].a` must be a JSON value, got NaN',
    ],
    [
      'batchPost',
      ['/p', [1, [2, [Infinity]]]],
      'napi_invalid_arg',
      '`payloads[1][1][0]` must be a JSON value, got Infinity',
    ],
    [
      'batchPost',
      ['/p', [{ 'x-y': { z: -Infinity } }]],
      'napi_invalid_arg',
      '`payloads[0]["x-y"].z` must be a JSON value, got -Infinity',
    ],
    [
      'batchPost',
      ['/p', [{ a: undefined }]],
      'napi_invalid_arg',
      '`payloads[0].a` must be a JSON value, got undefined',
    ],
    [
      'batchPost',
      // eslint-disable-next-line no-sparse-arrays -- a hole is not a JSON value
      ['/p', [[1, , 3]]],
      'napi_invalid_arg',
      '`payloads[0][1]` must be a JSON value, got undefined',
    ],
    [
      'batchPost',
      ['/p', [{ f() {} }]],
      'napi_invalid_arg',
      '`payloads[0].f` must be a JSON value, got function',
    ],
    [
      'batchPost',
      ['/p', [Symbol('s')]],
      'napi_invalid_arg',
      '`payloads[0]` must be a JSON value, got symbol',
    ],
    [
      'batchPost',
      ['/p', [{ n: 10n }]],
      'napi_invalid_arg',
      '`payloads[0].n` must be a JSON value, got bigint',
    ],
    [
      'batchPost',
      ['/p', [cycle]],
      'napi_invalid_arg',
      /^`payloads\[0\](\.self)+` must be a JSON value, is nested more than \d+ levels deep$/,
    ],
    [
      'batchPost',
      ['/p', [{}], '4'],
      'napi_number_expected',
      '`max_concurrent_requests` must be a number, got string',
    ],
  ];
  for (const [method, args, code, message] of cases) {
    test(`${method}: ${typeof message === 'string' ? message : message.source}`, () => {
      assert.throws(
        () => client[method](...args),
        (err) => {
          assert.ok(err instanceof TypeError, err);
          assert.equal(err.code, code);
          if (typeof message === 'string') assert.equal(err.message, message);
          else assert.match(err.message, message);
          return true;
        },
      );
    });
  }

  test('a throwing getter inside a payload propagates its own error', () => {
    const payload = {
      get boom() {
        throw new RangeError('from getter');
      },
    };
    assert.throws(() => client.batchPost('/p', [payload]), {
      name: 'RangeError',
      message: 'from getter',
    });
  });

  test(
    'arrays that claim 2^32 - 1 elements are read only as far as they hold any',
    { timeout: 60_000 },
    async () => {
      // In a child: sizing anything by the claimed length would abort the process.
      const r = await runScript(`
      const client = new ZorvaneClient('http://127.0.0.1:1', 'k');
      const sparse = () => { const a = []; a.length = 2 ** 32 - 1; a[0] = 'x'; return a; };
      const calls = {
        embed: (a) => client.embed(a, 'm'),
        rerank: (a) => client.rerank('q', a),
        classify: (a) => client.classify(a),
        batchPost: (a) => client.batchPost('/p', a),
        nested: (a) => client.batchPost('/p', [{ a }]),
      };
      for (const [name, call] of Object.entries(calls)) {
        try { call(sparse()); report([name, 'no throw']); } catch (e) { report([name, e.code, e.message]); }
      }`);
      assert.equal(r.signal, null, r.stderr);
      assert.deepEqual(r.reports, [
        ['embed', 'napi_string_expected', '`input[1]` must be a string, got undefined'],
        ['rerank', 'napi_string_expected', '`texts[1]` must be a string, got undefined'],
        ['classify', 'napi_string_expected', '`inputs[1]` must be a string, got undefined'],
        ['batchPost', 'napi_invalid_arg', '`payloads[1]` must be a JSON value, got undefined'],
        ['nested', 'napi_invalid_arg', '`payloads[0].a[1]` must be a JSON value, got undefined'],
      ]);
    },
  );

  test('nothing was sent for any of them', () => {
    assert.equal(server.requests.length, 0);
  });
});

describe('`this` must be a ZorvaneClient', () => {
  const receivers = [
    ['a plain object', {}],
    ['an object inheriting from the prototype', Object.create(ZorvaneClient.prototype)],
    ['an object inheriting from a client', null],
    ['undefined', undefined],
    ['a number', 7],
  ];
  for (const [name, receiver] of receivers) {
    test(`${name} throws the unwrap error`, () => {
      const self = receiver === null ? Object.create(client) : receiver;
      for (const method of ['embed', 'rerank', 'classify', 'batchPost']) {
        assert.throws(
          () => ZorvaneClient.prototype[method].call(self, ['a'], 'm'),
          (err) => {
            assert.equal(err.message, UNWRAP);
            assert.equal(err.code, 'napi_invalid_arg');
            return true;
          },
        );
      }
    });
  }
});

describe('failures after the call started reject the Promise', () => {
  test('empty lists reject with InvalidArg and send nothing', async () => {
    const calls = [
      [() => client.embed([], 'm'), 'Input list cannot be empty'],
      [() => client.rerank('q', []), 'Texts list cannot be empty'],
      [() => client.classify([]), 'Inputs list cannot be empty'],
      [() => client.batchPost('/p', []), 'Payloads list cannot be empty'],
    ];
    for (const [call, message] of calls) {
      const promise = call();
      assert.ok(promise instanceof Promise);
      await assert.rejects(promise, (err) => {
        assert.ok(err instanceof Error);
        assert.deepEqual({ code: err.code, message: err.message }, { code: 'InvalidArg', message });
        return true;
      });
    }
    assert.equal(server.requests.length, 0);
  });

  test('invalid settings reject with InvalidArg', async () => {
    const calls = [
      () => client.embed(['a'], 'm', null, null, null, 0),
      // napi_get_value_uint32 wraps -1 to 2^32-1, which the settings check refuses.
      () => client.embed(['a'], 'm', null, null, null, -1),
      () => client.rerank('q', ['a'], null, null, null, null, null, null, NaN),
      () => client.classify(['a'], null, null, null, null, 0),
      () => client.batchPost('/p', [{}], null, 0.5),
    ];
    for (const call of calls) await assert.rejects(call(), { code: 'InvalidArg' });
    assert.equal(server.requests.length, 0);
  });

  test('core errors reject with GenericFailure and the bare message', async () => {
    server.answerEveryRequestWith({ status: 400, body: 'nope' });
    await assert.rejects(client.embed(['a'], 'm'), (err) => {
      assert.equal(err.code, 'GenericFailure');
      assert.match(err.message, /^API request failed with status 400\b.*nope/s);
      return true;
    });
    server.answerEveryRequestWith({ hang: true });
    await assert.rejects(client.batchPost('/p', [{}], 1, 1), (err) => {
      assert.equal(err.code, 'GenericFailure');
      assert.doesNotMatch(err.message, /^Timeout error: /);
      return true;
    });
  });

  test('the client stays usable after a rejected call', async () => {
    await assert.rejects(client.classify([]), { code: 'InvalidArg' });
    const out = await client.classify(['ok']);
    assert.equal(out.data.length, 1);
  });
});

describe('what the server receives', () => {
  test('embed with only input and model: batches of 128, optional fields left out', async () => {
    const input = Array.from({ length: 300 }, (_, i) => `t${i}`);
    const out = await client.embed(input, 'm');
    const sizes = bodies()
      .map((b) => b.input.length)
      .sort((a, b) => b - a);
    assert.deepEqual(sizes, [128, 128, 44]);
    for (const body of bodies()) assert.deepEqual(Object.keys(body).sort(), ['input', 'model']);
    assert.deepEqual(
      out.data.map((d) => d.index),
      input.map((_, i) => i),
    );
  });

  test('embed passes the optional fields it was given', async () => {
    await client.embed(['a', 'b', 'c'], 'm', 'float', 8, 'u', 1, 2);
    const byFirst = bodies().sort((x, y) => x.input[0].localeCompare(y.input[0]));
    assert.deepEqual(byFirst, [
      { input: ['a', 'b'], model: 'm', encoding_format: 'float', dimensions: 8, user: 'u' },
      { input: ['c'], model: 'm', encoding_format: 'float', dimensions: 8, user: 'u' },
    ]);
  });

  test('texts arrive as their own UTF-8, lone surrogates as U+FFFD, however cut', async () => {
    const long = 'x'.repeat(40_000);
    // A lone lead surrogate ends one text and a lone trail opens the next: they make no pair.
    const texts = [
      'plain',
      '',
      'é',
      '日本語',
      '😀',
      'a\uD83D',
      '\uDE00b',
      '\uDE00',
      '\uD83D',
      long,
    ];
    const input = Array.from(
      { length: 400 },
      (_, i) => texts[i % texts.length] + (i % 7 ? '' : 'é'),
    );
    input.push(`${long}é`, 'z');
    await client.embed(input, 'm', null, null, null, null, 3);
    const sent = bodies().flatMap((b) => b.input);
    assert.deepEqual(sent.sort(), input.map((t) => Buffer.from(t).toString()).sort());
  });

  test('a list with a slice of its own, or of a subclass of Array, is read by index', async () => {
    class Texts extends Array {
      static get [Symbol.species]() {
        throw new Error('species');
      }
    }
    const own = ['a', 'b', 'c'];
    own.slice = () => {
      throw new Error('own slice');
    };
    for (const input of [own, Texts.from(['a', 'b', 'c'])]) {
      server.reset();
      await client.embed(input, 'm', null, null, null, null, 2);
      assert.deepEqual(
        bodies()
          .flatMap((b) => b.input)
          .sort(),
        ['a', 'b', 'c'],
      );
    }
  });

  test('a text that stops being a string while the list is read is refused at its place', () => {
    const input = Array.from({ length: 300 }, (_, i) => `t${i}`);
    let reads = 0;
    Object.defineProperty(input, 100, { get: () => (reads++ === 0 ? 't' : 7), enumerable: true });
    assert.throws(() => client.embed(input, 'm'), {
      code: 'napi_string_expected',
      message: '`input[100]` must be a string, got number',
    });
  });

  test('rerank: null for every optional argument is the same as omitting them', async () => {
    await client.rerank('q', ['a']);
    await client.rerank('q', ['a'], null, null, null, null, null, null, null, null, null);
    const expected = {
      query: 'q',
      raw_scores: false,
      return_text: false,
      texts: ['a'],
      truncate: false,
      truncation_direction: 'Right',
    };
    assert.deepEqual(bodies(), [expected, expected]);
  });

  test('classify passes any truncation direction on unchanged', async () => {
    await client.classify(['a'], true, true, 'sideways');
    assert.deepEqual(bodies(), [
      { inputs: [['a']], raw_scores: true, truncate: true, truncation_direction: 'sideways' },
    ]);
  });

  test('batchPost payloads: sorted keys, the integer rule, null posted as null', async () => {
    const payloads = [
      { b: 1, a: [true, null, 'x'], c: { z: 1, y: 2 } },
      { big: 5000000000, neg: -2147483648, low: -2147483649, top: 4294967295, frac: 0.5, zero: -0 },
      null,
      'text',
      { __proto__: null, nested: [[]] },
    ];
    const out = await client.batchPost('/echo', payloads);
    assert.deepEqual(server.requests.map((r) => r.body.toString()).sort(), [
      '"text"',
      'null',
      '{"a":[true,null,"x"],"b":1,"c":{"y":2,"z":1}}',
      '{"big":5000000000.0,"frac":0.5,"low":-2147483649.0,"neg":-2147483648,"top":4294967295,"zero":0}',
      '{"nested":[[]]}',
    ]);
    // The echoing server answers each payload at its own position.
    assert.deepEqual(
      out.data.map((d) => d.body),
      [
        { a: [true, null, 'x'], b: 1, c: { y: 2, z: 1 } },
        {
          big: 5000000000,
          frac: 0.5,
          low: -2147483649,
          neg: -2147483648,
          top: 4294967295,
          zero: 0,
        },
        null,
        'text',
        { nested: [[]] },
      ],
    );
  });

  test('two calls on one client run at the same time and settle independently', async () => {
    server.answerEveryRequestWith({ delayMs: 300 });
    const [a, b] = await Promise.all([
      client.batchPost('/a', [{ n: 1 }]),
      client.batchPost('/b', [{ n: 2 }]),
    ]);
    assert.deepEqual([a.data[0].path, b.data[0].path], ['/a', '/b']);
    assert.equal(server.maxInFlight, 2);
  });
});
