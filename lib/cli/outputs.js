// Output files written row by row, in order, so that what a killed run leaves is a valid file of
// the rows before it; `resume` opens such a file, cuts off a row written in part and goes on from
// there. The rows are float32 in host order: little-endian on every platform the package has.
'use strict';
const fs = require('node:fs');

const NPY_MAGIC = Buffer.from('\x93NUMPY\x01\x00', 'latin1');
// The row count is written this wide in every header, so the header is rewritten in place, with
// the same length, after every chunk: a killed run leaves a file numpy reads.
const NPY_ROWS_WIDTH = 20;
// A Buffer holds at most 4 GiB on Node 20, a string some 2^29 characters: rows are written in
// pieces of at most these sizes, whatever the length of a chunk.
const PIECE_BYTES = 2 ** 30;
const PIECE_CHARS = 2 ** 26;

function resumeError(file, why) {
  const err = new Error(`cannot resume ${file}: ${why}; remove it to start again`);
  err.code = 'ZORVANE_RESUME';
  return err;
}

function outputKind(file) {
  if (file === '-' || file.endsWith('.jsonl')) return 'jsonl';
  if (file.endsWith('.npy')) return 'npy';
  if (file.endsWith('.f32')) return 'f32';
  return null;
}

// A file written at an offset that only grows; `-` is standard output, which cannot resume.
class Sink {
  constructor(file, resume) {
    this.file = file;
    this.size = 0;
    if (file === '-') {
      this.fd = null;
      return;
    }
    this.fd = fs.openSync(file, resume && fs.existsSync(file) ? 'r+' : 'w');
    this.size = resume ? fs.fstatSync(this.fd).size : 0;
  }

  read(position, length) {
    const buffer = Buffer.alloc(length);
    const n = fs.readSync(this.fd, buffer, 0, length, position);
    return buffer.subarray(0, n);
  }

  // Only when the size changes: a device or a pipe (/dev/null) cannot be truncated, and after
  // whole writes there is nothing to cut.
  truncate(size) {
    if (size === this.size) return;
    fs.ftruncateSync(this.fd, size);
    this.size = size;
  }

  async append(buffer) {
    if (this.fd === null) {
      if (!process.stdout.write(buffer)) {
        await new Promise((resolve) => process.stdout.once('drain', resolve));
      }
      return;
    }
    // The size follows each write, so that after a write that failed half-way (a full disk) it
    // is what the file holds.
    for (let done = 0; done < buffer.length;) {
      const n = fs.writeSync(this.fd, buffer, done, buffer.length - done, this.size);
      done += n;
      this.size += n;
    }
  }

  writeAt(position, buffer) {
    fs.writeSync(this.fd, buffer, 0, buffer.length, position);
  }

  close() {
    if (this.fd !== null) fs.closeSync(this.fd);
  }
}

async function appendMatrix(sink, matrix) {
  for (let at = 0; at < matrix.byteLength; at += PIECE_BYTES) {
    const length = Math.min(PIECE_BYTES, matrix.byteLength - at);
    await sink.append(Buffer.from(matrix.buffer, matrix.byteOffset + at, length));
  }
}

// A row of no values would make every count here NaN.
function checkDimensions(dimensions) {
  if (!(dimensions > 0)) throw new Error(`the server answered rows of ${dimensions} values`);
}

function rowCount(matrix, dimensions) {
  checkDimensions(dimensions);
  return matrix.length / dimensions;
}

function npyHeader(rows, dimensions) {
  const rowsField = String(rows).padEnd(NPY_ROWS_WIDTH);
  const dict = `{'descr': '<f4', 'fortran_order': False, 'shape': (${rowsField}, ${dimensions}), }`;
  // Magic, version and length take 10 bytes; numpy aligns the data to 64.
  const unpadded = 10 + dict.length + 1;
  const text = dict + ' '.repeat((64 - (unpadded % 64)) % 64) + '\n';
  const length = Buffer.alloc(2);
  length.writeUInt16LE(text.length);
  return Buffer.concat([NPY_MAGIC, length, Buffer.from(text, 'latin1')]);
}

