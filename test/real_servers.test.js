// The client against the servers self-hosted inference runs on, each started here on loopback
// from its Debian package: uvicorn and hypercorn (an ASGI app written for the test), Go's
// net/http (test/support/embeddings_server.go), and lighttpd and caddy as the reverse proxies in
// front of a node backend. Each is asked with http '1.1', 'auto' and '2': all are answered under
// the first two, and under '2' those that take h2c (hypercorn, lighttpd) are answered and the
// HTTP/1.1-only ones get the message naming what to pass. A server whose binary is missing is
// skipped, saying which package brings it.
'use strict';
const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { ZorvaneClient } = require('..');
const { freePort } = require('./support/ports');

const START_TIMEOUT_MS = 60_000;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-real-'));
const children = [];
after(() => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
});

// Every server answers a text with [its UTF-8 bytes, 0.5, -1, 0.25].
const rowFor = (text) => [Buffer.byteLength(text), 0.5, -1, 0.25];
const textsOf = (n) => Array.from({ length: n }, (_, i) => `t${'x'.repeat(i % 17)} ${i}`);

function commandPath(name) {
  const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : undefined;
}

// The first python3 on PATH that imports `module` (a pyenv shim may come before Debian's).
function pythonWith(module) {
  const dirs = (process.env.PATH ?? '').split(':').filter(Boolean);
  for (const d of dirs) {
    const python = path.join(d, 'python3');
    if (!fs.existsSync(python)) continue;
    const r = spawnSync(python, ['-c', `import ${module}`], { stdio: 'ignore' });
    if (r.status === 0) return python;
  }
  return undefined;
}

// Resolves once `port` takes connections; rejects when the child exits first or time runs out.
async function listening(child, port, name) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`${name} exited with ${child.exitCode}: ${child.log}`);
    }
    const up = await new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => {
        sock.destroy();
        resolve(true);
      });
      sock.once('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${name} did not listen on ${port}: ${child.log}`);
}

function run(file, args, options = {}) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.log = '';
  child.stdout.on('data', (d) => (child.log += d));
  child.stderr.on('data', (d) => (child.log += d));
  children.push(child);
  return child;
}

function stop(child) {
  if (child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
    setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 5000).unref();
  });
}

const ASGI_APP = `
import json

async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    texts = json.loads(body)["input"]
    data = [{"object": "embedding", "index": i,
             "embedding": [len(t.encode()), 0.5, -1, 0.25]} for i, t in enumerate(texts)]
    answer = json.dumps({"object": "list", "data": data, "model": "m",
                         "usage": {"prompt_tokens": len(texts), "total_tokens": len(texts)}})
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": answer.encode()})
`;

// A node HTTP/1.1 backend for the proxies.
async function backend() {
  const srv = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const texts = JSON.parse(Buffer.concat(chunks).toString()).input;
      const data = texts.map((t, index) => ({ object: 'embedding', index, embedding: rowFor(t) }));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          object: 'list',
          data,
          model: 'm',
          usage: { prompt_tokens: texts.length, total_tokens: texts.length },
        }),
      );
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    port: srv.address().port,
    close: () =>
      new Promise((resolve) => {
        srv.close(resolve);
        srv.closeAllConnections();
      }),
  };
}

