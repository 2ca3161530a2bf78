// The API key stays secret (no error, diagnostic line or visible property carries it), keys and
// URLs cannot inject headers or a second request, and TLS certificates are verified.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { execFileSync } = require('node:child_process');
const { ZorvaneClient } = require('..');
const { startH2Server, startRawPeer, closedPort } = require('./support/h2_server');
const { selfSignedCert } = require('./support/tls');
const { runNode, PACKAGE } = require('./support/child');

// Runs `body` in a child with the key variables of `env` only; `body` sees ZorvaneClient,
// report(value) (over fd 3: stdout is left to the core) and settle(promise).
function runChild(body, { env = {}, timeoutMs = 60_000 } = {}) {
  const childEnv = { ...process.env };
  delete childEnv.KESTRIX_API_KEY;
  delete childEnv.OPENAI_API_KEY;
  Object.assign(childEnv, env);
  const script = `
    const fs = require('node:fs');
    const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
    const report = (value) => fs.writeSync(3, JSON.stringify(value) + '\\n');
    const settle = (p) => p.then((v) => ({ ok: true }), (e) => ({ ok: false, code: e.code, message: e.message }));
    const attempt = (fn) => { try { fn(); return { ok: true }; } catch (e) { return { ok: false, code: e.code, message: e.message }; } };
    (async () => { ${body} })().catch((e) => { console.error(e); process.exitCode = 99; });
  `;
  return runNode(['-e', script], { env: childEnv, timeoutMs }).then(
    ({ code, signal, stdout, stderr, fd3 }) => ({
      code,
      signal,
      stdout,
      stderr,
      reports: fd3
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l)),
    }),
  );
}

