// A scriptable HTTP/2 server on loopback for the integration tests: records every request and
// answers each with a scripted action (status, body, delay, reset, drop, GOAWAY, ...) or, by
// default, like a tiny inference server. Timestamps are performance.now() milliseconds.
'use strict';

const { execFileSync } = require('node:child_process');
const http2 = require('node:http2');
const net = require('node:net');
const zlib = require('node:zlib');
const tlsModule = require('node:tls');
const { performance } = require('node:perf_hooks');

const { NGHTTP2_NO_ERROR, NGHTTP2_INTERNAL_ERROR, NGHTTP2_REFUSED_STREAM } = http2.constants;

// Far above Node's 10 MB default: dozens of large answers in flight must not make the server
// refuse streams, which would look like a client fault.
const MAX_SESSION_MEMORY_MB = 256;
// Generous receive windows so large request bodies are never slowed by our flow control.
const LOCAL_WINDOW = 16 * 1024 * 1024;
const DEFAULT_SETTINGS = { initialWindowSize: 4 * 1024 * 1024 };
// Lets queued frames reach the socket before a reset or drop cuts the stream.
const FLUSH_MS = 15;
const NO_BODY_STATUSES = new Set([204, 205, 304]);
// An endless body stops by itself after this long, whoever is reading it.
const ENDLESS_BODY_MS = 20_000;
const ENDLESS_CHUNK = Buffer.alloc(64 * 1024, 'e');

function codePoints(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0xdc00 || c > 0xdfff) n++;
  }
  return n;
}

