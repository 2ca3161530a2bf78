// When no add-on loads: the message names each file with the loader's own reason, this machine
// (os-release, glibc, architecture) and the one thing to do there; the loader and the install
// step say it, each in a child process over a copy of the package with a broken add-on.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { currentMachine, noAddonMessage, parseOsRelease, shipsFor } = require('../lib/no_addon');

const ROOT = path.join(__dirname, '..');
const GLIBCXX =
  "/lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.30' not found " +
  '(required by /app/node_modules/zorvane/prebuilds/linux-x64/zorvane.node)';
const BAD_ELF = '/app/node_modules/zorvane/prebuilds/linux-x64/zorvane.node: invalid ELF header';

const OS = {
  debian11:
    'PRETTY_NAME="Debian GNU/Linux 11 (bullseye)"\nNAME="Debian GNU/Linux"\n' +
    'VERSION_ID="11"\nID=debian\n',
  debian12: 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\nID=debian\n',
  debian13: 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_ID="13"\nID=debian\n',
  ubuntu:
    'NAME="Ubuntu"\nVERSION_ID="24.04"\nID=ubuntu\nID_LIKE=debian\n' +
    'PRETTY_NAME="Ubuntu 24.04.1 LTS"\n',
  rocky: 'NAME="Rocky Linux"\nVERSION_ID="9.4"\nID="rocky"\nID_LIKE="rhel centos fedora"\n',
  alpine: 'NAME="Alpine Linux"\nID=alpine\nVERSION_ID=3.20.3\n',
  none: '',
};

function message({ os: release, glibc = '2.36', arch = 'x64', errors = [null, null], when }) {
  const machine = { platform: 'linux', arch, os: parseOsRelease(OS[release]), glibc };
  const files = ['build/zorvane.node', `prebuilds/linux-${arch}/zorvane.node`];
  const tried = files.map((file, i) => ({ file, error: errors[i] }));
  return noAddonMessage({ tried, machine, when }).split('\n');
}

describe('os-release', () => {
  test('quoted and bare values, comments and blank lines', () => {
    const fields = parseOsRelease(
      '# a comment\n\nNAME="Rocky Linux"\nID=rocky\n' +
        'VERSION=\'9.4 (Blue Onyx)\'\nID_LIKE="rhel centos fedora"\nBAD LINE\n' +
        'X="say \\"hi\\""\n',
    );
    assert.deepEqual(fields, {
      NAME: 'Rocky Linux',
      ID: 'rocky',
      VERSION: '9.4 (Blue Onyx)',
      ID_LIKE: 'rhel centos fedora',
      X: 'say "hi"',
    });
  });

  test('this machine is described from its own files', () => {
    const machine = currentMachine();
    assert.equal(machine.arch, process.arch);
    if (process.platform === 'linux') assert.match(machine.glibc, /^2\.\d+$/);
  });
});