// A leaf for localhost and 127.0.0.1 signed by a throwaway CA of our own: a proper chain, just
// not to any root the client trusts.
function privateCaLeaf() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-ca-'));
  const f = (name) => path.join(dir, name);
  const openssl = (...args) =>
    execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    openssl(
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-keyout',
      f('ca.key'),
      '-out',
      f('ca.pem'),
      '-subj',
      '/CN=zorvane test CA',
      '-days',
      '2',
      '-addext',
      'basicConstraints=critical,CA:TRUE',
      '-addext',
      'keyUsage=critical,keyCertSign',
    );
    openssl(
      'req',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-keyout',
      f('leaf.key'),
      '-out',
      f('leaf.csr'),
      '-subj',
      '/CN=localhost',
    );
    fs.writeFileSync(
      f('ext'),
      'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n',
    );
    openssl(
      'x509',
      '-req',
      '-in',
      f('leaf.csr'),
      '-CA',
      f('ca.pem'),
      '-CAkey',
      f('ca.key'),
      '-CAcreateserial',
      '-out',
      f('leaf.pem'),
      '-days',
      '2',
      '-extfile',
      f('ext'),
    );
    const leaf = fs.readFileSync(f('leaf.pem'));
    return {
      key: fs.readFileSync(f('leaf.key')),
      cert: Buffer.concat([leaf, fs.readFileSync(f('ca.pem'))]),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe('the API key never shows', () => {
  let server;
  before(async () => {
    server = await startH2Server();
    server.handle((req) => {
      const routes = {
        '/hang': { hang: true },
        '/reset': { reset: true },
        '/drop': { dropConnection: true },
        '/refuse': { status: 404, body: 'not here' },
        '/bad-json': { status: 200, body: '{"a":' },
        '/v1/embeddings': { status: 401, body: 'who are you' },
      };
      return routes[req.path];
    });
  });
  after(() => server.close());

  // Distinctive, and each piece searched for on its own in case a message cuts it.
  const KEY = 'sk-Qv7ZUNIQUEsecretKEY-93ae1f';
  const PIECES = ['Qv7ZUNIQUE', 'secretKEY', '93ae1f'];

  test(
    'in no error message, stdout or stderr line, whatever fails',
    { timeout: 120_000 },
    async () => {
      const refused = await closedPort();
      const { key, cert } = selfSignedCert();
      const peer = await startRawPeer({ tls: { key, cert } });
      try {
        const r = await runChild(
          `const url = ${JSON.stringify(server.url)};
         const client = new ZorvaneClient(url, ${JSON.stringify(KEY)});
         const outcomes = [];
         for (const [name, call] of [
           ['timeout', () => client.batchPost('/hang', [{}], 1, 1)],
           ['reset', () => client.batchPost('/reset', [{}], 1, 10)],
           ['drop', () => client.batchPost('/drop', [{}], 1, 10)],
           ['status', () => client.batchPost('/refuse', [{}])],
           ['json', () => client.batchPost('/bad-json', [{}])],
           ['embed json', () => client.embed(['a'], 'm')],
           ['settings', () => client.embed(['a'], 'm', null, null, null, 0)],
           ['empty', () => client.rerank('q', [])],
           ['url', () => client.batchPost('/x\\r\\nAuthorization: Bearer x', [{}])],
           ['refused', () => new ZorvaneClient('http://127.0.0.1:${refused}', ${JSON.stringify(KEY)}).batchPost('/x', [{}])],
           ['tls', () => new ZorvaneClient('https://127.0.0.1:${peer.port}', ${JSON.stringify(KEY)}).batchPost('/x', [{}])],
         ]) outcomes.push({ name, ...(await settle(call())) });
         // The same key from the environment.
         const fromEnv = new ZorvaneClient(url);
         outcomes.push({ name: 'env key, timeout', ...(await settle(fromEnv.batchPost('/hang', [{}], 1, 1))) });
         report(outcomes);`,
          { env: { KESTRIX_API_KEY: KEY } },
        );
        assert.equal(r.code, 0, r.stderr);
        const [outcomes] = r.reports;
        assert.equal(outcomes.length, 12);
        for (const o of outcomes) {
          assert.equal(o.ok, false, `${o.name} should have failed`);
          for (const piece of PIECES)
            assert.ok(!o.message.includes(piece), `${o.name}: ${o.message}`);
        }
        // The failures that print did print, so the search had something to look at.
        assert.match(r.stdout, /client timeout error: /);
        assert.match(r.stdout, /client network error /);
        for (const piece of PIECES) {
          assert.ok(!r.stdout.includes(piece), `stdout carries the key:\n${r.stdout}`);
          assert.ok(!r.stderr.includes(piece), `stderr carries the key:\n${r.stderr}`);
        }
        // And the key was in use: the server got it, as a bearer token only.
        const auth = server.requests.map((q) => q.headers.authorization);
        assert.ok(
          auth.length > 0 && auth.every((a) => a === `Bearer ${KEY}`),
          JSON.stringify(auth),
        );
        for (const q of server.requests) {
          const elsewhere = { ...q.headers, authorization: undefined };
          assert.ok(
            !JSON.stringify(elsewhere).includes('Qv7ZUNIQUE') &&
              !q.body.toString().includes('Qv7ZUNIQUE'),
          );
        }
        assert.equal(peer.received, 0, 'nothing may cross a connection whose certificate failed');
      } finally {
        await peer.close();
      }
    },
  );

  test(
    'echoed by the server into a 401 or 500 body, it is redacted from the message',
    { timeout: 120_000 },
    async () => {
      const echo = await startH2Server();
      // A gateway that reflects the request: the header as it came, the key alone, and the headers
      // as an object.
      echo.handle((req) => {
        const status = Number(req.path.split('/')[1]);
        if (!status) return { hang: true };
        const auth = req.headers.authorization;
        return { status, body: { auth, key: auth.slice('Bearer '.length), headers: req.headers } };
      });
      const SHORT = 'k3y';
      try {
        const r = await runChild(
          `const url = ${JSON.stringify(echo.url)};
         const client = new ZorvaneClient(url, ${JSON.stringify(KEY)});
         const short = new ZorvaneClient(url, ${JSON.stringify(SHORT)});
         const calls = [];
         for (const status of [401, 500]) {
           const base = url + '/' + status;
           const at = new ZorvaneClient(base, ${JSON.stringify(KEY)});
           calls.push(['embed ' + status, settle(at.embed(['a'], 'm'))]);
           calls.push(['embedVectors ' + status, settle(at.embedVectors(['a'], { model: 'm' }))]);
           calls.push(['batchPost ' + status, settle(client.batchPost('/' + status, [{}]))]);
           calls.push(['short key ' + status, settle(short.batchPost('/' + status, [{}]))]);
         }
         calls.push(['timeout', settle(client.batchPost('/hang', [{}], 1, 1))]);
         const outcomes = [];
         for (const [name, call] of calls) outcomes.push({ name, ...(await call) });
         report(outcomes);`,
        );
        assert.equal(r.code, 0, r.stderr);
        const [outcomes] = r.reports;
        assert.equal(outcomes.length, 9);
        for (const o of outcomes) {
          assert.equal(o.ok, false, o.name);
          for (const piece of PIECES)
            assert.ok(!o.message.includes(piece), `${o.name}: ${o.message}`);
          if (o.name === 'timeout') continue;
          assert.match(o.message, /status (401|500)/, o.name);
          // Whatever the key's length, what follows Bearer goes; only a key of 8 bytes or more is
          // taken out where it stands alone, so the short one still shows as the "key" field.
          assert.match(o.message, /"auth":"Bearer \[redacted\]"/, `${o.name}: ${o.message}`);
          assert.match(o.message, /"authorization":"Bearer \[redacted\]"/, o.name);
          assert.match(
            o.message,
            o.name.startsWith('short') ? /"key":"k3y"/ : /"key":"\[redacted\]"/,
            o.name,
          );
        }
        assert.match(r.stdout, /client timeout error: /);
        for (const piece of PIECES) {
          assert.ok(!r.stdout.includes(piece), `stdout carries the key:\n${r.stdout}`);
          assert.ok(!r.stderr.includes(piece), `stderr carries the key:\n${r.stderr}`);
        }
        assert.ok(!r.stdout.includes('Bearer k3y') && !r.stderr.includes('Bearer k3y'));
      } finally {
        await echo.close();
      }
    },
  );

  test('not on the object, however it is inspected', () => {
    const client = new ZorvaneClient('http://127.0.0.1:1', KEY);
    const views = [
      util.inspect(client, { showHidden: true, depth: 5 }),
      JSON.stringify(client),
      JSON.stringify(Object.getOwnPropertyDescriptors(client)),
      String(Object.getOwnPropertySymbols(client).map(String)),
    ];
    for (const v of views) for (const piece of PIECES) assert.ok(!String(v).includes(piece), v);
  });
});

describe('keys that would break the header are refused at construction', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(() => server.close());
  beforeEach(() => server.reset());

  const bad = [
    { name: 'CR LF and a header', key: 'k\r\nX-Injected: 1' },
    { name: 'LF alone', key: 'k\nX-Injected: 1' },
    { name: 'CR alone', key: 'k\rX-Injected: 1' },
    // An environment variable cannot hold a NUL at all.
    { name: 'NUL', key: 'k\0rest', argumentOnly: true },
    { name: 'ESC', key: 'k\x1b[2J' },
    { name: 'DEL', key: 'k\x7f' },
    { name: 'trailing CR LF', key: 'k\r\n' },
  ];
  for (const c of bad) {
    test(
      `${c.name}: InvalidArg${c.argumentOnly ? '' : ', from the argument and from each variable'}`,
      { timeout: 60_000 },
      async () => {
        const url = JSON.stringify(server.url);
        const runs = [
          runChild(`report([attempt(() => new ZorvaneClient(${url}, ${JSON.stringify(c.key)}))]);`),
        ];
        if (!c.argumentOnly) {
          runs.push(
            runChild(
              `report([attempt(() => new ZorvaneClient(${url})), attempt(() => new ZorvaneClient(${url}, null))]);`,
              {
                env: { KESTRIX_API_KEY: c.key, OPENAI_API_KEY: 'unused' },
              },
            ),
            // The variable consulted second is checked the same way.
            runChild(`report([attempt(() => new ZorvaneClient(${url}))]);`, {
              env: { OPENAI_API_KEY: c.key },
            }),
          );
        }
        for (const r of await Promise.all(runs)) {
          assert.equal(r.code, 0, r.stderr);
          for (const outcome of r.reports[0]) {
            assert.equal(outcome.ok, false);
            assert.equal(outcome.code, 'InvalidArg');
            assert.ok(
              !outcome.message.includes(c.key) && !outcome.message.includes('X-Injected'),
              outcome.message,
            );
          }
        }
        assert.equal(server.requests.length, 0);
      },
    );
  }

  test('tab and space inside a key travel inside the one header', async () => {
    for (const key of ['a\tb', 'a b c', 'ключ-é']) {
      server.reset();
      const client = new ZorvaneClient(server.url, key);
      await client.batchPost('/x', [{}]);
      const [req] = server.requests;
      assert.equal(
        Buffer.from(req.headers.authorization, 'latin1').toString('utf8'),
        `Bearer ${key}`,
      );
      assert.deepEqual(
        Object.keys(req.headers)
          .filter((h) => !h.startsWith(':'))
          .sort(),
        ['authorization', 'content-length', 'content-type', 'user-agent'],
      );
    }
  });

  test('the user agent carries the version of package.json, the one source of it', async () => {
    server.reset();
    await new ZorvaneClient(server.url, 'k').batchPost('/x', [{}]);
    const { version } = require('../package.json');
    assert.equal(server.requests[0].headers['user-agent'], `kestrix-zorvane-client/${version}`);
  });
});

