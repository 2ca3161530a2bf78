// A scriptable loopback HTTP peer for the C++ transport tests, run as a child process. The
// request path picks the answer (see `answer` below); every event is one JSON line on stdout,
// the first being {"event":"listening","port":N}. Modes: h2c (default), --tls CERT KEY (h2 over
// TLS), --http1 (HTTP/1.1, with --tls too). --max-streams N caps concurrent streams per session.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const https = require('node:https');
const { execFileSync } = require('node:child_process');
const zlib = require('node:zlib');

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? undefined : args.slice(i + 1, i + 3);
};
const tls = option('--tls');
const http1 = args.includes('--http1');
const maxStreams = option('--max-streams');

const ENDLESS_BOUND_BYTES = 1024 * 1024 * 1024;

const emit = (record) => process.stdout.write(`${JSON.stringify(record)}\n`);
let nextConnection = 1;
const rawSockets = new Map(); // client port -> TCP socket, for /drop under HTTP/2

// Reads the whole request body, then acts on the path:
//   /answer?status=S&body=B&delay=MS   a plain answer
//   /headers                           repeated and non-UTF-8 header values
//   /big?bytes=N&status=S              N bytes of body
//   /endless?status=S                  1 MiB chunks without end (cut after 1 GiB)
//   /many-headers?count=N&size=B       N fields x-many of B bytes each
//   /slow?chunks=N&size=B&interval=MS  one chunk at once, the rest one per interval; each
//                                      chunk reported as it goes
//   /hang                              never answers
//   /reset?code=C                      RST_STREAM with code C (HTTP/2)
//   /drop                              closes the connection under the request
//   /goaway                            GOAWAY naming the stream before this one as the last
//                                      processed (node reads 0 as "the latest"), then closes
//   /close-after                       answers, then closes the session gracefully
//   /coded?coding=C&status=S&body=B    B (default: a JSON answer) in content-coding C: gzip,
//                                      deflate (zlib), deflate-raw, zstd, br, gzip-zstd (both),
//                                      gzip-cut (the last 4 bytes missing), gzip-bad (its CRC
//                                      wrong), zstd-bomb (300 MiB of zeros)
//   /v1/embeddings                     an embeddings answer to the request: one row of
//                                      `dimensions` (default 1024) values per input, each value
//                                      embeddingValue(index, j), exact in a float
//   /coded-C/v1/embeddings             that answer in content-coding C, as /coded has them
function embeddingValue(index, j) {
  return (((index * 31 + j) % 1000) - 500) / 1024;
}

function embeddingsAnswer(request) {
  const dims = request.dimensions ?? 1024;
  const data = request.input.map((_, index) => {
    const row = Array.from({ length: dims }, (_, j) => embeddingValue(index, j));
    return `{"object":"embedding","embedding":[${row.join(',')}],"index":${index}}`;
  });
  const tokens = request.input.length;
  return `{"object":"list","data":[${data.join(',')}],"model":"m","usage":{"prompt_tokens":${tokens},"total_tokens":${tokens}}}`;
}

// Node 20 has no zstd: the zstd command makes it.
const zstd = (bytes) =>
  execFileSync('zstd', ['-q', '-c', '-1'], { input: bytes, maxBuffer: 1 << 30 });

function coded(coding, body) {
  switch (coding) {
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
    case 'gzip-zstd':
      return ['gzip, zstd', zstd(zlib.gzipSync(body))];
    case 'gzip-cut':
      return ['gzip', zlib.gzipSync(body).subarray(0, -4)];
    case 'gzip-bad': {
      const wire = zlib.gzipSync(body);
      wire[wire.length - 6] ^= 0x55;
      return ['gzip', wire];
    }
    case 'zstd-bomb':
      return ['zstd', zstd(Buffer.alloc(300 * 1024 * 1024))];
    default:
      throw new Error(`no coding ${coding}`);
  }
}

