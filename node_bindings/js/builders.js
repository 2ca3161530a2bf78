// The result builders of the add-on, the check that lets a text list be read as the call goes,
// and the calls' listeners on their AbortSignals. Built into the binary and run once per
// environment as a script (not a module): its value is the object of functions, and it declares
// nothing global. JS is faster here than Node-API: a loop over typed arrays makes an item for a
// fraction of a few calls per item.
(function () {
  'use strict';
  const finite = (x) => (x - x === 0 ? x : null);
  // A row starts as a copy of this, already an array of doubles: `new Array(n)` starts as one of
  // small integers, and its first double store makes its elements again. Kept to 128 KB.
  let doubles = [];
  // Puts the items of each batch in `packed` at its place in `rows`. values: Float32Array of
  // every row (read widened exactly); lengths: Uint32Array; nulls: [row, column, ...] of the
  // non-finite values; names and nameIds: the distinct `object` texts and one id per item.
  function embeddingItems(
    rows,
    batchIndices,
    batchCounts,
    values,
    lengths,
    indices,
    names,
    nameIds,
    nulls,
  ) {
    const n = lengths.length;
    const embeddings = new Array(n);
    let at = 0;
    for (let i = 0; i < n; i++) {
      const len = lengths[i];
      if (len > doubles.length && len <= 16384) doubles = new Array(len).fill(0.5);
      const row = len <= doubles.length ? doubles.slice(0, len) : new Array(len);
      for (let j = 0; j < len; j++) row[j] = values[at + j];
      embeddings[i] = row;
      at += len;
    }
    for (let k = 0; k < nulls.length; k += 2) embeddings[nulls[k]][nulls[k + 1]] = null;
    let i = 0;
    for (let b = 0; b < batchIndices.length; b++) {
      const count = batchCounts[b];
      const items = new Array(count);
      for (let k = 0; k < count; k++, i++) {
        items[k] = { embedding: embeddings[i], index: indices[i], object: names[nameIds[i]] };
      }
      rows[batchIndices[b]] = items;
    }
  }
  // Rerank results, as embeddingItems puts embeddings. texts: every present text joined; ends:
  // UTF-16 end offset of each; present: 0 or 1.
  function rerankBatches(rows, batchIndices, batchCounts, indices, scores, texts, ends, present) {
    let i = 0;
    let start = 0;
    for (let b = 0; b < batchIndices.length; b++) {
      const count = batchCounts[b];
      const items = new Array(count);
      for (let k = 0; k < count; k++, i++) {
        const end = ends[i];
        items[k] = {
          index: indices[i],
          score: finite(scores[i]),
          text: present[i] ? texts.slice(start, end) : null,
        };
        start = end;
      }
      rows[batchIndices[b]] = items;
    }
  }
  // A vectors call's matrix as one Float32Array, and one view per row: a subarray costs a
  // fraction of a Node-API call. memory: the matrix's ArrayBuffer, or its size in bytes when the
  // rows are to be copied into a buffer made here (past the engine's limits this throws), or the
  // caller's `out`, whose rows from `offset` on are the call's.
  function rowViews(memory, rows, dimensions, offset) {
    let values;
    if (memory instanceof Float32Array) {
      values = memory.subarray(offset * dimensions, (offset + rows) * dimensions);
    } else {
      const buffer = typeof memory === 'number' ? new ArrayBuffer(memory) : memory;
      values = new Float32Array(buffer, 0, rows * dimensions);
    }
    const views = new Array(rows);
    for (let i = 0; i < rows; i++) views[i] = values.subarray(i * dimensions, (i + 1) * dimensions);
    return [values, views];
  }
  // Why a vectors call's `out` cannot take rows, or '' when it can. The runtime threads write into
  // its memory while the call runs, and Node-API cannot see the buffer moved or shrunk: a
  // resizable ArrayBuffer is refused, and a plain one is marked untransferable (for good: a mark
  // cannot be undone), so that postMessage and structuredClone copy it (Node 20) or throw (later
  // releases) in place of moving its memory away. A SharedArrayBuffer neither moves nor shrinks.
  const workers =
    typeof process === 'object' && typeof process.getBuiltinModule === 'function'
      ? process.getBuiltinModule('node:worker_threads')
      : undefined;
  function holdOut(out) {
    const buffer = out.buffer;
    if (typeof SharedArrayBuffer === 'function' && buffer instanceof SharedArrayBuffer) return '';
    if (buffer.resizable) return 'one over a resizable ArrayBuffer';
    if (workers === undefined || typeof workers.markAsUntransferable !== 'function') {
      return 'one over an ArrayBuffer, which this Node cannot keep from being transferred';
    }
    workers.markAsUntransferable(buffer);
    return '';
  }
  // batches: the items of each batch, built as its answer arrived; one array in batch order.
  // A batch whose items never came (out of memory on the way) fails the call rather than vanish.
  function joinBatches(batches, n) {
    if (batches.length !== n) throw new Error("Failed to build the call's result");
    let total = 0;
    for (let b = 0; b < n; b++) {
      if (!Array.isArray(batches[b])) throw new Error("Failed to build the call's result");
      total += batches[b].length;
    }
    const data = new Array(total);
    let at = 0;
    for (let b = 0; b < n; b++) {
      const items = batches[b];
      for (let i = 0; i < items.length; i++) data[at++] = items[i];
    }
    return data;
  }
  // counts: labels per input; labels and ends as texts above; scores: one per label.
  function classifyLists(counts, labels, ends, scores) {
    const lists = new Array(counts.length);
    let k = 0;
    let start = 0;
    for (let i = 0; i < counts.length; i++) {
      const m = counts[i];
      const list = new Array(m);
      for (let j = 0; j < m; j++, k++) {
        const end = ends[k];
        list[j] = { label: labels.slice(start, end), score: finite(scores[k]) };
        start = end;
      }
      lists[i] = list;
    }
    return lists;
  }
  // Whether a text list may be read as the call goes: every element a string.
  function allStrings(list) {
    for (let i = 0; i < list.length; i++) if (typeof list[i] !== 'string') return false;
    return true;
  }
  // Texts [from, to) of `list`, each read once, as the arguments of `take`: one call into the
  // add-on for the run, where the add-on reading them one by one pays a lookup for each. A plain
  // loop and the apply of this script's start: nothing the caller may have replaced runs.
  const apply = Reflect.apply;
  function passTexts(take, list, from, to) {
    const texts = new Array(to - from);
    for (let i = from; i < to; i++) texts[i - from] = list[i];
    apply(take, undefined, texts);
  }
  // The calls and streams (lib/stream.js, through the add-on's exports) sharing one AbortSignal
  // share one listener on it: Node warns of a leak once a signal has more than ten, and how many
  // share one is the caller's choice.
  const watched = new WeakMap();
  function watchAbort(signal, onAbort) {
    let watch = watched.get(signal);
    if (watch === undefined) {
      const calls = new Set();
      const listener = () => {
        for (const call of calls) call();
      };
      signal.addEventListener('abort', listener);
      watch = { calls, listener };
      watched.set(signal, watch);
    }
    watch.calls.add(onAbort);
  }
  function unwatchAbort(signal, onAbort) {
    const watch = watched.get(signal);
    if (watch === undefined || !watch.calls.delete(onAbort) || watch.calls.size > 0) return;
    watched.delete(signal);
    signal.removeEventListener('abort', watch.listener);
  }
  return {
    embeddingItems,
    rerankBatches,
    joinBatches,
    classifyLists,
    allStrings,
    passTexts,
    rowViews,
    holdOut,
    watchAbort,
    unwatchAbort,
  };
})();
