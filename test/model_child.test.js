// The benchmarks' model server in a process of its own (bench/model_child.js): driven over IPC,
// it must serve, count, die on request and leave no process behind.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const http2 = require('node:http2');

const { startRemote, startRemoteFleet } = require('../bench/model_child');

// One POST of two texts on its own connection: the status, or the connection's error.
function post(url) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(url);
    session.on('error', reject);
    const stream = session.request({
      ':method': 'POST',
      ':path': '/v1/embeddings',
      'content-type': 'application/json',
      authorization: 'Bearer k',
    });
    let status;
    stream.on('response', (h) => (status = h[':status']));
    stream.on('error', reject);
    stream.resume();
    stream.on('end', () => {
      session.close();
      resolve(status);
    });
    stream.end(JSON.stringify({ input: ['a', 'b'] }));
  });
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function gone(pid) {
  for (let i = 0; i < 200 && alive(pid); i++) await new Promise((r) => setTimeout(r, 10));
  return !alive(pid);
}

describe('model server in a child process', () => {
  test('serves, counts since the last reset, dies when told and exits on close', async () => {
    const server = await startRemote({ slots: 2, baseMs: 1, perTextMs: 0 });
    try {
      assert.notEqual(server.pid, process.pid);
      assert.equal(await post(server.url), 200);
      let s = await server.stats();
      assert.equal(s.requests, 1);
      assert.equal(s.served, 1);
      assert.equal(s.arrivals, undefined, 'per-request records stay in the child');
      assert.ok(s.cpuShare >= 0 && Number.isFinite(s.cpuShare));
      await server.resetStats();
      s = await server.stats();
      assert.equal(s.requests, 0);
      await server.set({ die: true });
      await assert.rejects(post(server.url), /ECONNREFUSED/);
    } finally {
      await server.close();
    }
    assert.ok(await gone(server.pid), 'the model process is gone after close()');
  });

  test('a fleet gives each replica its own options and process', async () => {
    const fleet = await startRemoteFleet(2, { baseMs: 1, perTextMs: 0 }, (i) => ({
      slots: i + 1,
      unavailable: i === 1,
    }));
    const pids = fleet.replicas.map((r) => r.pid);
    try {
      assert.equal(new Set(fleet.urls).size, 2);
      assert.equal(new Set(pids).size, 2);
      assert.deepEqual(await Promise.all(fleet.urls.map(post)), [200, 503]);
      const stats = await Promise.all(fleet.replicas.map((r) => r.stats()));
      assert.deepEqual(
        stats.map((s) => [s.served, s.refused503]),
        [
          [1, 0],
          [0, 1],
        ],
      );
    } finally {
      await fleet.close();
    }
    for (const pid of pids) assert.ok(await gone(pid));
  });
});
