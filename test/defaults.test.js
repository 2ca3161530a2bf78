// lib/defaults.json is the one source of the defaults and ranges: the JS side requires it and the
// build makes the native side's header of it. The hand-written docs must say the same.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const DEFAULTS = require('../lib/defaults.json');

const ROOT = path.join(__dirname, '..');
const read = (file) => fs.readFileSync(path.join(ROOT, file), 'utf8');
const shown = (value) => (typeof value === 'string' ? `"${value}"` : String(value));

// Every default a doc states next to a setting's name, as [where, name, value].
function statedDefaults() {
  const stated = [];
  const types = read('index.d.ts');
  const patterns = [
    /(\w+)\?: number \| null \/\* (\S+) \*\//g, // a positional parameter
    /@param (\w+) [^@]*?[Dd]efault `?([^\s.`]+)`?\./g, // its JSDoc
    /\/\*\* [^*]*?default ([^\s.]+)\.[^*]*\*\/\s+(\w+)\?:/g, // an option's doc, value first
  ];
  for (const [i, pattern] of patterns.entries()) {
    for (const m of types.matchAll(pattern)) {
      const [name, value] = i === 2 ? [m[2], m[1]] : [m[1], m[2]];
      stated.push(['index.d.ts', name, value]);
    }
  }
  for (const m of read('README.md').matchAll(/`(\w+)` \(([^)]+)\)/g)) {
    stated.push(['README.md', m[1], m[2]]);
  }
  return stated.filter(([, name]) => name in DEFAULTS);
}

test('the docs state the defaults of lib/defaults.json', () => {
  const stated = statedDefaults();
  const names = ['max_concurrent_requests', 'batch_size', 'timeout_s', 'truncation_direction'];
  for (const name of names) {
    for (const file of ['index.d.ts', 'README.md']) {
      const found = stated.some(([where, n]) => where === file && n === name);
      assert.ok(found, `${file} states ${name}`);
    }
  }
  for (const [file, name, value] of stated) {
    assert.equal(value, shown(DEFAULTS[name]), `${file}: the default of ${name}`);
  }
});

test('the docs state the ranges of lib/defaults.json', () => {
  const { ranges } = DEFAULTS;
  const types = read('index.d.ts');
  const span = ([least, most]) => `${least} to ${most}`;
  for (const [name, phrase] of [
    ['max_concurrent_requests', `/** ${span(ranges.max_concurrent_requests)}; default`],
    ['batch_size', `Texts per request, ${span(ranges.batch_size)}; default`],
    ['timeout_s', `timeout in seconds, from ${span(ranges.timeout_s)}; default`],
    ['max_chars_per_request', `by count; ${span(ranges.max_chars_per_request)}. */`],
  ]) {
    assert.ok(types.includes(phrase), `index.d.ts: the range of ${name} (${phrase})`);
  }
  const readme = read('README.md');
  assert.ok(readme.includes(`\`timeout_s\`: per request, ${span(ranges.timeout_s)} seconds`));
  assert.ok(readme.includes(`\`--hedge-delay\` from ${ranges.hedge_delay[0]}`));
});
