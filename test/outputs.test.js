// The command's output writers past the sizes of 32-bit arithmetic and of one Buffer or string:
// files resumed at offsets past 4 GiB (sparse files, so nothing is written before the offset),
// chunks of more than 4 GiB of rows (written to /dev/null, over memory never touched), a JSONL
// chunk longer than a string holds; and rows of no values refused rather than counted as NaN.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { openOutput, npyHeader } = require('../lib/cli/outputs');
const { startH2Server, defaultAnswer } = require('./support/h2_server');

const BIN = path.join(__dirname, '..', 'bin', 'zorvane.js');

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-outputs-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const DIMENSIONS = 1024;
const ROW_BYTES = DIMENSIONS * 4;
const ROWS_PAST_4_GIB = 2 ** 20 + 1;

function rowsOf(count, first) {
  const matrix = new Float32Array(count * DIMENSIONS);
  for (let r = 0; r < count; r++) matrix.fill(first + r, r * DIMENSIONS, (r + 1) * DIMENSIONS);
  return matrix;
}

function readFloats(file, position, count) {
  const fd = fs.openSync(file, 'r');
  try {
    const bytes = Buffer.alloc(count * 4);
    fs.readSync(fd, bytes, 0, bytes.length, position);
    return Array.from(new Float32Array(bytes.buffer, bytes.byteOffset, count));
  } finally {
    fs.closeSync(fd);
  }
}

describe('resumed past 4 GiB', () => {
  const cases = [
    {
      kind: '.npy',
      prepare(file) {
        const header = npyHeader(ROWS_PAST_4_GIB, DIMENSIONS);
        fs.writeFileSync(file, header);
        return header.length;
      },
    },
    {
      kind: '.f32',
      prepare(file) {
        fs.writeFileSync(`${file}.json`, JSON.stringify({ dtype: '<f4', dimensions: DIMENSIONS }));
        fs.writeFileSync(file, '');
        return 0;
      },
    },
  ];
  for (const c of cases) {
    test(`${c.kind}: a row cut short is dropped, new rows follow the last whole one`, async () => {
      const file = path.join(dir, `resumed${c.kind}`);
      const start = c.prepare(file);
      // The rows before are a hole, and half a row more was written when the run was killed.
      fs.truncateSync(file, start + ROWS_PAST_4_GIB * ROW_BYTES + ROW_BYTES / 2);
      const output = openOutput(file, true);
      assert.equal(output.rows, ROWS_PAST_4_GIB);
      await output.writeRows(rowsOf(2, 7), DIMENSIONS, ROWS_PAST_4_GIB);
      await output.finish(DIMENSIONS);
      const end = start + (ROWS_PAST_4_GIB + 2) * ROW_BYTES;
      assert.ok(end > 2 ** 32);
      assert.equal(fs.statSync(file).size, end);
      assert.deepEqual(readFloats(file, end - 2 * ROW_BYTES - 4, 3), [0, 7, 7]);
      assert.deepEqual(readFloats(file, end - ROW_BYTES - 4, 3), [7, 8, 8]);
      assert.deepEqual(readFloats(file, end - 4, 1), [8]);
      if (c.kind === '.npy') {
        const header = npyHeader(ROWS_PAST_4_GIB + 2, DIMENSIONS);
        const fd = fs.openSync(file, 'r');
        const head = Buffer.alloc(header.length);
        fs.readSync(fd, head, 0, head.length, 0);
        fs.closeSync(fd);
        assert.equal(head.toString('latin1'), header.toString('latin1'));
      }
    });
  }
});

describe('one chunk longer than a Buffer or a string holds', () => {
  // Memory that is only read maps the zero page: these cost no RSS, and /dev/null no disk.
  const cases = [
    {
      kind: '.npy',
      rows: ROWS_PAST_4_GIB,
      dimensions: DIMENSIONS,
      size: (r) => npyHeader(r, DIMENSIONS).length + r * ROW_BYTES,
    },
    { kind: '.f32', rows: ROWS_PAST_4_GIB, dimensions: DIMENSIONS, size: (r) => r * ROW_BYTES },
    // "0," per value: 2^29 characters and more in one chunk.
    { kind: '.jsonl', rows: 260, dimensions: 2 ** 20, size: null },
  ];
  for (const c of cases) {
    const name = `${c.kind}: ${c.rows} rows of ${c.dimensions} values in one write`;
    test(name, { timeout: 120_000 }, async () => {
      const file = path.join(dir, `null${c.kind}`);
      fs.symlinkSync('/dev/null', file);
      const output = openOutput(file, false);
      await output.writeRows(new Float32Array(c.rows * c.dimensions), c.dimensions, 0);
      assert.equal(output.rows, c.rows);
      if (c.size) assert.equal(output.sink.size, c.size(c.rows));
      await output.finish(c.dimensions);
    });
  }
});

describe('rows of no values', () => {
  for (const kind of ['.npy', '.f32', '.jsonl']) {
    test(`${kind}: refused, no NaN counted`, async () => {
      const output = openOutput(path.join(dir, `empty-rows${kind}`), false);
      await assert.rejects(output.writeRows(new Float32Array(0), 0, 0), /rows of 0 values/);
      assert.equal(output.rows, 0);
      await output.finish(null);
    });
  }
});

describe('the command, given rows of no values', () => {
  let server;
  before(async () => {
    server = await startH2Server();
  });
  after(() => server.close());

  function zorvane(args) {
    return new Promise((resolve, reject) => {
      const child = spawn(process.execPath, [BIN, ...args], {
        env: { ...process.env, OPENAI_API_KEY: 'test-key' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stderr = '';
      child.stderr.on('data', (d) => (stderr += d));
      child.stdout.resume();
      const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
      child.on('error', reject);
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, stderr });
      });
    });
  }

  const cases = [
    { name: 'float rows', embedding: [] },
    // The command asks for floats; a server may answer base64 all the same.
    { name: 'base64 rows', embedding: '' },
  ];
  for (const c of cases) {
    for (const kind of ['.npy', '.jsonl']) {
      test(`${c.name} into ${kind}: exit 1 with the library's message, no NaN`, async () => {
        server.handle((req) => {
          const answer = defaultAnswer(req);
          answer.body.data = answer.body.data.map((item) => ({ ...item, embedding: c.embedding }));
          return answer;
        });
        const input = path.join(dir, 'five.txt');
        fs.writeFileSync(input, 'a\nb\nc\nd\ne\n');
        const run = await zorvane([
          'embed',
          '--url',
          server.url,
          '--model',
          'm',
          '--input',
          input,
          '--output',
          path.join(dir, `no-values-${c.name.split(' ')[0]}${kind}`),
        ]);
        assert.equal(run.signal, null);
        assert.equal(run.code, 1, run.stderr);
        assert.match(run.stderr, /The server answered an embedding of no values for input 0/);
        assert.doesNotMatch(run.stderr, /NaN/);
      });
    }
  }
});
