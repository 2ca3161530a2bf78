// ARCHITECTURE.md names files and functions so that a reader can find them: every path (from
// the root, or the tail of one) and every code name it puts in backticks must exist in the
// tree, or the map has gone stale.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const SOURCES = [
  'core',
  'node_bindings',
  'lib',
  'bin',
  'scripts',
  'test',
  'bench',
  'examples',
  'cmake',
  'CMakeLists.txt',
  'index.js',
  'index.mjs',
  'index.d.ts',
  'package.json',
];
const SOURCE_FILE = /\.(cpp|hpp|h|js|mjs|ts|sh|cmake|txt|json)$/;

// The tree's source files, relative to the root.
function sourceFiles() {
  const files = [];
  const walk = (relative) => {
    const file = path.join(ROOT, relative);
    if (fs.statSync(file).isDirectory()) {
      for (const entry of fs.readdirSync(file)) {
        if (entry !== 'node_modules') walk(path.join(relative, entry));
      }
    } else if (SOURCE_FILE.test(file)) {
      files.push(relative.split(path.sep).join('/'));
    }
  };
  for (const entry of SOURCES) if (fs.existsSync(path.join(ROOT, entry))) walk(entry);
  return files;
}

// A path from the root, or the tail of one (`worker.hpp` in a table about its folder).
function pathExists(files, name) {
  return (
    fs.existsSync(path.join(ROOT, name)) || files.some((f) => f === name || f.endsWith(`/${name}`))
  );
}

// `a/b.cpp` is a path; `Name`, `Name::member` and `name()` are code names; anything else in
// backticks (commands, values, messages) is left alone.
function namesIn(markdown) {
  const paths = new Set();
  const names = new Set();
  for (const [, token] of markdown.matchAll(/`([^`\n]+)`/g)) {
    if (/^[\w.-]+(\/[\w.-]+)+\/?$/.test(token) || /^[\w-]+\.(md|cpp|hpp|js|sh|json)$/.test(token)) {
      paths.add(token.replace(/\/$/, ''));
    } else if (/^[A-Za-z_]\w*(::[A-Za-z_~]\w*)*(\(\))?$/.test(token)) {
      names.add(token.replace(/\(\)$/, ''));
    }
  }
  return { paths, names };
}

describe('ARCHITECTURE.md', () => {
  const markdown = fs.readFileSync(path.join(ROOT, 'ARCHITECTURE.md'), 'utf8');
  const { paths, names } = namesIn(markdown);

  test('every path it names exists', () => {
    assert.ok(paths.size > 0);
    const files = sourceFiles();
    const missing = [...paths].filter((p) => !pathExists(files, p));
    assert.deepEqual(missing, []);
  });

  test('every code name it names is in the sources', () => {
    assert.ok(names.size > 0);
    const texts = sourceFiles().map((f) => fs.readFileSync(path.join(ROOT, f), 'utf8'));
    // `A::b`: one file has both A and b.
    const found = (name) => {
      const words = name.split('::').map((w) => new RegExp(`\\b${w.replace(/~/, '')}\\b`));
      return texts.some((text) => words.every((w) => w.test(text)));
    };
    const missing = [...names].filter((n) => !found(n));
    assert.deepEqual(missing, []);
  });
});
