#!/usr/bin/env node
// A model of an inference server on loopback, for benchmarks and tests: K slots served at once,
// a FIFO queue behind them, a service time that grows with the batch, 429s with Retry-After
// (queue limit, a token bucket, per-window limits), x-ratelimit-* headers, a 503 mode, and
// switches to die (and come back on the same port) or slow down mid-run. Answers are
// deterministic. Times are milliseconds since the server started (performance.now() based).
'use strict';

const http = require('node:http');
const http2 = require('node:http2');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const { embeddingFor, rerankScoreFor, tokensFor } = require(
  path.join(__dirname, '..', 'test', 'support', 'h2_server'),
);

const DEFAULTS = {
  http: '2', // '2' (h2c, prior knowledge) or '1.1'
  host: '127.0.0.1',
  port: 0,
  slots: 4, // K: requests in service at once
  baseMs: 20, // service time of a request: baseMs + perTextMs * texts, ...
  perTextMs: 0.1,
  slowFactor: 1, // ... times this
  queueLimit: Infinity, // requests waiting beyond K; one more is refused with 429
  rps: null, // token bucket: requests a second (null: no bucket) ...
  burst: null, // ... and its size (default: max(1, rps))
  windowMs: 1000, // per-window limits, counted in fixed windows from the start
  windowRequests: null, // requests a window (null: no limit)
  windowTokens: null, // tokens a window (ceil(code points / 4) a text; null: no limit)
  rateLimitHeaders: false, // x-ratelimit-* on every answer
  retryAfterMs: null, // fixed wait told with each 429 (null: the limiter's own estimate)
  retryAfterFormat: 'seconds', // 'seconds', 'ms' (retry-after-ms), 'both', 'date' (HTTP date)
  unavailable: false, // 503 for every request
  dimensions: 8, // row length when the request names none
  record: true, // keep every arrival and every 429 for stats()
};

// "1s", "1.5s", "20ms": the style of x-ratelimit-reset-*.
function duration(ms) {
  const whole = Math.max(0, Math.ceil(ms));
  if (whole < 1000) return `${whole}ms`;
  return `${Number((whole / 1000).toFixed(3))}s`;
}

function bearerOf(headers) {
  const auth = headers.authorization;
  if (typeof auth !== 'string') return null;
  return auth.startsWith('Bearer ') ? auth.slice(7) : auth;
}

// Benches send the same texts over and over: a row's JSON is made once, so the model's one
// thread spends its time on requests rather than on printing the same floats.
const ROW_CACHE_LIMIT = 50_000;
const rowCache = new Map();

function rowJson(text, dims, base64) {
  const key = `${dims}${base64 ? 'b' : 'f'}${text}`;
  let row = rowCache.get(key);
  if (row === undefined) {
    const v = embeddingFor(text, dims);
    row = JSON.stringify(base64 ? Buffer.from(new Float32Array(v).buffer).toString('base64') : v);
    if (rowCache.size >= ROW_CACHE_LIMIT) rowCache.clear();
    rowCache.set(key, row);
  }
  return row;
}

function embeddingsAnswer(json, dimensions) {
  const dims =
    Number.isInteger(json.dimensions) && json.dimensions > 0 ? json.dimensions : dimensions;
  const base64 = json.encoding_format === 'base64';
  const rows = json.input.map(
    (text, index) =>
      `{"object":"embedding","embedding":${rowJson(text, dims, base64)},"index":${index}}`,
  );
  const tokens = tokensFor(json.input);
  const usage = JSON.stringify({ prompt_tokens: tokens, total_tokens: tokens });
  return (
    `{"object":"list","data":[${rows.join(',')}],` +
    `"model":${JSON.stringify(json.model ?? 'model-server')},"usage":${usage}}`
  );
}

const isTexts = (v) => Array.isArray(v) && v.length > 0 && v.every((t) => typeof t === 'string');

