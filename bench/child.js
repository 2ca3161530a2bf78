// Runs one task in bench/worker.js (a child process) and stops it by its PID if it overruns.
'use strict';

const { fork } = require('node:child_process');
const path = require('node:path');

const WORKER = path.join(__dirname, 'worker.js');
// Children still running, so an interrupted bench can stop them by PID.
const active = new Set();

function stopActive() {
  for (const pid of active) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  active.clear();
}

function runChild(task, timeoutMs, { script = WORKER, execArgv = [] } = {}) {
  return new Promise((resolve) => {
    const child = fork(script, [], { stdio: ['ignore', 'ignore', 'pipe', 'ipc'], execArgv });
    active.add(child.pid);
    let stderr = '';
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      finish({ ok: false, error: `timed out after ${timeoutMs / 1000} s` });
    }, timeoutMs);
    child.stderr.on('data', (d) => {
      if (stderr.length < 4000) stderr += d;
    });
    child.on('message', (m) => finish(m));
    child.on('exit', (code, signal) => {
      active.delete(child.pid);
      finish({
        ok: false,
        error: `worker exited (${signal || code}) ${stderr.trim().slice(-1500)}`,
      });
    });
    child.on('error', (err) => finish({ ok: false, error: String(err) }));
    child.send(task);
  });
}

// Runs `node --expose-gc script --client url <opts as JSON>` and collects the one JSON value the
// child writes to fd 3 (its stdout belongs to the core's diagnostic lines).
function runClientScript(script, url, opts) {
  const { spawn } = require('node:child_process');
  return new Promise((resolve, reject) => {
    const child = spawn(
      process.execPath,
      ['--expose-gc', script, '--client', url, JSON.stringify(opts)],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] },
    );
    let stderr = '';
    let out = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.stdio[3].on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('close', (code, signal) =>
      resolve({ exit: { code, signal }, stderr, result: out ? JSON.parse(out) : undefined }),
    );
  });
}

// The options of a bench script's command line: numbers by name, and --json.
function numberOptions(argv, names) {
  const { values } = require('node:util').parseArgs({
    args: argv,
    options: Object.fromEntries([
      ...names.map((n) => [n, { type: 'string' }]),
      ['json', { type: 'boolean' }],
    ]),
  });
  const out = { json: Boolean(values.json) };
  for (const n of names)
    if (values[n] !== undefined)
      out[n.replace(/-(.)/g, (_, c) => c.toUpperCase())] = Number(values[n]);
  return out;
}

// The command line of a script whose client side runs in a child: `--client URL OPTS` is that
// child; otherwise the options are read, `run` is run, and `summary` prints its result.
async function clientScriptMain({ defaults, names, runClient, run, summary }) {
  const argv = process.argv.slice(2);
  if (argv[0] === '--client') return runClient(argv[1], JSON.parse(argv[2]));
  const opts = { ...defaults, ...numberOptions(argv, names) };
  const r = await run(opts);
  if (opts.json) return process.stdout.write(`${JSON.stringify(r)}\n`);
  if (!r.result) {
    process.stdout.write(
      `the client process did not finish (${r.exit.signal ?? r.exit.code})\n${r.stderr}`,
    );
    process.exitCode = 1;
    return undefined;
  }
  return process.stdout.write(`${summary(opts, r.result)}\n`);
}

module.exports = { runChild, stopActive, runClientScript, clientScriptMain };
