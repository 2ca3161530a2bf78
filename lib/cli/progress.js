// Progress on stderr: a bar redrawn in place on a terminal, a plain line every few seconds
// otherwise (a log file or a job's output), one summary line at the end. Our own few lines
// rather than a dependency: the package has none at run time but the add-on's build helpers.
'use strict';

const BAR_WIDTH = 24;
const BAR_EVERY_MS = 200;
const LINE_EVERY_MS = 5000;

function duration(seconds) {
  if (!Number.isFinite(seconds)) return '?';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const mmss = `${String(m).padStart(h > 0 ? 2 : 1, '0')}:${String(s % 60).padStart(2, '0')}`;
  return h > 0 ? `${h}:${mmss}` : mmss;
}

class Progress {
  // `total` counts what this run is to do (null when unknown, reading standard input);
  // `before` what an earlier run did already; `lineEvery` (ms) spaces the plain lines.
  constructor({ label, total, before = 0, stream = process.stderr, lineEvery = LINE_EVERY_MS }) {
    this.label = label;
    this.total = total;
    this.before = before;
    this.stream = stream;
    this.tty = Boolean(stream.isTTY);
    this.every = this.tty ? BAR_EVERY_MS : lineEvery;
    this.started = Date.now();
    this.shown = this.started;
    this.drawn = false;
    this.state = { done: 0, retries: 0 };
  }

  update(state) {
    this.state = { ...this.state, ...state };
    const now = Date.now();
    if (now - this.shown < this.every) return;
    this.shown = now;
    if (this.tty) {
      this.stream.write(`\r${this._text(now)}\x1b[K`);
      this.drawn = true;
    } else {
      this.stream.write(`${this.label}: ${this._text(now)}\n`);
    }
  }

  _text(now) {
    const { done, retries, waited } = this.state;
    const elapsed = (now - this.started) / 1000;
    const rate = elapsed > 0 ? done / elapsed : 0;
    const parts = [];
    if (this.total !== null) {
      const all = this.before + this.total;
      const fraction = all > 0 ? (this.before + done) / all : 1;
      if (this.tty) {
        const filled = Math.round(fraction * BAR_WIDTH);
        parts.push(`[${'#'.repeat(filled)}${'-'.repeat(BAR_WIDTH - filled)}]`);
      }
      parts.push(`${this.before + done}/${all}`, `${(fraction * 100).toFixed(1)}%`);
    } else {
      parts.push(`${this.before + done}`);
    }
    parts.push(`${rate.toFixed(rate < 10 ? 1 : 0)}/s`);
    if (this.total !== null) {
      parts.push(`ETA ${duration(rate > 0 ? (this.total - done) / rate : NaN)}`);
    }
    if (retries !== undefined) parts.push(`retries ${retries}`);
    if (waited > 0) parts.push(`waited ${waited.toFixed(1)}s`);
    return parts.join(' ');
  }

  // Clears the bar so that what follows starts on a line of its own.
  end(summary) {
    if (this.drawn) this.stream.write('\r\x1b[K');
    this.drawn = false;
    if (summary) this.stream.write(`${summary}\n`);
  }

  elapsed() {
    return (Date.now() - this.started) / 1000;
  }
}

module.exports = { Progress };