// The texts of a request, or an error message.
function readRequest(pathName, body) {
  let json;
  try {
    json = JSON.parse(body.toString('utf8'));
  } catch {
    return { error: 'body is not JSON' };
  }
  if (pathName === '/v1/embeddings') {
    if (!json || !isTexts(json.input)) return { error: 'input must be a list of texts' };
    return { json, texts: json.input };
  }
  if (pathName === '/rerank') {
    if (!json || typeof json.query !== 'string' || !isTexts(json.texts)) {
      return { error: 'query must be a text and texts a list of texts' };
    }
    return { json, texts: json.texts };
  }
  return { error: `no such path ${pathName}` };
}

// Requests that arrived before a Retry-After they had been given had passed, per connection or
// per client (the bearer key): `stats.arrivals` and `stats.retryAfters` in, offenders out. A
// request arriving within `graceMs` of the refusal may have left before the refusal reached
// the client.
function earlyRequests(stats, per = 'client', graceMs = 0) {
  const key = per === 'connection' ? 'conn' : 'client';
  const out = [];
  for (const a of stats.arrivals) {
    const told = stats.retryAfters.find(
      (r) => r[key] === a[key] && r.t + graceMs < a.t && a.t < r.allowedAt,
    );
    if (told) out.push({ arrival: a, told });
  }
  return out;
}

