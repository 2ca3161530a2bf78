// Loads the native module and re-exports its one class, with embedStream (lib/stream.js) added.
// A build of the add-on made here (by `npm run build` in a checkout, or by an install that had to
// build from source) comes first, then the one that ships in the package for this platform. ZORVANE_ADDON_PATH names another
// build instead (development: a sanitizer build, say).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { addEmbedStream } = require('./lib/stream');

function candidates() {
  if (process.env.ZORVANE_ADDON_PATH) return [path.resolve(process.env.ZORVANE_ADDON_PATH)];
  return [
    path.join(__dirname, 'build', 'zorvane.node'),
    path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'zorvane.node'),
  ];
}

function load() {
  const tried = [];
  for (const file of candidates()) {
    if (!fs.existsSync(file)) {
      tried.push(`${file}: not there`);
      continue;
    }
    try {
      return require(file);
    } catch (err) {
      tried.push(`${file}: ${err.message.split('\n')[0]}`);
    }
  }
  const err = new Error(
    `zorvane: no native add-on loads on ${process.platform}-${process.arch}. The package ships one ` +
      'for linux-x64 with glibc; anywhere else `npm install` builds it from source, which needs ' +
      'CMake, clang and a few libraries (the install prints which). Install those, then run ' +
      '`npm rebuild zorvane`.\nTried:\n  ' + tried.join('\n  '),
  );
  err.code = 'ZORVANE_NO_ADDON';
  throw err;
}

const { ZorvaneClient } = load();
addEmbedStream(ZorvaneClient);
module.exports = { ZorvaneClient };
