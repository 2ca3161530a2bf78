// Loads the native module and re-exports its one class, with embedStream (lib/stream.js) added.
// A build of the add-on made here (by `npm run build` in a checkout, or by an install that had to
// build from source) comes first, then the one that ships in the package for this platform.
// ZORVANE_ADDON_PATH names another build instead (development: a sanitizer build, say). When none
// loads, the error says why, what this machine is and what to do (lib/no_addon.js).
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

// The package's own files by their place in it (the loader's message gives the full path), a file
// named by ZORVANE_ADDON_PATH as it is.
function shown(file) {
  return process.env.ZORVANE_ADDON_PATH ? file : path.relative(__dirname, file);
}

function load() {
  const tried = [];
  for (const file of candidates()) {
    if (!fs.existsSync(file)) {
      tried.push({ file: shown(file), error: null });
      continue;
    }
    try {
      return require(file);
    } catch (err) {
      tried.push({ file: shown(file), error: err.message.split('\n')[0] });
    }
  }
  const { currentMachine, noAddonMessage } = require('./lib/no_addon');
  const fromEnv = Boolean(process.env.ZORVANE_ADDON_PATH);
  const err = new Error(noAddonMessage({ tried, machine: currentMachine(), fromEnv }));
  err.code = 'ZORVANE_NO_ADDON';
  throw err;
}

const { ZorvaneClient, stream } = load();
addEmbedStream(ZorvaneClient, stream);
module.exports = { ZorvaneClient };
