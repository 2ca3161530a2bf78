#!/usr/bin/env node
// The package's install step. Nothing to do where the add-on that ships in the package loads
// (linux-x64 with glibc) or in a checkout of the repository (`npm run setup` builds there).
// Anywhere else the add-on is built from source with CMake and clang, where they are. When that
// cannot be, it fails with why each add-on did not load, what this machine is and what to do
// (lib/no_addon.js). It never installs anything itself.
'use strict';
// First, and in syntax that old versions parse: Node before 18 (Debian 11's is 12) would stop at
// the first `node:` module with a message about that, not about the version.
if (Number(process.versions.node.split('.')[0]) < 18) {
  process.stderr.write(
    `zorvane: needs Node.js 18 or later, and this is ${process.version}: ` +
      'install a newer Node.js, then `npm install` again.\n',
  );
  process.exit(1);
}
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { currentMachine, noAddonMessage } = require('../lib/no_addon');

const root = path.join(__dirname, '..');
// The roots embedded at build time: Debian's bundle, else where RHEL-like systems keep it.
const CA_BUNDLES = ['/etc/ssl/certs/ca-certificates.crt', '/etc/pki/tls/certs/ca-bundle.crt'];

const say = (line) => process.stderr.write(`zorvane: ${line}\n`);

// Why the add-on at file does not load here (the loader's own message), or '' when it does; null
// when there is no such file.
function loadError(file) {
  if (!fs.existsSync(file)) return null;
  // In a child: an add-on that cannot load may also take its process down.
  const r = spawnSync(
    process.execPath,
    [
      '-e',
      `
    try { require(process.argv[1]); } catch (err) {
      process.stderr.write(err.message.split('\\n')[0]);
      process.exit(1);
    }`,
      file,
    ],
    { stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8' },
  );
  if (r.status === 0) return '';
  if (r.signal) return `loading it ended the process (${r.signal})`;
  return r.stderr.trim() || `loading it failed (exit status ${r.status})`;
}

function has(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
}

function run(command, args) {
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  return r.status === 0;
}

function main() {
  if (process.env.ZORVANE_ADDON_PATH) return;
  if (fs.existsSync(path.join(root, 'scripts', 'setup.sh'))) return; // a checkout: setup builds
  const tried = [];
  for (const file of [
    path.join('build', 'zorvane.node'),
    path.join('prebuilds', `${process.platform}-${process.arch}`, 'zorvane.node'),
  ]) {
    const error = loadError(path.join(root, file));
    if (error === '') return;
    tried.push({ file, error });
  }
  const explanation = noAddonMessage({ tried, machine: currentMachine(), when: 'install' });
  const fail = (why) => {
    if (why) say(why);
    process.stderr.write(`${explanation}\n`);
    process.exit(1);
  };

  if (!has('cmake') || !has('clang++')) fail();
  const here = `${process.platform}-${process.arch}`;
  say(`no add-on in the package loads on ${here}: building it from source`);
  const generator = has('ninja') ? ['-G', 'Ninja'] : [];
  const bundle = CA_BUNDLES.find((file) => fs.existsSync(file));
  const roots = bundle ? [`-DZORVANE_CA_BUNDLE=${bundle}`] : [];
  const configured = run('cmake', [
    '-S',
    '.',
    '-B',
    'build',
    ...generator,
    '-DCMAKE_BUILD_TYPE=Release',
    '-DCMAKE_CXX_COMPILER=clang++',
    '-DCMAKE_C_COMPILER=clang',
    '-DZORVANE_BUILD_TESTS=OFF',
    '-DZORVANE_WERROR=OFF',
    ...roots,
  ]);
  if (!configured) fail('CMake could not configure the build (its message is above).');
  if (!run('cmake', ['--build', 'build', '--parallel'])) {
    fail('the build failed (its message is above).');
  }
  const built = loadError(path.join(root, 'build', 'zorvane.node'));
  if (built !== '') fail(`the add-on was built but does not load: ${built}`);
  say('built build/zorvane.node');
}

main();
