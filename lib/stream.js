// embedStream: texts read lazily from any iterable or async iterable, embedded a chunk at a time
// (one request's worth of texts, each chunk one embedVectors call, several started by one native
// call), up to max_concurrent_requests chunks in flight and, with the answered ones waiting for the
// consumer and those waiting their turn at the stream's gate, READY_CHUNKS more held, yielded in
// source order. Reading stops while that many are held, so a slow consumer holds the source back.
// A failure ends the stream where it happened: the chunks before it still come, then the failure.
// Leaving the loop or aborting resets every request still on the wire, each chunk by its own
// control.
'use strict';
const { types } = require('node:util');
// The defaults and ranges the native side has too: it is built from the same file.
const DEFAULTS = require('./defaults.json');

const DEFAULT_WINDOW = DEFAULTS.max_concurrent_requests;

// Chunks held beyond those in flight, for a consumer busy with the one before them.
const READY_CHUNKS = 4;
// With the window full, chunks are read and started once this many have room: the rest of the
// chunks read ahead keep the wire busy meanwhile.
const START_AT_LEAST = READY_CHUNKS / 2;
const REPORT_EVERY_MS = 100;
// The ranges of the counts a call takes.
const COUNTS = {
  batch_size: DEFAULTS.ranges.batch_size,
  max_concurrent_requests: DEFAULTS.ranges.max_concurrent_requests,
  max_concurrent_requests_max: DEFAULTS.ranges.max_concurrent_requests_max,
  max_chars_per_request: DEFAULTS.ranges.max_chars_per_request,
  dimensions: [1, 2 ** 32 - 1],
  out_offset: [0, 2 ** 32 - 1],
};

function typeName(value) {
  return value === null ? 'null' : typeof value;
}

// Whether every count given is one that a call takes (their types are checked already).
function countsTaken(settings) {
  for (const [name, [least, most]] of Object.entries(COUNTS)) {
    const value = settings[name];
    if (value === undefined || value === null) continue;
    if (name === 'max_concurrent_requests' && value === 'auto') continue;
    if (!Number.isInteger(value) || value < least || value > most) return false;
  }
  return true;
}

function iteratorOf(source) {
  if (source !== null && source !== undefined) {
    if (typeof source[Symbol.asyncIterator] === 'function') return source[Symbol.asyncIterator]();
    if (typeof source[Symbol.iterator] === 'function' && typeof source !== 'string') {
      return source[Symbol.iterator]();
    }
  }
  const err = new TypeError(
    `\`source\` must be an iterable or async iterable of strings, got ${typeName(source)}`,
  );
  err.code = 'napi_object_expected';
  throw err;
}

// Chunks whose answers nobody will take: their requests are reset, what comes back is dropped.
function resetChunks(entries) {
  for (const entry of entries) {
    if (!entry.abort) continue;
    entry.dropped = true;
    entry.abort(entry.index);
  }
}

class EmbeddingStream {
  // `native`: the add-on's private entry for streams (its `stream` export).
  constructor(native, client, source, options) {
    if (options === undefined || options === null) options = {};
    if (typeof options !== 'object' || Array.isArray(options)) {
      const err = new TypeError(`\`options\` must be an object, got ${typeName(options)}`);
      err.code = 'napi_object_expected';
      throw err;
    }
    const { signal, onProgress, ...settings } = options;
    if (signal !== undefined && signal !== null && typeof signal?.addEventListener !== 'function') {
      const err = new TypeError(`\`signal\` must be an AbortSignal, got ${typeName(signal)}`);
      err.code = 'napi_object_expected';
      throw err;
    }
    if (onProgress !== undefined && onProgress !== null && typeof onProgress !== 'function') {
      const err = new TypeError(`\`onProgress\` must be a function, got ${typeName(onProgress)}`);
      err.code = 'napi_function_expected';
      throw err;
    }
    // The settings as embedVectors reads them: its TypeError for a wrong type (or a `this` that
    // is no client).
    native.checkOptions.call(client, settings);
    // A count no call takes: the first chunk, of one text, is refused as embedVectors refuses it,
    // before anything is sent, and nothing more is read (chunks cut by a wrapped or clamped batch
    // size would have read millions of texts first).
    const usable = countsTaken(settings);
    this._chunkTexts = usable ? (settings.batch_size ?? DEFAULTS.batch_size) : 1;
    const fixed = settings.max_concurrent_requests;
    this._auto = usable && fixed === 'auto';
    this._window = usable && !this._auto ? (fixed ?? DEFAULT_WINDOW) : 1;
    this._ahead = usable ? READY_CHUNKS : 0;
    // At most a window of chunks on the wire, in source order. With 'auto' the stream is one call
    // to the limiter: its chunks' calls report into one limiter (and one latency window for
    // 'auto' hedging), and the gate lets as many through as it allows.
    this._gate = native.gate.call(client, usable ? settings : undefined, this._window);
    this._client = client;
    this._native = native;
    this._settings = settings;
    this._source = iteratorOf(source);
    this._sourceClosed = false;
    this._total = Array.isArray(source) ? source.length : null;
    this._signal = signal ?? undefined;
    this._onProgress = onProgress ?? undefined;

    // Chunks in source order, not yet yielded: { offset, abort, index, chunk } once answered,
    // { failed, error } for the failure that ends the stream there.
    this._queue = [];
    this._read = 0; // texts taken from the source
    this._reading = false;
    this._exhausted = false;
    this._ending = false; // failed somewhere: nothing more is read or sent
    this._failure = undefined;
    this._failed = false; // the failure is to be told now
    this._finished = false;
    this._waiters = [];
    this._counts = { done: 0, requests: 0, retries: 0, hedges: 0, waited_s: 0 };
    // The chunks' requests wait together in a pause of their endpoint: their waits are counted
    // as wall time, each placed at its chunk's start, overlaps once.
    this._waitedUntil = 0;
    this._started = Date.now();
    this._lastReport = 0;

    if (this._signal) {
      const abortSignal = this._signal;
      this._onAbort = () => {
        let reason;
        try {
          reason = abortSignal.reason;
        } catch (err) {
          reason = err;
        }
        this._failNow(reason);
      };
      try {
        if (abortSignal.aborted) this._onAbort();
        else native.watchAbort(abortSignal, this._onAbort);
      } catch (err) {
        // A signal that refuses the listener: no stream, and the source opened for it is closed.
        this._signal = undefined;
        this._closeSource();
        throw err;
      }
    }
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    return new Promise((resolve, reject) => {
      this._waiters.push({ resolve, reject });
      this._settleWaiters();
      this._pump();
    });
  }

