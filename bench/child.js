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
      finish({ ok: false, error: `worker exited (${signal || code}) ${stderr.trim().slice(-1500)}` });
    });
    child.on('error', (err) => finish({ ok: false, error: String(err) }));
    child.send(task);
  });
}

module.exports = { runChild, stopActive };
