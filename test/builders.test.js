// The add-on's JS builders, loaded from their file as the add-on runs them: what the public
// methods cannot reach (a batch whose items were lost on the way, the script's scope).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const file = path.join(__dirname, '..', 'node_bindings', 'js', 'builders.js');
const source = fs.readFileSync(file, 'utf8');

test('the script leaves nothing in the scope it runs in, so it may run again there', () => {
  const context = vm.createContext({});
  for (let run = 0; run < 2; run++) vm.runInContext(source, context, { filename: file });
  assert.deepEqual(Reflect.ownKeys(context), []);
});

test('joinBatches joins in batch order and refuses a batch that never came', () => {
  const { joinBatches } = vm.runInNewContext(source, {}, { filename: file });
  assert.deepEqual(Array.from(joinBatches([[1, 2], [], [3]], 3)), [1, 2, 3]);
  const holes = [
    // eslint-disable-next-line no-sparse-arrays -- the hole is the case
    { why: 'a hole inside', batches: [[1], , [3]], n: 3 },
    { why: 'the last batch missing', batches: [[1], [2]], n: 3 },
    { why: 'more batches than requests', batches: [[1], [2]], n: 1 },
  ];
  for (const c of holes)
    assert.throws(() => joinBatches(c.batches, c.n), /Failed to build the call's result/, c.why);
});

test(
  "rowViews: the matrix over the memory given or its own, a view per row; past the engine's " +
    'limits a throw',
  () => {
    const { rowViews } = vm.runInNewContext(source, {}, { filename: file });
    const given = new ArrayBuffer(24);
    for (const memory of [given, 24]) {
      const [matrix, views] = rowViews(memory, 3, 2);
      assert.equal(matrix.length, 6);
      if (memory === given) assert.equal(matrix.buffer, given);
      const layout = Array.from(views, (v) => [v.byteOffset, v.length, v.buffer === matrix.buffer]);
      assert.equal(JSON.stringify(layout), '[[0,2,true],[8,2,true],[16,2,true]]');
    }
    // A Float32Array of 2^32 + 1 values is past Node 20's limit, an array of as many views past
    // every engine's: a RangeError the add-on turns into the call's rejection. The 16 GiB are
    // never touched.
    assert.throws(() => rowViews(4 * (2 ** 32 + 1), 2 ** 32 + 1, 1), { name: 'RangeError' });
  },
);