// Each: what brings it, whether it is there, and start(port) -> { stop }.
const SERVERS = [
  {
    name: 'uvicorn',
    h2c: false, // takes HTTP/2 with prior knowledge on plain http
    package: 'python3-uvicorn',
    present: () => pythonWith('uvicorn'),
    async start(port) {
      fs.writeFileSync(path.join(dir, 'embed_app.py'), ASGI_APP);
      const child = run(pythonWith('uvicorn'), [
        '-m',
        'uvicorn',
        '--app-dir',
        dir,
        '--host',
        '127.0.0.1',
        '--port',
        String(port),
        '--log-level',
        'warning',
        'embed_app:app',
      ]);
      await listening(child, port, 'uvicorn');
      return () => stop(child);
    },
  },
  {
    name: 'hypercorn',
    h2c: true, // takes HTTP/2 with prior knowledge on plain http
    package: 'python3-hypercorn',
    present: () => pythonWith('hypercorn'),
    async start(port) {
      fs.writeFileSync(path.join(dir, 'embed_app.py'), ASGI_APP);
      const child = run(
        pythonWith('hypercorn'),
        ['-m', 'hypercorn', '--bind', `127.0.0.1:${port}`, 'embed_app:app'],
        { cwd: dir },
      );
      await listening(child, port, 'hypercorn');
      return () => stop(child);
    },
  },
  {
    name: "Go's net/http",
    h2c: false, // takes HTTP/2 with prior knowledge on plain http
    package: 'golang-go',
    present: () => commandPath('go'),
    async start(port) {
      // A cache kept between runs: the standard library is compiled once, not for every run.
      const cache = path.join(os.tmpdir(), 'zorvane-test-go');
      const env = {
        ...process.env,
        GOCACHE: path.join(cache, 'build'),
        GOPATH: path.join(cache, 'path'),
        GOFLAGS: '-mod=mod',
        GOPROXY: 'off',
        GO111MODULE: 'off',
      };
      const binary = path.join(dir, 'embeddings_server');
      const built = spawnSync(
        'go',
        ['build', '-o', binary, path.join(__dirname, 'support', 'embeddings_server.go')],
        { env, encoding: 'utf8' },
      );
      if (built.status !== 0) throw new Error(`go build failed: ${built.stderr}`);
      const child = run(binary, [String(port)]);
      await listening(child, port, 'the Go server');
      return () => stop(child);
    },
  },
  {
    name: 'lighttpd (reverse proxy)',
    h2c: true, // takes HTTP/2 with prior knowledge on plain http
    package: 'lighttpd',
    present: () => commandPath('lighttpd'),
    async start(port) {
      const upstream = await backend();
      const conf = path.join(dir, 'lighttpd.conf');
      fs.writeFileSync(
        conf,
        `
server.document-root = "${dir}"
server.bind = "127.0.0.1"
server.port = ${port}
server.pid-file = "${path.join(dir, 'lighttpd.pid')}"
server.errorlog = "${path.join(dir, 'lighttpd.log')}"
server.modules += ("mod_proxy")
proxy.server = ("" => (("host" => "127.0.0.1", "port" => ${upstream.port})))
`,
      );
      const child = run(commandPath('lighttpd'), ['-D', '-f', conf]);
      const stopBoth = async () => {
        await stop(child);
        await upstream.close();
      };
      await listening(child, port, 'lighttpd').catch(async (err) => {
        await stopBoth();
        throw err;
      });
      return stopBoth;
    },
  },
  {
    name: 'caddy (reverse proxy)',
    h2c: false, // takes HTTP/2 with prior knowledge on plain http
    package: 'caddy',
    present: () => commandPath('caddy'),
    async start(port) {
      const upstream = await backend();
      const home = path.join(dir, 'caddy-home');
      fs.mkdirSync(home, { recursive: true });
      const conf = path.join(dir, 'Caddyfile');
      fs.writeFileSync(
        conf,
        `{
  admin off
  auto_https off
}
http://127.0.0.1:${port} {
  bind 127.0.0.1
  reverse_proxy 127.0.0.1:${upstream.port}
}
`,
      );
      const env = {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, 'config'),
        XDG_DATA_HOME: path.join(home, 'data'),
      };
      const child = run(commandPath('caddy'), ['run', '--config', conf, '--adapter', 'caddyfile'], {
        env,
      });
      const stopBoth = async () => {
        await stop(child);
        await upstream.close();
      };
      await listening(child, port, 'caddy').catch(async (err) => {
        await stopBoth();
        throw err;
      });
      return stopBoth;
    },
  },
];

async function answered(url, http) {
  const client = new ZorvaneClient(url, 'key', { http });
  const texts = textsOf(50);
  const result = await client.embedVectors(texts, { batch_size: 4, max_concurrent_requests: 8 });
  for (let i = 0; i < texts.length; i++) {
    assert.deepEqual(Array.from(result.vectors[i]), rowFor(texts[i]), `${http}: row ${i}`);
  }
  const positional = await client.embed(['a', 'bb'], 'm');
  assert.deepEqual(
    positional.data.map((d) => d.embedding[0]),
    [1, 2],
  );
}

describe('real servers', () => {
  for (const server of SERVERS) {
    const missing = server.present()
      ? false
      : `${server.name} is not installed (Debian ` + `package ${server.package})`;
    test(
      `${server.name}: answered with http '1.1' and 'auto'; with '2', as it speaks h2c or not`,
      { skip: missing, timeout: 180_000 },
      async () => {
        const port = await freePort();
        const stopServer = await server.start(port);
        try {
          const url = `http://127.0.0.1:${port}`;
          await answered(url, '1.1');
          await answered(url, 'auto');
          if (server.h2c) {
            await answered(url, '2');
          } else {
            await assert.rejects(answered(url, '2'), {
              code: 'GenericFailure',
              message:
                `The server at ${url} answered in HTTP/1.1, not HTTP/2: pass ` +
                "{ http: '1.1' } or { http: 'auto' }",
            });
          }
        } finally {
          await stopServer();
        }
      },
    );
  }
});