function answer(req, res, record) {
  const url = new URL(req.url, 'http://peer');
  const q = (name, fallback) => url.searchParams.get(name) ?? fallback;
  const session = req.stream ? req.stream.session : undefined;
  const codedEmbeddings = /^\/coded-([a-z-]+)\/v1\/embeddings$/.exec(url.pathname);
  if (codedEmbeddings) {
    const [label, wire] = coded(codedEmbeddings[1], embeddingsAnswer(JSON.parse(record.body)));
    res.writeHead(200, { 'content-type': 'application/json', 'content-encoding': label });
    res.end(wire);
    return;
  }
  switch (url.pathname) {
    case '/v1/embeddings':
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(embeddingsAnswer(JSON.parse(record.body)));
      return;
    case '/coded': {
      const body = Buffer.from(q('body', '{"object":"list","data":[],"model":"m"}'));
      const [label, wire] = coded(q('coding', 'gzip'), body);
      res.writeHead(Number(q('status', '200')), { 'content-encoding': label });
      res.end(wire);
      return;
    }
    case '/answer':
      setTimeout(
        () => {
          res.writeHead(Number(q('status', '200')), { 'content-type': 'text/plain' });
          res.end(q('body', 'ok'));
        },
        Number(q('delay', '0')),
      );
      return;
    case '/headers':
      // Latin-1 strings become single bytes on the wire: 0xE9 0xFF is not UTF-8.
      res.setHeader('x-repeat', ['one', 'two', 'three']);
      res.setHeader('x-latin1', '\u00e9\u00ff');
      res.writeHead(201);
      res.end('with headers');
      return;
    case '/big': {
      const bytes = Number(q('bytes', '1'));
      const chunk = Buffer.alloc(1 << 20, 'abcdefghijklmnopqrstuvwxyz');
      res.writeHead(Number(q('status', '200')), { 'content-length': String(bytes) });
      let left = bytes;
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, chunk.length);
          left -= n;
          if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) {
            res.once('drain', pump);
            return;
          }
        }
        res.end();
      };
      pump();
      return;
    }
    case '/endless': {
      // Bounded by bytes, not time: a slow client (under TSan, on a loaded machine) must still
      // meet its limit first. Past the bound the answer is cut, so it never reads as whole.
      const chunk = Buffer.alloc(1 << 20, 'e');
      let left = ENDLESS_BOUND_BYTES;
      res.writeHead(Number(q('status', '200')));
      const pump = () => {
        while (!res.destroyed && !res.writableEnded) {
          if (left <= 0) return res.destroy();
          left -= chunk.length;
          if (!res.write(chunk)) return res.once('drain', pump);
        }
        return undefined;
      };
      pump();
      return;
    }
    case '/many-headers': {
      const value = 'm'.repeat(Number(q('size', '1')));
      res.setHeader('x-many', Array(Number(q('count', '1'))).fill(value));
      res.writeHead(200);
      res.end('many');
      return;
    }
    case '/slow': {
      let chunks = Number(q('chunks', '100'));
      const size = Number(q('size', '1024'));
      res.writeHead(200);
      const next = () => {
        if (res.destroyed || res.writableEnded) return false;
        if (chunks-- <= 0) {
          res.end();
          return false;
        }
        res.write(Buffer.alloc(size, 'x'));
        emit({ event: 'chunk', path: record.path });
        return true;
      };
      if (!next()) return;
      const timer = setInterval(
        () => {
          if (!next()) clearInterval(timer);
        },
        Number(q('interval', '20')),
      );
      res.on('close', () => clearInterval(timer));
      return;
    }
    case '/hang':
      return;
    case '/reset':
      req.stream.close(Number(q('code', String(http2.constants.NGHTTP2_INTERNAL_ERROR))));
      return;
    case '/drop':
      // HTTP/2 sessions hide their socket; the raw one is found again by the client's port.
      (req.stream ? rawSockets.get(session.socket.remotePort) : req.socket).destroy();
      return;
    case '/goaway':
      session.goaway(http2.constants.NGHTTP2_NO_ERROR, Math.max(req.stream.id - 2, 0));
      setTimeout(() => session.destroy(), 50);
      return;
    case '/close-after':
      res.writeHead(200);
      res.end('last');
      session.close();
      return;
    default:
      res.writeHead(404);
      res.end('no such script');
  }
}

function onRequest(req, res) {
  const session = req.stream ? req.stream.session : undefined;
  const record = {
    event: 'request',
    path: req.url,
    method: req.method,
    httpVersion: req.httpVersion,
    headers: req.headers,
    connection: (session ?? req.socket).zorvaneId,
    bodyLength: 0,
  };
  if (session) {
    record.settings = session.remoteSettings;
    record.connectionWindow = session.state.remoteWindowSize;
  }
  const stream = req.stream;
  if (stream) {
    stream.on('error', () => {});
    stream.on('close', () =>
      emit({
        event: 'closed',
        path: req.url,
        rstCode: stream.rstCode,
        connection: record.connection,
      }),
    );
  }
  const kept = []; // only what an answer is made from
  const keep = req.url.endsWith('/v1/embeddings');
  req.on('data', (chunk) => {
    record.bodyLength += chunk.length;
    if (keep) kept.push(chunk);
  });
  req.on('end', () => {
    emit(record);
    answer(req, res, { ...record, body: Buffer.concat(kept).toString() });
  });
}

function listen(server) {
  server.on('error', (err) => emit({ event: 'error', message: String(err) }));
  server.listen(0, '127.0.0.1', () => emit({ event: 'listening', port: server.address().port }));
}

if (http1) {
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(tls[0]), key: fs.readFileSync(tls[1]) }, onRequest)
    : http.createServer(onRequest);
  server.on(tls ? 'secureConnection' : 'connection', (socket) => {
    socket.zorvaneId = nextConnection++;
    socket.on('error', () => {});
    socket.on('close', () => emit({ event: 'connection-closed', connection: socket.zorvaneId }));
    emit({ event: 'connection', connection: socket.zorvaneId });
  });
  listen(server);
} else {
  const settings = maxStreams ? { maxConcurrentStreams: Number(maxStreams[0]) } : {};
  // Large header blocks are ours to refuse, not node's.
  const options = { maxSessionMemory: 512, settings, maxSendHeaderBlockLength: 1 << 24 };
  const server = tls
    ? http2.createSecureServer(
        { ...options, cert: fs.readFileSync(tls[0]), key: fs.readFileSync(tls[1]) },
        onRequest,
      )
    : http2.createServer(options, onRequest);
  server.on('connection', (socket) => {
    rawSockets.set(socket.remotePort, socket);
    socket.on('close', () => rawSockets.delete(socket.remotePort));
  });
  server.on('session', (session) => {
    session.zorvaneId = nextConnection++;
    session.on('error', () => {});
    session.on('close', () => emit({ event: 'connection-closed', connection: session.zorvaneId }));
    emit({ event: 'connection', connection: session.zorvaneId });
  });
  listen(server);
}

process.stdin.on('end', () => process.exit(0)); // the test went away
process.stdin.resume();
