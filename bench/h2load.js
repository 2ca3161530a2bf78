// The limit: h2load posting the same bodies at the same concurrency. Run under bash so that its
// CPU time can be read with the `times` builtin (children's user and system seconds).
'use strict';

const { spawn } = require('node:child_process');

function parseClock(s) {
  // "0m1.234s"
  const m = /(\d+)m([\d.]+)s/.exec(s);
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

function toMs(value, unit) {
  const v = Number(value);
  return unit === 'us' ? v / 1000 : unit === 's' ? v * 1000 : v;
}

function parse(out) {
  const r = {};
  let m = /finished in ([\d.]+)(m?s), ([\d.]+) req\/s, ([\d.]+)([KMG]?B)\/s/.exec(out);
  if (m) {
    r.wallS = m[2] === 'ms' ? Number(m[1]) / 1000 : Number(m[1]);
    r.reqPerS = Number(m[3]);
    r.throughput = m[4] + m[5] + '/s';
  }
  const n = '(\\d+)';
  m = new RegExp(
    `requests: ${n} total, ${n} started, ${n} done, ${n} succeeded, ` +
      `${n} failed, ${n} errored, ${n} timeout`,
  ).exec(out);
  if (m) {
    r.requests = Number(m[1]);
    r.succeeded = Number(m[4]);
    r.failed = Number(m[5]) + Number(m[6]) + Number(m[7]);
  }
  m = /status codes: (\d+) 2xx/.exec(out);
  if (m) r.status2xx = Number(m[1]);
  // time for request: min max mean sd +/-sd
  const t = '\\s+([\\d.]+)(us|ms|s)';
  m = new RegExp(`time for request:${t}${t}${t}${t}`).exec(out);
  if (m) {
    r.requestMinMs = toMs(m[1], m[2]);
    r.requestMaxMs = toMs(m[3], m[4]);
    r.requestMeanMs = toMs(m[5], m[6]);
    r.requestSdMs = toMs(m[7], m[8]);
  }
  // `times` prints two lines: the shell's own, then its children's.
  const lines = out
    .trim()
    .split('\n')
    .filter((l) => /^\d+m[\d.]+s \d+m[\d.]+s$/.test(l.trim()));
  if (lines.length >= 2) {
    const [u, s] = lines[lines.length - 1].trim().split(' ').map(parseClock);
    r.cpuS = u + s;
  }
  return r;
}

// opts: { url, path, body (file), requests, connections, streams, h1, windowBits (log2 of the
// stream and connection windows; h2load's default when absent) }
function runH2load(opts, timeoutMs) {
  const threads = Math.min(opts.threads || 1, opts.connections);
  const args = ['-n', String(opts.requests), '-c', String(opts.connections), '-t', String(threads)];
  if (opts.h1) args.push('--h1');
  else args.push('-m', String(opts.streams));
  if (opts.windowBits) args.push('-w', String(opts.windowBits), '-W', String(opts.windowBits));
  args.push(
    '-d',
    opts.body,
    '-H',
    'content-type: application/json',
    '-H',
    'authorization: Bearer bench-key',
    opts.url + opts.path,
  );
  const quoted = args.map((a) => `'${a.replace(/'/g, `'\\''`)}'`).join(' ');
  return new Promise((resolve) => {
    const child = spawn('bash', ['-c', `h2load ${quoted}; rc=$?; times; exit $rc`], {
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    let out = '';
    child.stdout.on('data', (d) => {
      if (out.length < 200000) out += d;
    });
    child.stderr.on('data', (d) => {
      if (out.length < 200000) out += d;
    });
    // The shell leads its own process group: stopping the group stops h2load too.
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }, timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const r = parse(out);
      r.command = 'h2load ' + args.join(' ');
      if (code !== 0 || r.reqPerS == null || r.failed || r.status2xx !== r.requests) {
        r.error = `h2load ${signal ? 'killed (' + signal + ')' : 'rc ' + code}: ${out.slice(-600)}`;
      }
      resolve(r);
    });
  });
}

module.exports = { runH2load, parse };
