// nginx on loopback as a child process (no daemon), serving fixed bodies to POST requests so
// that the server costs next to nothing per request. One server block per "site" (a folder of
// answer files), each with an h2c listener and an HTTP/1.1 listener.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { freePorts, canConnect } = require('../test/support/ports');

const START_TIMEOUT_MS = 10000;
const STOP_TIMEOUT_MS = 5000;

// The server's binary: `envVar` when set, else `name` on PATH.
function findCommand(name, envVar, debianPackage) {
  if (process.env[envVar]) return process.env[envVar];
  const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
  if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  throw new Error(`${name} not found on PATH (Debian package ${debianPackage}; or set ${envVar})`);
}

const findNginx = () => findCommand('nginx', 'NGINX_BIN', 'nginx-light');

function serverBlock(site) {
  // POST to a static file is refused with 405; error_page turns that into an internal GET of
  // the same URI, answered 200 with the file.
  return `
  server {
    listen 127.0.0.1:${site.h2Port} http2 reuseport;
    listen 127.0.0.1:${site.h1Port} reuseport;
    server_name localhost;
    root ${site.root};
    location / {
      default_type application/json;
      error_page 405 =200 $uri;
    }
  }`;
}

function config(dir, sites, workers) {
  return `
worker_processes ${workers};
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} warn;
events {
  worker_connections 4096;
  multi_accept on;
}
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  etag off;
  types { }
  default_type application/json;
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  keepalive_timeout 600s;
  keepalive_requests 100000000;
  client_max_body_size 64m;
  client_body_buffer_size 4m;
  client_body_temp_path ${path.join(dir, 'body')};
  proxy_temp_path ${path.join(dir, 'proxy')};
  fastcgi_temp_path ${path.join(dir, 'fastcgi')};
  uwsgi_temp_path ${path.join(dir, 'uwsgi')};
  scgi_temp_path ${path.join(dir, 'scgi')};
  http2_max_concurrent_streams 1024;
  http2_recv_buffer_size 1m;
  http2_body_preread_size 1m;
  http2_chunk_size 16k;
${sites.map(serverBlock).join('\n')}
}
`;
}

// sites: [{ name, root }] -> the same objects with h2Port, h1Port, h2Url, h1Url filled in.
async function startNginx(dir, sites, { workers = 4 } = {}) {
  const bin = findNginx();
  // Run as root, nginx's workers drop to an unprivileged user, which must read the answers.
  fs.chmodSync(dir, 0o755);
  for (const site of sites) fs.chmodSync(site.root, 0o755);
  const ports = await freePorts(sites.length * 2);
  sites.forEach((site, i) => {
    site.h2Port = ports[2 * i];
    site.h1Port = ports[2 * i + 1];
    site.h2Url = `http://127.0.0.1:${site.h2Port}`;
    site.h1Url = `http://127.0.0.1:${site.h1Port}`;
  });
  const confPath = path.join(dir, 'nginx.conf');
  fs.writeFileSync(confPath, config(dir, sites, workers));
  const child = spawn(bin, ['-p', dir, '-c', confPath, '-g', 'daemon off; master_process on;'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    if (stderr.length < 10000) stderr += d;
  });
  let exited = null;
  child.once('exit', (code, signal) => {
    exited = { code, signal };
  });
  const handle = {
    pid: child.pid,
    sites,
    dir,
    stop: () => stopChild(child, () => exited),
  };
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (exited) throw new Error(`nginx exited at start (${JSON.stringify(exited)}): ${stderr}`);
    const up = await Promise.all(
      sites.flatMap((s) => [canConnect(s.h2Port), canConnect(s.h1Port)]),
    );
    if (up.every(Boolean)) return handle;
    if (Date.now() > deadline) {
      await handle.stop();
      throw new Error(`nginx did not listen within ${START_TIMEOUT_MS} ms: ${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

function childPids(pid) {
  try {
    return fs
      .readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8')
      .trim()
      .split(/\s+/)
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

function isNginx(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'nginx';
  } catch {
    return false;
  }
}

// SIGQUIT is nginx's graceful stop. If it lingers, SIGKILL the master and its own workers by
// PID: workers outlive a killed master.
async function stopChild(child, exitedFn) {
  if (exitedFn()) return;
  const done = new Promise((resolve) => child.once('exit', resolve));
  const workers = childPids(child.pid);
  try {
    process.kill(child.pid, 'SIGQUIT');
  } catch {
    return;
  }
  const timer = new Promise((r) => setTimeout(r, STOP_TIMEOUT_MS, 'timeout'));
  if ((await Promise.race([done, timer])) === 'timeout') {
    for (const pid of [child.pid, ...workers]) {
      if (pid !== child.pid && !isNginx(pid)) continue;
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await Promise.race([done, new Promise((r) => setTimeout(r, STOP_TIMEOUT_MS))]);
  }
}

module.exports = { startNginx, freePorts, canConnect, findCommand };
