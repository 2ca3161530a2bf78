#!/usr/bin/env node
// A local stand-in inference server for the demo: h2c (HTTP/2 prior knowledge) on 127.0.0.1
// answering "/v1/embeddings", "/rerank", "/predict" and "/echo" with deterministic made-up
// results. Cheap per request so that it is never the bottleneck of a demo run.
//
//   node examples/stand_in_server.js [port] [--latency-ms=N] [--dimensions=N] [--http1]
//
// Prints "listening <url>" once ready and serves until SIGINT or SIGTERM. Port 0 (the default)
// picks a free one. --latency-ms delays each answer by a random 0..N ms (default 0).
// --dimensions is the length of an embedding when a request names none (default 32). --http1
// serves the same answers over HTTP/1.1 instead, for clients that speak nothing else.
'use strict';

const http = require('node:http');
const http2 = require('node:http2');

const DEFAULT_DIMENSIONS = 32;
const MAX_DIMENSIONS = 8192;
const MAX_BODY_BYTES = 64 * 1024 * 1024;
const CACHE_BUDGET = 64 * 1024 * 1024;

const POSITIVE_WORDS = new Set(
  'good great excellent love like happy nice best wonderful fast amazing fine helpful'.split(' '),
);
const NEGATIVE_WORDS = new Set(
  'bad terrible awful hate dislike sad poor worst slow broken angry useless wrong'.split(' '),
);

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function fnv1a(text, seed = 0x811c9dc5) {
  let h = seed >>> 0;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

function codePoints(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0xdc00 || c > 0xdfff) n++;
  }
  return n;
}

function words(text) {
  return text
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
}

const sigmoid = (x) => 1 / (1 + Math.exp(-x));

// Demo texts repeat from call to call: remember what each one costs to work out (its vector
// bytes, its words) under one size budget, dropped whole when full.
let cache = new Map();
let cacheSize = 0;

function cached(key, make, sizeOf) {
  let value = cache.get(key);
  if (value === undefined) {
    value = make();
    const size = sizeOf(value) + key.length;
    if (cacheSize + size > CACHE_BUDGET) {
      cache = new Map();
      cacheSize = 0;
    }
    cache.set(key, value);
    cacheSize += size;
  }
  return value;
}

// A unit vector drawn from a generator seeded by the text: the same text always gets the same
// vector. Four decimals keep the JSON short.
function pseudoEmbedding(text, dimensions) {
  let state = fnv1a(text, 0x811c9dc5 ^ dimensions) || 1;
  const v = new Float64Array(dimensions);
  let norm = 0;
  for (let i = 0; i < dimensions; i++) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    v[i] = state / 2147483648 - 1;
    norm += v[i] * v[i];
  }
  norm = Math.sqrt(norm) || 1;
  for (let i = 0; i < dimensions; i++) v[i] = Math.round((v[i] / norm) * 1e4) / 1e4;
  return v;
}

// The item's JSON up to its index, as bytes: answers are assembled by copying, not encoding.
function embeddingItem(text, dimensions, base64) {
  return cached(
    `${base64 ? 'b' : 'f'}${dimensions}:${text}`,
    () => {
      const v = pseudoEmbedding(text, dimensions);
      const embedding = base64
        ? `"${Buffer.from(Float32Array.from(v).buffer).toString('base64')}"`
        : `[${v.join(',')}]`;
      return Buffer.from(`{"object":"embedding","embedding":${embedding},"index":`);
    },
    (b) => b.length,
  );
}

function textFeatures(text) {
  return cached(
    `w:${text}`,
    () => ({ words: [...new Set(words(text))], hash: fnv1a(text) }),
    () => 2 * text.length + 64,
  );
}

function requireTextList(value, name) {
  if (!Array.isArray(value) || !value.every((t) => typeof t === 'string')) {
    throw new HttpError(400, `${name} must be a list of texts`);
  }
  return value;
}

function embeddings(body, defaults) {
  const input =
    typeof body.input === 'string' ? [body.input] : requireTextList(body.input, 'input');
  if (body.model !== undefined && typeof body.model !== 'string') {
    throw new HttpError(400, 'model must be a text');
  }
  let dimensions = defaults.dimensions;
  if (body.dimensions !== undefined) {
    dimensions = body.dimensions;
    if (!Number.isInteger(dimensions) || dimensions < 1 || dimensions > MAX_DIMENSIONS) {
      throw new HttpError(400, `dimensions must be an integer from 1 to ${MAX_DIMENSIONS}`);
    }
  }
  const base64 = body.encoding_format === 'base64';
  let tokens = 0;
  const parts = [Buffer.from('{"object":"list","data":[')];
  input.forEach((text, index) => {
    tokens += Math.ceil(codePoints(text) / 4);
    parts.push(embeddingItem(text, dimensions, base64));
    parts.push(Buffer.from(index + 1 < input.length ? `${index}},` : `${index}}`));
  });
  const model = JSON.stringify(body.model ?? 'stand-in');
  parts.push(
    Buffer.from(`],"model":${model},"usage":{"prompt_tokens":${tokens},"total_tokens":${tokens}}}`),
  );
  return Buffer.concat(parts);
}

