// Real TLS servers from Debian on loopback, as a child process each (one process, no daemon),
// configured in a temporary directory: nginx and haproxy serving HTTP/2 over TLS only, one
// listener per site. Every request to any path is answered with EMBEDDING, one embedding.
// Stopped by PID.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort, canConnect } = require('./ports');

const EMBEDDING = [0.5, 0.25, -1, 2];
const ANSWER = JSON.stringify({
  object: 'list',
  data: [{ object: 'embedding', embedding: EMBEDDING, index: 0 }],
  model: 'm',
  usage: { prompt_tokens: 1, total_tokens: 1 },
});
const START_TIMEOUT_MS = 10_000;

// The binary's path, or null when it is not installed (the caller skips, saying so).
function binary(name) {
  for (const dir of [
    '/usr/sbin',
    '/usr/bin',
    '/sbin',
    '/bin',
    ...(process.env.PATH ?? '').split(':'),
  ]) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// Starts `args` and waits until every port takes connections; { ports, stop() }.
async function run(name, bin, args, ports, dir) {
  const child = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    if (stderr.length < 10_000) stderr += d;
  });
  let exited = null;
  const exit = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      resolve();
    }),
  );
  const stop = async () => {
    if (!exited) {
      child.kill('SIGKILL');
      await exit;
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (exited) {
      await stop();
      throw new Error(`${name} exited at start (${JSON.stringify(exited)}): ${stderr}`);
    }
    if ((await Promise.all(ports.map(canConnect))).every(Boolean)) return { ports, stop };
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`${name} did not listen within ${START_TIMEOUT_MS} ms: ${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// sites: [{ cert, key, clientCa? }] (PEM); clientCa makes the site ask for a client certificate
// and refuse a request without one signed by it (nginx answers 400).
async function startNginx(sites) {
  const bin = binary('nginx');
  if (!bin) throw new Error('nginx not installed (Debian package nginx-light)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-nginx-tls-'));
  const f = (name) => path.join(dir, name);
  const ports = [];
  const blocks = [];
  for (const [i, site] of sites.entries()) {
    const port = await freePort();
    ports.push(port);
    fs.writeFileSync(f(`site${i}.pem`), site.cert);
    fs.writeFileSync(f(`site${i}.key`), site.key);
    let clientAuth = '';
    if (site.clientCa) {
      fs.writeFileSync(f(`site${i}-clients.pem`), site.clientCa);
      clientAuth = `ssl_verify_client on; ssl_client_certificate ${f(`site${i}-clients.pem`)};`;
    }
    blocks.push(`
  server {
    listen 127.0.0.1:${port} ssl http2;
    ssl_certificate ${f(`site${i}.pem`)};
    ssl_certificate_key ${f(`site${i}.key`)};
    ${clientAuth}
    location / {
      default_type application/json;
      return 200 '${ANSWER}';
    }
  }`);
  }
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((t) => `${t}_temp_path ${f(t)};`)
    .join('\n  ');
  fs.writeFileSync(
    f('nginx.conf'),
    `
daemon off;
master_process off;
worker_processes 1;
pid ${f('nginx.pid')};
error_log ${f('error.log')} warn;
events { worker_connections 64; }
http {
  access_log off;
  ${temp}
${blocks.join('\n')}
}
`,
  );
  return run('nginx', bin, ['-e', f('error.log'), '-p', dir, '-c', f('nginx.conf')], ports, dir);
}

// sites: [{ cert, key }] (PEM): HTTP/2 over TLS only, the body read before the answer.
async function startHaproxy(sites) {
  const bin = binary('haproxy');
  if (!bin) throw new Error('haproxy not installed (Debian package haproxy)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-haproxy-tls-'));
  const f = (name) => path.join(dir, name);
  fs.writeFileSync(f('answer.json'), ANSWER);
  const ports = [];
  const frontends = [];
  for (const [i, site] of sites.entries()) {
    const port = await freePort();
    ports.push(port);
    fs.writeFileSync(f(`site${i}.pem`), Buffer.concat([site.cert, Buffer.from('\n'), site.key]));
    frontends.push(`
frontend site${i}
  bind 127.0.0.1:${port} ssl crt ${f(`site${i}.pem`)} alpn h2
  option http-buffer-request
  http-request return status 200 content-type application/json file ${f('answer.json')}`);
  }
  fs.writeFileSync(
    f('haproxy.cfg'),
    `
global
  maxconn 256
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
${frontends.join('\n')}
`,
  );
  return run('haproxy', bin, ['-db', '-f', f('haproxy.cfg')], ports, dir);
}

module.exports = { startNginx, startHaproxy, binary, EMBEDDING };
