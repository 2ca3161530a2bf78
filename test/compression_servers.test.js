// Compressed answers from real servers, started here on loopback over HTTP/2 cleartext: caddy
// with `encode zstd gzip` and nginx with `gzip on`, each serving one embeddings answer to POST.
// The rows must equal those of the same answer sent plain, bit for bit.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ZorvaneClient } = require('..');
const { freePort, canConnect } = require('./support/ports');

const ROWS = 16;
const DIMENSIONS = 384;
const START_MS = 10_000;

const which = (name) => {
  const found = spawnSync('sh', ['-c', `command -v ${name} || ls /usr/sbin/${name}`], {
    encoding: 'utf8',
  });
  return found.status === 0 ? found.stdout.trim().split('\n')[0] : null;
};

const value = (index, j) => (((index * 31 + j) % 1000) - 500) / 1024;

function answerFile(dir) {
  const data = Array.from({ length: ROWS }, (_, index) => ({
    object: 'embedding',
    index,
    embedding: Array.from({ length: DIMENSIONS }, (_, j) => value(index, j)),
  }));
  const site = path.join(dir, 'site');
  fs.mkdirSync(path.join(site, 'v1'), { recursive: true });
  const usage = { prompt_tokens: ROWS, total_tokens: ROWS };
  fs.writeFileSync(
    path.join(site, 'v1', 'embeddings'),
    JSON.stringify({ object: 'list', data, model: 'm', usage }),
  );
  // nginx's workers drop root: they must read the answer.
  for (const p of [dir, site, path.join(site, 'v1')]) fs.chmodSync(p, 0o755);
  return site;
}

// Starts `bin args` and waits for `port` to listen; the handle stops it by its PID.
async function startServer(bin, args, port, env) {
  const child = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  let stderr = '';
  child.stderr.on('data', (d) => {
    if (stderr.length < 20_000) stderr += d;
  });
  let exited = null;
  child.once('exit', (code, signal) => (exited = { code, signal }));
  const stop = async () => {
    if (exited) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    process.kill(child.pid, 'SIGTERM');
    await gone;
  };
  const deadline = Date.now() + START_MS;
  while (!(await canConnect(port))) {
    if (exited || Date.now() > deadline) {
      await stop();
      throw new Error(`${bin} did not start (${JSON.stringify(exited)}): ${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { stop };
}

const SERVERS = [
  {
    name: 'caddy with encode zstd gzip',
    bin: 'caddy',
    coding: 'zstd',
    async start(bin, dir, site, port) {
      const config = path.join(dir, 'Caddyfile');
      fs.writeFileSync(
        config,
        `{
  admin off
  auto_https off
  servers {
    protocols h1 h2c
  }
}
http://127.0.0.1:${port} {
  root * ${site}
  method GET
  header Content-Type application/json
  encode zstd gzip
  file_server
}
`,
      );
      const env = { ...process.env, HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir };
      return startServer(bin, ['run', '--config', config, '--adapter', 'caddyfile'], port, env);
    },
  },
  {
    name: 'nginx with gzip on',
    bin: 'nginx',
    coding: 'gzip',
    async start(bin, dir, site, port) {
      const config = path.join(dir, 'nginx.conf');
      fs.writeFileSync(
        config,
        `
worker_processes 1;
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${path.join(dir, 'body')};
  proxy_temp_path ${path.join(dir, 'proxy')};
  fastcgi_temp_path ${path.join(dir, 'fastcgi')};
  uwsgi_temp_path ${path.join(dir, 'uwsgi')};
  scgi_temp_path ${path.join(dir, 'scgi')};
  types { }
  default_type application/json;
  gzip on;
  gzip_types application/json;
  server {
    listen 127.0.0.1:${port} http2;
    root ${site};
    location / {
      # A POST to a file is refused with 405; this answers it with the file.
      error_page 405 =200 $uri;
    }
  }
}
`,
      );
      return startServer(bin, ['-p', dir, '-c', config, '-g', 'daemon off;'], port, process.env);
    },
  },
];

for (const s of SERVERS) {
  const bin = which(s.bin);
  describe(s.name, { skip: !bin && `${s.bin} is not installed` }, () => {
    let dir;
    let server;
    let url;
    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), `zorvane-${s.bin}-`));
      const port = await freePort();
      server = await s.start(bin, dir, answerFile(dir), port);
      url = `http://127.0.0.1:${port}`;
    });
    after(async () => {
      if (server) await server.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    });

    test(`answers in ${s.coding} give the rows of the plain answer, bit for bit`, async () => {
      const client = new ZorvaneClient(url, 'k');
      const texts = Array.from({ length: ROWS }, (_, i) => `text ${i}`);
      const plain = await client.embedVectors(texts, { accept_encoding: false });
      const compressed = await client.embedVectors(texts);
      assert.equal(compressed.matrix.length, ROWS * DIMENSIONS);
      assert.deepEqual(Buffer.from(compressed.matrix.buffer), Buffer.from(plain.matrix.buffer));
      assert.equal(compressed.vectors[3][5], value(3, 5));
      // The positional methods ask when told to, and read the same rows; batchPost shows the
      // answer's headers, so that the answer was compressed indeed.
      const told = new ZorvaneClient(url, 'k', { accept_encoding: true });
      const embedded = await told.embed(texts, 'm');
      assert.deepEqual(
        embedded.data.map((item) => item.embedding),
        plain.vectors.map((v) => Array.from(v)),
      );
      const posted = await told.batchPost('/v1/embeddings', [{}]);
      assert.equal(posted.response_headers[0]['content-encoding'], s.coding);
      assert.equal(posted.data[0].data[3].embedding[5], compressed.vectors[3][5]);
      const unasked = await client.batchPost('/v1/embeddings', [{}]);
      assert.equal(unasked.response_headers[0]['content-encoding'], undefined);
    });
  });
}
