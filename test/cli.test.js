// The `zorvane` command, spawned as a user runs it: the output formats, shards that concatenate to
// the whole, runs killed or failed half-way then resumed to the same bytes, an output that is the
// input, outputs that cannot be written (stdout on a full device, a full tmpfs), exit statuses,
// usage and option ranges, the key kept out of every output, diagnostics kept off stdout, and
// progress with and without a terminal.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startH2Server, embeddingFor } = require('./support/h2_server');
const { startH1Server } = require('./support/h1_server');

const BIN = path.join(__dirname, '..', 'bin', 'zorvane.js');
const KEY = 'sk-test-0123456789-do-not-print';

let server;
let dir;
before(async () => {
  server = await startH2Server();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-cli-'));
});
after(async () => {
  await server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => server.reset());

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const file = (name) => path.join(dir, name);
const textsOf = (n) => Array.from({ length: n }, (_, i) => `line ${i} ${'x'.repeat(i % 7)}`);

function writeLines(name, lines) {
  fs.writeFileSync(file(name), lines.map((l) => `${l}\n`).join(''));
  return file(name);
}

// Runs the command; resolves with its exit, stdout and stderr. `onSpawn` gets the child.
function zorvane(args, { stdin, env = {}, onSpawn, timeoutMs = 60_000, cwd, command } = {}) {
  return new Promise((resolve, reject) => {
    // `command` runs the command through a launcher of its own: [file, ...args before ours].
    const [file, ...before] = command ?? [process.execPath];
    const child = spawn(file, [...before, BIN, ...args], {
      env: { ...process.env, OPENAI_API_KEY: '', KESTRIX_API_KEY: KEY, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
      cwd,
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.stdin.on('error', () => {});
    child.stdin.end(stdin);
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    if (onSpawn) onSpawn(child);
  });
}

async function embed(input, output, extra = [], options) {
  const run = await zorvane(
    ['embed', '--url', server.url, '--model', 'm', '--input', input, '--output', output, ...extra],
    options,
  );
  return run;
}

function assertOk(run) {
  assert.equal(run.code, 0, `exit ${run.code} ${run.signal ?? ''}\n${run.stderr}`);
}

// The float32 rows the default server gives `texts`, as the bytes of one matrix.
function expectedRows(texts) {
  return Buffer.from(new Float32Array(texts.flatMap((t) => embeddingFor(t))).buffer);
}

function npyParts(bytes) {
  const headerLength = 10 + bytes.readUInt16LE(8);
  const header = bytes.subarray(0, headerLength).toString('latin1');
  const shape = /'shape': \((\d+) *, (\d+)\)/.exec(header);
  return { rows: Number(shape[1]), dims: Number(shape[2]), data: bytes.subarray(headerLength) };
}

// A python3 that has numpy, if any: the one on PATH, else the system's.
const python = ['python3', '/usr/bin/python3'].find(
  (p) => spawnSync(p, ['-c', 'import numpy'], { stdio: 'ignore' }).status === 0,
);

describe('formats', () => {
  const texts = textsOf(203);
  let input;
  before(() => {
    input = writeLines('formats.txt', texts);
  });

  test('.npy is a float32 array of shape (rows, dims) that numpy reads', async (t) => {
    assertOk(await embed(input, file('formats.npy'), ['--batch-size', '16']));
    const bytes = fs.readFileSync(file('formats.npy'));
    assert.equal((10 + bytes.readUInt16LE(8)) % 64, 0);
    const { rows, dims, data } = npyParts(bytes);
    assert.deepEqual([rows, dims], [203, 4]);
    assert.ok(data.equals(expectedRows(texts)));
    if (!python) {
      t.diagnostic('numpy is not installed: the numpy.load check is skipped');
      return;
    }
    const check = spawnSync(
      python,
      [
        '-c',
        [
          'import sys, numpy',
          'a = numpy.load(sys.argv[1])',
          'print(a.dtype, a.shape[0], a.shape[1], repr(a[5].tolist()))',
        ].join('\n'),
        file('formats.npy'),
      ],
      { encoding: 'utf8' },
    );
    assert.equal(check.status, 0, check.stderr);
    const [dtype, r, d, ...row] = check.stdout.trim().split(' ');
    assert.deepEqual([dtype, Number(r), Number(d)], ['float32', 203, 4]);
    assert.deepEqual(JSON.parse(row.join(' ')), embeddingFor(texts[5]));
  });

  test('.f32 holds raw rows; its sidecar names the dimensions', async () => {
    assertOk(await embed(input, file('formats.f32'), ['--dimensions', '6']));
    const sidecar = JSON.parse(fs.readFileSync(file('formats.f32.json'), 'utf8'));
    assert.deepEqual(sidecar, { dtype: '<f4', dimensions: 6 });
    const expected = Buffer.from(new Float32Array(texts.flatMap((t) => embeddingFor(t, 6))).buffer);
    assert.ok(fs.readFileSync(file('formats.f32')).equals(expected));
  });

  test('.jsonl has one {"index", "embedding"} line per text, in input order', async () => {
    // Concurrent one-text requests answered in shuffled order must still come out in order.
    server.handle(async () => ({ delayMs: Math.floor(Math.random() * 20) }));
    assertOk(
      await embed(input, file('formats.jsonl'), ['--batch-size', '1', '--concurrency', '16']),
    );
    const lines = fs.readFileSync(file('formats.jsonl'), 'utf8').split('\n');
    assert.equal(lines.pop(), '');
    assert.deepEqual(
      lines.map((l) => JSON.parse(l)),
      texts.map((t, index) => ({
        index,
        embedding: embeddingFor(t),
      })),
    );
  });

  test('standard input and JSONL input (--field) give what the text file gives', async () => {
    assertOk(await embed(input, file('ref.f32')));
    const reference = fs.readFileSync(file('ref.f32'));
    const jsonl = writeLines(
      'formats.jsonl-in.jsonl',
      texts.map((body, id) =>
        JSON.stringify({
          id,
          body,
        }),
      ),
    );
    const cases = [
      { name: 'stdin', input: '-', stdin: fs.readFileSync(input) },
      { name: 'stdin with CRLF', input: '-', stdin: texts.map((t) => `${t}\r\n`).join('') },
      { name: 'jsonl', input: jsonl, extra: ['--field', 'body'] },
    ];
    for (const c of cases) {
      assertOk(await embed(c.input, file(`in-${c.name}.f32`), c.extra, { stdin: c.stdin }));
      assert.ok(fs.readFileSync(file(`in-${c.name}.f32`)).equals(reference), c.name);
    }
  });

  test("JSONL to standard output keeps the core's diagnostic lines out of it", async () => {
    // The first request hangs, or is slow: retried after --timeout, or raced by a hedge, and
    // either way the core writes a line of its own.
    const cases = [
      {
        name: 'timeout',
        first: { hang: true },
        extra: ['--timeout', '1'],
        line: /client timeout error/,
        counts: /1 retries, 0 hedges/,
      },
      {
        name: 'hedge',
        first: { delayMs: 3000 },
        extra: ['--hedge-delay', '0.3'],
        line: /hedged request completed first/,
        counts: /0 retries, 1 hedges/,
      },
    ];
    for (const c of cases) {
      let first = true;
      server.handle(() => {
        if (!first) return undefined;
        first = false;
        return c.first;
      });
      const run = await embed(input, '-', ['--batch-size', '50', ...c.extra]);
      assertOk(run);
      assert.match(run.stderr, c.line, c.name);
      assert.match(run.stderr, c.counts, c.name);
      const lines = run.stdout.split('\n');
      assert.equal(lines.pop(), '');
      assert.deepEqual(
        lines.map((l) => JSON.parse(l).index),
        texts.map((_, i) => i),
        c.name,
      );
    }
  });

  test('a Retry-After is waited out and shown, unless --respect-retry-after off', async () => {
    const cases = [
      {
        name: 'on',
        extra: [],
        least: 1000,
        summary: /hedges, waited (0\.9|1\.\d)s for the server -> /,
      },
      { name: 'off', extra: ['--respect-retry-after', 'off'], most: 900, summary: /hedges -> / },
      {
        name: 'capped',
        extra: ['--max-retry-wait', '0.3'],
        least: 300,
        most: 900,
        summary: /waited 0\.\ds/,
      },
    ];
    for (const c of cases) {
      server.reset();
      let refusedAt;
      server.handle((req) => {
        if (refusedAt !== undefined) return undefined;
        refusedAt = req.startedAt;
        return { status: 429, headers: { 'retry-after': '1' }, body: 'slow down' };
      });
      const run = await embed(input, file(`retry-after-${c.name}.f32`), [
        '--batch-size',
        '50',
        ...c.extra,
      ]);
      assertOk(run);
      const retried = Math.min(
        ...server.requests.map((r) => r.startedAt - refusedAt).filter((gap) => gap > 30),
      );
      if (c.least) assert.ok(retried >= c.least, `${c.name}: retried after ${retried} ms`);
      if (c.most) assert.ok(retried < c.most, `${c.name}: retried after ${retried} ms`);
      assert.match(run.stderr, c.summary, c.name);
    }
  });

  test('the batching settings reach the requests', async () => {
    const cases = [
      {
        args: ['--batch-size', '5', '--concurrency', '3', '--dimensions', '6'],
        texts: 5,
        inFlight: 3,
      },
      // A chunk of --batch-size texts may be cut into more requests than one here.
      {
        args: ['--batch-size', '5', '--max-chars', '60', '--dimensions', '6'],
        texts: 5,
        chars: 60,
      },
    ];
    for (const c of cases) {
      // An abandoned request of an earlier test may still be in the server's count.
      await server.waitForIdle(10_000);
      server.reset();
      assertOk(await embed(input, file('settings.npy'), c.args));
      assert.ok(server.requests.length >= 203 / c.texts);
      for (const r of server.requests) {
        assert.equal(r.json.model, 'm');
        assert.equal(r.json.dimensions, 6);
        assert.ok(r.json.input.length <= c.texts);
        if (c.chars) assert.ok(r.json.input.join('').length <= c.chars);
      }
      if (c.inFlight) assert.ok(server.maxInFlight <= c.inFlight, `${server.maxInFlight}`);
      assert.equal(npyParts(fs.readFileSync(file('settings.npy'))).dims, 6);
    }
  });
});

describe('compressed answers', () => {
  const texts = textsOf(40);
  let input;
  let payloads;
  before(() => {
    input = writeLines('compressed.txt', texts);
    payloads = writeLines('compressed.jsonl', [JSON.stringify({ n: 1 })]);
  });
  const asked = () => [...new Set(server.requests.map((r) => r.headers['accept-encoding']))];

  test('--accept-encoding (default on) asks for them; gzip or zstd, the rows are the same', async () => {
    for (const encode of ['gzip', 'zstd']) {
      server.reset();
      server.answerEveryRequestWith({ encode });
      assertOk(await embed(input, file('compressed.npy'), ['--batch-size', '8']));
      assert.deepEqual(asked(), ['zstd, gzip;q=0.9']);
      assert.ok(
        npyParts(fs.readFileSync(file('compressed.npy'))).data.equals(expectedRows(texts)),
        encode,
      );
    }
    server.reset();
    assertOk(await embed(input, file('plain.npy'), ['--accept-encoding', 'off']));
    assert.deepEqual(asked(), [undefined]);
    server.reset();
    assertOk(
      await zorvane([
        'post',
        '--url',
        server.url,
        '--path',
        '/v1/echo',
        '--input',
        payloads,
        '--output',
        file('compressed-post.jsonl'),
      ]),
    );
    assert.deepEqual(asked(), ['zstd, gzip;q=0.9']);
    const refused = await embed(input, file('plain.npy'), ['--accept-encoding', 'yes']);
    assert.equal(refused.code, 2);
    assert.match(refused.stderr, /--accept-encoding must be a switch, on or off, got "yes"/);
  });
});

describe('shards', () => {
  const texts = textsOf(103);
  let input;
  before(() => {
    input = writeLines('shards.txt', texts);
  });

  const formats = [
    { ext: 'jsonl', whole: (b) => b },
    { ext: 'f32', whole: (b) => b },
    { ext: 'npy', whole: (b) => npyParts(b).data },
  ];
  for (const f of formats) {
    test(`${f.ext}: the outputs of 0/N..N-1/N concatenated are the whole`, async () => {
      assertOk(await embed(input, file(`whole.${f.ext}`), ['--batch-size', '8']));
      const whole = f.whole(fs.readFileSync(file(`whole.${f.ext}`)));
      for (const count of [1, 4, 7]) {
        const parts = [];
        for (let i = 0; i < count; i++) {
          const out = file(`shard-${i}-${count}.${f.ext}`);
          assertOk(await embed(input, out, ['--shard', `${i}/${count}`, '--batch-size', '8']));
          parts.push(f.whole(fs.readFileSync(out)));
        }
        assert.ok(Buffer.concat(parts).equals(whole), `${count} shards`);
        const sizes = parts.map((p) => p.length);
        if (f.ext !== 'jsonl') {
          assert.ok(Math.max(...sizes) - Math.min(...sizes) <= 16, `${count} shards: ${sizes}`);
        }
      }
    });
  }

  test('shards with no lines write empty files of the given dimensions', async () => {
    const two = writeLines('two.txt', texts.slice(0, 2));
    const parts = [];
    for (let i = 0; i < 5; i++) {
      const out = file(`two-${i}.npy`);
      const run = await embed(two, out, ['--shard', `${i}/5`, '--dimensions', '4']);
      assertOk(run);
      const { rows, dims, data } = npyParts(fs.readFileSync(out));
      assert.equal(dims, 4);
      assert.equal(rows, i === 2 || i === 4 ? 1 : 0, `shard ${i}`);
      if (rows === 0) assert.match(run.stderr, /no lines/);
      parts.push(data);
    }
    assert.ok(Buffer.concat(parts).equals(expectedRows(texts.slice(0, 2))));
  });

  test('numpy concatenates the .npy shards into the whole', { skip: !python && 'no numpy' }, () => {
    const check = spawnSync(
      python,
      [
        '-c',
        [
          'import sys, numpy',
          'parts = [numpy.load(f) for f in sys.argv[2:]]',
          'print(numpy.array_equal(numpy.concatenate(parts), numpy.load(sys.argv[1])))',
        ].join('\n'),
        file('whole.npy'),
        ...[0, 1, 2, 3].map((i) => file(`shard-${i}-4.npy`)),
      ],
      { encoding: 'utf8' },
    );
    assert.equal(check.stdout.trim(), 'True', check.stderr);
  });
});

describe('resume', () => {
  const texts = textsOf(400);
  let input;
  before(() => {
    input = writeLines('resume.txt', texts);
  });

  // Rows complete in the output so far.
  function rowsIn(out, ext) {
    let bytes;
    try {
      bytes = fs.readFileSync(out);
    } catch {
      return 0;
    }
    if (ext === 'jsonl') return bytes.toString().split('\n').length - 1;
    if (ext === 'f32') return Math.floor(bytes.length / 16);
    return bytes.length < 10 ? 0 : npyParts(bytes).rows;
  }

  for (const ext of ['npy', 'f32', 'jsonl']) {
    test(`${ext}: killed half-way, then resumed, it equals an uninterrupted run`, async () => {
      const args = ['--batch-size', '10', '--concurrency', '2'];
      assertOk(await embed(input, file(`full.${ext}`), args));
      const out = file(`killed.${ext}`);
      server.handle(async () => ({ delayMs: 80 }));
      let seen = 0;
      const killed = await embed(input, out, args, {
        onSpawn: async (child) => {
          for (let i = 0; i < 3000 && child.exitCode === null; i++) {
            seen = rowsIn(out, ext);
            if (seen >= 100) return child.kill('SIGKILL');
            await sleep(10);
          }
        },
      });
      assert.equal(killed.signal, 'SIGKILL', killed.stderr);
      assert.ok(rowsIn(out, ext) < texts.length);
      // As if the kill had come in the middle of a write.
      fs.appendFileSync(out, ext === 'jsonl' ? '{"index": 1' : Buffer.from([1, 2, 3]));
      server.handle(undefined);
      const resumed = await embed(input, out, [...args, '--resume']);
      assertOk(resumed);
      assert.match(resumed.stderr, /from an earlier run/);
      assert.ok(fs.readFileSync(out).equals(fs.readFileSync(file(`full.${ext}`))));
    });
  }

  test('a failed run exits 1 telling how to resume; the resumed one completes the file', async () => {
    const args = ['--batch-size', '10', '--concurrency', '1', '--shard', '1/2'];
    assertOk(await embed(input, file('fail-full.npy'), args));
    server.handle((rec) =>
      rec.json.input.includes(texts[300]) ? { status: 400, body: 'no' } : undefined,
    );
    const failed = await embed(input, file('fail.npy'), args);
    assert.equal(failed.code, 1);
    assert.match(failed.stderr, /400/);
    assert.match(failed.stderr, /100 rows are in .*fail\.npy; run the same command with/);
    assert.match(failed.stderr, /--resume to go on/);
    server.handle(undefined);
    assertOk(await embed(input, file('fail.npy'), [...args, '--resume']));
    assert.ok(fs.readFileSync(file('fail.npy')).equals(fs.readFileSync(file('fail-full.npy'))));
    // Resuming a finished file sends nothing and changes nothing.
    server.reset();
    assertOk(await embed(input, file('fail.npy'), [...args, '--resume']));
    assert.equal(server.requests.length, 0);
    assert.ok(fs.readFileSync(file('fail.npy')).equals(fs.readFileSync(file('fail-full.npy'))));
  });
  // The stream yields the chunks answered before the failed one, however late the first comes.
  test('a refused chunk behind a slow first one: the 40 rows before it are written, and kept', async () => {
    const args = ['--batch-size', '10', '--concurrency', '7'];
    assertOk(await embed(input, file('behind-full.jsonl'), args));
    server.handle((rec) => {
      if (rec.json.input[0] === texts[0]) return { delayMs: 1500 };
      return rec.json.input[0] === texts[40] ? { status: 400, body: 'no' } : undefined;
    });
    const failed = await embed(input, file('behind.jsonl'), args);
    assert.equal(failed.code, 1);
    assert.match(failed.stderr, /40 rows are in .*behind\.jsonl/);
    server.handle(undefined);
    assertOk(await embed(input, file('behind.jsonl'), [...args, '--resume']));
    const full = fs.readFileSync(file('behind-full.jsonl'));
    assert.ok(fs.readFileSync(file('behind.jsonl')).equals(full));
  });
  test("--resume refuses an output that is not the same range's", async () => {
    assertOk(await embed(input, file('other.jsonl'), ['--shard', '1/2']));
    assertOk(await embed(input, file('other.npy'), ['--shard', '1/4']));
    const before = fs.readFileSync(file('other.jsonl'));
    const cases = [
      { out: 'other.jsonl', shard: '0/2', message: /starts at line 200, not at line 0/ },
      { out: 'other.npy', shard: '0/8', message: /holds 100 rows, more than the 50 to do/ },
    ];
    for (const c of cases) {
      const run = await embed(input, file(c.out), ['--shard', c.shard, '--resume']);
      assert.equal(run.code, 1, c.out);
      assert.match(run.stderr, c.message);
    }
    assert.ok(fs.readFileSync(file('other.jsonl')).equals(before));
  });
});

describe('resume after a run that wrote no row', () => {
  const texts = textsOf(30);
  let input;
  before(() => {
    input = writeLines('norow.txt', texts);
  });

  for (const ext of ['npy', 'f32', 'jsonl']) {
    test(`${ext}: the file a failed first request left resumes to an uninterrupted run's`, async () => {
      const args = ['--batch-size', '8'];
      assertOk(await embed(input, file(`norow-full.${ext}`), args));
      server.answerEveryRequestWith({ status: 400, body: 'no' });
      const out = file(`norow.${ext}`);
      const failed = await embed(input, out, args);
      assert.equal(failed.code, 1, failed.stderr);
      assert.match(failed.stderr, /0 rows are in .*--resume/s);
      if (ext === 'npy') assert.deepEqual(npyParts(fs.readFileSync(out)).dims, 0);
      server.reset();
      const resumed = await embed(input, out, [...args, '--resume']);
      assertOk(resumed);
      assert.ok(fs.readFileSync(out).equals(fs.readFileSync(file(`norow-full.${ext}`))));
    });
  }
});

describe('an output that is the input', () => {
  const lines = textsOf(50).map((text) => JSON.stringify({ text }));
  const cases = [
    { name: 'the same path', output: () => file('self.jsonl') },
    { name: 'a relative path', output: () => './self.jsonl', cwd: () => dir },
    { name: 'another spelling', output: () => path.join(dir, 'sub', '..', 'self.jsonl') },
    {
      name: 'a symbolic link',
      output: () => file('self-link.jsonl'),
      make: () => fs.symlinkSync(file('self.jsonl'), file('self-link.jsonl')),
    },
    {
      name: 'a hard link',
      output: () => file('self-hard.jsonl'),
      make: () => fs.linkSync(file('self.jsonl'), file('self-hard.jsonl')),
    },
    { name: 'the .f32 sidecar', input: 'self.f32.json', output: () => file('self.f32') },
  ];
  for (const c of cases) {
    test(`is refused with exit 2, the input untouched: ${c.name}`, async () => {
      const input = writeLines(c.input ?? 'self.jsonl', lines);
      for (const f of ['self-link.jsonl', 'self-hard.jsonl']) fs.rmSync(file(f), { force: true });
      if (c.make) c.make();
      const run = await zorvane(
        ['embed', '--url', server.url, '--model', 'm', '--input', input, '--output', c.output()],
        { cwd: c.cwd?.() },
      );
      assert.equal(run.code, 2, run.stderr);
      assert.match(run.stderr, /is the input file .*: writing it would destroy the input/);
      assert.equal(fs.readFileSync(input, 'utf8'), lines.map((l) => `${l}\n`).join(''));
      assert.equal(server.requests.length, 0);
    });
  }

  test('an input cut short while it is read fails the run, though each line read has its row', async () => {
    // 64 lines fill the first block read; the input loses the rest once the first request is in.
    const long = Array.from({ length: 100 }, (_, i) => `${i} `.padEnd(65_535, 'y'));
    const input = writeLines('shrinks.txt', long);
    let first = true;
    server.handle(() => {
      if (first) fs.truncateSync(input, 0);
      first = false;
      return undefined;
    });
    const run = await embed(input, file('shrinks.f32'), [
      '--batch-size',
      '8',
      '--concurrency',
      '1',
    ]);
    assert.equal(run.code, 1, run.stderr);
    assert.match(run.stderr, /failed: read 64 of the 100 lines of its range, and wrote 64 rows: /);
    assert.equal(fs.statSync(file('shrinks.f32')).size, 64 * 16);
  });
});

describe('standard output that cannot be written', () => {
  let input;
  before(() => {
    input = writeLines('stdout.txt', textsOf(2000));
  });

  test(
    'a full device ends the run with exit 1, saying what failed',
    { skip: !fs.existsSync('/dev/full') && 'no /dev/full' },
    async () => {
      const full = fs.openSync('/dev/full', 'w');
      try {
        const run = await new Promise((resolve) => {
          const child = spawn(
            process.execPath,
            [BIN, 'embed', '--url', server.url, '--model', 'm', '--input', input, '--output', '-'],
            { stdio: ['ignore', full, 'pipe'], env: { ...process.env, KESTRIX_API_KEY: KEY } },
          );
          let stderr = '';
          child.stderr.on('data', (d) => (stderr += d));
          child.on('close', (code) => resolve({ code, stderr }));
        });
        assert.equal(run.code, 1, run.stderr);
        assert.match(run.stderr, /^zorvane: cannot write to standard output: ENOSPC/m);
      } finally {
        fs.closeSync(full);
      }
    },
  );

  test('a reader that went away ends it with exit 1 and nothing said', async () => {
    const run = await new Promise((resolve) => {
      const child = spawn(
        process.execPath,
        [BIN, 'embed', '--url', server.url, '--model', 'm', '--input', input, '--output', '-'],
        { env: { ...process.env, KESTRIX_API_KEY: KEY } },
      );
      child.stdout.destroy();
      let stderr = '';
      child.stderr.on('data', (d) => (stderr += d));
      child.on('close', (code) => resolve({ code, stderr }));
    });
    assert.equal(run.code, 1, run.stderr);
    assert.ok(!run.stderr.includes('standard output'), run.stderr);
  });
});

// A tmpfs of its own, mounted in a mount namespace of the run's own: nothing to unmount after,
// and a machine that allows neither (no root, no user namespaces) skips.
const mountPrefix = ['unshare -m', 'unshare -rm']
  .map((p) => p.split(' '))
  .find(
    (p) =>
      spawnSync(
        p[0],
        [...p.slice(1), 'sh', '-c', 'mount -t tmpfs -o size=4k none "$0"', os.tmpdir()],
        { stdio: 'ignore' },
      ).status === 0,
  );

const noMount = !mountPrefix && 'cannot mount a small tmpfs here';
describe('a disk that fills up', { skip: noMount }, () => {
  const texts = textsOf(400);
  let input;
  before(() => {
    input = writeLines('fills.txt', texts);
  });

  // Whole rows in the copy of a file left on the full disk.
  const rowsOf = {
    npy: (bytes) => {
      const { rows, dims, data } = npyParts(bytes);
      assert.equal(dims, 100);
      assert.equal(data.length, rows * 400, 'no part of a row after the last whole one');
      assert.ok(
        data.equals(
          Buffer.from(
            new Float32Array(texts.slice(0, rows).flatMap((t) => embeddingFor(t, 100))).buffer,
          ),
        ),
      );
      return rows;
    },
    f32: (bytes) => {
      assert.equal(bytes.length % 400, 0, 'no part of a row after the last whole one');
      return bytes.length / 400;
    },
    jsonl: (bytes) => {
      const lines = bytes.toString().split('\n');
      lines.pop();
      lines.forEach((l, i) => assert.equal(JSON.parse(l).index, i));
      return lines.length;
    },
  };
  for (const ext of Object.keys(rowsOf)) {
    test(`${ext}: the rows the message counts are the whole rows in the file`, async () => {
      const mnt = file(`full-${ext}`);
      const copy = file(`full-${ext}-copy`);
      fs.mkdirSync(mnt);
      fs.mkdirSync(copy);
      const out = path.join(mnt, `out.${ext}`);
      const script =
        'm="$0"; c="$1"; shift; mount -t tmpfs -o size=64k none "$m" || exit 97; ' +
        '"$@"; rc=$?; cp "$m"/* "$c"/; exit $rc';
      const run = await zorvane(
        [
          'embed',
          '--url',
          server.url,
          '--model',
          'm',
          '--input',
          input,
          '--output',
          out,
          '--batch-size',
          '16',
          '--concurrency',
          '1',
          '--dimensions',
          '100',
        ],
        {
          command: [
            mountPrefix[0],
            ...mountPrefix.slice(1),
            'sh',
            '-c',
            script,
            mnt,
            copy,
            process.execPath,
          ],
        },
      );
      assert.equal(run.code, 1, run.stderr);
      assert.match(run.stderr, /ENOSPC/);
      const said = Number(/(\d+) rows are in /.exec(run.stderr)[1]);
      const rows = rowsOf[ext](fs.readFileSync(path.join(copy, `out.${ext}`)));
      assert.equal(said, rows, run.stderr);
      assert.ok(rows > 16 && rows < texts.length, `${rows}`);
    });
  }
});

describe('post', () => {
  const payloads = Array.from({ length: 45 }, (_, i) => ({ n: i, tag: `p${i}` }));
  let input;
  before(() => {
    input = writeLines(
      'payloads.jsonl',
      payloads.map((p) => JSON.stringify(p)),
    );
  });
  const post = (output, extra = []) =>
    zorvane([
      'post',
      '--url',
      server.url,
      '--path',
      '/v1/echo',
      '--input',
      input,
      '--output',
      output,
      '--concurrency',
      '2',
      ...extra,
    ]);

  test('one answer line per payload, in order, with its global index', async () => {
    assertOk(await post(file('answers.jsonl')));
    const lines = fs.readFileSync(file('answers.jsonl'), 'utf8').trim().split('\n');
    assert.deepEqual(
      lines.map((l) => JSON.parse(l)),
      payloads.map((body, index) => ({
        index,
        answer: { path: '/v1/echo', body },
      })),
    );
    const shards = [];
    for (let i = 0; i < 3; i++) {
      assertOk(await post(file(`answers-${i}.jsonl`), ['--shard', `${i}/3`]));
      shards.push(fs.readFileSync(file(`answers-${i}.jsonl`)));
    }
    assert.ok(Buffer.concat(shards).equals(fs.readFileSync(file('answers.jsonl'))));
  });

  test('a failed run resumes from the answers written', async () => {
    server.handle((rec) => (rec.json.n === 40 ? { status: 422, body: 'refused' } : undefined));
    const failed = await post(file('answers-failed.jsonl'));
    assert.equal(failed.code, 1);
    assert.match(failed.stderr, /422/);
    assert.match(failed.stderr, /--resume/);
    const written = fs.readFileSync(file('answers-failed.jsonl'), 'utf8').split('\n').length - 1;
    assert.ok(written > 0 && written < 45, `${written}`);
    server.handle(undefined);
    assertOk(await post(file('answers-failed.jsonl'), ['--resume']));
    assert.ok(
      fs.readFileSync(file('answers-failed.jsonl')).equals(fs.readFileSync(file('answers.jsonl'))),
    );
  });
});

describe('usage and exit status', () => {
  let input;
  before(() => {
    input = writeLines('usage.txt', textsOf(5));
  });
  const base = () => ['embed', '--url', server.url, '--model', 'm', '--input', input];

  test('--help prints the usage on stdout and exits 0', async () => {
    for (const [args, usage] of [
      [['--help'], /^Usage: zorvane <command>/],
      [['embed', '--help'], /^Usage: zorvane embed .*--shard I\/N/s],
      [['post', '-h'], /^Usage: zorvane post .*--path PATH/s],
    ]) {
      const run = await zorvane(args);
      assert.equal(run.code, 0, args.join(' '));
      assert.match(run.stdout, usage);
    }
  });

  const bad = [
    { name: 'no command', args: () => [], message: /no command/ },
    { name: 'unknown command', args: () => ['embedd'], message: /unknown command "embedd"/ },
    {
      name: 'unknown option',
      args: () => [...base(), '--output', 'a.npy', '--fast'],
      message: /--fast/,
    },
    { name: 'no --output', args: () => base(), message: /--output is required/ },
    {
      name: 'no --path',
      args: () => ['post', '--url', 'x', '--input', 'a', '--output', 'b'],
      message: /--path is required/,
    },
    {
      name: 'output extension',
      args: () => [...base(), '--output', file('a.txt')],
      message: /\.npy, \.f32 or \.jsonl/,
    },
    {
      name: 'shard out of range',
      args: () => [...base(), '--output', 'a.npy', '--shard', '4/4'],
      message: /--shard must be I\/N/,
    },
    {
      name: 'not a number',
      args: () => [...base(), '--output', 'a.npy', '--concurrency', 'x'],
      message: /--concurrency must be an integer/,
    },
    {
      name: 'refused by the library',
      args: () => [...base(), '--output', file('a.npy'), '--timeout', '1', '--hedge-delay', '0.9'],
      message: /Hedge delay 0\.900s must be less/,
    },
    // The command's own messages quote what it was given: not the key, given by mistake.
    {
      name: 'the key where a count goes',
      args: () => [...base(), '--output', file('a.npy'), '--concurrency', KEY],
      message: /--concurrency must be .*, got "\[redacted\]"/,
    },
    {
      name: 'a password in the URL',
      args: () => [
        'embed',
        '--url',
        server.url.replace('//', '//user:hunter2pw@'),
        '--model',
        'm',
        '--input',
        input,
        '--output',
        file('a.npy'),
      ],
      message: /user information/,
    },
    {
      name: 'an HTTP of no kind',
      args: () => [...base(), '--output', file('a.npy'), '--http', '3'],
      message: /--http must be 2, 1\.1 or auto, got "3"/,
    },
    {
      name: 'key variable unset',
      args: () => [...base(), '--output', file('a.npy'), '--api-key-env', 'ZORVANE_TEST_UNSET'],
      message: /ZORVANE_TEST_UNSET is not set/,
    },
  ];
  for (const c of bad) {
    test(`bad usage exits 2 with the usage text: ${c.name}`, async () => {
      const run = await zorvane(c.args());
      assert.equal(run.code, 2, run.stderr);
      assert.match(run.stderr, c.message);
      assert.match(run.stderr, /Usage: zorvane/);
      assert.ok(!run.stderr.includes('hunter2pw') && !run.stderr.includes(KEY), run.stderr);
    });
  }

  test('counts and seconds are exact numbers in their range, or exit 2 before any request', async () => {
    const cases = [
      ['--batch-size', '4294967301', 'an integer from 1 to 1024'],
      ['--batch-size', '1025', 'an integer from 1 to 1024'],
      ['--batch-size', '0', 'an integer from 1 to 1024'],
      ['--batch-size', '-1', 'an integer from 1 to 1024'],
      ['--batch-size', '2.5', 'an integer from 1 to 1024'],
      ['--batch-size', '1e2', 'an integer from 1 to 1024'],
      ['--batch-size', '0x10', 'an integer from 1 to 1024'],
      ['--batch-size', ' 8', 'an integer from 1 to 1024'],
      ['--batch-size', '', 'an integer from 1 to 1024'],
      ['--concurrency', '4294967297', 'an integer from 1 to 1024'],
      ['--concurrency', '+3', 'an integer from 1 to 1024'],
      ['--max-chars', '49', 'an integer from 50 to 256000'],
      ['--max-chars', '256001', 'an integer from 50 to 256000'],
      ['--dimensions', '0', 'an integer from 1 to 4294967295'],
      ['--dimensions', '4294967296', 'an integer from 1 to 4294967295'],
      ['--dimensions', '99999999999999999999', 'an integer from 1 to 4294967295'],
      ['--timeout', '0.5', 'seconds from 1 to 3600'],
      ['--timeout', '3601', 'seconds from 1 to 3600'],
      ['--timeout', 'Infinity', 'seconds from 1 to 3600'],
      ['--timeout', '1e3', 'seconds from 1 to 3600'],
      ['--hedge-delay', '0.1', 'seconds from 0.2 to 3600'],
      ['--progress-every', '0', 'seconds from 0.1 to 86400'],
      ['--max-retry-wait', '3601', 'seconds from 0 to 3600'],
      ['--respect-retry-after', 'yes', 'switch, on or off'],
      ['--shard', '4294967296/4294967297', 'I/N with 0 <= I < N <= 1000000'],
      ['--shard', '0/1000001', 'I/N with 0 <= I < N <= 1000000'],
      ['--shard', '-1/4', 'I/N with 0 <= I < N <= 1000000'],
      ['--shard', '1.5/4', 'I/N with 0 <= I < N <= 1000000'],
      ['--shard', '0/0', 'I/N with 0 <= I < N <= 1000000'],
    ];
    server.reset();
    for (const [option, value, range] of cases) {
      const run = await zorvane([...base(), '--output', file('counts.npy'), `${option}=${value}`]);
      const why = `${option} ${value}`;
      assert.equal(run.code, 2, `${why}: ${run.stderr}`);
      assert.ok(
        run.stderr.includes(`${option} must be ${range.startsWith('I/N') ? '' : 'a'}`),
        `${why}: ${run.stderr}`,
      );
      assert.ok(run.stderr.includes(`${range}, got "${value}"`), `${why}: ${run.stderr}`);
    }
    const post = await zorvane([
      'post',
      '--url',
      server.url,
      '--path',
      '/v1/echo',
      '--input',
      input,
      '--output',
      file('counts.jsonl'),
      '--concurrency',
      '4294967297',
    ]);
    assert.equal(post.code, 2, post.stderr);
    assert.match(post.stderr, /--concurrency must be an integer from 1 to 1024/);
    assert.equal(server.requests.length, 0);
    // Each range's ends are taken.
    for (const args of [
      ['--batch-size', '1024', '--concurrency', '1', '--max-chars', '50'],
      ['--batch-size', '16', '--concurrency', '1024', '--max-chars', '256000', '--shard', '0/1'],
      ['--dimensions', '1', '--timeout', '3600', '--progress-every', '86400'],
    ]) {
      assertOk(await embed(input, file('counts.npy'), args));
    }
  });

  test("a failing server exits 1 with the library's message", async () => {
    server.answerEveryRequestWith({ status: 401, body: { error: 'bad key' } });
    const run = await zorvane([...base(), '--output', file('fails.jsonl')]);
    assert.equal(run.code, 1);
    assert.match(run.stderr, /failed: API request failed with status 401/);
  });

  test('--http: auto by default answers HTTP/1.1 servers; 2 says what to pass', async () => {
    const h1 = await startH1Server();
    try {
      const texts = textsOf(20);
      const input = writeLines('h1.txt', texts);
      const args = [
        'embed',
        '--url',
        h1.url,
        '--model',
        'm',
        '--input',
        input,
        '--batch-size',
        '3',
      ];
      for (const extra of [[], ['--http', 'auto'], ['--http', '1.1']]) {
        const run = await zorvane([...args, '--output', file('h1.f32'), ...extra]);
        assertOk(run);
        assert.deepEqual(fs.readFileSync(file('h1.f32')), expectedRows(texts), extra.join(' '));
      }
      const refused = await zorvane([...args, '--output', file('h2.f32'), '--http', '2']);
      assert.equal(refused.code, 1, refused.stderr);
      assert.match(refused.stderr, /answered in HTTP\/1\.1, not HTTP\/2: pass \{ http: '1\.1' \}/);
      assert.doesNotMatch(refused.stdout + refused.stderr, /likely re-use/);
    } finally {
      await h1.close();
    }
  });

  test('the key is sent as a bearer token and printed nowhere', async () => {
    const cases = [
      { name: 'success', action: undefined, code: 0 },
      { name: 'refused', action: { status: 403, body: 'forbidden' }, code: 1 },
      { name: 'retried timeouts', action: { hang: true }, code: 1 },
      // A gateway that reflects the request's headers into its answer.
      {
        name: 'echoed in a 401',
        action: (rec) => ({ status: 401, body: rec.headers }),
        code: 1,
        shows: /"authorization":"Bearer \[redacted\]"/,
      },
      {
        name: 'echoed in a 500',
        action: () => ({ status: 500, body: { key: KEY } }),
        code: 1,
        shows: /"key":"\[redacted\]"/,
      },
    ];
    for (const c of cases) {
      server.reset();
      server.handle((rec) => (typeof c.action === 'function' ? c.action(rec) : c.action));
      const run = await zorvane(
        [...base(), '--output', '-', '--timeout', '1', '--api-key-env', 'MY_KEY'],
        { env: { MY_KEY: KEY, KESTRIX_API_KEY: '' } },
      );
      assert.equal(run.code, c.code, `${c.name}: ${run.stderr}`);
      assert.equal(server.requests[0].headers.authorization, `Bearer ${KEY}`);
      assert.ok(!run.stdout.includes(KEY) && !run.stderr.includes(KEY), c.name);
      assert.ok(!run.stdout.includes('sk-test') && !run.stderr.includes('sk-test'), c.name);
      if (c.shows) assert.match(run.stderr, c.shows, c.name);
    }
  });
});

describe('progress', () => {
  let input;
  before(() => {
    input = writeLines('progress.txt', textsOf(40));
  });
  const args = () => [
    'embed',
    '--url',
    server.url,
    '--model',
    'm',
    '--input',
    input,
    '--output',
    file('progress.npy'),
    '--batch-size',
    '2',
    '--concurrency',
    '1',
    '--progress-every',
    '0.2',
  ];

  test('without a terminal: plain lines, then one summary line', async () => {
    server.handle(async () => ({ delayMs: 30 }));
    const run = await zorvane(args());
    assertOk(run);
    assert.ok(!run.stderr.includes('\r'));
    const lines = run.stderr.trim().split('\n');
    const summary = lines.pop();
    assert.match(summary, /^zorvane embed: 40 rows in [\d.]+ s .*20 requests, 0 retries/);
    assert.ok(lines.length > 0, run.stderr);
    for (const line of lines) {
      assert.match(line, /^zorvane embed: \d+\/40 [\d.]+% [\d.]+\/s ETA \d+:\d\d retries 0$/);
    }
  });

  test('the time waited for the server shows once there is some', async () => {
    server.reset();
    let refused = false;
    server.handle(async () => {
      if (refused) return { delayMs: 30 };
      refused = true;
      return { status: 429, headers: { 'retry-after': '1' }, body: 'slow down' };
    });
    const run = await zorvane(args());
    assertOk(run);
    const lines = run.stderr.trim().split('\n');
    lines.pop();
    assert.ok(
      lines.some((l) => / retries 1 waited (0\.9|1\.\d)s$/.test(l)),
      run.stderr,
    );
  });

  test(
    'on a terminal: a bar redrawn in place, then the summary',
    {
      skip: spawnSync('script', ['--version'], { stdio: 'ignore' }).status !== 0 && 'no script(1)',
    },
    async () => {
      server.handle(async () => ({ delayMs: 30 }));
      const command = [process.execPath, BIN, ...args()].map((a) => `'${a}'`).join(' ');
      const run = await new Promise((resolve, reject) => {
        const child = spawn('script', ['-qfec', command, '/dev/null'], {
          env: { ...process.env, KESTRIX_API_KEY: KEY },
          stdio: ['ignore', 'pipe', 'pipe'],
        });
        let out = '';
        child.stdout.on('data', (d) => (out += d));
        const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
        child.on('error', reject);
        child.on('close', (code) => {
          clearTimeout(timer);
          resolve({ code, out });
        });
      });
      assert.equal(run.code, 0, run.out);
      assert.match(run.out, /\r\[[#-]{24}\] \d+\/40 /);
      assert.match(run.out, /zorvane embed: 40 rows in /);
    },
  );
});

describe('--concurrency auto and --hedge-delay auto', () => {
  test('embed paces its chunks by the server and says where the count ended', async () => {
    const texts = textsOf(120);
    const input = writeLines('auto.txt', texts);
    server.serveWithSlots(4, 20);
    const extra = ['--batch-size', '1', '--concurrency', 'auto', '--hedge-delay', 'auto'];
    const run = await embed(input, file('auto.f32'), extra);
    assertOk(run);
    assert.deepEqual(fs.readFileSync(file('auto.f32')), expectedRows(texts));
    const summary = run.stderr.trim().split('\n').pop();
    const ended = /, (\d+) in flight at the end /.exec(summary);
    assert.ok(ended, summary);
    assert.ok(Number(ended[1]) >= 1 && Number(ended[1]) <= 12, summary);
    assert.ok(server.maxInFlight <= 24, `the server held ${server.maxInFlight} at most`);
  });

  test('auto is for embed only, and --concurrency-max goes with it', async () => {
    const input = writeLines('auto-usage.txt', textsOf(2));
    const cases = [
      [
        ['post', '--path', '/v1/echo', '--concurrency', 'auto', '--output', file('a.jsonl')],
        /--concurrency must be an integer from 1 to 1024, got "auto"/,
      ],
      [
        ['embed', '--model', 'm', '--concurrency-max', '8', '--output', file('a.npy')],
        /--concurrency-max goes with --concurrency auto/,
      ],
      [
        ['embed', '--model', 'm', '--concurrency', 'auto', '--concurrency-max', '1025'],
        /--concurrency-max must be an integer from 1 to 1024, got "1025"/,
      ],
      [
        ['embed', '--model', 'm', '--hedge-delay', 'Auto', '--output', file('a.npy')],
        /--hedge-delay must be a number of seconds from 0.2 to 3600, got "Auto"/,
      ],
    ];
    for (const [args, message] of cases) {
      const [command, ...rest] = args;
      const output = rest.includes('--output') ? [] : ['--output', file('a.npy')];
      const run = await zorvane([
        command,
        '--url',
        server.url,
        '--input',
        input,
        ...output,
        ...rest,
      ]);
      assert.equal(run.code, 2, run.stderr);
      assert.match(run.stderr, message);
    }
    assert.equal(server.requests.length, 0);
    const bounded = await embed(input, file('a.npy'), [
      '--concurrency',
      'auto',
      '--concurrency-max',
      '1',
    ]);
    assertOk(bounded);
    assert.match(bounded.stderr, /, 1 in flight at the end /);
  });
});
