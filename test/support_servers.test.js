// Proves that the servers the integration tests stand on behave as they claim, using Node's own
// HTTP/2 client: a fault seen by our client must come from the script, never from the server.
'use strict';

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const http2 = require('node:http2');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  startH2Server,
  closedPort,
  embeddingFor,
  rerankScoreFor,
  classifyFor,
} = require('./support/h2_server');
const { selfSignedCert } = require('./support/tls');
const { startStandInServer } = require('../examples/stand_in_server');

const { NGHTTP2_CANCEL, NGHTTP2_REFUSED_STREAM, NGHTTP2_INTERNAL_ERROR, NGHTTP2_PROTOCOL_ERROR } =
  http2.constants;
const STAND_IN = path.join(__dirname, '..', 'examples', 'stand_in_server.js');

const opened = new Set();
function connect(url, options) {
  const session = http2.connect(url, options);
  session.on('error', () => {});
  opened.add(session);
  session.once('close', () => opened.delete(session));
  return session;
}
function closeAllClients() {
  for (const s of opened) s.destroy();
}

// Settles with everything observed, never rejects: faults are asserted on, not caught.
function post(session, urlPath, body, { headers = {}, timeoutMs } = {}) {
  return new Promise((resolve) => {
    const out = { status: undefined, headers: undefined, body: undefined, error: undefined };
    const chunks = [];
    const stream = session.request({
      ':method': 'POST',
      ':path': urlPath,
      'content-type': 'application/json',
      ...headers,
    });
    if (timeoutMs) stream.setTimeout(timeoutMs, () => stream.close(NGHTTP2_CANCEL));
    stream.on('response', (h, _flags, raw) => {
      out.status = h[':status'];
      out.headers = h;
      out.rawHeaders = raw;
    });
    stream.on('data', (c) => chunks.push(c));
    stream.on('error', (err) => {
      out.error = err;
    });
    stream.on('close', () => {
      out.rstCode = stream.rstCode;
      out.body = Buffer.concat(chunks);
      try {
        out.json = JSON.parse(out.body.toString('utf8'));
      } catch {
        out.json = undefined;
      }
      resolve(out);
    });
    stream.end(typeof body === 'string' ? body : JSON.stringify(body));
  });
}

const once = (emitter, event) =>
  new Promise((resolve) => emitter.once(event, (...args) => resolve(args)));

