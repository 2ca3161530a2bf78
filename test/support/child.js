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

function runScript(script, { env = process.env, nodeArgs = [], timeoutMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, [...nodeArgs, '-e', PREAMBLE + script], { env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const reports = stdout
        .split('\n')
        .filter((l) => l.startsWith(REPORT))
        .map((l) => JSON.parse(l.slice(REPORT.length)));
      resolve({ code, signal, stdout, stderr, reports, ms: Date.now() - started });
    });
  });
}

module.exports = { runScript, PACKAGE };