class NpyOutput {
  constructor(file, resume) {
    this.sink = new Sink(file, resume);
    this.rows = 0;
    this.dimensions = null;
    this.headerLength = 0;
    if (this.sink.size > 0) this._reopen();
  }

  _reopen() {
    const { file } = this.sink;
    const start = this.sink.read(0, 10);
    if (start.length < 10 || !start.subarray(0, 8).equals(NPY_MAGIC)) {
      throw resumeError(file, 'it is not a .npy file this command wrote');
    }
    const length = 10 + start.readUInt16LE(8);
    const header = this.sink.read(0, length);
    const shape = /'shape': \((\d+) *, (\d+)\)/.exec(header.toString('latin1'));
    if (!shape || !npyHeader(Number(shape[1]), Number(shape[2])).equals(header)) {
      throw resumeError(file, 'its header is not one this command writes');
    }
    this.dimensions = Number(shape[2]);
    this.headerLength = length;
    const whole = Math.floor((this.sink.size - length) / (4 * this.dimensions || 1));
    this.rows = Math.min(Number(shape[1]), whole);
    if (this.rows === 0) {
      // No row yet (a run that failed before its first left shape (0, 0)): the file takes the
      // row length of the first rows written, as a new one does.
      this.sink.truncate(0);
      this.dimensions = null;
      this.headerLength = 0;
      return;
    }
    this.sink.truncate(length + this.rows * 4 * this.dimensions);
    this.sink.writeAt(0, npyHeader(this.rows, this.dimensions));
  }

  // The rows whose bytes are all in the file.
  _rowsOnDisk() {
    return Math.max(0, Math.floor((this.sink.size - this.headerLength) / (4 * this.dimensions)));
  }

  async writeRows(matrix, dimensions) {
    checkDimensions(dimensions);
    if (this.dimensions === null) {
      this.dimensions = dimensions;
      const header = npyHeader(0, dimensions);
      this.headerLength = header.length;
      await this.sink.append(header);
    } else if (dimensions !== this.dimensions) {
      throw new Error(`rows of ${dimensions} values after rows of ${this.dimensions}`);
    }
    try {
      await appendMatrix(this.sink, matrix);
    } finally {
      this.rows = this._rowsOnDisk();
    }
    this.sink.writeAt(0, npyHeader(this.rows, dimensions));
  }

  async finish(dimensions) {
    try {
      if (this.dimensions === null) {
        // No rows at all: still a file numpy reads, of shape (0, dimensions or 0).
        await this.sink.append(npyHeader(0, dimensions ?? 0));
      } else if (this.sink.size < this.headerLength) {
        // The disk filled up inside the header: an empty file rather than a torn one.
        this.sink.truncate(0);
      } else {
        // After a failed write, the header counts the whole rows that made it and the part of a
        // row after them goes.
        this.sink.truncate(this.headerLength + this.rows * 4 * this.dimensions);
        this.sink.writeAt(0, npyHeader(this.rows, this.dimensions));
      }
    } finally {
      this.sink.close();
    }
  }
}

// Raw rows; the shape is in the sidecar FILE.json, `{"dtype":"<f4","dimensions":D}`, written
// before the first row. The row count is the file's size over 4 * D.
class F32Output {
  constructor(file, resume) {
    this.sink = new Sink(file, resume);
    this.sidecar = `${file}.json`;
    this.rows = 0;
    this.dimensions = null;
    if (this.sink.size > 0) {
      let meta;
      try {
        meta = JSON.parse(fs.readFileSync(this.sidecar, 'utf8'));
      } catch (err) {
        throw resumeError(file, `its sidecar ${this.sidecar} cannot be read (${err.message})`);
      }
      if (meta.dtype !== '<f4' || !Number.isInteger(meta.dimensions) || meta.dimensions < 1) {
        throw resumeError(file, `its sidecar ${this.sidecar} is not one this command writes`);
      }
      this.dimensions = meta.dimensions;
      this.rows = Math.floor(this.sink.size / (4 * this.dimensions));
      this.sink.truncate(this.rows * 4 * this.dimensions);
    }
  }

