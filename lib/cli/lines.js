// Input files read as lines: split on "\n" only (a trailing "\r" dropped), so the count taken
// first and the lines read after agree, whatever the texts hold. A final newline ends the last
// line; it does not start an empty one.
'use strict';
const fs = require('node:fs');

const READ_CHUNK = 1 << 22;

// Read synchronously in large blocks: a file is counted before the first request can go, and
// one indexOf per line over a few big buffers is what costs least here.
async function countLines(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const buffer = Buffer.allocUnsafe(READ_CHUNK);
    let count = 0;
    let last = 10;
    for (let n; (n = fs.readSync(fd, buffer, 0, READ_CHUNK, null)) > 0;) {
      const bytes = buffer.subarray(0, n);
      for (let at = bytes.indexOf(10); at !== -1; at = bytes.indexOf(10, at + 1)) count++;
      last = bytes[n - 1];
    }
    return last === 10 ? count : count + 1;
  } finally {
    fs.closeSync(fd);
  }
}

// Cuts chunks of bytes into the lines [start, end) of the whole, as strings; `end` null: no end.
class LineSplitter {
  constructor(start, end) {
    this.index = 0;
    this.rest = [];
    this.start = start;
    this.end = end;
  }

  done() {
    return this.end !== null && this.index >= this.end;
  }

  // The lines that `chunk` completes.
  push(chunk) {
    const lines = [];
    let from = 0;
    for (let at = chunk.indexOf(10); at !== -1 && !this.done(); at = chunk.indexOf(10, from)) {
      if (this.index >= this.start) {
        this.rest.push(chunk.subarray(from, at));
        lines.push(this.decode());
      }
      this.rest = [];
      this.index++;
      from = at + 1;
    }
    if (from < chunk.length && this.index >= this.start && !this.done())
      this.rest.push(chunk.subarray(from));
    return lines;
  }

  // The last line, when the input does not end with a newline.
  finish() {
    return this.rest.length > 0 && this.index >= this.start && !this.done() ? [this.decode()] : [];
  }

  decode() {
    let line = this.rest.length === 1 ? this.rest[0] : Buffer.concat(this.rest);
    if (line.length > 0 && line[line.length - 1] === 13) line = line.subarray(0, line.length - 1);
    return line.toString('utf8');
  }
}

// Lines [start, end) of the input, as strings; `end` null reads to the end. A file is read
// synchronously, a block at a time (from the page cache, mostly), so that a reader taking
// thousands of lines at once waits for no promise per line; standard input is read as it comes.
function* readFileLines(file, start, end) {
  const splitter = new LineSplitter(start, end);
  const fd = fs.openSync(file, 'r');
  try {
    const buffer = Buffer.allocUnsafe(READ_CHUNK);
    for (;;) {
      const n = fs.readSync(fd, buffer, 0, READ_CHUNK, null);
      if (n === 0) break;
      // The lines keep views into the chunk only until they are decoded: copy what is left.
      yield* splitter.push(buffer.subarray(0, n));
      splitter.rest = splitter.rest.map((b) => Buffer.from(b));
      if (splitter.done()) return;
    }
    yield* splitter.finish();
  } finally {
    fs.closeSync(fd);
  }
}

async function* readStdinLines(start, end) {
  const splitter = new LineSplitter(start, end);
  for await (const chunk of process.stdin) {
    yield* splitter.push(chunk);
    if (splitter.done()) return;
  }
  yield* splitter.finish();
}

function readLines(file, start = 0, end = null) {
  return file === '-' ? readStdinLines(start, end) : readFileLines(file, start, end);
}

// The `shard`-th of `shards` contiguous ranges of `total` lines; sizes differ by one at most.
function shardRange(total, shard, shards) {
  return {
    start: Math.floor((shard * total) / shards),
    end: Math.floor(((shard + 1) * total) / shards),
  };
}

module.exports = { countLines, readLines, shardRange };
