// A short soak: 20,000 requests over a few hundred calls on one client, against a server that
// delays, resets, drops and answers 503 or 429 at random (seeded). Every call must settle, every
// answer must be right, and memory and descriptors must stay flat once warmed up. The long run
// is `node bench/soak.js --requests 1000000`.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runSoak } = require('../bench/soak');

// Each of the pool's 64 HTTP clients may hold a connection; a reconnect may briefly overlap.
const POOL_CONNECTIONS = 64;
const RECONNECT_SLACK = 8;
// Far above what the run needs after warm-up (a few MB), far below what a per-request leak
// of a kilobyte or more would add over 20,000 requests.
const RSS_GROWTH_MB = 48;

test(
  '20,000 requests under random faults: all settle, right answers, flat RSS and descriptors',
  { timeout: 180_000 },
  async () => {
    const r = await runSoak({
      requests: 20_000,
      perCall: 100,
      parallel: 8,
      sampleEvery: 20,
      faultRate: 0.05,
      seed: 7,
    });
    assert.equal(r.exit.signal, null, r.stderr);
    assert.equal(r.exit.code, 0, r.stderr);
    const d = r.done;
    assert.ok(d, `the client never reported its end\n${r.stderr}`);
    assert.equal(d.calls, d.launched, 'every call must settle');
    assert.ok(d.requests >= 20_000);
    assert.ok(r.serverRequests >= d.requests, 'retries come on top of the requests');
    assert.equal(d.wrong, 0, 'a resolved call must carry the right answers');

    // Faults may exhaust one call's retries, but only as the errors they are.
    for (const kind of Object.keys(d.failures)) {
      assert.match(
        kind,
        /^GenericFailure: (API request failed with status N (Service Unavailable|Too Many Requests): |error sending request for url )/,
      );
    }
    assert.ok(d.failed <= d.calls / 4, `${d.failed} of ${d.calls} calls failed`);

    // Warm-up: the first fifth of the calls.
    const warm = r.samples.find((s) => s.calls >= d.calls / 5);
    const later = r.samples.filter((s) => s.calls > warm.calls);
    assert.ok(later.length >= 10, `only ${later.length} samples after warm-up`);
    const maxRss = Math.max(...later.map((s) => s.rssMb));
    // Under AddressSanitizer freed memory sits in its quarantine: RSS says nothing there.
    if (!process.env.ZORVANE_SANITIZED) {
      assert.ok(
        maxRss - warm.rssMb <= RSS_GROWTH_MB,
        `RSS ${warm.rssMb} MB after warm-up, up to ${maxRss} MB later`,
      );
    }
    const maxFds = Math.max(...r.samples.map((s) => s.fds));
    assert.ok(
      maxFds <= d.runtimeFds + POOL_CONNECTIONS + RECONNECT_SLACK,
      `${maxFds} fds open, runtime alone ${d.runtimeFds}`,
    );
    assert.ok(
      d.afterCalls.fds <= warm.fds + RECONNECT_SLACK,
      `${d.afterCalls.fds} fds after the calls, ${warm.fds} after warm-up`,
    );
    // Once the client is collected its connections are gone.
    assert.ok(
      d.releasedFds <= d.runtimeFds + 5,
      `${d.releasedFds} fds after collecting the client, runtime alone ${d.runtimeFds}`,
    );
  },
);

test(
  '30 clients under a fault mix, each dropped after its calls: their sockets close once they are collected',
  { timeout: 180_000 },
  async () => {
    const { runChurn } = require('../bench/churn');
    const r = await runChurn({ clients: 30, calls: 10 });
    assert.equal(r.exit.code, 0, r.stderr);
    const x = r.result;
    assert.ok(x.afterCalls > 0, 'the calls should have left pooled connections open');
    assert.equal(
      x.left,
      0,
      `${x.left} sockets still open ${x.msToClose} ms after every client was collected`,
    );
    // Closing is immediate; the slack covers a slow, sanitized run.
    assert.ok(
      x.msToClose <= 2500,
      `the last socket closed ${x.msToClose} ms after the clients were collected`,
    );
  },
);

test(
  'native memory comes back after calls: RSS stays near where it started, call after call',
  { timeout: 180_000 },
  async (t) => {
    // Under AddressSanitizer freed memory sits in its quarantine: RSS says nothing there.
    if (process.env.ZORVANE_SANITIZED) return t.skip('RSS is meaningless under ASan');
    const { runMemoryReturn } = require('../bench/memory_return');
    // 4 MB of query in each of 100 bodies a call: 400 MB allocated and freed per call.
    const r = await runMemoryReturn({ calls: 4, queryMb: 4, batches: 100 });
    assert.equal(r.exit.code, 0, r.stderr);
    const { base, rss } = r.result;
    assert.ok(
      Math.max(...rss) - base <= 96,
      `RSS ${base} MB before the calls, ${rss.join(', ')} MB after each`,
    );
  },
);