  // Leaving the loop: nothing more is read or sent, and what is in flight is reset.
  return() {
    this._stop();
    this._settleWaiters();
    return Promise.resolve({ value: undefined, done: true });
  }

  // Chunks in flight at most: the limiter's count now under 'auto', else the setting.
  _windowNow() {
    if (!this._auto) return this._window;
    return this._native.concurrency(this._gate) ?? this._window;
  }

  // Reads and starts as many chunks as there is room for, in one native call. Those beyond the
  // window wait at its gate and go out as the chunks before them end, without the JS thread.
  // Once the window is full, reading waits until a few chunks have room, so a call starts several.
  _pump() {
    if (this._finished || this._ending || this._reading || this._exhausted) return;
    const window = this._windowNow();
    const room = window + this._ahead - this._queue.length;
    if (room <= 0 || (room < START_AT_LEAST && this._queue.length > window)) return;
    this._reading = true;
    const texts = [];
    this._readTexts(texts, room * this._chunkTexts).then(
      () => {
        this._reading = false;
        if (this._finished || this._ending) return;
        if (texts.length > 0) this._start(texts);
        if (this._exhausted) this._settleWaiters();
        else this._pump();
      },
      (err) => {
        this._reading = false;
        if (this._finished || this._ending) return;
        // The whole chunks read before the failure go out as they would have one by one.
        const whole = texts.length - (texts.length % this._chunkTexts);
        this._read -= texts.length - whole;
        if (whole > 0) this._start(texts.slice(0, whole));
        this._failAfterSent(err);
      },
    );
  }

  // Up to `most` texts into `texts`; an iterator that answers at once is read in one loop.
  async _readTexts(texts, most) {
    const source = this._source;
    while (texts.length < most) {
      let step = source.next();
      if (step !== null && typeof step?.then === 'function') {
        step = await step;
        if (this._finished || this._ending) return;
      }
      if (step.done) {
        this._exhausted = true;
        return;
      }
      if (typeof step.value !== 'string') {
        const what = typeName(step.value);
        const err = new TypeError(`\`source\` item ${this._read} must be a string, got ${what}`);
        err.code = 'napi_string_expected';
        throw err;
      }
      texts.push(step.value);
      this._read++;
    }
  }

  // The chunks of `texts`, each one embedVectors call as the native side makes it (its rows at
  // its place in `out`, if given), all started by one native call; each chunk's request is reset
  // by the abort that call hands back.
  _start(texts) {
    const first = this._read - texts.length;
    const per = this._chunkTexts;
    const entries = [];
    for (let at = 0; at < texts.length; at += per) {
      entries.push({
        offset: first + at,
        texts: Math.min(per, texts.length - at),
        abort: undefined,
        index: entries.length,
        chunk: undefined,
        dropped: false,
        last: undefined,
      });
    }
    const progress = this._onProgress ? entries.map((entry) => (p) => (entry.last = p)) : undefined;
    let made;
    try {
      made = this._native.embedWindow.call(
        this._client,
        texts,
        this._settings,
        first,
        per,
        progress,
        this._gate,
      );
    } catch (err) {
      this._failAfterSent(err);
      return;
    }
    const [calls, abort] = made;
    for (const entry of entries) {
      entry.abort = abort;
      this._queue.push(entry);
      calls[entry.index].then(
        (result) => this._answered(entry, result),
        (err) => {
          if (!entry.dropped) this._failAt(entry, err);
        },
      );
    }
  }

