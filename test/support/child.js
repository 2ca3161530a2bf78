// Runs a script in a fresh node process and collects what it reported: lines written as
// `@report <json>` on stdout (the core's diagnostic lines share that stream and are left out).
'use strict';
const { spawn } = require('node:child_process');
const path = require('node:path');

const PACKAGE = path.join(__dirname, '..', '..');
const REPORT = '@report ';

// The preamble every child script can rely on: ZorvaneClient and report(value).
const PREAMBLE = `
  const { ZorvaneClient } = require(${JSON.stringify(PACKAGE)});
  const report = (value) => process.stdout.write(${JSON.stringify(REPORT)} + JSON.stringify(value) + '\\n');
`;

// Runs node with `args` and collects stdout, stderr and what the child wrote to fd 3 (a channel
// of its own for scripts whose stdout belongs to the core's diagnostic lines). Killed after
// `timeoutMs`. `launcher` is a command that execs node in its turn (say, prlimit with its options).
function runNode(args, { env = process.env, timeoutMs = 60_000, launcher = [] } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const [file, ...argv] = [...launcher, process.execPath, ...args];
    const child = spawn(file, argv, { env, stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let fd3 = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.stdio[3].on('data', (d) => (fd3 += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, fd3, ms: Date.now() - started });
    });
  });
}

async function runScript(script, { env = process.env, nodeArgs = [], timeoutMs = 60_000 } = {}) {
  const run = await runNode([...nodeArgs, '-e', PREAMBLE + script], { env, timeoutMs });
  const reports = run.stdout
    .split('\n')
    .filter((l) => l.startsWith(REPORT))
    .map((l) => JSON.parse(l.slice(REPORT.length)));
  return {
    code: run.code,
    signal: run.signal,
    stdout: run.stdout,
    stderr: run.stderr,
    reports,
    ms: run.ms,
  };
}

module.exports = { runScript, runNode, PACKAGE };
