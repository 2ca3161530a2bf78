// A scriptable HTTP/1.1 server on loopback (cleartext, or TLS with `tls: { key, cert }`), for the
// tests of `http: '1.1'` and `'auto'`: the handler and the actions of h2_server.js that HTTP/1.1
// has ({ status, headers, body, delayMs, pieces, hang, dropConnection, encode }), answers kept
// alive, and the connections counted (accepted, open, most requests in flight at once).
'use strict';

const http = require('node:http');
const https = require('node:https');
const { performance } = require('node:perf_hooks');
const { completeAction, encodeBody, encodedBody } = require('./h2_server');

async function startH1Server(options = {}) {
  const tls = options.tls;
  const state = { requests: [], connections: 0, open: 0, inFlight: 0, maxInFlight: 0 };
  let handler;
  let closing = false;
  let nextConnection = 1;
  const sockets = new Set();
  const timers = new Set();

  const later = (ms, fn) => {
    const t = setTimeout(() => {
      timers.delete(t);
      if (!closing) fn();
    }, ms);
    timers.add(t);
  };

  const onRequest = (req, res) => {
    const rec = {
      path: req.url,
      method: req.method,
      httpVersion: req.httpVersion,
      headers: req.headers,
      connection: req.socket.zorvaneId,
      body: undefined,
      json: undefined,
      startedAt: performance.now(),
      endedAt: undefined,
    };
    state.requests.push(rec);
    state.inFlight++;
    state.maxInFlight = Math.max(state.maxInFlight, state.inFlight);
    res.once('close', () => {
      state.inFlight--;
      rec.endedAt = performance.now();
    });
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.once('end', async () => {
      rec.body = Buffer.concat(chunks);
      try {
        rec.json = JSON.parse(rec.body.toString('utf8'));
      } catch {
        rec.json = undefined;
      }
      let action;
      try {
        action = completeAction(handler ? await handler(rec) : undefined, rec);
      } catch (err) {
        action = { status: 500, body: { error: `test handler failed: ${err.message}` } };
      }
      const perform = () => {
        if (closing || res.destroyed) return;
        if (action.hang) return;
        if (action.dropConnection) return req.socket.destroy();
        let body = encodeBody(action.body);
        const coded = {};
        if (action.encode) {
          [coded['content-encoding'], body] = encodedBody(action.encode, body);
        }
        res.writeHead(action.status ?? 200, {
          'content-type': 'application/json',
          'content-length': body.length,
          ...coded,
          ...action.headers,
        });
        if (!action.pieces) return res.end(body);
        let at = 0;
        let turn = 0;
        const next = () => {
          if (res.destroyed) return;
          const end = Math.min(body.length, at + action.pieces[turn++ % action.pieces.length]);
          const piece = body.subarray(at, end);
          at = end;
          if (at === body.length) res.end(piece);
          else res.write(piece, next);
        };
        next();
      };
      if (action.delayMs > 0) later(action.delayMs, perform);
      else perform();
    });
  };

  const srv = tls
    ? https.createServer({ key: tls.key, cert: tls.cert, ALPNProtocols: ['http/1.1'] }, onRequest)
    : http.createServer(onRequest);
  srv.keepAliveTimeout = 60_000;
  srv.on(tls ? 'secureConnection' : 'connection', (socket) => {
    socket.zorvaneId = nextConnection++;
    state.connections++;
    state.open++;
    sockets.add(socket);
    socket.on('error', () => {});
    socket.once('close', () => {
      state.open--;
      sockets.delete(socket);
    });
  });
  srv.on('tlsClientError', () => {});
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const port = srv.address().port;
  let closed;
  return {
    url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    port,
    get requests() {
      return state.requests;
    },
    get connections() {
      return state.connections;
    },
    get openConnections() {
      return state.open;
    },
    get maxInFlight() {
      return state.maxInFlight;
    },
    handle(fn) {
      handler = fn;
    },
    answerInOrder(actions) {
      let n = 0;
      handler = () => actions[Math.min(n++, actions.length - 1)];
    },
    reset() {
      handler = undefined;
      state.requests = [];
      state.connections = 0;
      state.maxInFlight = state.inFlight;
    },
    close() {
      if (closed) return closed;
      closing = true;
      for (const t of timers) clearTimeout(t);
      closed = new Promise((resolve) => {
        srv.close(() => resolve());
        for (const s of sockets) s.destroy();
      });
      return closed;
    },
  };
}

module.exports = { startH1Server };