function fnv1a(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// Every value is exactly representable as a float32, so answers survive the client's narrowing.
function embeddingFor(text, dimensions = 4) {
  const h = fnv1a(text);
  const v = new Array(dimensions);
  for (let j = 0; j < dimensions; j++) {
    if (j === 0) v[j] = codePoints(text);
    else if (j === 1) v[j] = (h & 0xffff) / 65536;
    else if (j === 2) v[j] = (h >>> 16) / 65536;
    else v[j] = ((h >>> (j % 24)) & 0xff) / 256;
  }
  return v;
}

function tokensFor(texts) {
  return texts.reduce((sum, t) => sum + Math.ceil(codePoints(t) / 4), 0);
}

function rerankScoreFor(query, text) {
  return 1 / (2 + Math.abs(codePoints(text) - codePoints(query)));
}

function classifyFor(text) {
  const p = ((codePoints(text) % 7) + 1) / 8;
  return [
    { label: 'positive', score: p },
    { label: 'negative', score: 1 - p },
  ];
}

function isStringList(v) {
  return Array.isArray(v) && v.every((t) => typeof t === 'string');
}

function badRequest(message) {
  return { status: 400, body: { error: message } };
}

// The answer of the default handler for a recorded request.
function defaultAnswer(req) {
  const json = req.json;
  if (req.path === '/v1/embeddings') {
    if (!json || !isStringList(json.input)) return badRequest('input must be a list of texts');
    const dims = Number.isInteger(json.dimensions) && json.dimensions > 0 ? json.dimensions : 4;
    const data = json.input.map((text, index) => {
      const vector = embeddingFor(text, dims);
      const embedding =
        json.encoding_format === 'base64'
          ? Buffer.from(new Float32Array(vector).buffer).toString('base64')
          : vector;
      return { object: 'embedding', embedding, index };
    });
    const tokens = tokensFor(json.input);
    return {
      status: 200,
      body: {
        object: 'list',
        data,
        model: json.model ?? 'served-model', // the model it serves when none is named
        usage: { prompt_tokens: tokens, total_tokens: tokens },
      },
    };
  }
  if (req.path === '/rerank') {
    if (!json || typeof json.query !== 'string' || !isStringList(json.texts)) {
      return badRequest('query must be a text and texts a list of texts');
    }
    const body = json.texts.map((text, index) => {
      const item = { index, score: rerankScoreFor(json.query, text) };
      if (json.return_text) item.text = text;
      return item;
    });
    return { status: 200, body };
  }
  if (req.path === '/predict') {
    const ok = json && Array.isArray(json.inputs) && json.inputs.every((i) => isStringList(i));
    if (!ok) return badRequest('inputs must be a list of lists of texts');
    return { status: 200, body: json.inputs.map((entry) => classifyFor(entry.join(''))) };
  }
  return { status: 200, body: { path: req.path, body: json } };
}

// `piece` repeated to about `length` bytes, in whole pieces.
function repeatedTo(piece, length) {
  return Buffer.concat(new Array(Math.max(1, Math.floor(length / piece.length))).fill(piece));
}

function encodeBody(body) {
  if (body === undefined || body === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(body)) return body;
  if (typeof body === 'string') return Buffer.from(body, 'utf8');
  return Buffer.from(JSON.stringify(body), 'utf8');
}

// Node 20 has no zstd of its own: the zstd command (Debian's zstd) compresses.
const zstd = (bytes) =>
  execFileSync('zstd', ['-q', '-c', '-3'], { input: bytes, maxBuffer: 1 << 30 });

// The head of an embeddings answer, then 300 MiB of spaces, in zstd (some 10 KiB): valid JSON as
// far as it goes, past the body limit once decoded. Made once, by the zstd command from a pipe.
let bomb;
const zstdBomb = () => {
  const spaces = `head -c ${300 * 1024 * 1024} /dev/zero | tr '\\0' ' '`;
  bomb ??= execFileSync('sh', [
    '-c',
    `{ printf '{"object":"list","data":['; ${spaces}; } | zstd -q -c -1`,
  ]);
  return bomb;
};

// `body` in content-coding `coding`, and the content-encoding that names it.
function encodedBody(coding, body) {
  switch (coding) {
    case 'zstd-bomb':
      return ['zstd', zstdBomb()];
    case 'gzip':
      return ['gzip', zlib.gzipSync(body)];
    case 'deflate':
      return ['deflate', zlib.deflateSync(body)];
    case 'deflate-raw':
      return ['deflate', zlib.deflateRawSync(body)];
    case 'zstd':
      return ['zstd', zstd(body)];
    case 'br':
      return ['br', zlib.brotliCompressSync(body)];
    case 'gzip, zstd':
      return ['gzip, zstd', zstd(zlib.gzipSync(body))];
    case 'zstd-cut':
      return ['zstd', zstd(body).subarray(0, -3)];
    case 'gzip-corrupt': {
      const wire = zlib.gzipSync(body);
      wire[wire.length - 6] ^= 0x55; // the CRC
      return ['gzip', wire];
    }
    default:
      throw new Error(`no content coding ${coding}`);
  }
}

const FAULTS = [
  'hang',
  'reset',
  'resetAfterHeaders',
  'resetMidBody',
  'dropConnection',
  'dropAfterHeaders',
  'truncateBody',
  'endlessBody',
];

// An action that names neither status nor body nor a fault means "answer as usual" (with its
// delay, headers or GOAWAY applied on top).
function completeAction(action, req) {
  if (action === undefined || action === null) return defaultAnswer(req);
  if (action.status !== undefined || action.body !== undefined) return action;
  if (FAULTS.some((f) => action[f])) return action;
  const usual = defaultAnswer(req);
  return { ...usual, ...action, headers: { ...usual.headers, ...action.headers } };
}

// options: { tls: { key, cert } (h2 over TLS instead of h2c), settings (our SETTINGS, e.g.
// maxConcurrentStreams), maxSessionMemory (MB), port (0, any free one, by default), host
// (127.0.0.1 by default; '::1' for IPv6 loopback) }. Actions, fields combinable where sensible:
//   { status, headers, body (string | Buffer | value sent as JSON), delayMs }
//   { encode: coding } the body (the usual answer's, unless given) sent in a content-coding:
//     gzip, deflate, deflate-raw (labelled deflate), zstd, br, 'gzip, zstd', gzip-corrupt,
//     zstd-cut (its last 3 bytes missing), zstd-bomb (300 MiB once decoded, whatever the body)
//   { hang } { reset, code } { resetAfterHeaders, code } { resetMidBody, code }
//   { dropConnection } { dropAfterHeaders } { truncateBody: true | 'reset' | 'drop' }
//   { pieces: [sizes] } the body written in pieces of these sizes in turn, one after another;
//   { endlessBody: true, status, headers, maxBytes, forMs, body, chunk } `body` first (none by
//     default), then chunks of about 64 KiB of `chunk` repeated ('e' by default) (no
//     content-length unless `headers` has one) until the client resets the stream, the session
//     ends, `maxBytes` are out (in whole chunks; the body then ends) or `forMs` (ENDLESS_BODY_MS)
//     pass (the stream is then reset); the request's bytesSent counts them;
//   { goaway: true, code } answers, then closes the connection;
//   { goaway: 'refuse' } GOAWAY naming an earlier stream, REFUSED_STREAM, then drop.
// An action with no status, body or fault answers as the default handler would.
async function startH2Server(options = {}) {
  const serverOptions = {
    allowHTTP1: false,
    maxSessionMemory: options.maxSessionMemory ?? MAX_SESSION_MEMORY_MB,
    settings: { ...DEFAULT_SETTINGS, ...options.settings },
  };
  const tls = options.tls;
  const host = options.host ?? '127.0.0.1';
  const srv = tls
    ? http2.createSecureServer({ ...serverOptions, key: tls.key, cert: tls.cert })
    : http2.createServer(serverOptions);

  const state = {
    requests: [],
    resetStreams: [],
    sessionLog: [],
    sessions: 0,
    maxInFlight: 0,
    inFlight: 0,
    remoteSettings: undefined,
    initialConnectionWindow: undefined,
  };
  let handler;
  let nextSessionId = 1;
  let closing = false;
  const liveSessions = new Set();
  const rawSockets = new Set();
  const timers = new Set();
  const waiters = new Set();
  let pendingSocket;
  const sessionInfo = new WeakMap();
  const sessionSockets = new WeakMap();
  const streamsResetByUs = new WeakSet();

  function later(ms, fn) {
    if (closing) return;
    const t = setTimeout(() => {
      timers.delete(t);
      if (!closing) fn();
    }, ms);
    timers.add(t);
  }
  const sleep = (ms) => new Promise((resolve) => later(ms, resolve));

  function notify() {
    for (const w of waiters) w();
  }

  // The TCP (or TLS) socket under a session: destroying it drops the connection without the
  // GOAWAY that session.destroy() would send first.
  const socketEvent = tls ? 'secureConnection' : 'connection';
  srv.prependListener(socketEvent, (socket) => {
    pendingSocket = socket;
    rawSockets.add(socket);
    socket.on('error', () => {});
    socket.once('close', () => rawSockets.delete(socket));
  });
  srv.on('sessionError', () => {});
  srv.on('error', () => {});

  srv.on('session', (session) => {
    const socket = pendingSocket;
    pendingSocket = undefined;
    const info = {
      id: nextSessionId++,
      openedAt: performance.now(),
      closedAt: undefined,
      remoteSettings: undefined,
      initialConnectionWindow: undefined,
    };
    if (socket) sessionSockets.set(session, socket);
    sessionInfo.set(session, info);
    state.sessions++;
    state.sessionLog.push(info);
    liveSessions.add(session);
    session.on('error', () => {});
    session.on('frameError', () => {});
    session.on('remoteSettings', (settings) => {
      info.remoteSettings = settings;
      state.remoteSettings = settings;
    });
    session.once('close', () => {
      info.closedAt = performance.now();
      liveSessions.delete(session);
    });
    try {
      session.setLocalWindowSize(LOCAL_WINDOW);
    } catch {
      // the session died before it started; its 'close' does the bookkeeping
    }
    notify();
  });

  srv.on('stream', (stream, headers) => {
    const session = stream.session;
    const info = sessionInfo.get(session);
    if (info.initialConnectionWindow === undefined) {
      // Nothing has been sent on this session yet, so this is the window the client granted.
      info.initialConnectionWindow = session.state.remoteWindowSize;
      state.initialConnectionWindow = info.initialConnectionWindow;
    }
    info.remoteSettings = session.remoteSettings;
    state.remoteSettings = info.remoteSettings;

    const plain = {};
    for (const name of Object.keys(headers)) plain[name.toLowerCase()] = headers[name];
    const rec = {
      path: headers[':path'],
      method: headers[':method'],
      headers: plain,
      body: undefined,
      json: undefined,
      sessionId: info.id,
      streamId: stream.id,
      startedAt: performance.now(),
      bodyEndedAt: undefined,
      endedAt: undefined,
      inFlightAtStart: state.inFlight,
      rstCode: undefined,
      clientReset: false,
      bytesSent: 0,
      action: undefined,
    };
    state.inFlight++;
    state.maxInFlight = Math.max(state.maxInFlight, state.inFlight);
    state.requests.push(rec);

    stream.on('error', () => {});
    stream.on('frameError', () => {});
    stream.once('close', () => {
      state.inFlight--;
      rec.endedAt = performance.now();
      rec.rstCode = stream.rstCode;
      // A reset that arrives while the session is alive and that we did not send came from
      // the client (normally CANCEL when it gives up on a request).
      const byClient = !streamsResetByUs.has(stream) && !session.destroyed;
      if (byClient && stream.rstCode !== NGHTTP2_NO_ERROR) {
        rec.clientReset = true;
        state.resetStreams.push({
          at: rec.endedAt,
          sessionId: rec.sessionId,
          streamId: rec.streamId,
          path: rec.path,
          code: stream.rstCode,
        });
      }
      notify();
    });

    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.once('end', () => {
      rec.body = Buffer.concat(chunks);
      rec.bodyEndedAt = performance.now();
      if (rec.body.length > 0) {
        try {
          rec.json = JSON.parse(rec.body.toString('utf8'));
        } catch {
          rec.json = undefined;
        }
      }
      notify();
      answer(stream, session, rec);
    });
  });

  async function answer(stream, session, rec) {
    let action;
    try {
      action = completeAction(handler ? await handler(rec) : undefined, rec);
    } catch (err) {
      action = { status: 500, body: { error: `test handler failed: ${err.message}` } };
    }
    rec.action = action;
    if (action.delayMs > 0) await sleep(action.delayMs);
    if (closing || stream.destroyed || stream.closed) return;
    try {
      perform(stream, session, rec, action);
    } catch {
      // Either the client went away meanwhile or Node refused the action (a body on a 204,
      // say): reset rather than leave the request hanging unnoticed.
      resetStream(stream, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // Each piece is written once the one before it is out, so each goes in DATA frames of its own.
  function writeInPieces(stream, body, sizes) {
    let at = 0;
    let turn = 0;
    const next = () => {
      if (stream.destroyed || stream.closed) return;
      const end = Math.min(body.length, at + sizes[turn++ % sizes.length]);
      const piece = body.subarray(at, end);
      at = end;
      if (at === body.length) stream.end(piece);
      else stream.write(piece, next);
    };
    next();
  }

  function resetStream(stream, code) {
    if (stream.destroyed || stream.closed) return;
    streamsResetByUs.add(stream);
    // Once headers are out, close() would first end the stream cleanly (END_STREAM) and the
    // reset would arrive too late to matter; marking the writable side as ending skips that.
    if (stream.headersSent) stream._writableState.ending = true;
    stream.close(code ?? NGHTTP2_INTERNAL_ERROR);
  }

  function dropConnection(session) {
    const socket = sessionSockets.get(session);
    if (socket) socket.destroy();
    else session.destroy();
  }

  function perform(stream, session, rec, a) {
    if (a.dropConnection) return dropConnection(session);
    if (a.reset) return resetStream(stream, a.code);
    if (a.hang) return undefined;
    if (a.goaway === 'refuse') {
      // Tells the client this stream was never processed, so it may safely send it again.
      // session.close() would send a second GOAWAY naming this stream as processed.
      session.goaway(a.code ?? NGHTTP2_NO_ERROR, Math.max(0, stream.id - 2));
      resetStream(stream, NGHTTP2_REFUSED_STREAM);
      later(FLUSH_MS, () => dropConnection(session));
      return undefined;
    }
    if (a.goaway) session.goaway(a.code ?? NGHTTP2_NO_ERROR, stream.id);

    const status = a.status ?? 200;
    let body = NO_BODY_STATUSES.has(status) ? Buffer.alloc(0) : encodeBody(a.body);
    const extra = a.headers ?? {};
    const headers = { ':status': status, 'content-type': 'application/json' };
    if (a.encode) {
      const [label, wire] = encodedBody(a.encode, body);
      headers['content-encoding'] = label;
      body = wire;
    }
    for (const name of Object.keys(extra)) headers[name.toLowerCase()] = extra[name];
    if (a.endlessBody) {
      const chunk =
        a.chunk === undefined
          ? ENDLESS_CHUNK
          : repeatedTo(encodeBody(a.chunk), ENDLESS_CHUNK.length);
      const forMs = a.forMs ?? ENDLESS_BODY_MS;
      const head = encodeBody(a.body);
      return sendEndlessBody(stream, rec, headers, a.maxBytes ?? Infinity, forMs, head, chunk);
    }
    if (!('content-length' in headers) && !NO_BODY_STATUSES.has(status)) {
      headers['content-length'] = a.truncateBody ? body.length + 64 : body.length;
    }

    if (a.resetAfterHeaders || a.dropAfterHeaders) {
      stream.respond(headers, { endStream: false });
      later(FLUSH_MS, () =>
        a.dropAfterHeaders ? dropConnection(session) : resetStream(stream, a.code),
      );
      return undefined;
    }
    if (a.resetMidBody || a.truncateBody) {
      stream.respond(headers, { endStream: false });
      const part = a.resetMidBody ? body.subarray(0, Math.floor(body.length / 2)) : body;
      stream.write(part, () => {
        if (a.resetMidBody) later(FLUSH_MS, () => resetStream(stream, a.code));
        else if (a.truncateBody === 'drop') later(FLUSH_MS, () => dropConnection(session));
        else if (a.truncateBody === 'reset') later(FLUSH_MS, () => resetStream(stream, a.code));
        else stream.end();
      });
      return undefined;
    }
    stream.respond(headers, { endStream: body.length === 0 });
    if (a.pieces && body.length > 0) return writeInPieces(stream, body, a.pieces);
    if (body.length > 0) stream.end(body);
    // Graceful, as servers do it: the streams already accepted finish before the connection goes.
    if (a.goaway) closeWhenIdle(session, rec.sessionId);
    return undefined;
  }

  function sendEndlessBody(stream, rec, headers, maxBytes, forMs, head, chunk) {
    stream.respond(headers, { endStream: false });
    const until = performance.now() + forMs;
    if (head.length > 0) {
      rec.bytesSent += head.length;
      stream.write(head);
    }
    const pump = () => {
      while (!closing && !stream.destroyed && !stream.closed) {
        if (rec.bytesSent >= maxBytes) return stream.end();
        if (performance.now() > until) return resetStream(stream, NGHTTP2_INTERNAL_ERROR);
        rec.bytesSent += chunk.length;
        // A stream reset meanwhile never drains: the pump just stops.
        if (!stream.write(chunk)) return stream.once('drain', pump);
      }
      return undefined;
    };
    pump();
  }

  // Only streams the GOAWAY left in (ids up to its own) are still answered by then.
  function closeWhenIdle(session, sessionId) {
    const open = () =>
      state.requests.some((r) => r.sessionId === sessionId && r.endedAt === undefined);
    const check = () =>
      session.destroyed ? undefined : open() ? later(10, check) : session.close();
    later(10, check);
  }

  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(options.port ?? 0, host, () => {
      srv.off('error', reject);
      resolve();
    });
  });
  const port = srv.address().port;
  const hostInUrl = host.includes(':') ? `[${host}]` : host;

  function waitUntil(what, predicate, timeoutMs = 10_000) {
    if (predicate()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!predicate()) return;
        clearTimeout(timer);
        waiters.delete(check);
        resolve();
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`test server: timed out after ${timeoutMs} ms waiting for ${what}`));
      }, timeoutMs);
      waiters.add(check);
    });
  }

  let closed;
  const server = {
    url: `${tls ? 'https' : 'http'}://${hostInUrl}:${port}`,
    port,
    get requests() {
      return state.requests;
    },
    get resetStreams() {
      return state.resetStreams;
    },
    get sessionLog() {
      return state.sessionLog;
    },
    get sessions() {
      return state.sessions;
    },
    get openSessions() {
      return liveSessions.size;
    },
    get maxInFlight() {
      return state.maxInFlight;
    },
    get inFlight() {
      return state.inFlight;
    },
    get remoteSettings() {
      return state.remoteSettings;
    },
    get initialConnectionWindow() {
      return state.initialConnectionWindow;
    },
    handle(fn) {
      handler = fn;
    },
    answerEveryRequestWith(action) {
      handler = () => action;
    },
    // A server with a capacity knee: `slots` requests served at once, each for `serviceMs`, the
    // rest queued in arrival order. `answer(req)` (the usual answer by default) is what a
    // request gets once served; it may return an action of its own (a 429, say) to skip the
    // queue. Each request's record gets `queuedMs`.
    serveWithSlots(slots, serviceMs, answer = () => undefined) {
      const waiting = [];
      let busy = 0;
      handler = async (req) => {
        const own = answer(req);
        if (own !== undefined) return own;
        const arrived = performance.now();
        if (busy < slots) busy++;
        else await new Promise((resolve) => waiting.push(resolve));
        req.queuedMs = performance.now() - arrived;
        await sleep(serviceMs);
        const next = waiting.shift();
        if (next) next();
        else busy--;
        return undefined;
      };
    },
    answerInOrder(actions) {
      if (!Array.isArray(actions) || actions.length === 0) {
        throw new TypeError('answerInOrder needs a non-empty list of actions');
      }
      let n = 0;
      handler = () => actions[Math.min(n++, actions.length - 1)];
    },
    reset() {
      handler = undefined;
      state.requests = [];
      state.resetStreams = [];
      state.sessionLog = state.sessionLog.filter((s) => s.closedAt === undefined);
      state.sessions = 0;
      state.maxInFlight = state.inFlight;
    },
    waitForRequests(n, timeoutMs) {
      return waitUntil(`${n} requests`, () => state.requests.length >= n, timeoutMs);
    },
    waitForResets(n, timeoutMs) {
      return waitUntil(`${n} client resets`, () => state.resetStreams.length >= n, timeoutMs);
    },
    waitForIdle(timeoutMs) {
      return waitUntil('no request in flight', () => state.inFlight === 0, timeoutMs);
    },
    close() {
      if (closed) return closed;
      closing = true;
      for (const t of timers) clearTimeout(t);
      timers.clear();
      closed = new Promise((resolve) => {
        srv.close(() => resolve());
        // Destroying a session that still has streams waiting on a delayed answer corrupts
        // Node 20's own heap now and then: drop the sockets, and let each session end with them.
        for (const s of rawSockets) s.destroy();
        for (const s of liveSessions) if (!sessionSockets.get(s)) s.destroy();
      });
      return closed;
    },
  };
  return server;
}

