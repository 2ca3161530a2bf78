// embedStream: texts read lazily from any iterable or async iterable, embedded a chunk at a time
// (one request's worth of texts, each chunk one embedVectors call), up to max_concurrent_requests
// chunks in flight and, with the answered ones waiting for the consumer, READY_CHUNKS more held,
// yielded in source order. Reading stops while that many are held, so a slow consumer holds the
// source back; leaving the loop or aborting resets every request still on the wire through the
// chunks' shared signal.
'use strict';
const { setMaxListeners } = require('node:events');

// Chunks held beyond those in flight, for a consumer busy with the one before them.
const READY_CHUNKS = 4;
const REPORT_EVERY_MS = 100;

function typeName(value) {
  return value === null ? 'null' : typeof value;
}

// The two settings the stream itself needs, once their types have been checked; their values
// are checked by the first chunk's call.
function readCount(options, name, fallback) {
  const value = options[name];
  if (value === undefined || value === null) return fallback;
  return Math.max(1, Math.min(Math.floor(value) || 1, 1 << 20));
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

class EmbeddingStream {
  constructor(embedVectors, client, source, options) {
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
    // The native call reads the settings as embedVectors does, and throws its TypeError for a
    // wrong type (or a `this` that is no client); with no texts, it sends nothing.
    embedVectors.call(client, [], settings).catch(() => {});
    this._chunkTexts = readCount(settings, 'batch_size', 128);
    this._window = readCount(settings, 'max_concurrent_requests', 32);
    this._embed = (texts, offset, chunkOptions) =>
      embedVectors.call(client, texts, chunkOptions, offset);
    this._settings = settings;
    this._source = iteratorOf(source);
    this._total = Array.isArray(source) ? source.length : null;
    this._controller = new AbortController();
    // Each chunk in flight listens to it: that many are expected, not a leak.
    setMaxListeners(this._window + READY_CHUNKS + 1, this._controller.signal);
    this._signal = signal ?? undefined;
    this._onProgress = onProgress ?? undefined;

    this._queue = []; // chunks in source order: { offset, chunk } once answered
    this._running = 0;
    this._read = 0; // texts taken from the source
    this._reading = false;
    this._exhausted = false;
    this._failure = undefined;
    this._failed = false;
    this._finished = false;
    this._waiters = [];
    this._counts = { done: 0, requests: 0, retries: 0, hedges: 0 };
    this._started = Date.now();
    this._lastReport = 0;

    if (this._signal) {
      this._onAbort = () => this._fail(this._signal.reason);
      if (this._signal.aborted) this._fail(this._signal.reason);
      else this._signal.addEventListener('abort', this._onAbort);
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

  _pump() {
    if (this._finished || this._reading || this._exhausted) return;
    if (this._running >= this._window || this._queue.length >= this._window + READY_CHUNKS) return;
    this._reading = true;
    this._readChunk().then(
      (texts) => {
        this._reading = false;
        if (this._finished) return;
        if (texts.length === 0) {
          this._exhausted = true;
          this._settleWaiters();
          return;
        }
        this._start(texts);
        this._pump();
      },
      (err) => {
        this._reading = false;
        this._fail(err);
      },
    );
  }

  async _readChunk() {
    const texts = [];
    while (texts.length < this._chunkTexts) {
      let step = this._source.next();
      if (step !== null && typeof step?.then === 'function') step = await step;
      if (this._finished) return texts;
      if (step.done) break;
      if (typeof step.value !== 'string') {
        const what = typeName(step.value);
        const err = new TypeError(`\`source\` item ${this._read} must be a string, got ${what}`);
        err.code = 'napi_string_expected';
        throw err;
      }
      texts.push(step.value);
      this._read++;
    }
    return texts;
  }

  _start(texts) {
    const entry = { offset: this._read - texts.length, chunk: undefined };
    let last;
    const options = {
      ...this._settings,
      signal: this._controller.signal,
      onProgress: this._onProgress ? (p) => (last = p) : undefined,
    };
    let call;
    try {
      call = this._embed(texts, entry.offset, options);
    } catch (err) {
      this._fail(err);
      return;
    }
    this._running++;
    this._queue.push(entry);
    call.then(
      (result) => {
        this._running--;
        if (this._finished) return;
        let requestTime = 0;
        for (const t of result.individual_request_times) requestTime += t;
        entry.chunk = {
          dimensions: result.dimensions,
          matrix: result.matrix,
          model: result.model,
          offset: entry.offset,
          request_time: requestTime,
          usage: result.usage,
          vectors: result.vectors,
        };
        if (last) {
          this._counts.requests += last.requests;
          this._counts.retries += last.retries;
          this._counts.hedges += last.hedges;
        }
        this._counts.done += texts.length;
        this._report(false);
        this._settleWaiters();
        this._pump();
      },
      (err) => {
        this._running--;
        this._fail(err);
      },
    );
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
      if (!head && this._exhausted) {
        this._stop();
        continue;
      }
      return;
    }
  }

  _fail(err) {
    if (this._finished) return;
    this._failure = err;
    this._failed = true;
    this._stop(err);
    this._settleWaiters();
  }

  // Ends the stream: the last report, the source closed, every chunk in flight aborted.
  _stop(reason) {
    if (this._finished) return;
    this._finished = true;
    this._queue = [];
    if (this._signal) this._signal.removeEventListener('abort', this._onAbort);
    this._controller.abort(reason);
    if (typeof this._source.return === 'function') {
      try {
        const closed = this._source.return();
        if (closed !== null && typeof closed?.then === 'function') closed.then(undefined, () => {});
      } catch {
        // A source that fails to close is done with anyway.
      }
    }
    this._report(true);
  }

  _report(final) {
    if (!this._onProgress) return;
    const now = Date.now();
    if (!final && now - this._lastReport < REPORT_EVERY_MS) return;
    this._lastReport = now;
    try {
      this._onProgress({
        done: this._counts.done,
        total: this._total,
        requests: this._counts.requests,
        retries: this._counts.retries,
        hedges: this._counts.hedges,
        elapsed_s: (now - this._started) / 1000,
      });
    } catch {
      // The callback's failure is its own; the stream goes on.
    }
  }
}

// Adds embedStream to the class, built on its native embedVectors.
function addEmbedStream(ZorvaneClient) {
  const embedVectors = ZorvaneClient.prototype.embedVectors;
  Object.defineProperty(ZorvaneClient.prototype, 'embedStream', {
    value: function embedStream(source, options) {
      return new EmbeddingStream(embedVectors, this, source, options);
    },
    writable: true,
    enumerable: true,
    configurable: true,
  });
}

module.exports = { addEmbedStream };
