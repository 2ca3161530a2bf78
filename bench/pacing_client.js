// The client side of bench/pacing.js in a process of its own (run by bench/child.js):
// embedVectors (or embed) against the model server, with fixed or adaptive settings, one URL or
// several. Answers with figures, or with how and when the call failed.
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
  const options = { ...task.clientOptions };
  if (task.http1) options.http = '1.1';
  if (task.endpoints) options.endpoints = task.endpoints;
  return new ZorvaneClient(
    task.url,
    task.apiKey ?? 'pacing-key',
    Object.keys(options).length ? options : undefined,
  );
}

function optionsOf(task, onProgress) {
  const o = {
    max_concurrent_requests: task.concurrency,
    batch_size: task.batchSize,
    timeout_s: task.timeoutS ?? 3600,
    onProgress,
    ...task.callOptions,
  };
  if (task.concurrencyMax != null) o.max_concurrent_requests_max = task.concurrencyMax;
  if (task.hedgeDelay != null) o.hedge_delay = task.hedgeDelay;
  return o;
}

// The limiter over several calls: the last call's final, the extremes, backoffs summed.
function mergeConcurrency(acc, c) {
  if (!c) return acc;
  if (!acc) return { ...c };
  return {
    backoffs: (acc.backoffs ?? 0) + (c.backoffs ?? 0),
    final: c.final,
    max: Math.max(acc.max, c.max),
    min: Math.min(acc.min, c.min),
  };
}

// Per URL, summed over calls.
function mergeEndpoints(acc, list) {
  if (!list) return acc;
  const out = acc ?? list.map((e) => ({ url: e.url, requests: 0, failures: 0, ejected_s: 0 }));
  list.forEach((e, i) => {
    out[i].requests += e.requests;
    out[i].failures += e.failures;
    out[i].ejected_s += e.ejected_s;
  });
  return out;
}

// Calls of `callBatches` batches until `targetS` have passed: items/s and request latencies.
async function sweep(task) {
  const c = client(task);
  const warmBatches = Number.isInteger(task.concurrency) ? Math.min(task.concurrency, 16) : 16;
  const warm = textsOf(warmBatches, task.batchSize);
  await c.embedVectors(warm, optionsOf(task));
  const texts = textsOf(task.callBatches, task.batchSize);
  const times = [];
  const cpu = process.cpuUsage();
  const t0 = performance.now();
  let calls = 0;
  let concurrency = null;
  let endpoints = null;
  do {
    const r = await c.embedVectors(texts, optionsOf(task));
    if (r.vectors.length !== texts.length) throw new Error(`${r.vectors.length} rows`);
    for (const t of r.individual_request_times) times.push(t * 1000);
    concurrency = mergeConcurrency(concurrency, r.concurrency);
    endpoints = mergeEndpoints(endpoints, r.endpoints);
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
    limiter: concurrency,
    endpoints,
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
    return {
      ok: true,
      afterS: (performance.now() - t0) / 1000,
      rows: r.vectors.length,
      progress,
      limiter: r.concurrency,
      endpoints: r.endpoints,
      p50Ms: quantile(r.individual_request_times, 0.5) * 1000,
      p99Ms: quantile(r.individual_request_times, 0.99) * 1000,
    };
  } catch (err) {
    return {
      ok: false,
      afterS: (performance.now() - t0) / 1000,
      progress,
      error: { code: err && err.code, message: String((err && err.message) || err).slice(0, 500) },
    };
  }
}

// The positional embed, for contrast: its own retries and concurrency, one URL.
async function embedOnce(task) {
  const c = client(task);
  const texts = textsOf(task.batches, task.batchSize);
  const t0 = performance.now();
  try {
    const r = await c.embed(texts, 'model', null, null, null, task.concurrency, task.batchSize);
    return { ok: true, afterS: (performance.now() - t0) / 1000, rows: r.data.length };
  } catch (err) {
    return {
      ok: false,
      afterS: (performance.now() - t0) / 1000,
      error: { code: err && err.code, message: String((err && err.message) || err).slice(0, 500) },
    };
  }
}

// Whether this build knows an option: a call given a value of the wrong type for it is
// refused naming it (embedVectors skips keys it does not know), and a constructor option the
// client does not know is refused.
async function probe(task) {
  const out = {};
  for (const name of task.options) {
    let call = false;
    try {
      await client(task).embedVectors([], { [name]: 'not a value of any option' });
    } catch (err) {
      call = String((err && err.message) || err).includes(name);
    }
    let constructor = false;
    try {
      client({ ...task, clientOptions: { [name]: false } });
      constructor = true;
    } catch {
      // not a constructor option
    }
    out[name] = { call, constructor };
  }
  return out;
}

const MODES = { sweep, once, embedOnce, probe };

process.once('message', async (task) => {
  let reply;
  try {
    reply = { ok: true, result: await MODES[task.mode](task) };
  } catch (err) {
    reply = { ok: false, error: String((err && err.stack) || err).slice(0, 2000) };
  }
  process.send(reply, () => process.exit(0));
});
