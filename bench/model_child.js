// A model server (bench/model_server.js) in a process of its own, driven over IPC, so the
// model's one JS thread is not shared with the driver or with other replicas. `startRemote`
// resolves to the same shape as startModelServer, with its calls made async; stats() leaves
// out the per-request records and adds the process's CPU share since the last reset.
'use strict';

const { fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');

function startRemote(options = {}) {
  const child = fork(__filename, ['--serve'], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
  let nextId = 1;
  const waiting = new Map();
  const ask = (cmd, arg) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      child.send({ id, cmd, arg });
    });
  child.on('message', (m) => {
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.error) w.reject(new Error(m.error));
    else w.resolve(m.value);
  });
  child.on('exit', () => {
    for (const w of waiting.values()) w.reject(new Error('model process exited'));
    waiting.clear();
  });
  return ask('start', options).then((url) => ({
    url,
    pid: child.pid,
    stats: () => ask('stats'),
    set: (change) => ask('set', change),
    resetStats: () => ask('reset'),
    close: async () => {
      if (child.exitCode !== null) return;
      await ask('close').catch(() => {});
      child.kill('SIGKILL');
    },
  }));
}

async function startRemoteFleet(count, common = {}, each = () => ({})) {
  const replicas = [];
  try {
    for (let i = 0; i < count; i++) replicas.push(await startRemote({ ...common, ...each(i) }));
  } catch (err) {
    await Promise.all(replicas.map((r) => r.close()));
    throw err;
  }
  return {
    replicas,
    urls: replicas.map((r) => r.url),
    close: () => Promise.all(replicas.map((r) => r.close())),
  };
}

module.exports = { startRemote, startRemoteFleet };

if (process.argv[2] === '--serve') {
  const { startModelServer } = require('./model_server');
  let server = null;
  let cpu = process.cpuUsage();
  let t0 = performance.now();
  const commands = {
    start: async (options) => {
      server = await startModelServer({ record: false, ...options });
      return server.url;
    },
    stats: () => {
      const { arrivals, retryAfters, ...counts } = server.stats();
      const used = process.cpuUsage(cpu);
      return { ...counts, cpuShare: (used.user + used.system) / 1000 / (performance.now() - t0) };
    },
    set: (change) => server.set(change).then(() => null),
    reset: () => {
      server.resetStats();
      cpu = process.cpuUsage();
      t0 = performance.now();
      return null;
    },
    close: () => server.close().then(() => null),
  };
  process.on('message', async (m) => {
    try {
      process.send({ id: m.id, value: await commands[m.cmd](m.arg) });
    } catch (err) {
      process.send({ id: m.id, error: String((err && err.stack) || err) });
    }
  });
  process.on('disconnect', () => process.exit(0));
}
