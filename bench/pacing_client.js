// The client side of bench/pacing.js in a process of its own (run by bench/child.js): today's
// embedVectors against the model server, with fixed settings. Answers with figures, or with
// how and when the call failed.
'use strict';

const { performance } = require('node:perf_hooks');
const { baseTexts } = require('./workloads');
const { quantile } = require('./stats');

function textsOf(batches, batchSize) {
  const base = baseTexts();
  const out = new Array(batches * batchSize);
  for (let i = 0; i < out.length; i++) out[i] = base[i % base.length];
  return out;
}

function client(task) {
  const { ZorvaneClient } = require('..');
  return new ZorvaneClient(
    task.url,
    task.apiKey ?? 'pacing-key',
    task.http1 ? { http: '1.1' } : undefined,
  );
}

function optionsOf(task, onProgress) {
  return {
    max_concurrent_requests: task.concurrency,
    batch_size: task.batchSize,
    timeout_s: task.timeoutS ?? 3600,
    onProgress,
  };
}

// Calls of `callBatches` batches until `targetS` have passed: items/s and request latencies.
async function sweep(task) {
  const c = client(task);
  const warm = textsOf(Math.min(task.concurrency, 16), task.batchSize);
  await c.embedVectors(warm, optionsOf(task));
  const texts = textsOf(task.callBatches, task.batchSize);
  const times = [];
  const cpu = process.cpuUsage();
  const t0 = performance.now();
  let calls = 0;
  do {
    const r = await c.embedVectors(texts, optionsOf(task));
    if (r.vectors.length !== texts.length) throw new Error(`${r.vectors.length} rows`);
    for (const t of r.individual_request_times) times.push(t * 1000);
    calls++;
  } while (performance.now() - t0 < task.targetS * 1000);
  const wallS = (performance.now() - t0) / 1000;
  const used = process.cpuUsage(cpu);
  return {
    wallS,
    calls,
    requests: times.length,
    items: calls * texts.length,
    itemsPerS: (calls * texts.length) / wallS,
    reqPerS: times.length / wallS,
    p50Ms: quantile(times, 0.5),
    p99Ms: quantile(times, 0.99),
    maxMs: quantile(times, 1),
    cpuS: (used.user + used.system) / 1e6,
  };
}

// One call: whether it settled, after how long, with what, and the last progress it reported.
async function once(task) {
  const c = client(task);
  let progress = null;
  const texts = textsOf(task.batches, task.batchSize);
  const t0 = performance.now();
  try {
    const r = await c.embedVectors(
      texts,
      optionsOf(task, (p) => (progress = { ...p })),
    );
    return { ok: true, afterS: (performance.now() - t0) / 1000, rows: r.vectors.length, progress };
  } catch (err) {
    return {
      ok: false,
      afterS: (performance.now() - t0) / 1000,
      progress,
      error: { code: err && err.code, message: String((err && err.message) || err).slice(0, 500) },
    };
  }
}

const MODES = { sweep, once };

process.once('message', async (task) => {
  let reply;
  try {
    reply = { ok: true, result: await MODES[task.mode](task) };
  } catch (err) {
    reply = { ok: false, error: String((err && err.stack) || err).slice(0, 2000) };
  }
  process.send(reply, () => process.exit(0));
});
