// scripts/foreign-libs.sh is what stands between a shipped add-on and the older systems it must
// load on: it has to name everything an add-on built for this machine alone takes from it.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const check = (file, arch) =>
  execFileSync('bash', [path.join(root, 'scripts', 'foreign-libs.sh'), file, arch], {
    encoding: 'utf8',
  })
    .split('\n')
    .filter(Boolean);

const devBuild = path.join(root, 'build', 'zorvane.node');
const glibc = process.report.getReport().header.glibcVersionRuntime;

test(
  "an add-on built against this machine's libraries is refused, with each reason",
  { skip: !fs.existsSync(devBuild) && 'no build/zorvane.node' },
  () => {
    const found = check(devBuild, process.arch);
    const says = (pattern) =>
      assert.ok(
        found.some((line) => pattern.test(line)),
        found.join('\n'),
      );
    says(/^needs libstdc\+\+\.so\.6$/);
    says(/^needs libgcc_s\.so\.1$/);
    says(/^references \S+@GLIBCXX_3\.4/);
    if (glibc && glibc.localeCompare('2.31', undefined, { numeric: true }) > 0) {
      says(/^references \S+@GLIBC_2\.\d+, newer than glibc 2\.31$/);
    }
    const other = process.arch === 'arm64' ? 'x64' : 'arm64';
    assert.match(check(devBuild, other)[0], new RegExp(`^built for .+, not ${other}$`));
  },
);

test('the shipped add-ons need nothing glibc 2.31 lacks', () => {
  for (const arch of ['x64', 'arm64']) {
    const file = path.join(root, 'prebuilds', `linux-${arch}`, 'zorvane.node');
    if (fs.existsSync(file)) assert.deepStrictEqual(check(file, arch), [], file);
  }
});
