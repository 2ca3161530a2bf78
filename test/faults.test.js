// Fault matrix through the public API: what each server or network fault settles as (code,
// message, attempts the server saw, diagnostic lines on stdout), within what time, and that the
// client works again afterwards. Calls run in a child process because the core writes its
// diagnostic lines to fd 1 directly; the server stays here and records what reached it.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { ZorvaneClient } = require('..');
const { startH2Server, startRawPeer, closedPort, defaultAnswer } = require('./support/h2_server');
const {
  startHeaderFloodServer,
  startFrameServer,
  frame,
  floodListSize,
} = require('./support/header_flood_server');
const { selfSignedCert } = require('./support/tls');
const { runNode, PACKAGE } = require('./support/child');
const { startH1Server } = require('./support/h1_server');

const { NGHTTP2_REFUSED_STREAM, NGHTTP2_CANCEL } = require('node:http2').constants;

// Results travel over fd 3 so that stdout holds nothing but what the core wrote.
const CHILD = `
  const fs = require('node:fs');
  const { performance } = require('node:perf_hooks');
  const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
  const { url, key, calls } = JSON.parse(process.argv[1]);
  const maxRssMiB = () => process.resourceUsage().maxRSS / 1024;
  (async () => {
    const client = new ZorvaneClient(url, key);
    const outcomes = [];
    for (const [method, ...args] of calls) {
      const started = performance.now();
      try {
        const value = await client[method](...args);
        outcomes.push({ ok: true, value, ms: performance.now() - started, maxRssMiB: maxRssMiB() });
      } catch (err) {
        outcomes.push({ ok: false, code: err.code, message: err.message, ms: performance.now() - started, maxRssMiB: maxRssMiB() });
      }
    }
    fs.writeSync(3, JSON.stringify(outcomes));
  })();
`;

// Runs `calls` ([method, ...args] each) one after the other on one client in a child process.
// Each outcome carries the child's peak RSS so far.
async function runCalls(url, calls, { key = 'test-key', timeoutMs = 60_000 } = {}) {
  const { code, signal, stdout, stderr, fd3 } = await runNode(
    ['-e', CHILD, JSON.stringify({ url, key, calls })],
    { timeoutMs },
  );
  if (code !== 0 || !fd3) throw new Error(`child ended with ${signal ?? code}\n${stderr}`);
  return { outcomes: JSON.parse(fd3), diagnostics: diagnosticLines(stdout), stdout, stderr };
}

// A diagnostic line carries its error's cause chain on continuation lines ("\n  caused by: ").
function diagnosticLines(stdout) {
  return stdout
    .split(/\n(?=\S)/)
    .map((l) => l.replace(/\n$/, ''))
    .filter(Boolean);
}

const NETWORK_LINE =
  'client network error (likely re-use expired http connection): Network error: ';
const TIMEOUT_LINE = 'client timeout error: Timeout error: ';

const sendError = (url) => `error sending request for url (${url})`;