async function startModelServer(options = {}) {
  const o = { ...DEFAULTS, ...options };
  const t0 = performance.now();
  const now = () => performance.now() - t0;

  let counters;
  let arrivals;
  let retryAfters;
  const resetStats = () => {
    counters = {
      requests: 0,
      served: 0,
      refused429: 0,
      refused503: 0,
      badRequests: 0,
      cancelled: 0,
      maxInService: 0,
      maxQueue: 0,
      maxOpen: 0,
      connections: 0,
      restarts: 0,
    };
    arrivals = [];
    retryAfters = [];
  };
  resetStats();

  let inService = 0;
  let open = 0;
  const queue = [];
  let bucket = { tokens: null, at: 0 };
  let win = { index: -1, requests: 0, tokens: 0 };
  let nextConn = 1;
  let pendingConn = 0;
  const connIds = new WeakMap();
  const sockets = new Set();
  const serviceTimers = new Set();
  let srv = null;
  let port = o.port;
  let up = false;
  let comeBack = null;

  const burst = () => o.burst ?? Math.max(1, o.rps);
  function takeFromBucket(t) {
    if (o.rps == null) return { ok: true };
    if (bucket.tokens === null) bucket = { tokens: burst(), at: t };
    bucket.tokens = Math.min(burst(), bucket.tokens + ((t - bucket.at) * o.rps) / 1000);
    bucket.at = t;
    if (bucket.tokens >= 1) {
      bucket.tokens -= 1;
      return { ok: true };
    }
    return { ok: false, waitMs: ((1 - bucket.tokens) * 1000) / o.rps };
  }

  function currentWindow(t) {
    const index = Math.floor(t / o.windowMs);
    if (index !== win.index) win = { index, requests: 0, tokens: 0 };
    return { ...win, resetMs: (index + 1) * o.windowMs - t };
  }

  function rateLimitHeaders(t) {
    if (!o.rateLimitHeaders) return {};
    const w = currentWindow(t);
    const limitReq = o.windowRequests ?? 10_000;
    const limitTok = o.windowTokens ?? 10_000_000;
    return {
      'x-ratelimit-limit-requests': String(limitReq),
      'x-ratelimit-remaining-requests': String(Math.max(0, limitReq - w.requests)),
      'x-ratelimit-reset-requests': duration(w.resetMs),
      'x-ratelimit-limit-tokens': String(limitTok),
      'x-ratelimit-remaining-tokens': String(Math.max(0, limitTok - w.tokens)),
      'x-ratelimit-reset-tokens': duration(w.resetMs),
    };
  }

  // The Retry-After headers for a wait, and the time they allow again.
  function retryAfter(t, estimateMs) {
    const waitMs = Math.max(0, o.retryAfterMs ?? estimateMs);
    const seconds = Math.max(1, Math.ceil(waitMs / 1000));
    if (o.retryAfterFormat === 'ms') {
      return { headers: { 'retry-after-ms': String(Math.ceil(waitMs)) }, allowedAt: t + waitMs };
    }
    if (o.retryAfterFormat === 'both') {
      const headers = {
        'retry-after-ms': String(Math.ceil(waitMs)),
        'retry-after': String(seconds),
      };
      return { headers, allowedAt: t + waitMs };
    }
    if (o.retryAfterFormat === 'date') {
      // An HTTP date has whole seconds: the allowed time is the date itself, rounded up.
      const wallMs = Math.ceil((Date.now() + waitMs) / 1000) * 1000;
      return {
        headers: { 'retry-after': new Date(wallMs).toUTCString() },
        allowedAt: t + (wallMs - Date.now()),
      };
    }
    return { headers: { 'retry-after': String(seconds) }, allowedAt: t + seconds * 1000 };
  }

  function refuse(req, t, status, estimateMs, why) {
    const ra = status === 429 || o.retryAfterMs != null ? retryAfter(t, estimateMs) : null;
    if (status === 429) counters.refused429++;
    else counters.refused503++;
    if (ra && o.record)
      retryAfters.push({ t, conn: req.conn, client: req.client, status, allowedAt: ra.allowedAt });
    req.reply(
      status,
      { ...rateLimitHeaders(t), ...(ra ? ra.headers : {}) },
      JSON.stringify({ error: { message: why, type: 'rate_limit' } }),
    );
  }

  function startService(req) {
    inService++;
    counters.maxInService = Math.max(counters.maxInService, inService);
    const ms = (o.baseMs + o.perTextMs * req.texts.length) * o.slowFactor;
    const timer = setTimeout(() => {
      serviceTimers.delete(timer);
      inService--;
      if (!req.gone()) {
        counters.served++;
        const answer =
          req.path === '/rerank'
            ? JSON.stringify(
                req.texts.map((text, index) => ({
                  index,
                  score: rerankScoreFor(req.json.query, text),
                })),
              )
            : embeddingsAnswer(req.json, o.dimensions);
        req.reply(200, rateLimitHeaders(now()), answer);
      }
      next();
    }, ms);
    serviceTimers.add(timer);
  }

  function next() {
    while (inService < o.slots && queue.length) {
      const req = queue.shift();
      if (req.gone()) {
        counters.cancelled++;
        continue;
      }
      startService(req);
    }
  }

  function arrive(req) {
    const t = now();
    counters.requests++;
    const parsed = readRequest(req.path, req.body);
    const rec = { t, conn: req.conn, client: req.client, status: 0 };
    if (o.record) arrivals.push(rec);
    if (parsed.error) {
      counters.badRequests++;
      rec.status = 400;
      return req.reply(400, {}, JSON.stringify({ error: { message: parsed.error } }));
    }
    Object.assign(req, parsed);
    if (o.unavailable) {
      rec.status = 503;
      return refuse(req, t, 503, o.baseMs, 'unavailable');
    }
    const w = currentWindow(t);
    const tokens = tokensFor(parsed.texts);
    const overWindow =
      (o.windowRequests != null && w.requests + 1 > o.windowRequests) ||
      (o.windowTokens != null && w.tokens + tokens > o.windowTokens);
    if (overWindow) {
      rec.status = 429;
      return refuse(req, t, 429, w.resetMs, 'over the limit of this window');
    }
    const fromBucket = takeFromBucket(t);
    if (!fromBucket.ok) {
      rec.status = 429;
      return refuse(req, t, 429, fromBucket.waitMs, 'too many requests a second');
    }
    if (inService >= o.slots && queue.length >= o.queueLimit) {
      rec.status = 429;
      return refuse(req, t, 429, o.baseMs, 'queue full');
    }
    win.requests++;
    win.tokens += tokens;
    rec.status = 200;
    if (inService < o.slots) return startService(req);
    queue.push(req);
    counters.maxQueue = Math.max(counters.maxQueue, queue.length);
    return undefined;
  }

  function track(req, onGone) {
    open++;
    counters.maxOpen = Math.max(counters.maxOpen, open);
    let done = false;
    onGone(() => {
      if (done) return;
      done = true;
      open--;
    });
    req.gone = () => done;
  }

  function onStream(stream, headers) {
    const session = stream.session;
    const req = { path: headers[':path'], conn: connIds.get(session), client: bearerOf(headers) };
    stream.on('error', () => {});
    track(req, (f) => stream.once('close', f));
    req.reply = (status, extra, body) => {
      if (stream.destroyed || stream.closed) return;
      stream.respond({ ':status': status, 'content-type': 'application/json', ...extra });
      stream.end(body);
    };
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      req.body = Buffer.concat(chunks);
      if (headers[':method'] !== 'POST') return req.reply(405, {}, '{}');
      return arrive(req);
    });
  }

  function onH1Request(request, response) {
    const req = {
      path: request.url,
      conn: connIds.get(request.socket),
      client: bearerOf(request.headers),
    };
    track(req, (f) => response.once('close', f));
    req.reply = (status, extra, body) => {
      if (response.destroyed || response.writableEnded) return;
      response.writeHead(status, { 'content-type': 'application/json', ...extra });
      response.end(body);
    };
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      req.body = Buffer.concat(chunks);
      if (request.method !== 'POST') return req.reply(405, {}, '{}');
      return arrive(req);
    });
    request.on('error', () => {});
  }

  async function listen() {
    srv =
      o.http === '1.1'
        ? http.createServer({ keepAliveTimeout: 60_000 }, onH1Request)
        : http2.createServer({
            maxSessionMemory: 256,
            settings: { maxConcurrentStreams: 1024, initialWindowSize: 4 * 1024 * 1024 },
          });
    // First among the listeners: http2 makes the session inside its own, which follows.
    srv.prependListener('connection', (socket) => {
      sockets.add(socket);
      counters.connections++;
      pendingConn = nextConn++;
      connIds.set(socket, pendingConn);
      socket.on('error', () => {});
      socket.once('close', () => sockets.delete(socket));
    });
    if (o.http !== '1.1') {
      srv.on('session', (session) => {
        connIds.set(session, pendingConn);
        session.on('error', () => {});
      });
      srv.on('stream', onStream);
      srv.on('sessionError', () => {});
    }
    srv.on('error', () => {});
    await new Promise((resolve, reject) => {
      srv.once('error', reject);
      srv.listen(port, o.host, () => {
        srv.off('error', reject);
        resolve();
      });
    });
    port = srv.address().port;
    up = true;
  }

  // Closes the listener and drops every connection: what a front that restarts looks like.
  function die() {
    up = false;
    for (const t of serviceTimers) clearTimeout(t);
    serviceTimers.clear();
    inService = 0;
    queue.length = 0;
    const s = srv;
    srv = null;
    return new Promise((resolve) => {
      if (!s) return resolve();
      s.close(() => resolve());
      for (const socket of sockets) socket.destroy();
      return undefined;
    });
  }

  await listen();
  const url = `http://${o.host}:${port}`;
  return {
    port,
    url,
    get up() {
      return up;
    },
    now,
    stats: () => ({
      ...counters,
      inService,
      queue: queue.length,
      open,
      arrivals: [...arrivals],
      retryAfters: [...retryAfters],
    }),
    resetStats,
    // Any option above, and { die: true, backAfterMs }: resolves once the change is made (for
    // `die`, once the listener is closed; `whenUp()` resolves once it is back).
    async set(change) {
      const { die: dying, backAfterMs, ...rest } = change;
      const slotsGrew = rest.slots != null && rest.slots > o.slots;
      Object.assign(o, rest);
      if ('rps' in rest || 'burst' in rest) bucket = { tokens: null, at: 0 };
      if (slotsGrew) next();
      if (!dying) return;
      await die();
      if (backAfterMs == null) return;
      comeBack = new Promise((resolve, reject) => {
        setTimeout(() => {
          listen().then(() => {
            counters.restarts++;
            resolve();
          }, reject);
        }, backAfterMs);
      });
    },
    whenUp: () =>
      up ? Promise.resolve() : (comeBack ?? Promise.reject(new Error('not coming back'))),
    close: async () => {
      if (comeBack) await comeBack.catch(() => {});
      await die();
    },
  };
}