// A loopback port with nothing listening on it: connecting to it is refused. It is taken
// from below the kernel's ephemeral range, which servers listening on port 0 (those of tests
// running in parallel) are given ports from, so none of them can be given it meanwhile.
function closedPort() {
  const probe = (port) =>
    new Promise((resolve, reject) => {
      const server = net.createServer();
      server.once('error', (err) => (err.code === 'EADDRINUSE' ? resolve(null) : reject(err)));
      server.listen(port, '127.0.0.1', () => server.close(() => resolve(port)));
    });
  return (async () => {
    for (let attempt = 0; attempt < 100; attempt++) {
      const port = await probe(20000 + Math.floor(Math.random() * 12000));
      if (port !== null) return port;
    }
    throw new Error('no free loopback port below 32000');
  })();
}

// A loopback peer that accepts connections and never speaks HTTP/2: for timeouts before any
// answer, and, with `tls: { key, cert }`, for certificates the client must refuse (it offers
// ALPN "h2" and completes the handshake if the client lets it). `hangUp` closes each
// connection as soon as it is accepted. Counts the TCP connections accepted and the bytes that
// reached it (after the handshake, under TLS).
async function startRawPeer({ tls, hangUp = false } = {}) {
  const sockets = new Set();
  const peer = { connections: 0, received: 0 };
  const onSocket = (s) => {
    s.on('data', (d) => (peer.received += d.length));
    s.on('error', () => {});
  };
  const srv = tls
    ? tlsModule.createServer({ key: tls.key, cert: tls.cert, ALPNProtocols: ['h2'] }, onSocket)
    : net.createServer(onSocket);
  srv.on('tlsClientError', () => {});
  srv.prependListener('connection', (s) => {
    peer.connections++;
    sockets.add(s);
    s.on('error', () => {});
    s.once('close', () => sockets.delete(s));
    if (hangUp) s.destroy();
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  peer.port = srv.address().port;
  peer.url = `${tls ? 'https' : 'http'}://127.0.0.1:${peer.port}`;
  peer.close = () =>
    new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      srv.close(() => resolve());
    });
  return peer;
}

module.exports = {
  startH2Server,
  completeAction,
  encodeBody,
  encodedBody,
  startRawPeer,
  closedPort,
  defaultAnswer,
  embeddingFor,
  rerankScoreFor,
  classifyFor,
  tokensFor,
};