describe('the message', () => {
  test("names each file with the loader's own reason, and the machine", () => {
    const lines = message({ os: 'debian11', glibc: '2.31', errors: [null, GLIBCXX] });
    assert.deepEqual(lines.slice(0, 4), [
      'zorvane: no add-on loads on linux-x64:',
      '  build/zorvane.node: not there',
      `  prebuilds/linux-x64/zorvane.node: ${GLIBCXX}`,
      'This machine: Debian GNU/Linux 11 (bullseye), glibc 2.31, x64.',
    ]);
  });

  // [case, inputs, the advice lines wanted (a RegExp matches one line)]
  const cases = [
    [
      'a damaged prebuild where one ships: reinstall',
      { os: 'debian12', errors: [null, BAD_ELF] },
      [
        'The package ships an add-on for this machine, so that file is missing or damaged: ' +
          'install the package again (remove node_modules/zorvane, then `npm install zorvane`).',
      ],
    ],
    [
      'a deleted prebuild, arm64 on glibc 2.31: reinstall',
      { os: 'ubuntu', arch: 'arm64', glibc: '2.31' },
      [/^The package ships an add-on for this machine/],
    ],
    [
      'at install time the package is gone already',
      { os: 'debian13', glibc: '2.41', errors: [null, BAD_ELF], when: 'install' },
      [/install the package again \(`npm install zorvane`\)\.$/],
    ],
    [
      'a prebuild that needs newer symbols than a supported glibc has',
      { os: 'debian11', glibc: '2.31', errors: [null, GLIBCXX] },
      [
        'The add-on shipped for linux-x64 needs a newer system than this, though it is made to ' +
          'load on glibc 2.31 and later: please report it.',
        /^Debian 11's packages cannot build it \(Boost 1\.74 and CMake 3\.18; the build needs /,
      ],
    ],
    [
      'Debian 11 on another architecture cannot build',
      { os: 'debian11', glibc: '2.31', arch: 'ppc64' },
      [/^Debian 11's packages cannot build it.*there zorvane runs on x64 and arm64/],
    ],
    [
      'Debian 13 has no Boost 1.81',
      { os: 'debian13', glibc: '2.41', arch: 'riscv64' },
      [/^Debian 13's packages cannot build it \(Boost 1\.83 and 1\.88; the build needs 1\.81\)/],
    ],
    [
      'Debian 12 elsewhere: its packages, then npm install again',
      { os: 'debian12', arch: 's390x', when: 'install' },
      [
        'To build it from source: sudo apt-get install cmake ninja-build clang pkg-config ' +
          'ca-certificates libboost1.81-dev libnghttp2-dev libssl-dev nlohmann-json3-dev ' +
          'zlib1g-dev libzstd-dev',
        'then run `npm install` again (not `npm rebuild`: npm rolled this install back).',
      ],
    ],
    [
      'after a require the package stays: remove it first',
      { os: 'debian12', arch: 's390x' },
      [
        /^To build it from source: sudo apt-get/,
        'then remove node_modules/zorvane and run `npm install` again.',
      ],
    ],
    [
      'glibc older than 2.31 on x64 builds from source',
      { os: 'rocky', glibc: '2.28', when: 'install' },
      [
        /^To build it from source: sudo dnf install cmake .*boost-devel libnghttp2-devel /,
        /^boost-devel must be 1\.81.*then run `npm install` again/,
      ],
    ],
    [
      'Ubuntu elsewhere: apt, where the release has Boost 1.81',
      { os: 'ubuntu', arch: 'ppc64' },
      [
        /^To build it from source \(a release with libboost1\.81-dev\): sudo apt-get install /,
        /^then remove node_modules\/zorvane/,
      ],
    ],
    [
      'musl: the generic list with versions',
      { os: 'alpine', glibc: null },
      [
        'To build it from source, install CMake 3.20 or later, clang 14 or later, Ninja or make, ' +
          'Boost 1.81 (headers), nghttp2, OpenSSL, zlib and zstd (with their static libraries), nlohmann-json ' +
          '3 and ca-certificates;',
        /^then remove/,
      ],
    ],
  ];
  for (const [name, inputs, wanted] of cases) {
    test(name, () => {
      const advice = message(inputs).slice(-wanted.length);
      assert.equal(advice.length, wanted.length);
      wanted.forEach((line, i) => {
        if (line instanceof RegExp) assert.match(advice[i], line);
        else assert.equal(advice[i], line);
      });
      assert.doesNotMatch(message(inputs).join('\n'), /npm rebuild zorvane/);
    });
  }

  test('the machine line without os-release or glibc', () => {
    assert.equal(
      message({ os: 'none', glibc: null, arch: 'arm64' })[3],
      'This machine: an unknown distribution, no glibc, arm64.',
    );
    assert.equal(
      message({ os: 'rocky', glibc: '2.34' })[3],
      'This machine: Rocky Linux 9.4, glibc 2.34, x64.',
    );
  });

  test('supported means x64 or arm64 with glibc 2.31 or later', () => {
    const on = (arch, glibc) => shipsFor({ platform: 'linux', arch, glibc });
    assert.deepEqual(
      [
        on('x64', '2.31'),
        on('arm64', '2.41'),
        on('x64', '2.30'),
        on('x64', '2.4'),
        on('x64', '2.100'),
        on('arm', '2.36'),
        on('x64', null),
      ],
      [true, true, false, false, true, false, false],
    );
  });
});

// A copy of the package as a consumer has it (no scripts/setup.sh, so the install step acts),
// with a file of garbage where the add-on for this platform ships.
describe('a broken add-on, as users meet it', () => {
  let dir;
  const here = `${process.platform}-${process.arch}`;
  const prebuilt = () => path.join(dir, 'prebuilds', here, 'zorvane.node');
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-no-addon-'));
    for (const entry of ['package.json', 'index.js', 'lib', 'scripts/install.js']) {
      fs.cpSync(path.join(ROOT, entry), path.join(dir, entry), { recursive: true });
    }
    fs.mkdirSync(path.dirname(prebuilt()), { recursive: true });
    fs.writeFileSync(prebuilt(), 'not an add-on\n');
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const env = (extra) => {
    const copy = { ...process.env, ...extra };
    if (!('ZORVANE_ADDON_PATH' in extra)) delete copy.ZORVANE_ADDON_PATH;
    return copy;
  };
  const requireIn = (extra = {}) =>
    spawnSync(
      process.execPath,
      [
        '-e',
        `
    try { require(${JSON.stringify(dir)}); } catch (err) {
      process.stderr.write(err.code + '\\n' + err.message);
      process.exit(3);
    }`,
      ],
      { env: env(extra), encoding: 'utf8' },
    );
  const advice = () => (shipsFor(currentMachine()) ? /install the package again/ : /^To build it/m);

  test("require: the loader's reason for the file, this machine, what to do", () => {
    const r = requireIn();
    assert.equal(r.status, 3, r.stderr);
    const lines = r.stderr.split('\n');
    assert.equal(lines[0], 'ZORVANE_NO_ADDON');
    assert.equal(lines[1], `zorvane: no add-on loads on ${here}:`);
    assert.equal(lines[2], '  build/zorvane.node: not there');
    assert.match(
      lines[3],
      new RegExp(
        `^  prebuilds/${here}/zorvane\\.node: ` +
          '.*zorvane\\.node: (invalid ELF header|file too short)$',
      ),
    );
    assert.match(lines[4], new RegExp(`^This machine: .+, glibc \\d+\\.\\d+, ${process.arch}\\.$`));
    assert.match(r.stderr, advice());
    assert.doesNotMatch(r.stderr, /npm rebuild/);
  });

  test('require with ZORVANE_ADDON_PATH: that file, and to unset it', () => {
    const r = requireIn({ ZORVANE_ADDON_PATH: prebuilt() });
    assert.equal(r.status, 3, r.stderr);
    assert.ok(r.stderr.includes(`  ${prebuilt()}: `), r.stderr);
    assert.match(
      r.stderr,
      /\nZORVANE_ADDON_PATH names that file: unset it, or point it at a build that loads\.$/,
    );
  });

  test('install under a Node.js before 18: says so before anything else', () => {
    // As Debian 11's node 12 would report itself; that node stops at the first `node:` module.
    const old = path.join(dir, 'old_node.js');
    fs.writeFileSync(
      old,
      "Object.defineProperty(process, 'version', { value: 'v12.22.12' });\n" +
        'const versions = { ...process.versions, node: "12.22.12" };\n' +
        "Object.defineProperty(process, 'versions', { value: versions });\n",
    );
    const r = spawnSync(process.execPath, ['-r', old, path.join(dir, 'scripts', 'install.js')], {
      env: env({}),
      encoding: 'utf8',
    });
    assert.equal(r.status, 1, r.stderr);
    assert.equal(
      r.stderr,
      'zorvane: needs Node.js 18 or later, and this is v12.22.12: install a ' +
        'newer Node.js, then `npm install` again.\n',
    );
  });

  test('install without cmake or clang: fails with the same reasons and advice', () => {
    // PATH holds only node, so neither tool is found and nothing is built.
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-bin-'));
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    try {
      const r = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')], {
        env: env({ PATH: bin }),
        encoding: 'utf8',
      });
      assert.equal(r.status, 1, r.stderr);
      assert.match(r.stderr, /^zorvane: no add-on loads on /);
      assert.match(r.stderr, /zorvane\.node: (invalid ELF header|file too short)\n/);
      assert.match(r.stderr, /\nThis machine: .+, glibc /);
      assert.match(r.stderr, advice());
      assert.doesNotMatch(r.stderr, /npm rebuild zorvane|building it from source/);
    } finally {
      fs.rmSync(bin, { recursive: true, force: true });
    }
  });
});
