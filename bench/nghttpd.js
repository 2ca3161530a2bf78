// nghttpd on loopback as the HTTP/2 server: one process per site, serving each answer file to
// any POST. nginx stays the HTTP/1.1 server. nginx hands each h2c connection to a worker by a
// hash of its ports (reuseport), so a client's 4 connections share workers in 9 runs out of 10,
// and one worker holding 3 of them is the limit of every HTTP/2 client, run by run. nghttpd
// accepts on one thread and deals connections to its threads in turn.
'use strict';

const { spawn } = require('node:child_process');

const { freePorts, canConnect, findCommand } = require('./nginx');

const START_TIMEOUT_MS = 10000;
const STOP_TIMEOUT_MS = 5000;

const findNghttpd = () => findCommand('nghttpd', 'NGHTTPD_BIN', 'nghttp2-server');

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
  return done.finally(() => clearTimeout(timer));
}

// sites: [{ name, root }] -> their h2Url (and h2Port) point at nghttpd from then on; the nginx
// ones stay as nginxH2Url. As many threads per site as nginx has workers.
async function startNghttpd(sites, { threads = 4 } = {}) {
  const bin = findNghttpd();
  const ports = await freePorts(sites.length);
  const children = [];
  const stderr = [];
  const stop = () => Promise.all(children.map(stopChild));
  sites.forEach((site, i) => {
    const args = [
      '--no-tls',
      '-a',
      '127.0.0.1',
      '-n',
      String(threads),
      '-m',
      '1024',
      '-d',
      site.root,
      String(ports[i]),
    ];
    const child = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let text = '';
    child.stderr.on('data', (d) => {
      if (text.length < 10000) text += d;
    });
    stderr.push(() => text);
    children.push(child);
  });
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    const gone = children.findIndex((c) => c.exitCode !== null || c.signalCode !== null);
    if (gone >= 0) {
      await stop();
      throw new Error(`nghttpd exited at start: ${stderr[gone]()}`);
    }
    if ((await Promise.all(ports.map(canConnect))).every(Boolean)) break;
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`nghttpd did not listen within ${START_TIMEOUT_MS} ms`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  sites.forEach((site, i) => {
    site.nginxH2Url = site.h2Url;
    site.h2Port = ports[i];
    site.h2Url = `http://127.0.0.1:${ports[i]}`;
  });
  return { pids: children.map((c) => c.pid), stop };
}

module.exports = { startNghttpd, findNghttpd };
