// Loads the native module and re-exports its one class. ZORVANE_ADDON_PATH points at another
// build of the module (development: e.g. a build directory other than build/).
'use strict';
const path = require('node:path');

const file = process.env.ZORVANE_ADDON_PATH
  ? path.resolve(process.env.ZORVANE_ADDON_PATH)
  : path.join(__dirname, 'build', 'zorvane.node');
let native;
try {
  native = require(file);
} catch (err) {
  err.message = `Cannot load ${file}: build the add-on first (npm run setup).\n${err.message}`;
  throw err;
}

module.exports = { ZorvaneClient: native.ZorvaneClient };