  _answered(entry, result) {
    if (entry.dropped) return;
    let requestTime = 0;
    for (const t of result.individual_request_times) requestTime += t;
    entry.chunk = {
      dimensions: result.dimensions,
      endpoints: result.endpoints,
      matrix: result.matrix,
      model: result.model,
      offset: entry.offset,
      request_time: requestTime,
      usage: result.usage,
      vectors: result.vectors,
    };
    const last = entry.last;
    if (last) {
      this._counts.requests += last.requests;
      this._counts.retries += last.retries;
      this._counts.hedges += last.hedges;
      // The chunk's call began when its turn came at the gate, its elapsed_s ago.
      this._addWait(last.waited_s, Date.now() - 1000 * last.elapsed_s);
    }
    this._counts.done += entry.texts;
    this._report(false);
    this._settleWaiters();
    this._pump();
  }

  _settleWaiters() {
    while (this._waiters.length > 0) {
      const waiter = this._waiters[0];
      if (this._failed) {
        this._waiters.shift();
        const err = this._failure;
        this._failed = false; // told once; the stream is done after
        waiter.reject(err);
        continue;
      }
      if (this._finished) {
        this._waiters.shift();
        waiter.resolve({ value: undefined, done: true });
        continue;
      }
      const head = this._queue[0];
      if (head && head.chunk) {
        this._queue.shift();
        this._waiters.shift();
        waiter.resolve({ value: head.chunk, done: false });
        continue;
      }
      if (head && head.failed) {
        this._queue.shift();
        this._failure = head.error;
        this._failed = true;
        this._stop();
        continue;
      }
      if (!head && this._exhausted) {
        this._stop();
        continue;
      }
      return;
    }
  }

  // A chunk failed: the chunks after it are reset, and the stream ends there, once the chunks
  // before it have come (each within its timeout). An earlier chunk that fails meanwhile takes its
  // place, so the stream always ends at its first failure in source order.
  _failAt(entry, err) {
    resetChunks(this._queue.splice(this._queue.indexOf(entry)));
    this._endAfterQueue(err);
  }

  // The source failed, or a chunk could not be started: every chunk already sent comes first.
  _failAfterSent(err) {
    if (!this._ending) this._endAfterQueue(err);
  }

  _endAfterQueue(err) {
    this._queue.push({ failed: true, error: err });
    this._ending = true;
    this._closeSource();
    this._settleWaiters();
  }

  // An abort: the stream fails at once, whatever was answered.
  _failNow(err) {
    if (this._finished) return;
    this._failure = err;
    this._failed = true;
    this._stop();
    this._settleWaiters();
  }

  // Ends the stream: the last report, the source closed, every chunk in flight aborted.
  _stop() {
    if (this._finished) return;
    this._finished = true;
    resetChunks(this._queue);
    this._queue = [];
    if (this._signal) {
      try {
        this._native.unwatchAbort(this._signal, this._onAbort);
      } catch {
        // A signal that fails to let go of the listener: the stream is over all the same.
      }
    }
    this._closeSource();
    this._report(true);
  }

  _closeSource() {
    if (this._sourceClosed) return;
    this._sourceClosed = true;
    if (typeof this._source.return !== 'function') return;
    try {
      const closed = this._source.return();
      if (closed !== null && typeof closed?.then === 'function') closed.then(undefined, () => {});
    } catch {
      // A source that fails to close is done with anyway.
    }
  }

  // `waited_s` of a chunk just answered, which started at `startedAt` (ms).
  _addWait(waitedS, startedAt) {
    if (!(waitedS > 0)) return;
    const from = (startedAt - this._started) / 1000;
    const end = Math.min(from + waitedS, (Date.now() - this._started) / 1000);
    const start = Math.max(from, this._waitedUntil);
    if (end > start) this._counts.waited_s += end - start;
    this._waitedUntil = Math.max(this._waitedUntil, end);
  }

  _report(final) {
    if (!this._onProgress) return;
    const now = Date.now();
    if (!final && now - this._lastReport < REPORT_EVERY_MS) return;
    this._lastReport = now;
    try {
      const returned = this._onProgress({
        done: this._counts.done,
        total: this._total,
        requests: this._counts.requests,
        retries: this._counts.retries,
        hedges: this._counts.hedges,
        concurrency: this._windowNow(),
        elapsed_s: (now - this._started) / 1000,
        waited_s: this._counts.waited_s,
      });
      // Not awaited; a rejection with nobody to handle it would end the process.
      if (types.isPromise(returned)) returned.then(undefined, () => {});
    } catch {
      // The callback's failure is its own; the stream goes on.
    }
  }
}

// Adds embedStream to the class, built on the add-on's private entry for streams: each chunk
// one call as embedVectors makes it, and the signals' listeners shared with the calls'.
function addEmbedStream(ZorvaneClient, native) {
  Object.defineProperty(ZorvaneClient.prototype, 'embedStream', {
    value: function embedStream(source, options) {
      return new EmbeddingStream(native, this, source, options);
    },
    writable: true,
    enumerable: true,
    configurable: true,
  });
}

module.exports = { addEmbedStream };