// Several replicas, each with its own options merged over `common`.
async function startFleet(count, common = {}, each = () => ({})) {
  const replicas = [];
  for (let i = 0; i < count; i++) replicas.push(await startModelServer({ ...common, ...each(i) }));
  return {
    replicas,
    urls: replicas.map((r) => r.url),
    close: () => Promise.all(replicas.map((r) => r.close())),
  };
}

module.exports = { startModelServer, startFleet, earlyRequests, duration, DEFAULTS };

if (require.main === module) {
  const { values } = require('node:util').parseArgs({
    options: {
      port: { type: 'string' },
      http1: { type: 'boolean' },
      slots: { type: 'string' },
      'base-ms': { type: 'string' },
      'per-text-ms': { type: 'string' },
      'queue-limit': { type: 'string' },
      rps: { type: 'string' },
      burst: { type: 'string' },
      'window-requests': { type: 'string' },
      'window-tokens': { type: 'string' },
      'ratelimit-headers': { type: 'boolean' },
      'retry-after-ms': { type: 'string' },
      'retry-after-format': { type: 'string' },
      unavailable: { type: 'boolean' },
      dimensions: { type: 'string' },
      help: { type: 'boolean' },
    },
  });
  if (values.help) {
    console.log(
      'usage: node bench/model_server.js [--port N] [--http1] [--slots K]\n' +
        '  [--base-ms MS] [--per-text-ms MS] [--queue-limit N] [--rps R] [--burst N]\n' +
        '  [--window-requests N] [--window-tokens N] [--ratelimit-headers] [--retry-after-ms MS]\n' +
        '  [--retry-after-format seconds|ms|both|date] [--unavailable] [--dimensions N]\n' +
        'Listens on 127.0.0.1; Ctrl-C prints its figures and stops.',
    );
    process.exit(0);
  }
  const num = (v) => (v === undefined ? undefined : Number(v));
  const given = {
    port: num(values.port),
    http: values.http1 ? '1.1' : '2',
    slots: num(values.slots),
    baseMs: num(values['base-ms']),
    perTextMs: num(values['per-text-ms']),
    queueLimit: num(values['queue-limit']),
    rps: num(values.rps),
    burst: num(values.burst),
    windowRequests: num(values['window-requests']),
    windowTokens: num(values['window-tokens']),
    rateLimitHeaders: values['ratelimit-headers'],
    retryAfterMs: num(values['retry-after-ms']),
    retryAfterFormat: values['retry-after-format'],
    unavailable: values.unavailable,
    dimensions: num(values.dimensions),
    record: false,
  };
  const opts = Object.fromEntries(Object.entries(given).filter(([, v]) => v !== undefined));
  startModelServer(opts).then((server) => {
    console.log(`model server on ${server.url} (HTTP/${opts.http}, pid ${process.pid})`);
    process.once('SIGINT', () => {
      const { arrivals, retryAfters, ...figures } = server.stats();
      console.log(JSON.stringify(figures));
      server.close().then(() => process.exit(0));
    });
  });
}