describe('scriptable test server', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(async () => {
    closeAllClients();
    await server.close();
  });
  beforeEach(() => {
    closeAllClients();
    server.reset();
  });

  test('answers the inference endpoints by default and records every request', async () => {
    const settings = { initialWindowSize: 2 << 20, maxFrameSize: 1 << 16 };
    const client = connect(server.url, { settings });
    client.on('connect', () => client.setLocalWindowSize(2 << 20));
    const auth = { authorization: 'Bearer k', 'User-Agent': 'probe/1' };
    const embBody = { input: ['a', 'bébé'], model: 'm' };
    const emb = await post(client, '/v1/embeddings', embBody, { headers: auth });
    assert.deepEqual(emb.json, {
      object: 'list',
      data: [
        { object: 'embedding', embedding: embeddingFor('a'), index: 0 },
        { object: 'embedding', embedding: embeddingFor('bébé'), index: 1 },
      ],
      model: 'm',
      usage: { prompt_tokens: 2, total_tokens: 2 },
    });
    assert.deepEqual(
      embeddingFor('bébé', 6).map((x) => Math.fround(x)),
      embeddingFor('bébé', 6),
      'values survive float32 narrowing',
    );
    const rerankBody = { query: 'q', texts: ['x', 'yy'], return_text: true };
    const rerank = await post(client, '/rerank', rerankBody);
    assert.deepEqual(rerank.json, [
      { index: 0, score: rerankScoreFor('q', 'x'), text: 'x' },
      { index: 1, score: rerankScoreFor('q', 'yy'), text: 'yy' },
    ]);
    const predict = await post(client, '/predict', { inputs: [['a'], ['bcd']] });
    assert.deepEqual(predict.json, [classifyFor('a'), classifyFor('bcd')]);
    const echo = await post(client, '/other', { x: [1, 'two'] });
    assert.deepEqual(echo.json, { path: '/other', body: { x: [1, 'two'] } });
    const invalid = await post(client, '/v1/embeddings', '{"input": [');
    assert.equal(invalid.status, 400);

    const reqs = server.requests;
    assert.ok(reqs.every((r) => r.method === 'POST'));
    assert.deepEqual(
      reqs.map((r) => r.path),
      ['/v1/embeddings', '/rerank', '/predict', '/other', '/v1/embeddings'],
    );
    assert.equal(reqs[0].headers.authorization, 'Bearer k');
    assert.equal(reqs[0].headers['user-agent'], 'probe/1');
    assert.equal(reqs[0].headers['content-type'], 'application/json');
    assert.deepEqual(reqs[0].body, Buffer.from(JSON.stringify(embBody)));
    assert.deepEqual(reqs[3].json, { x: [1, 'two'] });
    assert.equal(reqs[4].json, undefined);
    assert.equal(new Set(reqs.map((r) => r.sessionId)).size, 1, 'one connection');
    assert.deepEqual(
      reqs.map((r) => r.streamId),
      [1, 3, 5, 7, 9],
    );
    assert.ok(reqs.every((r) => r.endedAt >= r.bodyEndedAt && r.bodyEndedAt >= r.startedAt));
    assert.equal(server.remoteSettings.initialWindowSize, 2 << 20);
    assert.equal(server.remoteSettings.maxFrameSize, 1 << 16);
    assert.equal(server.initialConnectionWindow, 2 << 20);

    await post(connect(server.url), '/other', {});
    assert.equal(server.sessions, 2);
    assert.notEqual(server.requests[5].sessionId, reqs[0].sessionId);
  });

  const faults = [
    {
      name: 'status, headers (repeated and latin-1) and a text body',
      action: { status: 503, headers: { 'x-one': ['a', 'b'], 'x-raw': '\u00ff' }, body: 'busy' },
      check: (o) => {
        assert.equal(o.status, 503);
        assert.equal(o.body.toString(), 'busy');
        const fields = [];
        for (let i = 0; i < o.rawHeaders.length; i += 2) {
          if (o.rawHeaders[i] === 'x-one') fields.push(o.rawHeaders[i + 1]);
        }
        assert.deepEqual(fields, ['a', 'b'], 'two header fields, in order');
        assert.deepEqual(Buffer.from(o.headers['x-raw'], 'latin1'), Buffer.from([0xff]));
      },
    },
    {
      name: 'an object body is sent as JSON',
      action: { status: 201, body: { ok: [1] } },
      check: (o) =>
        assert.deepEqual(
          [o.status, o.headers['content-type'], o.json],
          [201, 'application/json', { ok: [1] }],
        ),
    },
    {
      name: 'headers alone keep the default answer',
      action: { headers: { 'x-extra': 'y' } },
      check: (o) =>
        assert.deepEqual([o.status, o.headers['x-extra'], o.json.object], [200, 'y', 'list']),
    },
    {
      name: 'reset with a code, before any headers',
      action: { reset: true, code: NGHTTP2_REFUSED_STREAM },
      check: (o) => assert.deepEqual([o.status, o.rstCode], [undefined, NGHTTP2_REFUSED_STREAM]),
    },
    {
      name: 'reset after headers',
      action: { resetAfterHeaders: true },
      check: (o) =>
        assert.deepEqual([o.status, o.rstCode, o.body.length], [200, NGHTTP2_INTERNAL_ERROR, 0]),
    },
    {
      name: 'reset in the middle of the body',
      action: { resetMidBody: true, body: 'x'.repeat(50_000) },
      check: (o) => {
        assert.deepEqual([o.status, o.rstCode], [200, NGHTTP2_INTERNAL_ERROR]);
        assert.ok(o.body.length < 50_000);
      },
    },
    {
      name: 'body shorter than its content-length',
      action: { truncateBody: true, body: { a: 1 } },
      check: (o) => {
        assert.equal(Number(o.headers['content-length']), '{"a":1}'.length + 64);
        assert.equal(o.rstCode, NGHTTP2_PROTOCOL_ERROR, 'the client notices the short body');
      },
    },
    {
      name: 'connection dropped before answering',
      action: { dropConnection: true },
      drops: true,
      check: (o) => assert.equal(o.status, undefined),
    },
    {
      name: 'connection dropped after headers',
      action: { dropAfterHeaders: true },
      drops: true,
      check: (o) => assert.deepEqual([o.status, o.body.length], [200, 0]),
    },
  ];
  for (const c of faults) {
    test(`action: ${c.name}`, async () => {
      server.answerEveryRequestWith(c.action);
      const client = connect(server.url);
      const closed = once(client, 'close');
      c.check(await post(client, '/v1/embeddings', { input: ['a'], model: 'm' }));
      if (c.drops) await closed;
      else assert.equal(client.closed, false, 'the connection survives');
    });
  }

  test('a delay holds the answer back, then answers as usual', async () => {
    server.answerEveryRequestWith({ delayMs: 150 });
    const o = await post(connect(server.url), '/other', { a: 1 });
    assert.deepEqual(o.json, { path: '/other', body: { a: 1 } });
    const [r] = server.requests;
    assert.ok(r.endedAt - r.bodyEndedAt >= 145, `answered after ${r.endedAt - r.bodyEndedAt} ms`);
  });

  test('a hanging request the client gives up on is recorded as a client reset', async () => {
    server.answerEveryRequestWith({ hang: true });
    const o = await post(connect(server.url), '/rerank', {}, { timeoutMs: 100 });
    assert.equal(o.status, undefined);
    await server.waitForResets(1);
    assert.deepEqual(
      server.resetStreams.map(({ path: p, code, streamId }) => ({ p, code, streamId })),
      [{ p: '/rerank', code: NGHTTP2_CANCEL, streamId: 1 }],
    );
    assert.equal(server.requests[0].clientReset, true);
    await server.waitForIdle();
  });

  test('our own resets are not counted as client resets', async () => {
    server.answerEveryRequestWith({ reset: true });
    await post(connect(server.url), '/x', {});
    await server.waitForIdle();
    assert.deepEqual(server.resetStreams, []);
  });

  test('GOAWAY: answers the stream, closes the connection, the next one is new', async () => {
    server.answerInOrder([{ goaway: true }, {}]);
    const first = connect(server.url);
    const goaway = once(first, 'goaway');
    const o = await post(first, '/other', { n: 1 });
    assert.equal(o.status, 200);
    const [code, lastStreamId] = await goaway;
    assert.deepEqual([code, lastStreamId], [0, 1]);
    await once(first, 'close');
    await post(connect(server.url), '/other', { n: 2 });
    const [one, two] = server.requests;
    assert.notEqual(one.sessionId, two.sessionId);
    assert.equal(server.sessions, 2);
  });

  test("GOAWAY 'refuse': the stream is refused and named as unprocessed", async () => {
    server.answerInOrder([{}, { goaway: 'refuse' }]);
    const client = connect(server.url);
    const goaway = once(client, 'goaway');
    await post(client, '/other', {});
    const o = await post(client, '/other', {});
    assert.deepEqual([o.status, o.rstCode], [undefined, NGHTTP2_REFUSED_STREAM]);
    assert.deepEqual((await goaway).slice(0, 2), [0, 1]);
  });

  test('answerInOrder gives the n-th request the n-th action and repeats the last', async () => {
    server.answerInOrder([{ status: 500 }, { status: 502 }, { status: 200, body: { ok: true } }]);
    const client = connect(server.url);
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await post(client, '/x', {})).status);
    assert.deepEqual(statuses, [500, 502, 200, 200]);
  });

  test('handle(fn) sees the request, may be async, falls back to the default', async () => {
    server.handle(async (req) => (req.json.input[0] === 'fail' ? { status: 418 } : undefined));
    const client = connect(server.url);
    const [bad, good] = await Promise.all([
      post(client, '/v1/embeddings', { input: ['fail'], model: 'm' }),
      post(client, '/v1/embeddings', { input: ['ok'], model: 'm' }),
    ]);
    assert.deepEqual([bad.status, good.status, good.json.data.length], [418, 200, 1]);
    server.handle(() => {
      throw new Error('boom');
    });
    const failed = await post(client, '/x', {});
    assert.equal(failed.status, 500);
    assert.match(failed.json.error, /boom/);
  });

  test('counts requests in flight', async () => {
    server.handle(async () => {
      await server.waitForRequests(3);
      return { status: 200, body: {} };
    });
    const client = connect(server.url);
    await Promise.all([1, 2, 3].map(() => post(client, '/x', {})));
    assert.deepEqual(
      server.requests.map((r) => r.inFlightAtStart),
      [0, 1, 2],
    );
    assert.equal(server.maxInFlight, 3);
    assert.equal(server.inFlight, 0);
  });

  test('close() finishes while a stream hangs', async () => {
    const own = await startH2Server();
    own.answerEveryRequestWith({ hang: true });
    const client = connect(own.url);
    const pending = post(client, '/x', {});
    await own.waitForRequests(1);
    await own.close();
    const o = await pending;
    assert.equal(o.status, undefined);
  });

  test('closedPort() refuses connections', async () => {
    const port = await closedPort();
    const err = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => resolve(new Error('connected')));
      socket.once('error', resolve);
    });
    assert.equal(err.code, 'ECONNREFUSED');
  });

  test('TLS: serves h2 with its certificate, which an ordinary client rejects', async () => {
    const tls = selfSignedCert();
    const secure = await startH2Server({ tls });
    try {
      assert.match(secure.url, /^https:\/\/127\.0\.0\.1:\d+$/);
      const trusting = connect(secure.url, { ca: tls.cert });
      const o = await post(trusting, '/other', { a: 1 });
      assert.deepEqual(o.json, { path: '/other', body: { a: 1 } });
      assert.equal(trusting.alpnProtocol, 'h2');
      for (const host of [secure.url, secure.url.replace('127.0.0.1', 'localhost')]) {
        // IPv4 for localhost too: Node 18 tries only the first address, which may be ::1.
        const ordinary = http2.connect(host, { family: 4 });
        const [err] = await once(ordinary, 'error');
        assert.equal(err.code, 'DEPTH_ZERO_SELF_SIGNED_CERT');
        ordinary.destroy();
      }
    } finally {
      await secure.close();
    }
  });
});

