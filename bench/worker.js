// One measurement in a process of its own, so CPU, JS-thread time and peak RSS belong to one
// client. Receives a task over IPC, answers with figures or { error }, then exits.
'use strict';

const { performance } = require('node:perf_hooks');
const { CLIENTS } = require('./clients');
const { WORKLOADS, QUERY, BATCH, baseTexts } = require('./workloads');

const mb = (kb) => kb / 1024;

function repeatTexts(base, batches) {
  const out = new Array(batches * base.length);
  for (let i = 0; i < out.length; i++) out[i] = base[i % base.length];
  return out;
}

function check(result, n) {
  if (!result || !Array.isArray(result.data) || result.data.length !== n) {
    throw new Error(`expected ${n} results, got ${result && result.data && result.data.length}`);
  }
}

function snapshot() {
  return { t: performance.now(), cpu: process.cpuUsage(), elu: performance.eventLoopUtilization() };
}

function figures(start, requests, items) {
  const wallS = (performance.now() - start.t) / 1000;
  const cpu = process.cpuUsage(start.cpu);
  const elu = performance.eventLoopUtilization(start.elu);
  const ru = process.resourceUsage();
  return {
    wallS,
    requests,
    items,
    reqPerS: requests / wallS,
    itemsPerS: items / wallS,
    cpuS: (cpu.user + cpu.system) / 1e6,
    cpuUserS: cpu.user / 1e6,
    cpuSysS: cpu.system / 1e6,
    jsActiveS: elu.active / 1000,
    jsBusyShare: elu.utilization,
    maxRssMB: mb(ru.maxRSS),
    rssEndMB: process.memoryUsage().rss / 1048576,
  };
}

async function throughput(task) {
  const w = WORKLOADS[task.workload];
  const client = await CLIENTS[task.client].create(task);
  const base = baseTexts();
  const call = (texts) => (w.kind === 'rerank' ? client.rerank(QUERY, texts) : client.embed(texts));
  const warm = repeatTexts(base, Math.min(task.batchesPerCall, 2 * task.concurrency));
  check(await call(warm), warm.length);

  const full = repeatTexts(base, task.batchesPerCall);
  const start = snapshot();
  let requests = 0;
  while (requests < task.requests) {
    const batches = Math.min(task.batchesPerCall, task.requests - requests);
    const texts = batches === task.batchesPerCall ? full : full.slice(0, batches * BATCH);
    check(await call(texts), texts.length);
    requests += batches;
  }
  const out = figures(start, requests, requests * BATCH);
  await client.close();
  return out;
}

async function scaling(task) {
  const client = await CLIENTS[task.client].create(task);
  // The fixed answer has a full batch of items: every call is made of whole batches.
  check(await client.embed(new Array(BATCH * 8).fill('warm up')), BATCH * 8);
  const texts = new Array(task.texts);
  for (let i = 0; i < texts.length; i++) texts[i] = 'short text ' + i;
  const rssBeforeMB = process.memoryUsage().rss / 1048576;
  const start = snapshot();
  const result = await client.embed(texts);
  check(result, texts.length);
  const out = figures(start, Math.ceil(texts.length / BATCH), texts.length);
  out.rssBeforeMB = rssBeforeMB;
  await client.close();
  return out;
}

async function tail(task) {
  const client = await CLIENTS[task.client].create(task);
  const texts = repeatTexts(['tail text'], task.textsPerCall);
  check(await client.embed(texts.slice(0, BATCH * 4)), BATCH * 4);
  const callTimes = [];
  const requestTimes = [];
  for (let i = 0; i < task.calls; i++) {
    const t0 = performance.now();
    const r = await client.embed(texts);
    check(r, texts.length);
    callTimes.push(
      typeof r.total_time === 'number' ? r.total_time : (performance.now() - t0) / 1e3,
    );
    for (const t of r.individual_request_times || []) requestTimes.push(t);
  }
  await client.close();
  return { callTimes, requestTimes };
}

// embedStream over `task.texts` texts from a generator, each chunk counted and dropped.
async function stream(task) {
  const client = await CLIENTS[task.client].create(task);
  const base = baseTexts();
  check(await client.embed(repeatTexts(base, 2)), 2 * BATCH);
  const rssBeforeMB = process.memoryUsage().rss / 1048576;
  function* texts() {
    for (let i = 0; i < task.texts; i++) yield base[i % base.length];
  }
  const start = snapshot();
  let rows = 0;
  let chunks = 0;
  for await (const chunk of client.stream(texts())) {
    if (chunk.offset !== rows) throw new Error(`chunk at ${chunk.offset}, expected ${rows}`);
    rows += chunk.vectors.length;
    chunks++;
  }
  if (rows !== task.texts) throw new Error(`expected ${task.texts} rows, got ${rows}`);
  const out = figures(start, chunks, rows);
  out.rssBeforeMB = rssBeforeMB;
  await client.close();
  return out;
}

// One embedVectors call over `task.texts` texts: the whole matrix held at the end.
async function vectors(task) {
  const client = await CLIENTS[task.client].create(task);
  const base = baseTexts();
  check(await client.embed(repeatTexts(base, 2)), 2 * BATCH);
  const texts = repeatTexts(base, task.texts / BATCH);
  const rssBeforeMB = process.memoryUsage().rss / 1048576;
  const start = snapshot();
  check(await client.embed(texts), texts.length);
  const out = figures(start, texts.length / BATCH, texts.length);
  out.rssBeforeMB = rssBeforeMB;
  await client.close();
  return out;
}

// `task.calls` calls of `task.texts` texts one after another, with `task.out` into one
// Float32Array reused by every call. Peak RSS so far after each call: flat when no call keeps the
// matrices of earlier ones. A suspended async function keeps every register it had, so the last
// result, out of use, stays reachable through the next call's await until the variable is
// overwritten; `task.clear` sets it to null first, as a caller of large calls would.
async function loop(task) {
  const client = await CLIENTS[task.client].create(task);
  const base = baseTexts();
  check(await client.embed(repeatTexts(base, 2)), 2 * BATCH);
  const texts = repeatTexts(base, task.texts / BATCH);
  const out = task.out ? new Float32Array(texts.length * 1024) : null;
  const rssBeforeMB = process.memoryUsage().rss / 1048576;
  const start = snapshot();
  const peaks = [];
  for (let i = 0; i < task.calls; i++) {
    let result = out ? await client.embedInto(texts, out) : await client.embed(texts);
    check(result, texts.length);
    if (task.clear) result = null;
    peaks.push(mb(process.resourceUsage().maxRSS));
  }
  const result = figures(start, task.calls * (texts.length / BATCH), task.calls * texts.length);
  result.rssBeforeMB = rssBeforeMB;
  result.peaksMB = peaks;
  await client.close();
  return result;
}

const MODES = { throughput, scaling, tail, stream, vectors, loop };

process.once('message', async (task) => {
  let reply;
  try {
    reply = { ok: true, result: await MODES[task.mode](task) };
  } catch (err) {
    reply = { ok: false, error: String((err && err.stack) || err).slice(0, 2000) };
  }
  process.send(reply, () => process.exit(0));
});
