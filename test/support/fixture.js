// One test server and one client of it for the tests of a file or of a describe block: started
// before the first test, the server's record and answers reset before each, closed after the
// last. `use` receives both ({ server, client }) once they exist.
'use strict';
const assert = require('node:assert/strict');
const { before, after, beforeEach } = require('node:test');
const { ZorvaneClient } = require('../..');
const { startH2Server } = require('./h2_server');

function serverAndClient(use) {
  let server;
  before(async () => {
    server = await startH2Server();
    use({ server, client: new ZorvaneClient(server.url, 'test-key') });
  });
  after(() => server.close());
  beforeEach(() => server.reset());
}

// The error `promise` rejects with; fails the test when it resolves.
async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('expected the call to reject');
}

// Answers in 10 ms, but once the server holds `from` requests refuses every request for 400 ms
// (429): the returned object's `until` is when the burst ends, unset if it never began.
function burstOf429s(server, from) {
  const burst = { until: undefined };
  server.handle(() => {
    const now = performance.now();
    if (burst.until === undefined && server.inFlight >= from) burst.until = now + 400;
    if (burst.until !== undefined && now < burst.until) return { status: 429, body: 'slow down' };
    return { delayMs: 10 };
  });
  return burst;
}

module.exports = { serverAndClient, rejection, burstOf429s };