describe('stand-in inference server', () => {
  let server;
  let client;
  before(async () => {
    server = await startStandInServer();
    client = connect(server.url);
  });
  after(async () => {
    client.destroy();
    await server.close();
  });

  test('embeddings: deterministic unit vectors, 32 wide by default, usage by chars', async () => {
    const a = await post(client, '/v1/embeddings', { input: ['hello there', 'x'], model: 'm' });
    const b = await post(client, '/v1/embeddings', { input: ['x'], model: 'm', dimensions: 8 });
    assert.deepEqual(Object.keys(a.json), ['object', 'data', 'model', 'usage']);
    assert.deepEqual([a.json.object, a.json.model], ['list', 'm']);
    assert.deepEqual(
      a.json.data.map((d) => [d.object, d.index, d.embedding.length]),
      [
        ['embedding', 0, 32],
        ['embedding', 1, 32],
      ],
    );
    assert.deepEqual(a.json.usage, { prompt_tokens: 3 + 1, total_tokens: 4 });
    assert.equal(b.json.data[0].embedding.length, 8);
    const again = await post(client, '/v1/embeddings', { input: ['x'], model: 'm' });
    assert.deepEqual(again.json.data[0].embedding, a.json.data[1].embedding);
    const norm = Math.hypot(...a.json.data[0].embedding);
    assert.ok(Math.abs(norm - 1) < 1e-3, `norm ${norm}`);
    const b64Body = { input: ['x'], model: 'm', encoding_format: 'base64' };
    const b64 = await post(client, '/v1/embeddings', b64Body);
    const bytes = new Uint8Array(Buffer.from(b64.json.data[0].embedding, 'base64'));
    const floats = [...new Float32Array(bytes.buffer)];
    assert.deepEqual(floats, a.json.data[1].embedding.map(Math.fround));
  });

  test('rerank scores by word overlap, best first, text only when asked', async () => {
    const texts = ['cheese', 'deep learning rocks', 'deep sea'];
    const body = { query: 'deep learning', raw_scores: false, texts };
    const plain = await post(client, '/rerank', { ...body, return_text: false });
    assert.deepEqual(
      plain.json.map((r) => r.index),
      [1, 2, 0],
    );
    assert.ok(plain.json.every((r) => r.score > 0 && r.score < 1 && !('text' in r)));
    const withText = await post(client, '/rerank', { ...body, return_text: true });
    assert.deepEqual(
      withText.json.map((r) => r.text),
      [1, 2, 0].map((i) => texts[i]),
    );
  });

  test('predict: one positive/negative pair per input, summing to 1', async () => {
    const inputs = [['I love it, great'], ['awful and slow']];
    const o = await post(client, '/predict', { inputs, raw_scores: false });
    assert.equal(o.json.length, 2);
    assert.deepEqual(
      o.json.map((labels) => labels[0].label),
      ['positive', 'negative'],
    );
    for (const labels of o.json) {
      assert.deepEqual(labels.map((l) => l.label).sort(), ['negative', 'positive']);
      assert.ok(Math.abs(labels[0].score + labels[1].score - 1) < 1e-12);
    }
  });

  test('echo, unknown paths and invalid JSON', async () => {
    const cases = [
      {
        path: '/echo',
        body: { a: [1, null] },
        status: 200,
        json: { received: { a: [1, null] }, path: '/echo' },
      },
      { path: '/missing', body: {}, status: 404 },
      { path: '/rerank', body: '{"query": ', status: 400 },
      { path: '/v1/embeddings', body: { input: [1], model: 'm' }, status: 400 },
      { path: '/v1/embeddings', body: { input: ['a'], model: 'm', dimensions: 0 }, status: 400 },
    ];
    for (const c of cases) {
      const o = await post(client, c.path, c.body);
      assert.equal(o.status, c.status, c.path);
      if (c.json) assert.deepEqual(o.json, c.json);
      else assert.equal(typeof o.json.error, 'string');
    }
  });

  test('over HTTP/1.1 and with another default width: the same answers as over h2c', async () => {
    const wide = await startStandInServer({ http1: true, dimensions: 12 });
    try {
      const ask = async (urlPath, body) => {
        const init = { method: 'POST', body: JSON.stringify(body) };
        const res = await fetch(`${wide.url}${urlPath}`, init);
        return [res.status, await res.json()];
      };
      const embedBody = { input: ['hello there', 'x'], model: 'm' };
      const [status, json] = await ask('/v1/embeddings', embedBody);
      assert.equal(status, 200);
      assert.deepEqual(
        json.data.map((d) => d.embedding.length),
        [12, 12],
      );
      const h2 = await post(client, '/v1/embeddings', { ...embedBody, dimensions: 12 });
      assert.deepEqual(json, h2.json);
      const rerankBody = { query: 'deep learning', texts: ['cheese', 'deep learning rocks'] };
      assert.deepEqual(await ask('/rerank', rerankBody), [
        200,
        (await post(client, '/rerank', rerankBody)).json,
      ]);
      assert.equal((await ask('/missing', {}))[0], 404);
    } finally {
      await wide.close();
    }
    await assert.rejects(startStandInServer({ dimensions: 0 }), /dimensions must be an integer/);
  });

  test('run directly: prints its URL, serves, and exits cleanly on SIGTERM', async () => {
    const child = spawn(process.execPath, [STAND_IN, '0'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const exited = once(child, 'exit');
    try {
      let out = '';
      for await (const chunk of child.stdout) {
        out += chunk;
        if (out.includes('\n')) break;
      }
      const match = /^listening (http:\/\/127\.0\.0\.1:\d+)\n$/.exec(out);
      assert.ok(match, `first line: ${JSON.stringify(out)}`);
      const session = connect(match[1]);
      const o = await post(session, '/echo', [1]);
      assert.deepEqual(o.json, { received: [1], path: '/echo' });
      session.destroy();
    } finally {
      child.kill('SIGTERM');
    }
    assert.deepEqual(await exited, [0, null]);
  });
});