// Score: the share of the query's words found in the text, with a tiny per-text offset so that
// ties still come out in a stable, text-dependent order. Sorted best first, as real servers do.
function rerank(body) {
  if (typeof body.query !== 'string') throw new HttpError(400, 'query must be a text');
  const texts = requireTextList(body.texts, 'texts');
  const query = new Set(words(body.query));
  const results = texts.map((text, index) => {
    const features = textFeatures(text);
    let hits = 0;
    for (const w of features.words) if (query.has(w)) hits++;
    const overlap = query.size === 0 ? 0 : hits / query.size;
    const raw = 8 * overlap - 4 + (features.hash % 1000) / 1e4;
    const item = { index, score: body.raw_scores ? raw : sigmoid(raw) };
    if (body.return_text) item.text = text;
    return item;
  });
  results.sort((a, b) => b.score - a.score || a.index - b.index);
  return JSON.stringify(results);
}

function predict(body) {
  if (!Array.isArray(body.inputs)) throw new HttpError(400, 'inputs must be a list');
  const answers = body.inputs.map((entry) => {
    const text =
      typeof entry === 'string' ? entry : requireTextList(entry, 'each entry of inputs').join(' ');
    const features = textFeatures(text);
    let s = 0;
    for (const w of features.words) s += POSITIVE_WORDS.has(w) ? 1 : NEGATIVE_WORDS.has(w) ? -1 : 0;
    const logit = 1.5 * s + ((features.hash % 200) - 100) / 400;
    const p = sigmoid(logit);
    const labels = body.raw_scores
      ? [
          { label: 'positive', score: logit },
          { label: 'negative', score: -logit },
        ]
      : [
          { label: 'positive', score: p },
          { label: 'negative', score: 1 - p },
        ];
    return labels[0].score >= labels[1].score ? labels : [labels[1], labels[0]];
  });
  return JSON.stringify(answers);
}

const ROUTES = {
  '/v1/embeddings': embeddings,
  '/rerank': rerank,
  '/predict': predict,
  '/echo': (body, path) => JSON.stringify({ received: body, path }),
};

function answer(path, method, raw, defaults) {
  const route = ROUTES[path];
  if (!route) throw new HttpError(404, `no such path: ${path}`);
  if (method !== 'POST') throw new HttpError(405, `${path} accepts POST only`);
  let body;
  try {
    body = JSON.parse(raw);
  } catch (err) {
    throw new HttpError(400, `invalid JSON: ${err.message}`);
  }
  const isObject = body !== null && typeof body === 'object' && !Array.isArray(body);
  if (route !== ROUTES['/echo'] && !isObject) {
    throw new HttpError(400, 'the body must be a JSON object');
  }
  return route(body, route === embeddings ? defaults : path);
}

function respond(stream, status, payload) {
  if (stream.destroyed || stream.closed) return;
  try {
    stream.respond({
      ':status': status,
      'content-type': 'application/json',
      'content-length': payload.length,
    });
    stream.end(payload);
  } catch {
    // the client reset the stream meanwhile
  }
}

function onStream(stream, headers, { latencyMs, dimensions }) {
  stream.on('error', () => {});
  const path = headers[':path'];
  const method = headers[':method'];
  let chunks = [];
  let size = 0;
  stream.on('data', (chunk) => {
    if (chunks === undefined) return;
    size += chunk.length;
    if (size > MAX_BODY_BYTES) {
      chunks = undefined;
      respond(stream, 413, Buffer.from('{"error":"request body too large"}'));
      return;
    }
    chunks.push(chunk);
  });
  stream.on('end', () => {
    if (chunks === undefined || stream.destroyed) return;
    const raw = (chunks.length === 1 ? chunks[0] : Buffer.concat(chunks)).toString('utf8');
    const [status, payload] = answered(path, method, raw, dimensions);
    if (latencyMs > 0) setTimeout(respond, Math.random() * latencyMs, stream, status, payload);
    else respond(stream, status, payload);
  });
}