async function waitFor(predicate, ms = 5000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Gaps between the arrivals of one request's attempts.
const gaps = (reqs) => reqs.slice(1).map((r, i) => r.startedAt - reqs[i].startedAt);

// Each retry waits its step plus up to 99 ms; a gap below the next step cannot be a longer wait.
const STEPS = [125, 500, 2000, 8000];
function assertBackoff(reqs) {
  gaps(reqs).forEach((gap, i) => {
    assert.ok(
      gap >= STEPS[i] - 1,
      `retry ${i + 1} came after ${gap} ms, before its ${STEPS[i]} ms wait`,
    );
    const ceiling = STEPS[i + 1] ?? STEPS[i] + 4000;
    assert.ok(
      gap < ceiling,
      `retry ${i + 1} came after ${gap} ms, expected ${STEPS[i]} ms + jitter`,
    );
  });
}

// One server for the whole file; each case answers on its own path so cases can run at once.
let server;
let nextPath = 0;
const routes = new Map();
// `suffix`: what the client adds to its base URL (`base`) for the method called.
function route(handler, suffix = '') {
  const base = `/case-${nextPath++}`;
  const p = `${base}${suffix}`;
  let n = 0;
  routes.set(p, (req) => handler(req, n++));
  return {
    path: p,
    base: `${server.url}${base}`,
    url: `${server.url}${p}`,
    requests: () => server.requests.filter((r) => r.path === p),
  };
}

before(async () => {
  server = await startH2Server();
  server.handle((req) => routes.get(req.path)?.(req));
});
after(() => server.close());

// A healthy call on the same client after the failing one.
const followUp = (p = '/ok') => ['batchPost', p, [{ after: true }], 1, 10];
function assertFollowUpSucceeded(outcome) {
  assert.equal(outcome.ok, true, `follow-up call failed: ${outcome.message}`);
  assert.deepEqual(outcome.value.data, [{ path: '/ok', body: { after: true } }]);
}

describe('retryable statuses', { concurrency: true }, () => {
  const storms = [
    {
      name: '503 twice, then 200: succeeds on the third attempt',
      answers: [503, 503],
      attempts: 3,
    },
    {
      name: '429 three times, then 200: succeeds on the fourth attempt',
      answers: [429, 429, 429],
      attempts: 4,
    },
    {
      name: '500, 502, 504 and 429, then 200: succeeds on the last allowed attempt',
      answers: [500, 502, 504, 429],
      attempts: 5,
    },
  ];
  for (const c of storms) {
    test(c.name, { timeout: 60_000 }, async () => {
      const r = route((req, n) =>
        n < c.answers.length ? { status: c.answers[n], body: 'busy' } : { body: { fine: true } },
      );
      const { outcomes, diagnostics } = await runCalls(server.url, [
        ['batchPost', r.path, [{ a: 1 }], 1, 30],
        followUp(),
      ]);
      assert.equal(outcomes[0].ok, true, outcomes[0].message);
      assert.deepEqual(outcomes[0].value.data, [{ fine: true }]);
      assert.equal(r.requests().length, c.attempts);
      assertBackoff(r.requests());
      // Statuses are retried silently.
      assert.deepEqual(diagnostics, []);
      assertFollowUpSucceeded(outcomes[1]);
    });
  }

  test(
    '503 forever: five attempts with the full backoff, then the Http error with its body',
    { timeout: 60_000 },
    async () => {
      const r = route(() => ({ status: 503, body: 'busy' }));
      const { outcomes, diagnostics } = await runCalls(server.url, [
        ['batchPost', r.path, [{}], 1, 30],
        followUp(),
      ]);
      assert.deepEqual(
        { ok: outcomes[0].ok, code: outcomes[0].code, message: outcomes[0].message },
        {
          ok: false,
          code: 'GenericFailure',
          message: 'API request failed with status 503 Service Unavailable: busy',
        },
      );
      assert.equal(r.requests().length, 5);
      assertBackoff(r.requests());
      assert.ok(outcomes[0].ms >= 125 + 500 + 2000 + 8000, `settled after ${outcomes[0].ms} ms`);
      assert.deepEqual(diagnostics, []);
      assertFollowUpSucceeded(outcomes[1]);
    },
  );

  test(
    'a storm over a whole call: every request retried, none counted against the budget',
    { timeout: 60_000 },
    async () => {
      // 40 requests have a timeout budget of 2: statuses must not draw on it.
      const seen = new Map();
      const r = route((req) => {
        const i = req.json.i;
        seen.set(i, (seen.get(i) ?? 0) + 1);
        if (seen.get(i) === 1) return { status: 503, body: 'busy' };
        if (seen.get(i) === 2) return { status: 429, body: 'slow down' };
        return { body: { i } };
      });
      const payloads = Array.from({ length: 40 }, (_, i) => ({ i }));
      const { outcomes } = await runCalls(server.url, [['batchPost', r.path, payloads, 16, 30]]);
      assert.equal(outcomes[0].ok, true, outcomes[0].message);
      assert.deepEqual(outcomes[0].value.data, payloads);
      assert.equal(r.requests().length, 120);
      assert.deepEqual([...seen.values()], Array(40).fill(3));
    },
  );
});

describe('statuses that are not retried fail the call at once', { concurrency: true }, () => {
  const cases = [
    { status: 300, text: '300 Multiple Choices' },
    { status: 301, text: '301 Moved Permanently' },
    { status: 400, text: '400 Bad Request' },
    { status: 401, text: '401 Unauthorized' },
    { status: 404, text: '404 Not Found' },
    { status: 422, text: '422 Unprocessable Entity' },
    { status: 499, text: '499 <unknown status code>' },
  ];
  for (const c of cases) {
    test(`${c.status}: one attempt, later payloads never sent`, { timeout: 30_000 }, async () => {
      const r = route(() => ({ status: c.status, body: `no: ${c.status}` }));
      const { outcomes, diagnostics } = await runCalls(server.url, [
        ['batchPost', r.path, [0, 1, 2, 3], 1, 30],
        followUp(),
      ]);
      assert.deepEqual(
        { ok: outcomes[0].ok, code: outcomes[0].code, message: outcomes[0].message },
        {
          ok: false,
          code: 'GenericFailure',
          message: `API request failed with status ${c.text}: no: ${c.status}`,
        },
      );
      assert.deepEqual(
        r.requests().map((q) => q.json),
        [0],
      );
      assert.deepEqual(diagnostics, []);
      assertFollowUpSucceeded(outcomes[1]);
    });
  }
});

describe('stream resets and dropped connections', { concurrency: true }, () => {
  // Before the response head the request may not have been processed: a network error, retried
  // (the first retry free and silent). Once the head has arrived the send has succeeded; a body
  // that then cannot be read is a decode failure of that answer, never retried.
  const once = [
    { name: 'RST_STREAM before headers', fault: { reset: true }, expect: 'retried' },
    {
      name: 'RST_STREAM REFUSED_STREAM before headers',
      fault: { reset: true, code: NGHTTP2_REFUSED_STREAM },
      expect: 'retried',
    },
    {
      name: 'connection dropped before headers',
      fault: { dropConnection: true },
      expect: 'retried',
    },
    {
      name: 'RST_STREAM after headers',
      fault: { resetAfterHeaders: true, body: { x: 1 } },
      expect: 'unreadable',
    },
    {
      name: 'RST_STREAM mid-body',
      fault: { resetMidBody: true, body: { x: 'y'.repeat(4000) } },
      expect: 'unreadable',
    },
    {
      name: 'connection dropped after headers',
      fault: { dropAfterHeaders: true, body: { x: 1 } },
      expect: 'unreadable',
    },
    {
      name: 'connection dropped mid-body',
      fault: { truncateBody: 'drop', body: { x: 'y'.repeat(4000) } },
      expect: 'unreadable',
    },
    {
      name: 'body shorter than its content-length',
      fault: { truncateBody: true, body: { x: 1 } },
      expect: 'unreadable',
    },
  ];
  for (const c of once) {
    test(
      `${c.name}, once: ${c.expect === 'retried' ? 'silently retried, the call succeeds' : 'a JSON parse failure, not retried'}`,
      { timeout: 30_000 },
      async () => {
        const r = route((req, n) => (n === 0 ? c.fault : { body: { fine: true } }));
        const { outcomes, diagnostics } = await runCalls(server.url, [
          ['batchPost', r.path, [{}], 1, 10],
          followUp(),
        ]);
        if (c.expect === 'retried') {
          assert.equal(outcomes[0].ok, true, outcomes[0].message);
          assert.deepEqual(outcomes[0].value.data, [{ fine: true }]);
          assert.equal(r.requests().length, 2);
          assertBackoff(r.requests());
        } else {
          assert.equal(
            outcomes[0].ok,
            false,
            'an unreadable answer must not be replaced by a retried one',
          );
          assert.equal(outcomes[0].code, 'GenericFailure');
          assert.match(outcomes[0].message, /^Failed to parse response JSON: /);
          assert.equal(r.requests().length, 1);
        }
        assert.deepEqual(diagnostics, []);
        assertFollowUpSucceeded(outcomes[1]);
      },
    );
  }

  const forever = [
    { name: 'RST_STREAM before headers', fault: { reset: true } },
    { name: 'connection dropped before headers', fault: { dropConnection: true } },
  ];
  for (const c of forever) {
    test(
      `${c.name}, on every attempt: the budget of one allows three attempts, two lines`,
      { timeout: 30_000 },
      async () => {
        const r = route(() => c.fault);
        const { outcomes, diagnostics } = await runCalls(server.url, [
          ['batchPost', r.path, [{}], 1, 10],
          followUp(),
        ]);
        assert.equal(outcomes[0].code, 'GenericFailure');
        assert.ok(outcomes[0].message.startsWith(sendError(r.url)), outcomes[0].message);
        assert.match(outcomes[0].message, /\n {2}caused by: /);
        assert.doesNotMatch(outcomes[0].message, /^Network error/);
        assert.equal(r.requests().length, 3);
        assertBackoff(r.requests());
        // The first failure retries silently; each later one is reported with the error's text.
        assert.deepEqual(diagnostics, [
          NETWORK_LINE + outcomes[0].message,
          NETWORK_LINE + outcomes[0].message,
        ]);
        assertFollowUpSucceeded(outcomes[1]);
      },
    );
  }

  // Sequential requests (one permit) so the whole budget goes to the first one: ceil(5 % of n).
  const budgets = [
    { payloads: 20, budget: 1 },
    { payloads: 21, budget: 2 },
  ];
  for (const c of budgets) {
    test(
      `network errors in a call of ${c.payloads}: ${c.budget} budgeted retries after the free one`,
      { timeout: 30_000 },
      async () => {
        const r = route(() => ({ reset: true }));
        const payloads = Array.from({ length: c.payloads }, (_, i) => i);
        const { outcomes, diagnostics } = await runCalls(server.url, [
          ['batchPost', r.path, payloads, 1, 10],
        ]);
        assert.equal(outcomes[0].ok, false);
        assert.equal(r.requests().length, 2 + c.budget);
        assert.ok(
          r.requests().every((q) => q.json === 0),
          'later payloads must never be sent',
        );
        assert.equal(diagnostics.length, 1 + c.budget);
        assert.ok(
          diagnostics.every((l) => l.startsWith(NETWORK_LINE)),
          diagnostics.join('\n'),
        );
      },
    );
  }

  test(
    'requests abandoned when a call fails are not reported or retried as network errors',
    { timeout: 30_000 },
    async () => {
      // Payloads 1..9 are reset once (a free retry), then held; payload 0 is refused while the
      // others sit in their second attempt, which the failing call then abandons.
      const seen = new Map();
      const r = route((req) => {
        const i = req.json.i;
        seen.set(i, (seen.get(i) ?? 0) + 1);
        if (i === 0) return { status: 404, body: 'gone', delayMs: 600 };
        return seen.get(i) === 1 ? { reset: true } : { body: { i }, delayMs: 5000 };
      });
      const payloads = Array.from({ length: 10 }, (_, i) => ({ i }));
      const { outcomes, diagnostics } = await runCalls(server.url, [
        ['batchPost', r.path, payloads, 10, 30],
        followUp(),
      ]);
      assert.equal(outcomes[0].message, 'API request failed with status 404 Not Found: gone');
      assert.deepEqual(diagnostics, []);
      assert.ok(
        [...seen.values()].every((n) => n <= 2),
        'no attempt after the call failed',
      );
      assertFollowUpSucceeded(outcomes[1]);
    },
  );

  test(
    'GOAWAY with requests in flight: every payload still answered, none reported',
    { timeout: 30_000 },
    async () => {
      // The fourth request to arrive makes the server go away while the others are held back.
      const r = route((req, n) =>
        n === 3
          ? { goaway: true, body: { i: req.json.i }, delayMs: 50 }
          : { body: { i: req.json.i }, delayMs: 150 },
      );
      const payloads = Array.from({ length: 10 }, (_, i) => ({ i }));
      const { outcomes, diagnostics } = await runCalls(server.url, [
        ['batchPost', r.path, payloads, 10, 10],
        followUp(),
      ]);
      assert.equal(outcomes[0].ok, true, outcomes[0].message);
      assert.deepEqual(outcomes[0].value.data, payloads);
      assert.ok(
        new Set(r.requests().map((q) => q.sessionId)).size >= 2,
        'the lost requests must go on a new connection',
      );
      assert.deepEqual(diagnostics, []);
      assertFollowUpSucceeded(outcomes[1]);
    },
  );

  test(
    'GOAWAY refusing a stream as unprocessed: it is sent again and answered',
    { timeout: 30_000 },
    async () => {
      const r = route((req, n) => (n === 0 ? { goaway: 'refuse' } : { body: { i: req.json.i } }));
      const payloads = Array.from({ length: 4 }, (_, i) => ({ i }));
      const { outcomes, diagnostics } = await runCalls(server.url, [
        ['batchPost', r.path, payloads, 4, 10],
        followUp(),
      ]);
      assert.equal(outcomes[0].ok, true, outcomes[0].message);
      assert.deepEqual(outcomes[0].value.data, payloads);
      assert.deepEqual(diagnostics, []);
      assertFollowUpSucceeded(outcomes[1]);
    },
  );
});

describe('unreadable error bodies', { concurrency: true }, () => {
  // The status decides; the body only explains it, so losing the body must not turn a refusal
  // into a retried network error.
  const cases = [
    {
      name: '404 whose stream is reset mid-body',
      fault: { status: 404, resetMidBody: true, body: 'x'.repeat(4000) },
      text: '404 Not Found',
    },
    {
      name: '400 whose connection drops after headers',
      fault: { status: 400, dropAfterHeaders: true, body: 'no' },
      text: '400 Bad Request',
    },
  ];
  for (const c of cases) {
    test(
      `${c.name}: the Http error with "Unknown error", one attempt`,
      { timeout: 30_000 },
      async () => {
        const r = route(() => c.fault);
        const { outcomes, diagnostics } = await runCalls(server.url, [
          ['batchPost', r.path, [{}], 1, 10],
          followUp(),
        ]);
        assert.deepEqual(
          { code: outcomes[0].code, message: outcomes[0].message },
          {
            code: 'GenericFailure',
            message: `API request failed with status ${c.text}: Unknown error`,
          },
        );
        assert.equal(r.requests().length, 1);
        assert.deepEqual(diagnostics, []);
        assertFollowUpSucceeded(outcomes[1]);
      },
    );
  }
});

describe('answers larger than the client keeps', { concurrency: true }, () => {
  const MiB = 1024 * 1024;
  // A child's own footprint is some 50 MiB, and what it may keep of these answers under 1 MiB;
  // keeping what was sent would take 512 MiB and more. Under ASan the child starts larger
  // (about 210 MiB with node 18's), and its quarantine holds freed pieces a while.
  const RSS_BOUND_MIB = process.env.ZORVANE_SANITIZED ? 350 : 200;
  const bodyLimitError = (url) =>
    `Failed to parse response JSON: error decoding response body: ${sendError(url)}\n  caused by: response body exceeds the limit of 256 MiB`;

  // The server would go on for 20 s: only the limit can end these so soon. Refused after the
  // head, the answer is unreadable rather than lost: not retried, the same request would get
  // the same answer.
  const oversized = [
    { name: 'a 200 body without end', fault: { endlessBody: true } },
    {
      name: 'a 200 announcing 300 MiB',
      fault: { endlessBody: true, headers: { 'content-length': String(300 * MiB) } },
    },
  ];
  for (const c of oversized) {
    test(
      `${c.name}: refused at 256 MiB, its stream reset, not retried`,
      { timeout: 60_000 },
      async () => {
        const r = route(() => c.fault);
        const { outcomes, diagnostics } = await runCalls(server.url, [
          ['batchPost', r.path, [{}], 1, 120],
          followUp(),
        ]);
        assert.deepEqual(
          { code: outcomes[0].code, message: outcomes[0].message },
          { code: 'GenericFailure', message: bodyLimitError(r.url) },
        );
        assert.ok(outcomes[0].ms < 15_000, `settled after ${outcomes[0].ms} ms`);
        assert.equal(r.requests().length, 1);
        await waitFor(() => r.requests()[0].endedAt !== undefined);
        assert.equal(r.requests()[0].rstCode, NGHTTP2_CANCEL);
        assert.ok(r.requests()[0].clientReset);
        assert.deepEqual(diagnostics, []);
        assertFollowUpSucceeded(outcomes[1]);
      },
    );
  }

  // Only the head of an error body reaches the message; the rest is read and dropped, so a
  // 503 is retried as ever and its connection serves the next request.
  const heads = [
    { status: 404, text: '404 Not Found', attempts: 1 },
    { status: 503, text: '503 Service Unavailable', attempts: 5 },
  ];
  for (const c of heads) {
    test(
      `a ${c.status} with a 2 MiB body: the message carries its first 64 KiB`,
      { timeout: 60_000 },
      async () => {
        const r = route(() => ({ status: c.status, body: 'e'.repeat(2 * MiB) }));
        const { outcomes, diagnostics } = await runCalls(server.url, [
          ['batchPost', r.path, [{}], 1, 30],
          followUp(),
        ]);
        assert.equal(outcomes[0].code, 'GenericFailure');
        assert.ok(
          outcomes[0].message ===
            `API request failed with status ${c.text}: ${'e'.repeat(64 * 1024)}`,
          `message of ${outcomes[0].message.length} characters: ${outcomes[0].message.slice(0, 80)}...`,
        );
        assert.equal(r.requests().length, c.attempts);
        assert.ok(
          r.requests().every((q) => !q.clientReset),
          'an error body is read to its end',
        );
        assert.deepEqual(diagnostics, []);
        assertFollowUpSucceeded(outcomes[1]);
      },
    );
  }

  const floods = [
    {
      name: 'a 503 body without end, till the 2 s timeout',
      fault: { status: 503, endlessBody: true },
      timeoutS: 2,
      resetByClient: true,
    },
    // Past the limit of a successful body, and given all the time it needs to arrive whole
    // (a slow, sanitized run takes many seconds).
    {
      name: 'a 503 body of 512 MiB',
      fault: { status: 503, endlessBody: true, maxBytes: 512 * MiB, forMs: 100_000 },
      timeoutS: 100,
      resetByClient: false,
    },
  ];
  for (const c of floods) {
    test(`${c.name}: memory stays flat, the 503 is retried`, { timeout: 180_000 }, async () => {
      const r = route((req, n) => (n === 0 ? c.fault : { body: { fine: true } }));
      const { outcomes, diagnostics } = await runCalls(
        server.url,
        [['batchPost', r.path, [{}], 1, c.timeoutS]],
        { timeoutMs: 170_000 },
      );
      assert.equal(outcomes[0].ok, true, outcomes[0].message);
      assert.deepEqual(outcomes[0].value.data, [{ fine: true }]);
      assert.equal(r.requests().length, 2);
      const sentMiB = r.requests()[0].bytesSent / MiB;
      assert.ok(
        outcomes[0].maxRssMiB < RSS_BOUND_MIB,
        `peak RSS ${outcomes[0].maxRssMiB} MiB while ${sentMiB} MiB arrived`,
      );
      await waitFor(() => r.requests()[0].endedAt !== undefined);
      assert.equal(r.requests()[0].clientReset, c.resetByClient);
      assert.deepEqual(diagnostics, []);
    });
  }

  // One 3039-byte field in the HPACK table, referred to by one byte each time. Counted as
  // HTTP/2 counts a header list: name + value + 32 a field.
  test(
    'a header list past 256 KiB: its stream reset, retried as a network error',
    { timeout: 60_000 },
    async () => {
      const huge = 100_000; // ~100 KB on the wire, ~300 MB decoded
      const justUnder = 85;
      assert.ok(
        floodListSize(justUnder) <= 256 * 1024 && floodListSize(justUnder + 1) > 256 * 1024,
      );
      // Each failing call makes three attempts: its free retry, then the budget of one.
      const answers = [huge, huge, huge, justUnder + 1, justUnder + 1, justUnder + 1, justUnder];
      const flood = await startHeaderFloodServer((n) => answers[Math.min(n, answers.length - 1)]);
      try {
        const call = ['batchPost', '/x', [{}], 1, 10];
        const { outcomes, diagnostics } = await runCalls(flood.url, [call, call, call]);
        const expected = `${sendError(`${flood.url}/x`)}\n  caused by: response header list exceeds the limit of 256 KiB`;
        assert.deepEqual(
          outcomes.map((o) => o.message ?? o.value.data),
          [expected, expected, [{ ok: 1 }]],
        );
        assert.deepEqual(
          flood.requests.map((q) => q.repeats),
          answers,
        );
        assert.deepEqual(diagnostics, Array(4).fill(NETWORK_LINE + expected));
        assert.ok(outcomes[0].maxRssMiB < RSS_BOUND_MIB, `peak RSS ${outcomes[0].maxRssMiB} MiB`);
        // Only the streams were reset: HPACK stayed in step, and one connection served them all.
        assert.deepEqual(
          flood.resets.map((x) => x.code),
          Array(6).fill(NGHTTP2_CANCEL),
        );
        assert.equal(flood.connections, 1);
      } finally {
        await flood.close();
      }
    },
  );
});

// embedVectors decodes each answer as its DATA frames come and keeps no body: the same limit
// holds on the bytes fed to the decoder, whatever the decoder makes of them.
describe(
  'answers larger than the client keeps, decoded as they arrive',
  {
    concurrency: true,
  },
  () => {
    const MiB = 1024 * 1024;
    const item = '{"object":"embedding","index":0,"embedding":[';
    // The child's own footprint, and what the reader holds of the answer: nothing of whitespace
    // or of bytes it refused, 4 bytes a value of a row (2 bytes of "0,": twice what arrived).
    const list = '{"object":"list","data":[';
    const cases = [
      { name: 'whitespace without end', fault: { body: list, chunk: ' ' }, rssMiB: 200 },
      { name: 'a row without end', fault: { body: `${list}${item}0`, chunk: ',0' }, rssMiB: 712 },
      { name: 'rows without end', fault: { body: list, chunk: `${item}1,2,3,4]},` }, rssMiB: 712 },
      { name: 'bytes that are not JSON', fault: {}, rssMiB: 200 },
      {
        name: '300 MiB announced',
        fault: { headers: { 'content-length': String(300 * MiB) } },
        rssMiB: 200,
      },
    ];
    // Under ASan the pieces freed on their way to the decoder wait in its quarantine (256 MiB).
    const quarantineMiB = process.env.ZORVANE_SANITIZED ? 256 : 0;
    for (const c of cases) {
      test(
        `${c.name}: refused at 256 MiB, its stream reset, not retried`,
        {
          timeout: 60_000,
        },
        async () => {
          const usual = (req) => defaultAnswer({ ...req, path: '/v1/embeddings' });
          const answer = (req, n) => (n === 0 ? { endlessBody: true, ...c.fault } : usual(req));
          const r = route(answer, '/v1/embeddings');
          const call = ['embedVectors', ['a', 'b'], { timeout_s: 120 }];
          const { outcomes, diagnostics } = await runCalls(r.base, [call, call]);
          assert.deepEqual(
            { code: outcomes[0].code, message: outcomes[0].message },
            {
              code: 'GenericFailure',
              message:
                'Failed to parse response JSON: error decoding response body: ' +
                `${sendError(r.url)}\n  caused by: response body exceeds the limit of 256 MiB`,
            },
          );
          assert.ok(outcomes[0].ms < 15_000, `settled after ${outcomes[0].ms} ms`);
          assert.ok(
            outcomes[0].maxRssMiB < c.rssMiB + quarantineMiB,
            `peak RSS ${outcomes[0].maxRssMiB} MiB`,
          );
          await waitFor(() => r.requests()[0].endedAt !== undefined);
          assert.equal(r.requests()[0].rstCode, NGHTTP2_CANCEL);
          // What the server had queued when the reset came: the limit plus the windows in flight.
          assert.ok(
            r.requests()[0].bytesSent < 272 * MiB,
            `${r.requests()[0].bytesSent} bytes sent`,
          );
          assert.equal(r.requests().length, 2, 'one attempt, then the next call');
          assert.equal(outcomes[1].ok, true, outcomes[1].message);
          assert.equal(outcomes[1].value.dimensions, 4);
          assert.deepEqual(diagnostics, []);
        },
      );
    }
  },
);

describe('timeouts', { concurrency: true }, () => {
  // Sequential requests: the first one meets the whole budget, ceil(5 % of n), then the call ends.
  const cases = [
    { payloads: 1, attempts: 2 },
    { payloads: 20, attempts: 2 },
    { payloads: 21, attempts: 3 },
  ];
  for (const c of cases) {
    test(
      `an answer that never comes, call of ${c.payloads}: ${c.attempts} attempts of 1 s, each reported`,
      { timeout: 60_000 },
      async () => {
        const r = route(() => ({ hang: true }));
        const payloads = Array.from({ length: c.payloads }, (_, i) => i);
        const { outcomes, diagnostics } = await runCalls(server.url, [
          ['batchPost', r.path, payloads, 1, 1],
          followUp(),
        ]);
        const o = outcomes[0];
        assert.equal(o.code, 'GenericFailure');
        assert.equal(o.message, `${sendError(r.url)}\n  caused by: operation timed out`);
        assert.deepEqual(
          r.requests().map((q) => q.json),
          Array(c.attempts).fill(0),
        );
        // The timeout is per attempt: each one waits it out before the retry's own wait.
        // Seen at the server: the first attempt's clock also ran while its connection was made.
        for (const gap of gaps(r.requests()))
          assert.ok(gap >= 1000 + 125 - 150, `attempts ${gap} ms apart`);
        assert.ok(o.ms < c.attempts * 1000 + 10_000, `settled after ${o.ms} ms`);
        // Every timeout is reported, the one that ends the call included.
        assert.deepEqual(diagnostics, Array(c.attempts).fill(TIMEOUT_LINE + o.message));
        // The client gave up on each attempt: the server sees every stream cancelled.
        await waitFor(() => r.requests().every((q) => q.endedAt !== undefined));
        assert.ok(
          r.requests().every((q) => q.clientReset),
          'a timed-out stream must be reset by the client',
        );
        assertFollowUpSucceeded(outcomes[1]);
      },
    );
  }

  test(
    'a peer that accepts the connection and never speaks HTTP/2 times out the same way',
    { timeout: 60_000 },
    async () => {
      const silent = await startRawPeer();
      try {
        const url = silent.url;
        const { outcomes, diagnostics } = await runCalls(url, [['batchPost', '/x', [{}], 1, 1]]);
        assert.equal(outcomes[0].code, 'GenericFailure');
        assert.ok(outcomes[0].message.startsWith(sendError(`${url}/x`)), outcomes[0].message);
        assert.match(outcomes[0].message, /timed out/);
        assert.equal(diagnostics.length, 2);
        assert.ok(
          diagnostics.every((l) => l.startsWith(TIMEOUT_LINE)),
          diagnostics.join('\n'),
        );
        assert.equal(silent.connections, 2);
      } finally {
        await silent.close();
      }
    },
  );
});

describe('connections that cannot be made', { concurrency: true }, () => {
  test(
    'refused: three attempts, silent, then the connection error',
    { timeout: 30_000 },
    async () => {
      const port = await closedPort();
      const url = `http://127.0.0.1:${port}`;
      const { outcomes, diagnostics } = await runCalls(url, [['batchPost', '/x', [{}], 1, 10]]);
      const o = outcomes[0];
      assert.equal(o.code, 'GenericFailure');
      assert.ok(o.message.startsWith(`${sendError(`${url}/x`)}\n  caused by: `), o.message);
      assert.match(o.message, /Connection refused/);
      // Nothing to count on a closed port but time: two waits (125 + 500 ms) and no third (2 s).
      assert.ok(o.ms >= 625 && o.ms < 2625, `settled after ${o.ms} ms`);
      assert.deepEqual(diagnostics, []);
    },
  );

  test(
    'a self-signed certificate: refused as a connection failure naming the certificate',
    { timeout: 30_000 },
    async () => {
      const peer = await startRawPeer({ tls: selfSignedCert() });
      try {
        const url = peer.url;
        const { outcomes, diagnostics } = await runCalls(url, [['batchPost', '/x', [{}], 1, 10]]);
        assert.equal(outcomes[0].code, 'GenericFailure');
        assert.ok(outcomes[0].message.startsWith(sendError(`${url}/x`)), outcomes[0].message);
        assert.match(outcomes[0].message, /certificate/);
        // A connection failure: retried twice, like a refused connection.
        assert.equal(peer.connections, 3);
        assert.equal(peer.received, 0, 'no request bytes may cross an unverified connection');
        assert.deepEqual(diagnostics, []);
      } finally {
        await peer.close();
      }
    },
  );

  test(
    'a server process killed mid-call: in-flight requests fail over to refused connections',
    { timeout: 30_000 },
    async () => {
      // A real process death: the kernel drops its connections and the port goes dark. The port
      // is one no server of a test running meanwhile can be given.
      const port = await closedPort();
      const doomed = spawn(
        process.execPath,
        [
          '-e',
          `
      const { startH2Server } = require(${JSON.stringify(require.resolve('./support/h2_server'))});
      startH2Server({ port: ${port} }).then(async (s) => {
        s.answerEveryRequestWith({ delayMs: 5000 });
        process.stdout.write(s.url + '\\n');
        await s.waitForRequests(8, 20000);
        process.stdout.write('busy\\n');
      });
    `,
        ],
        { stdio: ['ignore', 'pipe', 'inherit'] },
      );
      try {
        const lines = [];
        const nextLine = () =>
          new Promise((resolve) => {
            if (lines.length) return resolve(lines.shift());
            doomed.stdout.once('data', (d) => {
              lines.push(...String(d).split('\n').filter(Boolean));
              resolve(lines.shift());
            });
          });
        const url = await nextLine();
        const client = new ZorvaneClient(url, 'test-key');
        const call = client.batchPost(
          '/x',
          Array.from({ length: 50 }, (_, i) => i),
          8,
          30,
        );
        assert.equal(await nextLine(), 'busy');
        const killedAt = Date.now();
        doomed.kill('SIGKILL');
        await assert.rejects(call, (err) => {
          assert.equal(err.code, 'GenericFailure');
          assert.match(err.message, /Connection refused/);
          return true;
        });
        assert.ok(Date.now() - killedAt < 10_000);
      } finally {
        doomed.kill('SIGKILL');
      }
      // The runtime is unharmed: another client on a live server works.
      const other = new ZorvaneClient(server.url, 'test-key');
      assert.deepEqual((await other.batchPost('/ok', [{ after: true }])).data, [
        { path: '/ok', body: { after: true } },
      ]);
    },
  );

  // The child holds every descriptor but a few while it makes each call on a new client: the
  // socket, and also the shard's reactor (made with the first socket or timer on it: an eventfd,
  // an epoll instance, a timerfd), may fail for want of one. On one shard the call's backoff
  // timers share the connection's reactor; on three they may need one of their own.
  const OUT_OF_DESCRIPTORS = `
    const fs = require('node:fs');
    const { performance } = require('node:perf_hooks');
    const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
    const { url, free, patienceMs } = JSON.parse(process.argv[1]);
    const held = [];
    function leaveFree(n) {
      for (;;) {
        try {
          held.push(fs.openSync('/dev/null', 'r'));
        } catch (err) {
          if (err.code !== 'EMFILE') throw err;
          break;
        }
      }
      for (const fd of held.splice(held.length - n)) fs.closeSync(fd);
    }
    const freeAll = () => held.splice(0).forEach((fd) => fs.closeSync(fd));
    // Still pending after patienceMs counts as never settling.
    async function call(client, meanwhile = () => {}) {
      const started = performance.now();
      const settled = client.batchPost('/ok', [{}], 1, 2).then(
        (value) => ({ ok: true, data: value.data }),
        (err) => ({ ok: false, code: err.code, message: err.message }));
      meanwhile();
      let timer;
      const patience = new Promise((resolve) => (timer = setTimeout(resolve, patienceMs, { pending: true })));
      const outcome = await Promise.race([settled, patience]);
      clearTimeout(timer);
      return { ...outcome, ms: performance.now() - started };
    }
    (async () => {
      const report = { cases: [] };
      const clients = [];
      for (const n of free) {
        leaveFree(n);
        clients.push(new ZorvaneClient(url, 'test-key'));
        report.cases.push({ free: n, ...(await call(clients.at(-1))) });
      }
      leaveFree(0);
      report.freedMeanwhile = await call(new ZorvaneClient(url, 'test-key'), () => setImmediate(freeAll));
      freeAll();
      report.same = await call(clients[0]);
      report.fresh = await call(new ZorvaneClient(url, 'test-key'));
      fs.writeSync(3, JSON.stringify(report));
      process.exit(0);
    })();
  `;
  // A sanitized add-on cannot run starved: UBSan checks each dynamic type it has not seen yet by
  // reading the object through a pipe, and aborts when it cannot make one.
  const skip = process.env.ZORVANE_SANITIZED
    ? 'UBSan needs descriptors of its own'
    : spawnSync('prlimit', ['--version']).status !== 0 && 'prlimit is not installed';
  for (const threads of ['1', '3']) {
    test(
      `out of file descriptors, ${threads} runtime thread(s): each call rejects naming EMFILE, then calls work again`,
      { timeout: 120_000, skip },
      async () => {
        const input = { url: server.url, free: [0, 1, 3], patienceMs: 15_000 };
        const { code, signal, stderr, fd3 } = await runNode(
          ['-e', OUT_OF_DESCRIPTORS, JSON.stringify(input)],
          {
            env: { ...process.env, ZORVANE_RUNTIME_THREADS: threads },
            launcher: ['prlimit', '--nofile=128'],
            timeoutMs: 100_000,
          },
        );
        assert.ok(code === 0 && fd3, `child ended with ${signal ?? code}\n${stderr}`);
        const report = JSON.parse(fd3);
        // Three attempts (connection failures are retried twice), each at most the 2 s timeout,
        // and waits of 125 and 500 ms plus jitter: under 7 s, and slack on top.
        for (const c of report.cases) {
          assert.equal(c.pending, undefined, `${c.free} free: still pending after ${c.ms} ms`);
          assert.equal(c.ok, false, `${c.free} free: succeeded`);
          assert.equal(c.code, 'GenericFailure');
          assert.ok(c.message.startsWith(sendError(`${server.url}/ok`)), c.message);
          assert.match(c.message, /Too many open files/, `${c.free} free`);
          assert.ok(c.ms < 10_000, `${c.free} free: settled after ${c.ms} ms`);
        }
        const meanwhile = report.freedMeanwhile;
        assert.equal(meanwhile.pending, undefined, 'freed while pending: never settled');
        if (!meanwhile.ok) assert.match(meanwhile.message, /Too many open files/);
        for (const name of ['same', 'fresh']) {
          assert.equal(report[name].ok, true, `${name} client afterwards: ${report[name].message}`);
          assert.deepEqual(report[name].data, [{ path: '/ok', body: {} }]);
        }
      },
    );
  }

  // A call that fails for its connections leaves none of them open: kept for the 30 s idle time,
  // they held the descriptors every new client then failed for. A warm-up first makes each
  // shard's reactor, so that what the failed call frees is connections only.
  const LEFT_OPEN = `
    const fs = require('node:fs');
    const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
    const { url, path, free, http } = JSON.parse(process.argv[1]);
    const options = http ? { http } : undefined;
    const held = [];
    function fill() {
      for (;;) {
        try {
          held.push(fs.openSync('/dev/null', 'r'));
        } catch (err) {
          if (err.code !== 'EMFILE') throw err;
          return;
        }
      }
    }
    const leaveFree = (n) => held.splice(held.length - n).forEach((fd) => fs.closeSync(fd));
    // Counted with one descriptor lent for the listing.
    function sockets() {
      fs.closeSync(held.pop());
      const count = fs.readdirSync('/proc/self/fd').filter((fd) => {
        try {
          return fs.readlinkSync('/proc/self/fd/' + fd).startsWith('socket:');
        } catch {
          return false;
        }
      }).length;
      held.push(fs.openSync('/dev/null', 'r'));
      return count;
    }
    const call = (client, n) => client.batchPost(path, Array.from({ length: n }, () => ({})), n, 10).then(
      (value) => ({ ok: true, answers: value.data.length }), (err) => ({ ok: false, message: err.message }));
    (async () => {
      fill();
      leaveFree(32);  // room for the warm-up's 8 connections (HTTP/1.1: 16, one a request)
      const warm = await call(new ZorvaneClient(url, 'test-key', options), http ? 16 : 64);
      fill();
      const socketsBefore = sockets();
      leaveFree(free);
      const failed = await call(new ZorvaneClient(url, 'test-key', options), 64);
      const socketsAfter = sockets();
      const fresh = await call(new ZorvaneClient(url, 'test-key', options), 1);
      fs.writeSync(3, JSON.stringify({ warm, failed, fresh, socketsBefore, socketsAfter }));
      process.exit(0);
    })();
  `;
  for (const http of [undefined, '1.1']) {
    test(
      `a call failed for want of descriptors closes its connections at once: a new client works${http ? ` (http ${http})` : ''}`,
      { timeout: 60_000, skip },
      async () => {
        const answer = { status: 200, body: { ok: 1 }, delayMs: 200 };
        const h1 = http && (await startH1Server());
        try {
          if (h1) h1.handle(() => answer);
          const { path } = h1 ? { path: '/left-open' } : route(() => answer);
          const input = { url: h1 ? h1.url : server.url, path, free: 4, http };
          const { code, signal, stderr, fd3 } = await runNode(
            ['-e', LEFT_OPEN, JSON.stringify(input)],
            {
              env: { ...process.env, ZORVANE_RUNTIME_THREADS: '2' },
              launcher: ['prlimit', '--nofile=128'],
              timeoutMs: 50_000,
            },
          );
          assert.ok(code === 0 && fd3, `child ended with ${signal ?? code}\n${stderr}`);
          const report = JSON.parse(fd3);
          assert.deepEqual(report.warm, { ok: true, answers: http ? 16 : 64 });
          assert.equal(report.failed.ok, false);
          assert.match(report.failed.message, /Too many open files/);
          assert.equal(
            report.socketsAfter,
            report.socketsBefore,
            'sockets left open by the failed call',
          );
          assert.deepEqual(report.fresh, { ok: true, answers: 1 });
        } finally {
          if (h1) await h1.close();
        }
      },
    );
  }
});

// After GOAWAY the last stream ends, and the connection is ended; a malformed frame read in the
// same write once aborted the process (so each case runs in a child).
describe('frames after the last stream of a draining connection', { concurrency: true }, () => {
  const goaway = Buffer.from('0000000100000000', 'hex'); // last stream 1, NO_ERROR
  const malformed = [
    { name: 'a WINDOW_UPDATE of 3 bytes', bytes: frame(0x8, 0, 1, Buffer.from('000001', 'hex')) },
    { name: 'a PING of 3 bytes', bytes: frame(0x6, 0, 0, Buffer.alloc(3)) },
  ];
  for (const c of malformed) {
    test(
      `${c.name}: the answer stands and the client carries on`,
      { timeout: 30_000 },
      async () => {
        const peer = await startFrameServer(({ n, streamId }) =>
          Buffer.concat([
            frame(0x1, 0x4, streamId, Buffer.from([0x88])), // :status 200
            ...(n === 0 ? [frame(0x7, 0, 0, goaway)] : []),
            frame(0x0, 0x1, streamId, Buffer.from('{"ok":1}')),
            ...(n === 0 ? [c.bytes] : []),
          ]),
        );
        try {
          const call = ['batchPost', '/x', [{}], 1, 10];
          const { outcomes } = await runCalls(peer.url, [call, call]);
          assert.deepEqual(
            outcomes.map((o) => o.value?.data ?? o.message),
            [[{ ok: 1 }], [{ ok: 1 }]],
          );
          assert.equal(peer.connections, 2);
        } finally {
          await peer.close();
        }
      },
    );
  }
});

describe('answers that cannot be used', { concurrency: true }, () => {
  const malformed = [
    { name: 'embed, body cut short', call: ['embed', ['a'], 'm'], body: '{"data": [' },
    { name: 'embed, empty body', call: ['embed', ['a'], 'm'], body: '' },
    { name: 'embed, object without data', call: ['embed', ['a'], 'm'], body: { object: 'list' } },
    {
      name: 'rerank, an object instead of a list',
      call: ['rerank', 'q', ['a']],
      body: { index: 0, score: 1 },
    },
    { name: 'classify, HTML', call: ['classify', ['a']], body: '<html>oops</html>' },
    {
      name: 'batchPost, trailing garbage',
      call: ['batchPost', '/x', [{}]],
      body: '{"a":1} trailing',
    },
    { name: 'batchPost, NaN', call: ['batchPost', '/x', [{}]], body: '{"a":NaN}' },
  ];
  for (const c of malformed) {
    test(`${c.name}: a JSON parse failure, not retried`, { timeout: 30_000 }, async () => {
      // The case's own server so that the fixed endpoint paths do not collide between cases.
      const own = await startH2Server();
      try {
        own.handle((req) => (req.path === '/ok' ? undefined : { status: 200, body: c.body }));
        const { outcomes, diagnostics } = await runCalls(own.url, [c.call, followUp()]);
        assert.equal(outcomes[0].code, 'GenericFailure');
        assert.match(outcomes[0].message, /^Failed to parse response JSON: ./);
        assert.equal(own.requests.length, 2);
        assert.deepEqual(diagnostics, []);
        assertFollowUpSucceeded(outcomes[1]);
      } finally {
        await own.close();
      }
    });
  }

  test(
    'a 40 MB answer and a 17 MB array of numbers arrive whole',
    { timeout: 60_000 },
    async () => {
      const blob = 'y'.repeat(40 * 1024 * 1024);
      const numbers = Array.from({ length: 2_000_000 }, (_, i) => i * 1.5);
      const bodies = [
        Buffer.from(JSON.stringify({ blob })),
        Buffer.from(JSON.stringify({ numbers })),
      ];
      const r = route((req) => ({ body: bodies[req.json.i] }));
      const client = new ZorvaneClient(server.url, 'test-key');
      const out = await client.batchPost(r.path, [{ i: 0 }, { i: 1 }], 2, 60);
      assert.equal(out.data[0].blob.length, blob.length);
      assert.ok(out.data[0].blob === blob);
      assert.deepEqual(out.data[1].numbers, numbers);
      assert.equal(out.response_headers[0]['content-length'], String(bodies[0].length));
      assert.equal(r.requests().length, 2);
    },
  );
});

describe('invalid UTF-8 from the server', { concurrency: true }, () => {
  // Maximal invalid subsequences each become one U+FFFD.
  const cases = [
    { name: 'a stray continuation byte', bytes: [0x61, 0xff, 0x62], text: 'a\uFFFDb' },
    { name: 'a sequence cut short', bytes: [0xe2, 0x82, 0x78], text: '\uFFFDx' },
    { name: 'an overlong encoding', bytes: [0xc0, 0xaf], text: '\uFFFD\uFFFD' },
    { name: 'an encoded surrogate', bytes: [0xed, 0xa0, 0x80], text: '\uFFFD\uFFFD\uFFFD' },
    {
      name: 'a four-byte sequence cut off at the end',
      bytes: [0x7a, 0xf0, 0x9f, 0x98],
      text: 'z\uFFFD',
    },
    { name: 'valid multi-byte text kept', bytes: [...Buffer.from('é€😀')], text: 'é€😀' },
  ];
  for (const c of cases) {
    test(`${c.name}: in an error body and in a response header`, { timeout: 30_000 }, async () => {
      const raw = Buffer.from(c.bytes);
      const bad = route(() => ({ status: 404, body: raw }));
      const good = route(() => ({ headers: { 'x-raw': raw.toString('latin1') }, body: { ok: 1 } }));
      const client = new ZorvaneClient(server.url, 'test-key');
      await assert.rejects(client.batchPost(bad.path, [{}]), (err) => {
        assert.equal(err.message, `API request failed with status 404 Not Found: ${c.text}`);
        return true;
      });
      const out = await client.batchPost(good.path, [{}]);
      assert.equal(out.response_headers[0]['x-raw'], c.text);
      assert.deepEqual(out.data, [{ ok: 1 }]);
    });
  }
});
