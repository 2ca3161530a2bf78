#!/usr/bin/env node
// The package's install step. Nothing to do where the add-on that ships in the package loads
// (linux-x64 with glibc) or in a checkout of the repository (`npm run setup` builds there).
// Anywhere else the add-on is built from source with CMake and clang; when they or a library
// are missing, this says exactly what to install and fails. It never installs anything itself.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const DEBIAN_PACKAGES = 'cmake ninja-build clang pkg-config ca-certificates libboost1.81-dev libnghttp2-dev ' +
  'libssl-dev nlohmann-json3-dev';
const NEEDS = `CMake 3.20 or later, clang 14 or later, Ninja (or make), and the development files of Boost 1.81 ` +
  '(headers), nghttp2 and OpenSSL (with their static libraries) and nlohmann-json 3 (simdjson ' +
  'comes with the package).\n' +
  `On Debian 12: sudo apt-get install ${DEBIAN_PACKAGES}`;

const say = (line) => process.stderr.write(`zorvane: ${line}\n`);

function loads(file) {
  if (!fs.existsSync(file)) return false;
  // In a child: an add-on that cannot load may also take its process down.
  const r = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', file], { stdio: 'ignore' });
  return r.status === 0;
}

function has(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
}

function fail(why) {
  say(why);
  say(`building the add-on from source needs ${NEEDS}`);
  say('then run `npm rebuild zorvane`.');
  process.exit(1);
}

function run(command, args) {
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  return r.status === 0;
}

function main() {
  if (process.env.ZORVANE_ADDON_PATH) return;
  if (fs.existsSync(path.join(root, 'scripts', 'setup.sh'))) return;  // a checkout: setup builds
  const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'zorvane.node');
  if (loads(path.join(root, 'build', 'zorvane.node')) || loads(prebuilt)) return;

  say(`no add-on in the package loads on ${process.platform}-${process.arch}: building it from source`);
  const missing = ['cmake', 'clang++'].filter((c) => !has(c));
  if (missing.length > 0) fail(`${missing.join(' and ')} not found.`);
  const generator = has('ninja') ? ['-G', 'Ninja'] : [];
  const configured = run('cmake', ['-S', '.', '-B', 'build', ...generator, '-DCMAKE_BUILD_TYPE=Release',
    '-DCMAKE_CXX_COMPILER=clang++', '-DCMAKE_C_COMPILER=clang', '-DZORVANE_BUILD_TESTS=OFF']);
  if (!configured) fail('CMake could not configure the build (its message is above).');
  if (!run('cmake', ['--build', 'build', '--parallel'])) fail('the build failed (its message is above).');
  if (!loads(path.join(root, 'build', 'zorvane.node'))) fail('the add-on was built but does not load.');
  say('built build/zorvane.node');
}

main();