  _writeSidecar(dimensions) {
    fs.writeFileSync(this.sidecar, `${JSON.stringify({ dtype: '<f4', dimensions })}\n`);
  }

  async writeRows(matrix, dimensions) {
    checkDimensions(dimensions);
    if (this.dimensions === null) {
      this.dimensions = dimensions;
      this._writeSidecar(dimensions);
    } else if (dimensions !== this.dimensions) {
      throw new Error(`rows of ${dimensions} values after rows of ${this.dimensions}`);
    }
    try {
      await appendMatrix(this.sink, matrix);
    } finally {
      this.rows = Math.floor(this.sink.size / (4 * this.dimensions)); // whole rows in the file
    }
  }

  async finish(dimensions) {
    try {
      if (this.dimensions === null) this._writeSidecar(dimensions ?? null);
      else this.sink.truncate(this.rows * 4 * this.dimensions); // a row cut by a failed write
    } finally {
      this.sink.close();
    }
  }
}

// One JSON value a line; a line without its newline is a line cut short, and resume drops it.
class JsonlOutput {
  constructor(file, resume) {
    this.sink = new Sink(file, resume);
    this.rows = 0;
    if (this.sink.size > 0) this._reopen();
  }

  _reopen() {
    let complete = 0;
    const block = 1 << 20;
    // Its first index tells a resumed run whether the file is of the same range of lines.
    const head = this.sink.read(0, Math.min(block, this.sink.size)).toString('utf8');
    const firstLine = head.slice(0, head.indexOf('\n'));
    try {
      this.firstIndex = JSON.parse(firstLine).index;
    } catch {
      this.firstIndex = undefined;
    }
    for (let position = 0; position < this.sink.size; position += block) {
      const bytes = this.sink.read(position, Math.min(block, this.sink.size - position));
      for (let at = bytes.indexOf(10); at !== -1; at = bytes.indexOf(10, at + 1)) {
        this.rows++;
        complete = position + at + 1;
      }
    }
    this.sink.truncate(complete);
  }

  async writeLines(lines) {
    const bytes = Buffer.from(lines.join(''), 'utf8');
    const from = this.sink.size;
    try {
      await this.sink.append(bytes);
    } finally {
      // A write that failed half-way (a full disk) counts the lines whose newline made it.
      const written = this.sink.fd === null ? bytes.length : this.sink.size - from;
      if (written === bytes.length) {
        this.rows += lines.length;
      } else {
        const whole = bytes.subarray(0, written);
        for (let at = whole.indexOf(10); at !== -1; at = whole.indexOf(10, at + 1)) this.rows++;
      }
    }
  }

  // Each row as {"index": i, "embedding": [...]}, i counted from `firstIndex`.
  async writeRows(matrix, dimensions, firstIndex) {
    const rows = rowCount(matrix, dimensions);
    let lines = [];
    let chars = 0;
    for (let r = 0; r < rows; r++) {
      const row = Array.from(matrix.subarray(r * dimensions, (r + 1) * dimensions));
      const line = `${JSON.stringify({ index: firstIndex + r, embedding: row })}\n`;
      lines.push(line);
      chars += line.length;
      if (chars >= PIECE_CHARS) {
        await this.writeLines(lines);
        lines = [];
        chars = 0;
      }
    }
    if (lines.length > 0) await this.writeLines(lines);
  }

  async finish() {
    this.sink.close();
  }
}

function openOutput(file, resume) {
  const kind = outputKind(file);
  if (kind === 'npy') return new NpyOutput(file, resume);
  if (kind === 'f32') return new F32Output(file, resume);
  return new JsonlOutput(file, resume);
}

module.exports = { openOutput, outputKind, npyHeader };