describe('credentials in the base URL are refused, and never printed', () => {
  const urls = [
    'http://user:hunter2pw@127.0.0.1:1',
    'http://hunter2pw@127.0.0.1:1/v1',
    'https://user:hunter2pw@[::1]:1/',
    'http://a:b@user:hunter2pw@127.0.0.1:1?x=y',
    'http:user:hunter2pw@127.0.0.1:1',
  ];
  for (const url of urls) {
    test(`${url.replace('hunter2pw', '***')}: InvalidArg naming the problem, not the password`, () => {
      for (const key of ['k', undefined]) {
        assert.throws(
          () => new ZorvaneClient(url, key),
          (err) => {
            assert.equal(err.code, 'InvalidArg');
            assert.match(err.message, /user information/);
            assert.ok(!err.message.includes('hunter2pw'), err.message);
            return true;
          },
        );
      }
    });
  }

  test('an @ after the host is no credential', () => {
    for (const url of [
      'http://127.0.0.1:1/v1?by=a@b',
      'http://127.0.0.1:1/a@b',
      'http://127.0.0.1:1#a@b',
    ]) {
      assert.ok(new ZorvaneClient(url, 'k'), url);
    }
  });
});

describe('URLs cannot smuggle a header or a request', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(() => server.close());
  beforeEach(() => server.reset());

  const rejected = [
    { name: 'CR LF and a header in the path', base: '', path: '/x\r\nX-Injected: 1' },
    {
      name: 'a second request in the path',
      base: '',
      path: '/x HTTP/1.1\r\nHost: a\r\n\r\nPOST /smuggled HTTP/1.1\r\n',
    },
    { name: 'LF in the path', base: '', path: '/x\nX-Injected: 1' },
    { name: 'a space in the path', base: '', path: '/x HTTP/1.1' },
    { name: 'a space in the query', base: '', path: '/x?a=b c' },
    { name: 'NUL in the path', base: '', path: '/x\0y' },
    { name: 'a tab in the path', base: '', path: '/x\ty' },
    { name: 'CR LF after the port in the base URL', base: '\r\nX-Injected: 1', path: '/x' },
    { name: 'a space in the base URL path', base: '/a b', path: '/x' },
    { name: 'LF at the end of the base URL', base: '/\n', path: '/x' },
  ];
  for (const c of rejected) {
    test(
      `${c.name}: the call is rejected and nothing reaches the server`,
      { timeout: 30_000 },
      async () => {
        const client = new ZorvaneClient(server.url + c.base, 'k');
        await assert.rejects(client.batchPost(c.path, [{ a: 1 }], 1, 5), (err) => {
          // A request that cannot be sent: a network failure, not a bad argument, and not retried.
          assert.equal(err.code, 'GenericFailure');
          assert.match(err.message, /^URL contains a space or control character: /);
          // Quoted with escapes: the message cannot forge a log line of its own.
          assert.doesNotMatch(err.message, /\r/);
          assert.doesNotMatch(err.message, /\n(?! {2}caused by: )/);
          return true;
        });
        assert.equal(server.requests.length, 0);
        // The client is not poisoned for well-formed paths.
        if (!c.base) assert.equal((await client.batchPost('/fine', [1])).data.length, 1);
      },
    );
  }

  test(
    'a CR LF in the host of the base URL is rejected before any connection',
    { timeout: 30_000 },
    async () => {
      const url = server.url.replace('127.0.0.1', '127.0.0.1\r\nX-Injected: 1');
      await assert.rejects(new ZorvaneClient(url, 'k').batchPost('/x', [{}], 1, 5));
      assert.equal(server.requests.length, 0);
    },
  );

  const carried = [
    {
      name: 'percent-encoded CR LF stays text in the path',
      path: '/x%0d%0aX-Injected:%201',
      seen: '/x%0d%0aX-Injected:%201',
    },
    { name: 'non-ASCII is percent-encoded', path: '/é\u2028x', seen: '/%C3%A9%E2%80%A8x' },
    { name: 'a fragment never leaves the client', path: '/x?q=1#frag', seen: '/x?q=1' },
  ];
  for (const c of carried) {
    test(`${c.name}: one request, no extra header`, { timeout: 30_000 }, async () => {
      const client = new ZorvaneClient(server.url, 'k');
      await client.batchPost(c.path, [{}]);
      assert.equal(server.requests.length, 1);
      const [req] = server.requests;
      assert.equal(req.path, c.seen);
      assert.equal(req.headers['x-injected'], undefined);
    });
  }
});