function answered(path, method, raw, dimensions) {
  try {
    const payload = answer(path, method, raw, { dimensions });
    return [200, typeof payload === 'string' ? Buffer.from(payload, 'utf8') : payload];
  } catch (err) {
    const status = err instanceof HttpError ? err.status : 500;
    return [status, Buffer.from(JSON.stringify({ error: err.message }), 'utf8')];
  }
}

function onRequest(req, res, { latencyMs, dimensions }) {
  req.on('error', () => {});
  res.on('error', () => {});
  const [path] = req.url.split('?');
  let chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    if (chunks === undefined) return;
    size += chunk.length;
    if (size > MAX_BODY_BYTES) {
      chunks = undefined;
      res.writeHead(413, { 'content-type': 'application/json', connection: 'close' });
      res.end('{"error":"request body too large"}');
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', () => {
    if (chunks === undefined) return;
    const raw = Buffer.concat(chunks).toString('utf8');
    const [status, payload] = answered(path, req.method, raw, dimensions);
    const send = () => {
      if (res.destroyed) return;
      const headers = { 'content-type': 'application/json', 'content-length': payload.length };
      res.writeHead(status, headers);
      res.end(payload);
    };
    if (latencyMs > 0) setTimeout(send, Math.random() * latencyMs);
    else send();
  });
}

function listen(server, connections, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      server.on('error', () => {});
      const bound = server.address().port;
      let closing;
      resolve({
        url: `http://${host}:${bound}`,
        port: bound,
        close() {
          closing ??= new Promise((done) => {
            server.close(() => done());
            for (const c of connections) c.destroy();
          });
          return closing;
        },
      });
    });
  });
}

function startHttp1Server({ port, host, ...options }) {
  const server = http.createServer({ keepAliveTimeout: 60_000 });
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
  });
  server.on('clientError', (err, socket) => socket.destroy());
  server.on('request', (req, res) => onRequest(req, res, options));
  return listen(server, sockets, port, host);
}

// Resolves with { url, port, close() } once listening; close() ends every connection.
function startStandInServer({
  port = 0,
  host = '127.0.0.1',
  latencyMs = 0,
  dimensions = DEFAULT_DIMENSIONS,
  http1 = false,
} = {}) {
  if (!Number.isInteger(dimensions) || dimensions < 1 || dimensions > MAX_DIMENSIONS) {
    return Promise.reject(new Error(`dimensions must be an integer from 1 to ${MAX_DIMENSIONS}`));
  }
  if (http1) return startHttp1Server({ port, host, latencyMs, dimensions });
  const server = http2.createServer({
    allowHTTP1: false,
    // Node's 10 MB default refuses streams once a few dozen large answers are in flight.
    maxSessionMemory: 256,
    settings: { initialWindowSize: 4 * 1024 * 1024 },
  });
  const sessions = new Set();
  server.on('session', (session) => {
    sessions.add(session);
    session.on('error', () => {});
    session.once('close', () => sessions.delete(session));
    try {
      session.setLocalWindowSize(16 * 1024 * 1024);
    } catch {
      // the connection is already gone
    }
  });
  server.on('sessionError', () => {});
  server.on('stream', (stream, headers) => onStream(stream, headers, { latencyMs, dimensions }));
  return listen(server, sessions, port, host);
}

function parseArgs(argv) {
  const options = { port: 0, latencyMs: 0 };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const latency = /^--latency-ms(?:=(.*))?$/.exec(arg);
    const dimensions = /^--dimensions(?:=(.*))?$/.exec(arg);
    if (latency) options.latencyMs = Number(latency[1] ?? argv[++i]);
    else if (dimensions) options.dimensions = Number(dimensions[1] ?? argv[++i]);
    else if (arg === '--http1') options.http1 = true;
    else if (/^\d+$/.test(arg)) options.port = Number(arg);
    else throw new Error(`unknown argument: ${arg}`);
  }
  if (!(options.latencyMs >= 0)) throw new Error('--latency-ms needs a number of milliseconds');
  if (options.port > 65535) throw new Error(`not a port: ${options.port}`);
  return options;
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`stand_in_server: ${err.message}`);
    console.error(
      'usage: node examples/stand_in_server.js [port] [--latency-ms=N] ' +
        '[--dimensions=N] [--http1]',
    );
    process.exit(2);
  }
  const server = await startStandInServer(options);
  process.stdout.write(`listening ${server.url}\n`);
  const stop = () => {
    server.close().then(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (require.main === module) {
  main().catch((err) => {
    console.error(`stand_in_server: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { startStandInServer };
