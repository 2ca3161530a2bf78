// What to tell a user when no add-on loads: why each file did not (the loader's own words), what
// this machine is, and the one thing to do on it. The loader (index.js) and the install step
// (scripts/install.js) both say it, so a failed install and a failed require read alike.
'use strict';
const fs = require('node:fs');

// Where the package ships an add-on that loads: it references nothing newer than GLIBC_2.31
// (Debian 11, Ubuntu 20.04) and carries its own C++ runtime.
const SHIPPED_ARCHES = ['x64', 'arm64'];
const LEAST_GLIBC = '2.31';

// The build asks for exactly Boost 1.81 (its Asio and Beast behave as the code expects).
const NEEDS =
  'CMake 3.20 or later, clang 14 or later, Ninja or make, Boost 1.81 (headers), ' +
  'nghttp2, OpenSSL, zlib and zstd (with their static libraries), nlohmann-json 3 and ' +
  'ca-certificates';
const APT =
  'sudo apt-get install cmake ninja-build clang pkg-config ca-certificates ' +
  'libboost1.81-dev libnghttp2-dev libssl-dev nlohmann-json3-dev zlib1g-dev libzstd-dev';
const DNF =
  'sudo dnf install cmake ninja-build clang pkgconf-pkg-config ca-certificates ' +
  'boost-devel libnghttp2-devel openssl-devel json-devel zlib-devel libzstd-devel';
// After a failed install npm has taken the package away again, so `npm rebuild` would find
// nothing to build; after a require, `npm install` alone keeps the package as it is.
const AGAIN = {
  install: 'then run `npm install` again (not `npm rebuild`: npm rolled this install back).',
  require: 'then remove node_modules/zorvane and run `npm install` again.',
};
const DAMAGED =
  'The package ships an add-on for this machine, so that file is missing or ' +
  'damaged: install the package again';
const REINSTALL = {
  install: `${DAMAGED} (\`npm install zorvane\`).`,
  require: `${DAMAGED} (remove node_modules/zorvane, then \`npm install zorvane\`).`,
};

// /etc/os-release's KEY=value lines, values unquoted.
function parseOsRelease(text) {
  const fields = {};
  for (const line of text.split('\n')) {
    const m = /^([A-Z_]+)=(.*)$/.exec(line.trim());
    if (!m) continue;
    let value = m[2];
    if (/^(["']).*\1$/.test(value)) value = value.slice(1, -1).replace(/\\(.)/g, '$1');
    fields[m[1]] = value;
  }
  return fields;
}

function readOsRelease() {
  for (const file of ['/etc/os-release', '/usr/lib/os-release']) {
    try {
      return parseOsRelease(fs.readFileSync(file, 'utf8'));
    } catch {
      // the next one, or none
    }
  }
  return {};
}

// This process's machine: platform, arch, os-release fields and the glibc in use (null elsewhere,
// musl included).
function currentMachine() {
  let glibc = null;
  if (process.platform === 'linux') {
    // Only the header is wanted: no lookups of the sockets' peers, and the setting left as it was.
    const excluded = process.report.excludeNetwork;
    if (excluded !== undefined) process.report.excludeNetwork = true;
    try {
      glibc = process.report.getReport().header.glibcVersionRuntime ?? null;
    } finally {
      if (excluded !== undefined) process.report.excludeNetwork = excluded;
    }
  }
  return { platform: process.platform, arch: process.arch, os: readOsRelease(), glibc };
}

function versionAtLeast(version, least) {
  const [a, b] = [version, least].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) > (b[i] ?? 0);
  }
  return true;
}

function describeMachine({ platform, arch, os, glibc }) {
  const name =
    os.PRETTY_NAME ||
    [os.NAME || os.ID, os.VERSION_ID].filter(Boolean).join(' ') ||
    'an unknown distribution';
  const libc = platform !== 'linux' ? platform : glibc ? `glibc ${glibc}` : 'no glibc';
  return `This machine: ${name}, ${libc}, ${arch}.`;
}

function shipsFor({ platform, arch, glibc }) {
  return (
    platform === 'linux' &&
    SHIPPED_ARCHES.includes(arch) &&
    glibc !== null &&
    versionAtLeast(glibc, LEAST_GLIBC)
  );
}

// The packages that build the add-on there, or why that distribution cannot.
function buildAdvice({ os }, when) {
  const again = AGAIN[when];
  const family = [os.ID, ...(os.ID_LIKE || '').split(' ')];
  if (os.ID === 'debian' && os.VERSION_ID === '11') {
    return (
      "Debian 11's packages cannot build it (Boost 1.74 and CMake 3.18; the build needs " +
      'Boost 1.81 and CMake 3.20): there zorvane runs on x64 and arm64, with the shipped add-on.'
    );
  }
  if (os.ID === 'debian' && os.VERSION_ID === '13') {
    return (
      "Debian 13's packages cannot build it (Boost 1.83 and 1.88; the build needs 1.81): " +
      'there zorvane runs on x64 and arm64, with the shipped add-on.'
    );
  }
  if (os.ID === 'debian' && os.VERSION_ID === '12') {
    return `To build it from source: ${APT}\n${again}`;
  }
  if (family.includes('ubuntu')) {
    return `To build it from source (a release with libboost1.81-dev): ${APT}\n${again}`;
  }
  if (['rhel', 'fedora', 'centos'].some((id) => family.includes(id))) {
    return (
      `To build it from source: ${DNF}\nboost-devel must be 1.81, and the static ` +
      `libnghttp2.a, libssl.a and libcrypto.a present; ${again}`
    );
  }
  return `To build it from source, install ${NEEDS};\n${again}`;
}

// The loader error that says the file is whole but made for a newer system than this one: a
// symbol version it needs (`GLIBCXX_3.4.30' not found, GLIBC_2.34) is missing here.
function tooNewForHere(error) {
  return /version `[A-Z_]+[\d.]+' not found/.test(error);
}

// tried: [{ file, error }] in the order tried, error null for a file not there. fromEnv: the one
// file was named by ZORVANE_ADDON_PATH. when: 'install' (scripts/install.js) or 'require'.
function noAddonMessage({ tried, machine, fromEnv = false, when = 'require' }) {
  const lines = [`zorvane: no add-on loads on ${machine.platform}-${machine.arch}:`];
  for (const { file, error } of tried) lines.push(`  ${file}: ${error ?? 'not there'}`);
  lines.push(describeMachine(machine));
  if (fromEnv) {
    lines.push('ZORVANE_ADDON_PATH names that file: unset it, or point it at a build that loads.');
  } else if (shipsFor(machine) && !tried.some(({ error }) => error && tooNewForHere(error))) {
    lines.push(REINSTALL[when]);
  } else {
    if (shipsFor(machine)) {
      const shipped = `${machine.platform}-${machine.arch}`;
      lines.push(
        `The add-on shipped for ${shipped} needs a newer system than this, though it is ` +
          `made to load on glibc ${LEAST_GLIBC} and later: please report it.`,
      );
    }
    lines.push(buildAdvice(machine, when));
  }
  return lines.join('\n');
}

module.exports = { currentMachine, noAddonMessage, parseOsRelease, shipsFor };
