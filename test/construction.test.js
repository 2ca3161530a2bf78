// Construction: argument conversion, API key resolution (in child processes with a controlled
// environment), the slow-base-URL warning, and that building a client touches no network.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ZorvaneClient } = require('..');
const { startH2Server, startRawPeer } = require('./support/h2_server');
const { runScript } = require('./support/child');

const PACKAGE = path.join(__dirname, '..');
const MISSING_KEY = 'API key not provided and no environment variable `KESTRIX_API_KEY` found';

// Runs `body` in a fresh node with only the key variables of `env` set; `body` sees
// `ZorvaneClient` and `report(value)`, which prints one JSON line on stdout.
function runChild(body, env = {}, timeoutMs = 30_000) {
  const childEnv = { ...process.env };
  delete childEnv.KESTRIX_API_KEY;
  delete childEnv.OPENAI_API_KEY;
  Object.assign(childEnv, env);
  const script = `
    const attempt = (fn) => {
      try { fn(); return { ok: true }; } catch (e) { return { ok: false, code: e.code, message: e.message }; }
    };
    (async () => { ${body} })().catch((e) => { console.error(e); process.exitCode = 99; });
  `;
  return runScript(script, { env: childEnv, timeoutMs });
}

describe('argument conversion', () => {
  const bad = [
    {
      name: 'number base_url',
      args: [42, 'key'],
      code: 'napi_string_expected',
      message: /`base_url` must be a string, got number/,
    },
    {
      name: 'missing base_url',
      args: [],
      code: 'napi_string_expected',
      message: /`base_url` must be a string, got undefined/,
    },
    {
      name: 'null base_url',
      args: [null, 'key'],
      code: 'napi_string_expected',
      message: /got null/,
    },
    {
      name: 'number api_key',
      args: ['http://127.0.0.1:1', 7],
      code: 'napi_string_expected',
      message: /`api_key` must be a string, got number/,
    },
    {
      name: 'object api_key',
      args: ['http://127.0.0.1:1', {}],
      code: 'napi_string_expected',
      message: /got object/,
    },
  ];
  for (const c of bad) {
    test(`${c.name} throws synchronously`, () => {
      assert.throws(
        () => new ZorvaneClient(...c.args),
        (err) => {
          assert.ok(err instanceof TypeError);
          assert.equal(err.code, c.code);
          assert.match(err.message, c.message);
          return true;
        },
      );
    });
  }

  test('a constructor called without new throws', () => {
    assert.throws(() => ZorvaneClient('http://127.0.0.1:1', 'key'), TypeError);
  });

  test('extra arguments are ignored and the object has no own properties', () => {
    const client = new ZorvaneClient('http://127.0.0.1:1', 'key', 'extra', 3);
    assert.ok(client instanceof ZorvaneClient);
    assert.deepEqual(Reflect.ownKeys(client), []);
  });
});

describe('API key resolution', () => {
  const url = 'http://127.0.0.1:1';
  // `key` is the constructor's second argument as JS source; `env` the key variables set.
  const cases = [
    { name: 'argument, no variables', key: "'from-arg'", env: {}, ok: true },
    {
      name: 'no argument, KESTRIX_API_KEY',
      key: 'undefined',
      env: { KESTRIX_API_KEY: 'k' },
      ok: true,
    },
    {
      name: 'no argument, OPENAI_API_KEY only',
      key: 'undefined',
      env: { OPENAI_API_KEY: 'o' },
      ok: true,
    },
    {
      name: 'no argument, KESTRIX_API_KEY empty',
      key: 'undefined',
      env: { KESTRIX_API_KEY: '' },
      ok: true,
    },
    { name: 'explicit empty key, no variables', key: "''", env: {}, ok: true },
    { name: 'no key anywhere', key: 'undefined', env: {}, ok: false },
    { name: 'null key, no variables', key: 'null', env: {}, ok: false },
    { name: 'null key, KESTRIX_API_KEY', key: 'null', env: { KESTRIX_API_KEY: 'k' }, ok: true },
  ];

  test(
    'each source is used in turn; nothing found is InvalidArg',
    { timeout: 60_000 },
    async () => {
      const results = await Promise.all(
        cases.map((c) =>
          runChild(
            `report(attempt(() => new ZorvaneClient(${JSON.stringify(url)}, ${c.key})));
           report(attempt(() => new ZorvaneClient(${JSON.stringify(url)})));`,
            c.env,
          ),
        ),
      );
      cases.forEach((c, i) => {
        const { code, reports } = results[i];
        assert.equal(code, 0, c.name);
        const [withKey] = reports;
        if (c.ok) {
          assert.deepEqual(withKey, { ok: true }, c.name);
        } else {
          assert.deepEqual(
            withKey,
            { ok: false, code: 'InvalidArg', message: MISSING_KEY },
            c.name,
          );
        }
        // Omitting the argument behaves like passing null or undefined.
        if (c.key === 'undefined' || c.key === 'null')
          assert.deepEqual(reports[1], withKey, c.name);
      });
    },
  );

  describe('the key that wins is the one sent', () => {
    let server;
    before(async () => {
      server = await startH2Server();
    });
    after(() => server.close());

    const sent = [
      {
        name: 'argument over both variables',
        key: "'arg'",
        env: { KESTRIX_API_KEY: 'k', OPENAI_API_KEY: 'o' },
        bearer: 'arg',
      },
      {
        name: 'KESTRIX_API_KEY over OPENAI_API_KEY',
        key: 'undefined',
        env: { KESTRIX_API_KEY: 'k', OPENAI_API_KEY: 'o' },
        bearer: 'k',
      },
      { name: 'OPENAI_API_KEY last', key: 'null', env: { OPENAI_API_KEY: 'o' }, bearer: 'o' },
    ];
    for (const c of sent) {
      test(c.name, { timeout: 30_000 }, async () => {
        server.reset();
        const { code, reports } = await runChild(
          `const client = new ZorvaneClient(${JSON.stringify(server.url)}, ${c.key});
           const out = await client.batchPost('/echo', [{ n: 1 }], 1, 10);
           report(out.data.length);`,
          c.env,
        );
        assert.equal(code, 0);
        assert.deepEqual(reports, [1]);
        assert.equal(server.requests.length, 1);
        assert.equal(server.requests[0].headers.authorization, `Bearer ${c.bearer}`);
      });
    }
  });
});

