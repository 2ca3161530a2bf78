#!/usr/bin/env node
// Client churn: many clients, each making a few calls against a server that resets, drops,
// truncates, refuses (503, 429, 400) and answers slowly, some calls hedged, each client dropped
// after its calls. Counts the sockets the client process still holds once every client has
// been collected: a collected client closes its connections at once, whatever its calls met.
//
//   node bench/churn.js [--clients 30] [--calls 10] [--texts 200] [--json]
//
// test/soak.test.js runs it as it stands.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { runClientScript, clientScriptMain } = require('./child');

const DEFAULTS = { clients: 30, calls: 10, texts: 200, json: false };

// One request in 25 meets a fault; slow answers outlast the hedge delay and the calls that
// fail fast around them.
function faultMix() {
  let n = 0;
  const actions = [
    { reset: true },
    { dropConnection: true },
    { status: 503, body: 'busy' },
    { status: 429, body: 'slow down' },
    { truncateBody: true, body: { x: 1 } },
    { truncateBody: 'drop', body: { x: 'y'.repeat(4000) } },
    { delayMs: 1500 },
    { delayMs: 5000 },
    { status: 400, body: 'no' },
    { resetMidBody: true, body: { x: 'y'.repeat(4000) } },
  ];
  return () => {
    const i = n++;
    return i % 25 === 0 ? actions[(i / 25) % actions.length] : undefined;
  };
}

// ---- the client side, in the child -------------------------------------------------------

async function runClients(url, opts) {
  const { ZorvaneClient } = require(path.join(__dirname, '..'));
  const sockets = () =>
    fs.readdirSync('/proc/self/fd').filter((fd) => {
      try {
        return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith('socket:');
      } catch {
        return false; // closed meanwhile
      }
    }).length;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  let collected = 0;
  const registry = new FinalizationRegistry(() => collected++);
  const texts = Array.from({ length: opts.texts }, (_, i) => `t${i}`);
  const payloads = texts.map((text) => ({ text }));

  const before = sockets(); // the stdio pipes node made for this process
  let failed = 0;
  const started = Date.now();
  await Promise.all(
    Array.from({ length: opts.clients }, async () => {
      let client = new ZorvaneClient(url, 'churn-key');
      registry.register(client, null);
      for (let i = 0; i < opts.calls; i++) {
        const call =
          i % 2
            ? client.batchPost('/echo', payloads, 64)
            : client.embed(
                texts,
                'm',
                null,
                null,
                null,
                64,
                2,
                null,
                null,
                i % 4 === 0 ? 0.5 : null,
              );
        await call.catch(() => failed++);
      }
      client = null;
    }),
  );
  const afterCalls = sockets() - before;
  const secondsToCollect = (Date.now() - started) / 1000;
  while (collected < opts.clients) {
    globalThis.gc();
    await sleep(20);
  }
  const collectedAt = Date.now();
  let left = sockets() - before;
  while (left > 0 && Date.now() - collectedAt < 10_000) {
    await sleep(20);
    left = sockets() - before;
  }
  fs.writeSync(
    3,
    JSON.stringify({
      calls: opts.clients * opts.calls,
      failed,
      afterCalls,
      left,
      msToClose: Date.now() - collectedAt,
      seconds: secondsToCollect,
    }),
  );
}

// ---- the server, in this process ---------------------------------------------------------

async function runChurn(options = {}) {
  const opts = { ...DEFAULTS, ...options };
  const { startH2Server } = require(path.join(__dirname, '..', 'test', 'support', 'h2_server'));
  const server = await startH2Server();
  server.handle(faultMix());
  try {
    return await runClientScript(__filename, server.url, opts);
  } finally {
    await server.close();
  }
}

function main() {
  return clientScriptMain({
    defaults: DEFAULTS,
    names: ['clients', 'calls', 'texts'],
    runClient: runClients,
    run: runChurn,
    summary: (opts, x) =>
      `churn: ${opts.clients} clients x ${opts.calls} calls (${x.failed} failed) in ${x.seconds.toFixed(1)} s; ` +
      `sockets after the calls ${x.afterCalls}, once all were collected ${x.left} after ${x.msToClose} ms`,
  });
}

module.exports = { runChurn };

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`${err.stack}\n`);
    process.exit(1);
  });
}