describe('certificates are verified', () => {
  const chains = [
    { name: 'a self-signed certificate', host: '127.0.0.1', creds: () => selfSignedCert() },
    {
      name: 'a self-signed certificate, by its DNS name',
      host: 'localhost',
      creds: () => selfSignedCert(),
    },
    { name: 'a chain to a root the client does not know', host: '127.0.0.1', creds: privateCaLeaf },
  ];
  for (const c of chains) {
    test(`${c.name}: refused, the request never sent`, { timeout: 30_000 }, async () => {
      const peer = await startRawPeer({ tls: c.creds() });
      try {
        const client = new ZorvaneClient(`https://${c.host}:${peer.port}`, 'k');
        await assert.rejects(client.batchPost('/x', [{}], 1, 10), (err) => {
          assert.equal(err.code, 'GenericFailure');
          assert.match(err.message, /certificate/);
          return true;
        });
        assert.ok(peer.connections >= 1, 'the client never tried');
        assert.equal(peer.received, 0);
      } finally {
        await peer.close();
      }
    });
  }

  test(
    'the same certificate served over h2: no session, no request',
    { timeout: 30_000 },
    async () => {
      const server = await startH2Server({ tls: selfSignedCert() });
      try {
        await assert.rejects(new ZorvaneClient(server.url, 'k').embed(['a'], 'm'), /certificate/);
        assert.equal(server.sessions, 0);
        assert.equal(server.requests.length, 0);
      } finally {
        await server.close();
      }
    },
  );
});