describe('slow base URL warning', () => {
  const warningFor = (url) =>
    new RegExp(
      `^Warning: Using ${url.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} as the base URL might be slow\\. ` +
        'Consider using \\S+ instead\\.$',
    );
  const cases = [
    { name: 'slow host', url: 'http://api.openai.com/v1', env: { KESTRIX_API_KEY: 'k' }, lines: 1 },
    {
      name: 'slow host only in the path',
      url: 'http://127.0.0.1:1/v1?via=api.groq.com',
      env: { KESTRIX_API_KEY: 'k' },
      lines: 1,
    },
    {
      name: 'two slow hosts, one line',
      url: 'http://api.groq.com/?h=api.openai.com',
      env: { KESTRIX_API_KEY: 'k' },
      lines: 1,
    },
    {
      name: 'other letter case',
      url: 'http://API.OPENAI.COM/v1',
      env: { KESTRIX_API_KEY: 'k' },
      lines: 0,
    },
    { name: 'ordinary host', url: 'http://127.0.0.1:1', env: { KESTRIX_API_KEY: 'k' }, lines: 0 },
    {
      name: 'missing key: no client, no warning',
      url: 'http://api.openai.com/v1',
      env: {},
      lines: 0,
    },
  ];

  test(
    'is printed on stderr once per construction, only when a client is built',
    { timeout: 60_000 },
    async () => {
      const results = await Promise.all(
        cases.map((c) =>
          runChild(`report(attempt(() => new ZorvaneClient(${JSON.stringify(c.url)})));`, c.env),
        ),
      );
      cases.forEach((c, i) => {
        const { code, stderr } = results[i];
        assert.equal(code, 0, c.name);
        const lines = stderr.split('\n').filter(Boolean);
        assert.equal(lines.length, c.lines, `${c.name}: ${stderr}`);
        for (const line of lines) assert.match(line, warningFor(c.url), c.name);
      });
    },
  );
});

describe('construction makes no network access', () => {
  test(
    'no connection to the base URL, and an unknown host is accepted',
    { timeout: 30_000 },
    async () => {
      const listener = await startRawPeer({ hangUp: true });
      try {
        const { port } = listener;
        const clients = [];
        for (let i = 0; i < 3; i++)
          clients.push(new ZorvaneClient(`http://127.0.0.1:${port}`, 'key'));
        clients.push(new ZorvaneClient('http://no-such-host.invalid', 'key'));
        clients.push(new ZorvaneClient('not a url at all/', 'key'));
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal(listener.connections, 0);
      } finally {
        await listener.close();
      }
    },
  );
});

describe('module surface', () => {
  test('exports exactly the class, with its methods on the prototype', () => {
    const exported = require('..');
    assert.deepEqual(Object.keys(exported), ['ZorvaneClient']);
    assert.equal(ZorvaneClient.name, 'ZorvaneClient');
    // embedStream comes from lib/stream.js, after the native ones.
    const methods = ['batchPost', 'classify', 'embed', 'embedVectors', 'rerank', 'embedStream'];
    for (const name of methods) {
      const d = Object.getOwnPropertyDescriptor(ZorvaneClient.prototype, name);
      assert.equal(typeof d.value, 'function', name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
    }
    assert.deepEqual(Object.keys(ZorvaneClient.prototype), methods);
  });

  test('the ES module exposes the same class', async () => {
    const esm = await import(path.join(PACKAGE, 'index.mjs'));
    assert.equal(esm.ZorvaneClient, ZorvaneClient);
  });
});
